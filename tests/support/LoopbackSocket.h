#ifndef QUORVANE_TESTS_SUPPORT_LOOPBACKSOCKET_H_
#define QUORVANE_TESTS_SUPPORT_LOOPBACKSOCKET_H_

// A TCP socket of the test's own on a loopback address, standing for a server that is not
// there or that never answers.
//
//   LoopbackSocket down("::1", LoopbackSocket::Mode::Refusing);        // refuses every connection
//   LoopbackSocket stall("127.0.0.1", LoopbackSocket::Mode::Silent);   // takes them, reads nothing
//   LoopbackSocket hole("::1", LoopbackSocket::Mode::Unanswered);      // never answers a connect
//   LoopbackSocket same("127.0.0.1", LoopbackSocket::Mode::Refusing, down.port());
//   if (!same.bound()) ... the port is taken on that address ...
//
// Refusing, the socket is bound and never listens: connections to it are refused, and no one
// else can take the port while it is open. Silent, it listens and never accepts: the kernel
// completes each TCP handshake and keeps what the client sends unread, as a server that stalls
// right after accepting would. Unanswered, it listens with room for one connection, which it
// makes to itself: the kernel then drops every later connection request unanswered, and a
// client's connect waits, as for an address where no host answers.

#include <cstdint>
#include <string>

namespace quorvane::testsupport {

class LoopbackSocket {
 public:
  enum class Mode { Refusing, Silent, Unanswered };

  // On `address` ("127.0.0.1", "::1": IPv6 alone) at `port`, 0 for any free one. Throws when
  // the address is not one of the two; a taken port leaves bound() false.
  LoopbackSocket(const std::string& address, Mode mode, uint16_t port = 0);
  ~LoopbackSocket();
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  bool bound() const { return _port != 0; }
  uint16_t port() const { return _port; }

 private:
  int _fd = -1;
  int _filler = -1;
  uint16_t _port = 0;
};

}  // namespace quorvane::testsupport

#endif  // QUORVANE_TESTS_SUPPORT_LOOPBACKSOCKET_H_
