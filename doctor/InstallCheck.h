#ifndef QUORVANE_DOCTOR_INSTALLCHECK_H_
#define QUORVANE_DOCTOR_INSTALLCHECK_H_

#include <sys/types.h>

#include <string>

#include "CheckResult.h"
#include "HostSetup.h"

namespace quorvane::doctor {

// The notifier at ServerBin/notifier/quorvane, held to the scheduler's own test before it runs
// a notifier: the file and the directory that holds it owned by root and writable by neither
// group nor others, and the file executable by the scheduler's run user. A notifier that fails
// it is never started, and nothing says so but a line in the error log.
//
// Beside it ServerBin/notifier/quorvanes, by which name the scheduler takes and serves
// quorvanes:// subscriptions, must be the same file (the package makes it a link): FAIL when it
// is missing while `tlsSubscribed` (some subscription is a quorvanes:// one), and when it is
// another file then; warn for another file while none is.
CheckResult checkNotifierInstalled(const HostSetup& setup, bool tlsSubscribed);

// "0755": a mode's permission bits as chmod takes them.
std::string octalMode(mode_t mode);

// The name of the account with this uid, or the number when it has none.
std::string ownerName(uid_t uid);

}  // namespace quorvane::doctor

#endif  // QUORVANE_DOCTOR_INSTALLCHECK_H_
