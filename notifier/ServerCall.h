#ifndef QUORVANE_NOTIFIER_SERVERCALL_H_
#define QUORVANE_NOTIFIER_SERVERCALL_H_

namespace XmlRpc {
class XmlRpcValue;
}

namespace quorvane::notifier {

// One call to the print-management server at serverHost:serverPort, path "/xmlrpc", on a
// connection of its own and without a time limit. Returns 0 when the reply struct's "rc" is
// 0 (or absent), else 1 after one "ERROR: programName: call to host:port failed: reason"
// line. Nothing is retried.
int callServer(const char* methodName, const XmlRpc::XmlRpcValue& params);

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_SERVERCALL_H_
