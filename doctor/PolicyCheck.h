#ifndef QUORVANE_DOCTOR_POLICYCHECK_H_
#define QUORVANE_DOCTOR_POLICYCHECK_H_

#include <string>
#include <string_view>
#include <vector>

#include "CheckResult.h"
#include "Fixes.h"

namespace quorvane::doctor {

// The <Policy> blocks of a cupsd.conf text that let any local user create printer
// subscriptions: those whose rule for Create-Printer-Subscriptions (its own <Limit>, else
// their <Limit All>) requires no particular user or group. "(built-in)" stands for the
// scheduler's own default policy when the text has no <Policy> at all.
std::vector<std::string> openSubscriptionPolicies(std::string_view cupsdConf);

// Warn unless every policy of `cupsdConfPath` keeps Create-Printer-Subscriptions to chosen
// users; the fix puts the docs/install.md block before each <Limit All> and has the scheduler read
// the file again. Any local user could otherwise point a
// subscription at a listener of their own and receive every job's events, with the API key.
CheckResult checkSubscriptionPolicy(const std::string& cupsdConfPath,
                                    const SchedulerTarget& scheduler);

}  // namespace quorvane::doctor

#endif  // QUORVANE_DOCTOR_POLICYCHECK_H_
