#ifndef QUORVANE_DOCTOR_REACHABILITYCHECK_H_
#define QUORVANE_DOCTOR_REACHABILITYCHECK_H_

#include <chrono>
#include <vector>

#include "CheckResult.h"
#include "Recipient.h"

namespace quorvane::doctor {

// For each server: the name resolves, and a TCP connection to one of its addresses opens
// within `limit` (all addresses together), with the time it took. The connection is closed
// at once, before a byte is sent: an XML-RPC call, even a harmless one, would be counted by
// the server. One result per server.
CheckResults checkReachable(const std::vector<notifier::RecipientAddress>& servers,
                            std::chrono::milliseconds limit);

}  // namespace quorvane::doctor

#endif  // QUORVANE_DOCTOR_REACHABILITYCHECK_H_
