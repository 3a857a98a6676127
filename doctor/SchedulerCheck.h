#ifndef QUORVANE_DOCTOR_SCHEDULERCHECK_H_
#define QUORVANE_DOCTOR_SCHEDULERCHECK_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "CheckResult.h"
#include "Recipient.h"
#include "SchedulerQuery.h"

// Verdicts on what the scheduler said; no request is made here.
namespace quorvane::doctor {

// One server as the subscriptions name it. Spellings that resolve to a common address and the
// same port ("localhost:8631", "127.0.0.1:8631") are one server: each of its subscriptions
// has the scheduler start a notifier of its own, and every event then reaches it once per
// subscription.
struct SubscribedServer {
  std::string name;                    // HOST:PORT ([v6]:PORT) of its first subscription
  notifier::RecipientAddress address;  // host and port of its first subscription
  std::vector<std::string> resolved;   // numeric addresses all its spellings resolve to
  std::vector<const Subscription*> subscriptions;     // in the scheduler's order
  std::vector<notifier::RecipientAddress> spellings;  // each distinct host as subscribed
};

// Host and port of a recipient URI: quorvane://HOST:PORT, quorvane:HOST:PORT or
// quorvane://[V6]:PORT. A missing host stays empty, a missing port 0.
notifier::RecipientAddress recipientAddress(const std::string& uri);

// HOST:PORT, or [HOST]:PORT for an IPv6 address, a scoped one ("fe80::1%eth0") included.
std::string serverName(const notifier::RecipientAddress& address);

// The numeric addresses `host` resolves to; empty when it does not.
std::vector<std::string> resolveHost(const std::string& host);

// The servers of the well-formed quorvane:// subscriptions, grouped as above, in order of first
// appearance. `resolve` gives a host's addresses (resolveHost, or a table in tests).
std::vector<SubscribedServer> subscribedServers(
    const SchedulerState& state,
    const std::function<std::vector<std::string>(const std::string&)>& resolve = resolveHost);

// Whether it answered, where, what chose that address, and its version.
CheckResult checkScheduler(const SchedulerState& state);

// The quorvane:// subscriptions: none, several to one server, events that leave out what the
// server counts jobs by, a lease that ends, a recipient the notifier cannot call. One result
// per finding, and an ok line per server with none. `now` is seconds since the epoch.
CheckResults checkSubscriptions(const SchedulerState& state,
                                const std::vector<SubscribedServer>& servers, int64_t now);

// Who made each quorvane:// subscription: warn for one not made by root or a member of the
// scheduler's system groups (`systemGroups`, its @SYSTEM), as any other owner is someone who
// may send every job's events to a listener of theirs.
CheckResults checkSubscriptionOwners(const SchedulerState& state,
                                     const std::vector<std::string>& systemGroups);

// True for a recipient URI of the notifier's scheme.
bool isQuorvaneRecipient(const std::string& uri);

}  // namespace quorvane::doctor

#endif  // QUORVANE_DOCTOR_SCHEDULERCHECK_H_
