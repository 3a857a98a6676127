#ifndef QUORVANE_DOCTOR_PAMCHECK_H_
#define QUORVANE_DOCTOR_PAMCHECK_H_

#include "CheckResult.h"
#include "HostSetup.h"

namespace quorvane::doctor {

// quorvane-pam and its PAM service. A host may leave password checks to the server, so these
// warn at most: the service file exists (otherwise PAM applies its "other" service); the
// program has the owner and mode the build asked for (4750 root:GROUP with a group, else 0755
// without the setuid bit); and who is in that group, which is who may run it.
CheckResults checkPamHelper(const HostSetup& setup);

}  // namespace quorvane::doctor

#endif  // QUORVANE_DOCTOR_PAMCHECK_H_
