/*
 * Redirects the diagnostics sinks to an object that records their messages for as long as it is in
 * scope. Construction swaps the handlers in and saves the old settings, and destruction restores
 * them, so nested captures must end in reverse order.
 */
#ifndef QUORVANE_XMLRPC_DIAGNOSTICSCAPTURE_H_
#define QUORVANE_XMLRPC_DIAGNOSTICSCAPTURE_H_

#include <string>
#include <utility>
#include <vector>

#include "XmlRpcDiagnostics.h"

namespace XmlRpc {

// Test helper: collects every rpcLog and rpcError line while it lives, then puts the
// previous sinks and verbosity back.
class DiagnosticsCapture final : public XmlRpcLogHandler, public XmlRpcErrorHandler {
 public:
  explicit DiagnosticsCapture(int verbosity = 0)
      : _oldLog(setRpcLogHandler(this)),
        _oldError(setRpcErrorHandler(this)),
        _oldVerbosity(rpcVerbosity()) {
    // Runs after the initializers, so the old verbosity has been saved by then.
    setRpcVerbosity(verbosity);
  }
  ~DiagnosticsCapture() {
    setRpcLogHandler(_oldLog);
    setRpcErrorHandler(_oldError);
    setRpcVerbosity(_oldVerbosity);
  }
  // A copy would restore the old sinks a second time when destroyed.
  DiagnosticsCapture(const DiagnosticsCapture&) = delete;
  DiagnosticsCapture& operator=(const DiagnosticsCapture&) = delete;

  void log(int level, const char* msg) override { logs.emplace_back(level, msg); }
  void error(const char* msg) override { errors.emplace_back(msg); }

  std::vector<std::pair<int, std::string>> logs;
  std::vector<std::string> errors;

 private:
  XmlRpcLogHandler* _oldLog;
  XmlRpcErrorHandler* _oldError;
  int _oldVerbosity;
};

}  // namespace XmlRpc

#endif  // QUORVANE_XMLRPC_DIAGNOSTICSCAPTURE_H_
