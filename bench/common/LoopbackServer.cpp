/*
 * Accepts loopback connections one at a time on a detached thread and gives each complete request
 * the same prebuilt reply. The constructor fills _listener, _port and _reply before it starts the
 * thread, so run reads them without a lock; after that only the atomic _answered changes.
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

LoopbackServer::LoopbackServer(const std::string& replyBody) {
  _listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // addr.sin_port is still 0 here, so bind picks a free port and getsockname writes it back into
  // addr.
  if (::bind(_listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(_listener, 128) != 0 ||
      ::getsockname(_listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error(std::string("loopback server: ") + std::strerror(errno));
  }
  _port = ntohs(addr.sin_port);
  _reply = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-length: " +
           std::to_string(replyBody.size()) + "\r\n\r\n" + replyBody;
  std::thread([this] { run(); }).detach();
}

void LoopbackServer::run() {
  std::string pending;
  char buf[8192];
  for (;;) {
    int fd = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    pending.clear();
    size_t need = std::string::npos;
    while (pending.size() < need) {
      ssize_t n = ::read(fd, buf, sizeof(buf));
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      if (need == std::string::npos) {
        size_t end = pending.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        size_t field = std::string::npos;
        for (const char* name : {"Content-length: ", "Content-Length: "}) {
          size_t f = pending.find(name);
          // npos is the largest size_t, so this one test drops both a missing name and a match in
          // the body.
          if (f < end) field = f;
        }
        // Both spellings are 16 characters long, so the digits start at field + 16. With end at
        // 150 and a length of 20, need becomes 174.
        size_t length = field == std::string::npos
                            ? 0
                            : std::strtoul(pending.c_str() + field + 16, nullptr, 10);
        need = end + 4 + length;
      }
    }
    if (need != std::string::npos && pending.size() >= need) {
      [[maybe_unused]] ssize_t w = ::write(fd, _reply.data(), _reply.size());
      // Counting before the close means that a client which has read to the end finds its call
      // counted.
      ++_answered;
    }
    ::close(fd);
  }
}

}  // namespace quorvane::bench
