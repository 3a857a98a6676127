#ifndef QUORVANE_DOCTOR_REACHABILITYCHECK_H_
#define QUORVANE_DOCTOR_REACHABILITYCHECK_H_

#include <chrono>
#include <vector>

#include "CheckResult.h"
#include "Deadline.h"
#include "SchedulerCheck.h"
#include "TlsCheck.h"

namespace quorvane::doctor {

// Per server, reached as the notifier reaches it, with its code: the name resolved by
// XmlRpcSocket::resolve, its addresses tried in that order (each but the last for at most
// XmlRpcClient::kAddressWait), and for a quorvanes:// server the notifier's TLS handshake and
// verification with `tls`. Then one harmless XML-RPC exchange proves that an XML-RPC server
// listens there: system.listMethods at /xmlrpc, which a server answers with a methodResponse
// (a fault too, when it has no such method) and never counts as an event. A connection alone
// proves nothing: an SSH daemon or a web server on the port accepts it as well.
//
// server.xmlrpc, one per server: FAIL naming what came back (the HTTP status, or the first
// bytes), or why nothing did; for a quorvanes:// server whose handshake fails, FAIL pointing at
// server.tls, since nothing can be sent. server.tls, one per quorvanes:// server, as judgeTls
// has it; skip when no connection was made, and one ok line when no server is a quorvanes://
// one. `limit` bounds the whole per server, cut to what is left before `deadline`; a server
// whose turn comes after it is left out, as not checked.
CheckResults checkServersAnswer(const std::vector<SubscribedServer>& servers,
                                const TlsSettings& tls, const Deadline& deadline,
                                std::chrono::milliseconds limit);

}  // namespace quorvane::doctor

#endif  // QUORVANE_DOCTOR_REACHABILITYCHECK_H_
