#include "ServerCall.h"

#include <poll.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NotifierLog.h"
#include "Settings.h"
#include "XmlRpcClient.h"
#include "XmlRpcDiagnostics.h"
#include "XmlRpcException.h"
#include "XmlRpcValue.h"

using XmlRpc::XmlRpcClient;
using XmlRpc::XmlRpcException;
using XmlRpc::XmlRpcValue;

namespace quorvane::notifier {

namespace {

// Tells whether the server began to answer: until the first byte of a reply, a failed call
// may not have reached it at all; after it, the server has seen the request.
class ServerClient : public XmlRpcClient {
 public:
  using XmlRpcClient::XmlRpcClient;

  bool replyBegan() const { return _replyBegan; }
  bool requestWritten() const { return _requestWritten; }
  // The HTTP status code of the reply, 0 before its first line.
  int httpStatus() const {
    const std::string& line = statusLine();
    const size_t space = line.find(' ');
    if (line.compare(0, 5, "HTTP/") != 0 || space == std::string::npos) return 0;
    int code = 0;
    for (size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
      if (line[i] < '0' || line[i] > '9') return 0;
      code = code * 10 + (line[i] - '0');
    }
    return code;
  }
  // A client on a connection of its own for one call need not send a request again on a
  // second connection when the first brought nothing back: with a queue behind the call, that
  // is for the queue to decide, after a wait.
  void sendOnce(bool once) { _sendOnce = once; }
  // A new call on this client: what the last one saw is forgotten.
  void beginCall() {
    _replyBegan = false;
    _requestWritten = false;
  }
  // The call ended with a whole reply on a connection the server keeps open.
  bool reusable() const { return _connectionState == Idle && _fd >= 0 && !serverCloses(); }

 protected:
  bool prepareConnection() override {
    bool reused = _connectionState == Idle && _fd >= 0;
    if (reused) {
      // A kept connection that has something to read before a request is written, its end
      // above all, is one the server has let go: a new one is made.
      pollfd entry = {_fd, POLLIN, 0};
      if (::poll(&entry, 1, 0) != 0) {
        close();
        reused = false;
      }
    }
    // On a kept connection the server may have let go just now: that request, which it cannot
    // have seen, is sent once more on a new one, as the client does.
    if (_sendOnce) _attemptCount = reused ? 0 : 1;
    return XmlRpcClient::prepareConnection();
  }
  bool writeRequest() override {
    const bool ok = XmlRpcClient::writeRequest();
    if (ok && _connectionState == ReadingHeader) _requestWritten = true;
    return ok;
  }
  bool readHeader() override {
    const bool ok = XmlRpcClient::readHeader();
    if (!_header.empty() || _connectionState == ReadingResponse || _connectionState == Idle) {
      _replyBegan = true;
    }
    return ok;
  }

 private:
  bool _replyBegan = false;
  bool _requestWritten = false;
  bool _sendOnce = false;
};

// The statuses with which a server, or a proxy or load balancer in front of it, says that it
// did not take the call and that it may be made again later.
bool meansTryAgain(int status) {
  return status == 429 || status == 502 || status == 503 || status == 504;
}

// A quorvanes:// server's connection is kept from one call to the next while the server keeps
// it: a TLS handshake costs more than the call. The server sees each call as one request, as
// on a connection of its own. A quorvane:// call always has a connection of its own.
std::unique_ptr<ServerClient> kept;

// The client of one call: the kept one, or a new one. The client's destructor leaves an open
// socket alone, so the connection is closed on every way out of the call, an exception from
// reading the reply included, unless it is kept for the next call.
class CallClient {
 public:
  CallClient() {
    if (kept) {
      _client = std::move(kept);
    } else {
      _client = std::make_unique<ServerClient>(serverHost, serverPort, "/xmlrpc");
      if (serverTls) _client->setTls(serverTlsConfig);
    }
    _client->beginCall();
  }
  ~CallClient() {
    if (serverTls && _client->reusable()) {
      kept = std::move(_client);
    } else {
      _client->close();
    }
  }
  CallClient(const CallClient&) = delete;
  CallClient& operator=(const CallClient&) = delete;

  ServerClient* operator->() { return _client.get(); }

 private:
  std::unique_ptr<ServerClient> _client;
};

// Holds the client layer's error lines of one call, to be written after all or not at all.
class HeldErrors final : public XmlRpc::XmlRpcErrorHandler {
 public:
  HeldErrors() : _previous(XmlRpc::setRpcErrorHandler(this)) {}
  ~HeldErrors() { XmlRpc::setRpcErrorHandler(_previous); }
  HeldErrors(const HeldErrors&) = delete;
  HeldErrors& operator=(const HeldErrors&) = delete;

  void error(const char* msg) override { _lines.emplace_back(msg); }

  void release() {
    XmlRpc::setRpcErrorHandler(_previous);
    if (_previous) {
      for (const std::string& line : _lines) _previous->error(line.c_str());
    }
    _lines.clear();
  }
  std::string text() const {
    std::string all;
    for (const std::string& line : _lines) all += (all.empty() ? "" : "\n") + line;
    return all;
  }

 private:
  XmlRpc::XmlRpcErrorHandler* _previous;
  std::vector<std::string> _lines;
};

std::string lastUnreachable;
CallRecord last;

}  // namespace

CallPolicy& callPolicy() {
  static CallPolicy policy;
  return policy;
}

const std::string& unreachableReason() { return lastUnreachable; }

const CallRecord& lastCall() { return last; }
void forgetLastCall() { last.made = false; }

bool serverAnswersProbe() {
  // Its lines would only repeat what the event's own call said: they are dropped.
  HeldErrors quiet;
  try {
    CallClient client;
    client->sendOnce(true);
    XmlRpcValue reply;
    const bool answered =
        client->execute("system.listMethods", XmlRpcValue(), reply, callPolicy().timeout);
    const int status = client->httpStatus();
    return answered && !meansTryAgain(status) && status != 500;
  } catch (...) {
    return false;
  }
}

int callServer(const char* methodName, const XmlRpcValue& params) {
  const CallPolicy& policy = callPolicy();
  std::optional<HeldErrors> held;
  if (policy.holdUnreachable) held.emplace();

  int result = kCallFailed;
  CallTrouble trouble = CallTrouble::None;
  std::string reason;
  try {
    CallClient client;
    client->sendOnce(held.has_value());
    XmlRpcValue reply;
    const bool answered = client->execute(methodName, params, reply, policy.timeout);
    const int status = client->httpStatus();
    if (held && client->replyBegan() && (meansTryAgain(status) || status == 500)) {
      // Whatever the body says: the call was not taken, or the server failed at it, which may
      // pass (a restart, a patch); the queue tries it again and sets it aside in the end.
      result = kCallUnreachable;
      trouble = status == 500 ? CallTrouble::ServerError : CallTrouble::Busy;
      reason = "HTTP " + client->statusLine().substr(client->statusLine().find(' ') + 1);
    } else if (!answered) {
      // A server that failed its TLS verification was not connected to: nothing was sent. A
      // reply that carried no XML-RPC answer under a status other than 200 is told by that
      // status, which says more of it than the client's reason.
      if (!client->tlsFailure().empty()) {
        reason = client->tlsFailure();
      } else if (status != 0 && status != 200) {
        reason = "HTTP " + client->statusLine().substr(client->statusLine().find(' ') + 1);
      } else {
        reason = "no connection";
      }
      if (held && !client->replyBegan()) {
        result = kCallUnreachable;
        if (!client->requestWritten()) {
          trouble = CallTrouble::NotConnected;
        } else if (held->text().empty()) {
          trouble = CallTrouble::NoAnswer;
          reason = "no answer";
        } else {
          trouble = CallTrouble::Dropped;
          reason = "connection closed without an answer";
        }
      }
    } else if (client->faultReceived()) {
      reason = "fault response";
    } else {
      // Value rules: a reply that is not a struct raises "type error: expected a struct", a
      // member of the wrong kind "type error"; an absent "rc" reads as 0 (accepted) and an
      // absent "error" as empty.
      if (static_cast<int&>(reply["rc"]) == 0) {
        result = kCallAccepted;
      } else {
        reason = static_cast<std::string&>(reply["error"]);
      }
    }
  } catch (const XmlRpcException& e) {
    reason = e.message();
  } catch (...) {
    reason = "unknown exception";
  }
  last.made = true;
  last.result = result;
  last.trouble = trouble;
  last.reason = result == kCallAccepted ? std::string() : oneLine(reason);
  // Only a held call can come out unreachable.
  if (result == kCallUnreachable && held) {
    lastUnreachable = held->text();
    return result;
  }
  if (held) held->release();
  if (result != kCallAccepted) {
    // The reason may be the server's own text, NUL bytes and line breaks included: escaped
    // before it is formatted, so that all of it shows, on this one line.
    logMessage("ERROR", "call to %s failed: %s", serverName().c_str(), oneLine(reason).c_str());
  }
  return result;
}

}  // namespace quorvane::notifier
