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
// Only with CallPolicy::holdUnreachable: the event was not delivered, or may not have been,
// and the call may be made again; lastCall() tells why. Nothing was logged.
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

// Why a held call (kCallUnreachable) was not delivered.
enum class CallTrouble {
  None,          // the call was answered (accepted or refused)
  NotConnected,  // no connection, or it broke before the whole request was written
  Busy,          // HTTP 429, 502, 503 or 504: a server or a proxy in front of it said "not now"
  ServerError,   // HTTP 500: the server failed at the call, which may pass
  NoAnswer,      // the whole request was written and no byte of a reply came within the limit
  Dropped,       // the whole request was written and the server closed without a reply
};

// The last call made, for those who count: its result, why it was held (None when answered)
// and the reason in words, empty for an accepted call.
struct CallRecord {
  bool made = false;
  int result = kCallAccepted;
  CallTrouble trouble = CallTrouble::None;
  std::string reason;
};
const CallRecord& lastCall();
// Clears lastCall().made, so that a caller can tell whether an event led to a call at all.
void forgetLastCall();

// A harmless call that no server counts as an event, system.listMethods, under the same policy
// and on the same way to the server: true when the server answered it (a fault included) with
// no status that says "not now". Tells an event the server will not take from a server that is
// away. Writes nothing and leaves lastCall() as it was.
bool serverAnswersProbe();

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_SERVERCALL_H_
