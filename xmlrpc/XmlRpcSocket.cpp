/*
 * Gives the XML-RPC code its TCP connections: it resolves a host, connects with or without a time
 * limit, and moves bytes over non-blocking descriptors. resolve yields the candidate addresses,
 * connectEarlier runs all but the last through connectWithin, and connectTo starts a connection
 * whose outcome pendingError reads once the socket turns writable. nbRead and nbWrite then carry
 * the data and return to the caller when the socket has no more to give or take. Nothing is kept
 * between calls except errno, which must be read before another call overwrites it.
 */
#include "XmlRpcSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "XmlRpcDiagnostics.h"

namespace XmlRpc {

namespace {

// The errors after which a non-blocking call simply has to wait for the next event.
bool nonFatal(int err) {
  return err == EINPROGRESS || err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

constexpr size_t kReadBuffer = 4096;

}  // namespace

std::string XmlRpcAddress::text() const {
  char host[INET6_ADDRSTRLEN] = "";
  int port = 0;
  if (family() == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
  ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  port = ntohs(a->sin_port);
  return std::string(host) + ":" + std::to_string(port);
}

int XmlRpcSocket::openSocket(int family) { return ::socket(family, SOCK_STREAM, 0); }

int XmlRpcSocket::close(int fd) {
  rpcLog(4, "XmlRpcSocket::close: fd %d.", fd);
  // Not retried on EINTR: on Linux the descriptor is released either way.
  return ::close(fd);
}

bool XmlRpcSocket::setNonBlocking(int fd) { return ::fcntl(fd, F_SETFL, O_NONBLOCK) == 0; }

// Takes effect only when set before bindPort: it lets a restarted server bind while old
// connections on the port are still in TIME_WAIT.
bool XmlRpcSocket::setReuseAddress(int fd) {
  int on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0;
}

// Binds on every IPv4 interface. Port 0 lets the kernel pick a free one, which getsockname then
// tells.
bool XmlRpcSocket::bindPort(int fd, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
}

bool XmlRpcSocket::listenOn(int fd, int backlog) { return ::listen(fd, backlog) == 0; }

// The peer's address is fetched but dropped. On Linux the new descriptor starts out blocking even
// when the listener is not.
int XmlRpcSocket::acceptConnection(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  return ::accept(fd, reinterpret_cast<sockaddr*>(&addr), &len);
}

std::vector<XmlRpcAddress> XmlRpcSocket::resolve(const std::string& host, int port,
                                                 std::string& error) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  // No AI_ADDRCONFIG: it drops ::1 on a host whose only IPv6 address is its loopback, and a
  // server on the same host may listen there alone.
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int result = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  std::vector<XmlRpcAddress> addresses;
  if (result != 0) {
    // Only EAI_SYSTEM leaves its reason in errno; the other results are codes of the resolver's
    // own.
    error = result == EAI_SYSTEM ? errorText(errno) : ::gai_strerror(result);
    return addresses;
  }
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) ||
        a->ai_addrlen > sizeof(sockaddr_storage)) {
      continue;
    }
    XmlRpcAddress address;
    // Copied because freeaddrinfo releases the list; the length check above keeps the copy within
    // storage.
    std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
    address.length = a->ai_addrlen;
    addresses.push_back(address);
  }
  ::freeaddrinfo(found);
  if (addresses.empty()) error = "no IPv4 or IPv6 address";
  return addresses;
}

bool XmlRpcSocket::isIpv6Literal(const std::string& host) {
  in6_addr address = {};
  // inet_pton takes no zone, so "fe80::1%eth0" is tested as "fe80::1". Without a '%', find gives
  // npos and substr keeps the whole text.
  return ::inet_pton(AF_INET6, host.substr(0, host.find('%')).c_str(), &address) == 1;
}

bool XmlRpcSocket::connectTo(int fd, const XmlRpcAddress& address) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0) {
    return true;
  }
  return nonFatal(errno);
}

// fd must already have the family of the first address resolved; the later addresses are not
// tried.
bool XmlRpcSocket::connectTo(int fd, const std::string& host, int port) {
  std::string error;
  const std::vector<XmlRpcAddress> addresses = resolve(host, port, error);
  if (addresses.empty()) return false;
  return connectTo(fd, addresses.front());
}

// Connects without blocking and then waits in poll for the outcome. The caller owns the descriptor
// returned; on failure it is closed here.
int XmlRpcSocket::connectWithin(const XmlRpcAddress& address, double seconds) {
  const int fd = openSocket(address.family());
  if (fd < 0) return -1;
  const auto fail = [fd](int error) {
    ::close(fd);
    // Set after close, which may change errno itself.
    errno = error;
    return -1;
  };
  if (!setNonBlocking(fd)) return fail(errno);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0) {
    return fd;
  }
  // After EINTR the connection goes on in the background, just as with EINPROGRESS; calling
  // connect again would not restart it.
  if (errno != EINPROGRESS && errno != EINTR) return fail(errno);
  using Clock = std::chrono::steady_clock;
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(seconds < 0 ? 0.0 : seconds));
  for (;;) {
    int wait = -1;
    if (seconds >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // Recomputed on each round, so signals cannot stretch the limit. With 0 seconds only a
      // connect that succeeds at once gets through.
      if (left <= 0) return fail(ETIMEDOUT);
      wait = static_cast<int>(left);
    }
    pollfd entry = {fd, POLLOUT, 0};
    const int ready = ::poll(&entry, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail(errno);
    // The next round finds the time used up and reports ETIMEDOUT.
    if (ready == 0) continue;
    int error = 0;
    socklen_t length = sizeof error;
    // A failed attempt makes the socket writable too, so only SO_ERROR tells it from a completed
    // one.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return fail(errno);
    return error == 0 ? fd : fail(error);
  }
}

XmlRpcEarlierConnect XmlRpcSocket::connectEarlier(const std::vector<XmlRpcAddress>& addresses,
                                                  double wait, double seconds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(std::max(seconds, 0.0)));
  XmlRpcEarlierConnect found;
  // Written as index + 1 because size() - 1 would wrap around on an empty list. With three
  // addresses, indexes 0 and 1 are tried and index stays at 2 if both fail.
  for (; found.index + 1 < addresses.size(); ++found.index) {
    double within = wait;
    if (seconds >= 0) {
      const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
      // The shared limit cuts the wait per address: with wait 5 and 2 s left of seconds, this
      // address gets 2 s. Once nothing is left, it gets 0.
      within = std::min(within, std::max(0.0, left));
    }
    found.fd = connectWithin(addresses[found.index], within);
    if (found.fd >= 0) break;
    // One entry for each step of index, so errors.size() equals index on return.
    found.errors.push_back(errno);
  }
  return found;
}

// Reading SO_ERROR also clears it, so a second call no longer shows the same error.
int XmlRpcSocket::pendingError(int fd) {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

bool XmlRpcSocket::nbRead(int fd, std::string& s, bool& eof, size_t limit) {
  eof = false;
  char buf[kReadBuffer];
  // Checked before each read and counting what s held on entry. From an empty s with limit 5000, a
  // first read of 4095 bytes allows a second, for at most 8190.
  while (s.size() < limit) {
    ssize_t n = ::read(fd, buf, kReadBuffer - 1);
    rpcLog(5, "XmlRpcSocket::nbRead: read/recv returned %d.", static_cast<int>(n));
    if (n > 0) {
      s.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      eof = true;
      return true;
    } else {
      return nonFatal(errno);
    }
  }
  return true;
}

bool XmlRpcSocket::nbWrite(int fd, const std::string& s, int& bytesSoFar) {
  // remaining and bytesSoFar move in step: with 10 bytes and a count of 4, 6 remain, and a write
  // of 5 leaves 1 and a count of 9. A count equal to the length makes no system call.
  int remaining = static_cast<int>(s.length()) - bytesSoFar;
  const char* p = s.data() + bytesSoFar;
  while (remaining > 0) {
    ssize_t n = ::write(fd, p, static_cast<size_t>(remaining));
    rpcLog(5, "XmlRpcSocket::nbWrite: send/write returned %d.", static_cast<int>(n));
    if (n > 0) {
      p += n;
      bytesSoFar += static_cast<int>(n);
      remaining -= static_cast<int>(n);
    } else {
      return nonFatal(errno);
    }
  }
  return true;
}

int XmlRpcSocket::lastErrno() { return errno; }

std::string XmlRpcSocket::errorText(int err) {
  char buf[60];
  std::snprintf(buf, sizeof(buf), "error %d", err);
  return buf;
}

}  // namespace XmlRpc
