/*
 * Opens a loopback TCP socket that refuses, stalls or ignores its clients, according to the mode.
 * The constructor does all the work and sets the port last, so a nonzero port means that every
 * step succeeded. The destructor closes whatever was opened, also after a setup that ended early.
 */
#include "LoopbackSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace quorvane::testsupport {

LoopbackSocket::LoopbackSocket(const std::string& address, Mode mode, uint16_t port) {
  sockaddr_storage storage = {};
  socklen_t length = 0;
  auto* four = reinterpret_cast<sockaddr_in*>(&storage);
  auto* six = reinterpret_cast<sockaddr_in6*>(&storage);
  if (address == "127.0.0.1") {
    four->sin_family = AF_INET;
    four->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    four->sin_port = htons(port);
    length = sizeof(sockaddr_in);
  } else if (address == "::1") {
    six->sin6_family = AF_INET6;
    six->sin6_addr = in6addr_loopback;
    six->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
  } else {
    // Thrown before any socket exists, since a constructor that throws gets no destructor call to
    // close one.
    throw std::runtime_error("LoopbackSocket: not a loopback address: " + address);
  }
  _fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (_fd < 0) throw std::runtime_error("LoopbackSocket: no socket");
  if (storage.ss_family == AF_INET6) {
    int on = 1;
    ::setsockopt(_fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  auto* any = reinterpret_cast<sockaddr*>(&storage);
  // From here on a failure returns with _port still 0, which is how bound() reports it.
  if (::bind(_fd, any, length) != 0) return;
  if (mode == Mode::Silent && ::listen(_fd, SOMAXCONN) != 0) return;
  // A backlog of 0 leaves room for one connection in the queue of those not yet accepted.
  if (mode == Mode::Unanswered && ::listen(_fd, 0) != 0) return;
  // Port 0 lets the kernel choose, so the real port is read back into storage, which the filler
  // then connects to.
  if (::getsockname(_fd, any, &length) != 0) return;
  if (mode == Mode::Unanswered) {
    _filler = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (_filler < 0 || ::connect(_filler, any, length) != 0) return;
  }
  _port = ntohs(storage.ss_family == AF_INET6 ? six->sin6_port : four->sin_port);
}

LoopbackSocket::~LoopbackSocket() {
  if (_filler >= 0) ::close(_filler);
  if (_fd >= 0) ::close(_fd);
}

}  // namespace quorvane::testsupport
