/*
 * Wraps the socket calls that carry XML-RPC traffic, working on bare descriptors. A client opens a
 * socket, makes it non-blocking and connects; nbRead and nbWrite then move bytes between the
 * descriptor and a caller's string until the kernel has nothing more to give or take. No progress
 * is remembered here between calls: it lives in the caller's string and byte count, while the
 * reason for a failure stays in errno.
 */
#include "XmlRpcSocket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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

int XmlRpcSocket::openSocket() { return ::socket(AF_INET, SOCK_STREAM, 0); }

int XmlRpcSocket::close(int fd) {
  rpcLog(4, "XmlRpcSocket::close: fd %d.", fd);
  // Not retried on EINTR: on Linux the descriptor is released either way.
  return ::close(fd);
}

bool XmlRpcSocket::setNonBlocking(int fd) { return ::fcntl(fd, F_SETFL, O_NONBLOCK) == 0; }

// Has to run before bindPort, because the option is consulted at bind time. It lets a restarted
// server take a port whose old connections still linger in TIME_WAIT.
bool XmlRpcSocket::setReuseAddress(int fd) {
  int on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0;
}

bool XmlRpcSocket::bindPort(int fd, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
}

bool XmlRpcSocket::listenOn(int fd, int backlog) { return ::listen(fd, backlog) == 0; }

int XmlRpcSocket::acceptConnection(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  return ::accept(fd, reinterpret_cast<sockaddr*>(&addr), &len);
}

bool XmlRpcSocket::connectTo(int fd, const std::string& host, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;

  hostent* hp = ::gethostbyname(host.c_str());
  if (hp == nullptr || hp->h_addr_list[0] == nullptr) return false;

  addr.sin_family = static_cast<sa_family_t>(hp->h_addrtype);
  // Never more than the address field holds, whatever length the resolver states.
  size_t len = static_cast<size_t>(hp->h_length);
  if (len > sizeof(addr.sin_addr)) len = sizeof(addr.sin_addr);
  // The resolver delivers the address in network byte order, so it is copied as it stands; only
  // the port needs htons.
  std::memcpy(&addr.sin_addr, hp->h_addr_list[0], len);
  addr.sin_port = htons(static_cast<uint16_t>(port));

  // A non-blocking connect usually ends in EINPROGRESS, which counts as success here, so true does
  // not yet mean connected.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return true;
  return nonFatal(errno);
}

bool XmlRpcSocket::nbRead(int fd, std::string& s, bool& eof, size_t limit) {
  eof = false;
  char buf[kReadBuffer];
  // The limit is tested only before a read: with an empty s, a limit of 5000 and enough data
  // waiting, s grows to 4095 and then to 8190 bytes.
  while (s.size() < limit) {
    ssize_t n = ::read(fd, buf, kReadBuffer - 1);
    rpcLog(5, "XmlRpcSocket::nbRead: read/recv returned %d.", static_cast<int>(n));
    if (n > 0) {
      s.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      // A close by the peer is still a successful read, so callers must look at eof as well as the
      // result.
      eof = true;
      return true;
    } else {
      return nonFatal(errno);
    }
  }
  return true;
}

bool XmlRpcSocket::nbWrite(int fd, const std::string& s, int& bytesSoFar) {
  // bytesSoFar counts from the start of s, so a resumed call needs the same string: with 10 bytes
  // and a count of 4, six remain and p points at s[4].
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
