#include "ServerCall.h"

#include <string>

#include "NotifierLog.h"
#include "Settings.h"
#include "XmlRpcClient.h"
#include "XmlRpcException.h"
#include "XmlRpcValue.h"

using XmlRpc::XmlRpcClient;
using XmlRpc::XmlRpcException;
using XmlRpc::XmlRpcValue;

namespace quorvane::notifier {

namespace {

// The client's destructor leaves an open socket alone, so the connection is closed on every
// way out of the call, an exception from reading the reply included.
class ClosingClient {
 public:
  ClosingClient(const std::string& host, int port, const std::string& uri)
      : _client(host, port, uri) {}
  ~ClosingClient() { _client.close(); }
  ClosingClient(const ClosingClient&) = delete;
  ClosingClient& operator=(const ClosingClient&) = delete;

  XmlRpcClient* operator->() { return &_client; }

 private:
  XmlRpcClient _client;
};

}  // namespace

int callServer(const char* methodName, const XmlRpcValue& params) {
  int result = 1;
  std::string reason;
  try {
    ClosingClient client(serverHost, serverPort, "/xmlrpc");
    XmlRpcValue reply;
    if (!client->execute(methodName, params, reply)) {
      reason = "no connection";
    } else if (client->faultReceived()) {
      reason = "fault response";
    } else {
      // Value rules: a reply that is not a struct raises "type error: expected a struct", a
      // member of the wrong kind "type error"; an absent "rc" reads as 0 (accepted) and an
      // absent "error" as empty.
      if (static_cast<int&>(reply["rc"]) == 0) {
        result = 0;
      } else {
        reason = static_cast<std::string&>(reply["error"]);
      }
    }
  } catch (const XmlRpcException& e) {
    reason = e.message();
  } catch (...) {
    reason = "unknown exception";
  }
  if (result != 0) {
    // The reason may be the server's own text, NUL bytes and line breaks included: escaped
    // before it is formatted, so that all of it shows, on this one line.
    logMessage("ERROR", "call to %s:%u failed: %s", serverHost.c_str(),
               static_cast<unsigned>(serverPort), oneLine(reason).c_str());
  }
  return result;
}

}  // namespace quorvane::notifier
