#ifndef QUORVANE_DOCTOR_QUEUEDIRECTORYCHECK_H_
#define QUORVANE_DOCTOR_QUEUEDIRECTORYCHECK_H_

#include <string>

#include "CheckResult.h"
#include "HostSetup.h"

namespace quorvane::doctor {

// The id of checkQueueDirectory's result, which checkQueue also reports when it cannot run it.
inline constexpr const char* kQueueDirectoryCheck = "queue.directory";

// The spool by the notifier's own rules, and tried as the scheduler's user.
// `dir` is SpoolDir: its owner and mode by the notifier's rules, then, as root only, the
// notifier's own test and the way in through every directory above, tried by a child that has
// become `setup.runUser`. Without root: skip, unless the owner or mode is wrong already. When a
// directory above bars that user, the fix moves the queue to the package's spool rather than
// open that directory to every user.
CheckResult checkQueueDirectory(const HostSetup& setup, const std::string& dir);

}  // namespace quorvane::doctor

#endif  // QUORVANE_DOCTOR_QUEUEDIRECTORYCHECK_H_
