/*
 * Serves one fixed HTTP answer over plain TCP, and lends its request sizing, reply building and
 * socket set-up to TlsLoopbackServer. The constructor opens the listener and builds the reply
 * before it starts the thread, since run() reads both without a lock. From then on run() takes
 * connections one at a time, and only the atomic answer count changes.
 */
#include "LoopbackServer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace quorvane::bench {

size_t requestSize(const std::string& pending) {
  const size_t end = pending.find("\r\n\r\n");
  if (end == std::string::npos) return std::string::npos;
  size_t field = std::string::npos;
  // Both spellings are 16 characters long, hence the fixed skip below; a match past the blank line
  // belongs to the body and is ignored. With the blank line at offset 100 and a length of 250, the
  // result is 100 + 4 + 250 = 354.
  for (const char* name : {"Content-length: ", "Content-Length: "}) {
    const size_t f = pending.find(name);
    if (f < end) field = f;
  }
  const size_t length =
      field == std::string::npos ? 0 : std::strtoul(pending.c_str() + field + 16, nullptr, 10);
  return end + 4 + length;
}

std::string cannedReply(const std::string& replyBody) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-length: " +
         std::to_string(replyBody.size()) + "\r\n\r\n" + replyBody;
}

int loopbackListener(int& port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener, 128) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // close() may overwrite errno, so the error is kept first.
    const int error = errno;
    ::close(listener);
    throw std::runtime_error(std::string("loopback server: ") + std::strerror(error));
  }
  port = ntohs(addr.sin_port);
  return listener;
}

LoopbackServer::LoopbackServer(const std::string& replyBody) {
  _listener = loopbackListener(_port);
  _reply = cannedReply(replyBody);
  std::thread([this] { run(); }).detach();
}

void LoopbackServer::run() {
  std::string pending;
  char buf[8192];
  for (;;) {
    int fd = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    pending.clear();
    // npos is the largest size_t, so the loop keeps reading until the header is whole.
    size_t need = std::string::npos;
    while (pending.size() < need) {
      ssize_t n = ::read(fd, buf, sizeof(buf));
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      if (need == std::string::npos) need = requestSize(pending);
    }
    if (need != std::string::npos && pending.size() >= need) {
      [[maybe_unused]] ssize_t w = ::write(fd, _reply.data(), _reply.size());
      ++_answered;
    }
    ::close(fd);
  }
}

}  // namespace quorvane::bench
