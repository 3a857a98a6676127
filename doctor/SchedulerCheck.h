#ifndef QUORVANE_DOCTOR_SCHEDULERCHECK_H_
#define QUORVANE_DOCTOR_SCHEDULERCHECK_H_

#include <cstdint>
#include <string>
#include <vector>

#include "CheckResult.h"
#include "Recipient.h"
#include "SchedulerQuery.h"

// Verdicts on what the scheduler said; no request is made here.
namespace quorvane::doctor {

// Whether it answered, where, and its version.
CheckResult checkScheduler(const SchedulerState& state);

// The quorvane:// subscriptions: none, several to one server (each event then counted as many
// times), events that leave out what the server counts jobs by, a lease that ends, a
// recipient the notifier cannot call. One result per finding, and an ok line per server with
// none. `now` is seconds since the epoch.
CheckResults checkSubscriptions(const SchedulerState& state, int64_t now);

// The distinct servers the quorvane:// subscriptions name, host and port as the notifier
// reads them, in order of first appearance; malformed ones (no host, port 0) left out.
std::vector<notifier::RecipientAddress> subscribedServers(const SchedulerState& state);

// True for a recipient URI of the notifier's scheme.
bool isQuorvaneRecipient(const std::string& uri);

}  // namespace quorvane::doctor

#endif  // QUORVANE_DOCTOR_SCHEDULERCHECK_H_
