// Arbitrary bytes as the server's whole reply to one call: the client's header scan, body
// accounting, response parsing and the value reader all see them. The "server" is the other
// end of a socketpair that holds the reply and then shuts down its write side, so every run is
// deterministic and ends at the end of file.

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "XmlRpcClient.h"
#include "XmlRpcDiagnostics.h"
#include "XmlRpcSocket.h"
#include "XmlRpcValue.h"

namespace {

using namespace XmlRpc;

class QuietErrors : public XmlRpcErrorHandler {
 public:
  void error(const char*) override {}
};

// The request stays unread in the peer's buffer; the reply must fit the buffer in one go.
constexpr size_t kMaxReply = 64 * 1024;

class SocketPairClient : public XmlRpcClient {
 public:
  SocketPairClient(const uint8_t* data, size_t size)
      : XmlRpcClient("127.0.0.1", 80, "/xmlrpc"),
        _reply(reinterpret_cast<const char*>(data), size) {}

 protected:
  // Each connection, the retry's included, gets the same reply.
  bool doConnect() override {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return false;
    int size = static_cast<int>(2 * kMaxReply);
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    size_t done = 0;
    while (done < _reply.size()) {
      ssize_t n = ::write(fds[1], _reply.data() + done, _reply.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);
    ::close(_peer);
    _peer = fds[1];
    _fd = fds[0];
    return XmlRpcSocket::setNonBlocking(_fd);
  }

 public:
  ~SocketPairClient() override {
    if (_peer >= 0) ::close(_peer);
  }

 private:
  std::string _reply;
  int _peer = -1;
};

XmlRpcValue makeParams() {
  XmlRpcValue params;
  params[0] = "id";
  params[1] = "key";
  params[2] = "job-completed";
  params[3] = 42;
  return params;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static QuietErrors quiet;
  static bool once = [] {
    ::signal(SIGPIPE, SIG_IGN);
    setRpcErrorHandler(&quiet);
    return true;
  }();
  (void)once;
  if (size > kMaxReply) return 0;

  static const XmlRpcValue params = makeParams();
  SocketPairClient client(data, size);
  XmlRpcValue result;
  if (client.execute("cups-event.jobEvent", params, result)) {
    // A parsed reply is a valid value; reading its members must not fail.
    (void)result.writeXml();
    (void)client.faultReceived();
  }
  client.close();
  return 0;
}
