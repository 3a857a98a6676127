#ifndef QUORVANE_NOTIFIER_SERVERCALL_H_
#define QUORVANE_NOTIFIER_SERVERCALL_H_

#include <string>

namespace XmlRpc {
class XmlRpcValue;
}

namespace quorvane::notifier {

// What callServer returns.
constexpr int kCallAccepted = 0;
constexpr int kCallFailed = 1;
// Only with CallPolicy::holdUnreachable: the server was not reached, or took the whole request
// and sent no byte of a reply in time. Nothing was logged; the call may be made again.
constexpr int kCallUnreachable = 2;

// How calls behave. The defaults make each call as the notifier always has: no time limit, and
// every failure logged and final. With a durable queue behind the calls, a call has a time
// limit, and a server that could not be reached leaves the event for a later try.
struct CallPolicy {
  double timeout = -1.0;  // seconds; negative: none
  bool holdUnreachable = false;
};
CallPolicy& callPolicy();

// One call to the print-management server at serverHost:serverPort, path "/xmlrpc", on a
// connection of its own. Returns kCallAccepted when the reply struct's "rc" is 0 (or absent);
// kCallUnreachable as the policy says; else kCallFailed after one
// "ERROR: programName: call to host:port failed: reason" line, which the client layer's own
// error lines precede.
int callServer(const char* methodName, const XmlRpc::XmlRpcValue& params);

// The client layer's error lines of the last call that returned kCallUnreachable, which were
// held back: why the server could not be reached. Empty when the time limit ran out.
const std::string& unreachableReason();

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_SERVERCALL_H_
