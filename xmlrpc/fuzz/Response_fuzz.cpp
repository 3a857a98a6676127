// Arbitrary bytes as the server's whole reply to one call: the client's header scan, body
// accounting, response parsing and the value reader all see them. The "server" is the other
// end of a socketpair: a thread writes the reply into it and then shuts down its write side, so
// every run is deterministic and ends at the end of file or when the client stops reading and
// closes its end. Replies may be larger than any limit of the client.

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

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

class SocketPairClient : public XmlRpcClient {
 public:
  SocketPairClient(const uint8_t* data, size_t size)
      : XmlRpcClient("127.0.0.1", 80, "/xmlrpc"),
        _reply(reinterpret_cast<const char*>(data), size) {}
  ~SocketPairClient() override { endPeer(); }

 protected:
  // Each connection, the retry's included, gets the same reply.
  bool doConnect() override {
    endPeer();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return false;
    _peer = fds[1];
    _fd = fds[0];
    // The request is never read: it must fit the buffer so that the client's write completes.
    int size = 256 * 1024;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    _writer = std::thread([peer = _peer, this] {
      size_t done = 0;
      while (done < _reply.size()) {
        ssize_t n = ::send(peer, _reply.data() + done, _reply.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;  // the client closed its end
        done += static_cast<size_t>(n);
      }
      ::shutdown(peer, SHUT_WR);
    });
    return XmlRpcSocket::setNonBlocking(_fd);
  }

 private:
  // The writer ends once the client's end is closed, or once everything is written.
  void endPeer() {
    if (_writer.joinable()) {
      if (_fd >= 0) ::shutdown(_fd, SHUT_RDWR);
      _writer.join();
    }
    if (_peer >= 0) ::close(_peer);
    _peer = -1;
  }

  std::string _reply;
  int _peer = -1;
  std::thread _writer;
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
