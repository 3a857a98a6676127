#ifndef QUORVANE_DOCTOR_REACHABILITYCHECK_H_
#define QUORVANE_DOCTOR_REACHABILITYCHECK_H_

#include <chrono>
#include <vector>

#include "CheckResult.h"
#include "SchedulerCheck.h"

namespace quorvane::doctor {

// Per server: its name resolves, a connection opens, and one harmless XML-RPC exchange proves
// that an XML-RPC server listens there: system.listMethods at /xmlrpc, which a server answers
// with a methodResponse (a fault too, when it has no such method) and never counts as an
// event. A connection alone proves nothing: an SSH daemon or a web server on the port accepts
// it as well. FAIL, naming what came back (the HTTP status, or the first bytes), otherwise.
// `limit` bounds the whole per server.
CheckResults checkServersAnswer(const std::vector<SubscribedServer>& servers,
                                std::chrono::milliseconds limit);

}  // namespace quorvane::doctor

#endif  // QUORVANE_DOCTOR_REACHABILITYCHECK_H_
