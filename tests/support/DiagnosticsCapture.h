/*
 * Lets a test inspect the XML-RPC library's diagnostics by registering one object as both log and
 * error handler for the length of a scope. Messages are copied into two vectors that the test
 * reads directly. Captures that overlap must end in reverse order of construction, since each puts
 * back the handlers it found.
 */
#ifndef QUORVANE_TESTS_SUPPORT_DIAGNOSTICSCAPTURE_H_
#define QUORVANE_TESTS_SUPPORT_DIAGNOSTICSCAPTURE_H_

#include <string>
#include <utility>
#include <vector>

#include "XmlRpcDiagnostics.h"

namespace quorvane::testsupport {

// Collects every rpcLog and rpcError line while it lives, then puts the previous sinks and
// verbosity back.
class DiagnosticsCapture final : public XmlRpc::XmlRpcLogHandler,
                                 public XmlRpc::XmlRpcErrorHandler {
 public:
  // The old verbosity is read in the initializer list, before the body overwrites it.
  explicit DiagnosticsCapture(int verbosity = 0)
      : _oldLog(XmlRpc::setRpcLogHandler(this)),
        _oldError(XmlRpc::setRpcErrorHandler(this)),
        _oldVerbosity(XmlRpc::rpcVerbosity()) {
    XmlRpc::setRpcVerbosity(verbosity);
  }
  ~DiagnosticsCapture() {
    XmlRpc::setRpcLogHandler(_oldLog);
    XmlRpc::setRpcErrorHandler(_oldError);
    XmlRpc::setRpcVerbosity(_oldVerbosity);
  }
  // A copy would restore the old handlers a second time.
  DiagnosticsCapture(const DiagnosticsCapture&) = delete;
  DiagnosticsCapture& operator=(const DiagnosticsCapture&) = delete;

  void log(int level, const char* msg) override { logs.emplace_back(level, msg); }
  void error(const char* msg) override { errors.emplace_back(msg); }

  std::vector<std::pair<int, std::string>> logs;
  std::vector<std::string> errors;

 private:
  XmlRpc::XmlRpcLogHandler* _oldLog;
  XmlRpc::XmlRpcErrorHandler* _oldError;
  int _oldVerbosity;
};

}  // namespace quorvane::testsupport

#endif  // QUORVANE_TESTS_SUPPORT_DIAGNOSTICSCAPTURE_H_
