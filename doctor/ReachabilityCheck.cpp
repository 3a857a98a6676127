#include "ReachabilityCheck.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace quorvane::doctor {

namespace {

constexpr const char* kCheck = "Server reachable";

struct AddrInfoDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Closes on every path; close() is not retried on EINTR, as on Linux the descriptor is gone.
class Socket {
 public:
  explicit Socket(int fd) : _fd(fd) {}
  ~Socket() {
    if (_fd >= 0) close(_fd);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return _fd; }

 private:
  int _fd;
};

std::string numericAddress(const addrinfo& address) {
  char host[NI_MAXHOST] = "";
  getnameinfo(address.ai_addr, address.ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
  return host;
}

// 0 when connected before `deadline`, else the errno (ETIMEDOUT when time ran out).
int connectBy(const addrinfo& address, std::chrono::steady_clock::time_point deadline) {
  Socket socket(::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                         address.ai_protocol));
  if (socket.fd() < 0) return errno;
  if (connect(socket.fd(), address.ai_addr, address.ai_addrlen) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd entry = {socket.fd(), POLLOUT, 0};
    const int ready = poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return errno;
    if (ready == 0) return ETIMEDOUT;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
  }
}

CheckResult checkOne(const notifier::RecipientAddress& server, std::chrono::milliseconds limit) {
  const std::string name = server.host + ":" + std::to_string(server.port);
  const std::string fix = "start the print-management server at " + name +
                          ", or open the way to it from this host (try: nc -vz " + server.host +
                          " " + std::to_string(server.port) + ")";
  addrinfo hints = {};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const int resolved =
      getaddrinfo(server.host.c_str(), std::to_string(server.port).c_str(), &hints, &found);
  AddrInfoList addresses(found);
  if (resolved != 0) {
    return {Verdict::Fail, kCheck,
            server.host + " does not resolve (" + gai_strerror(resolved) + "): no event arrives",
            "correct the name in the subscription, or in the host's name service (getent hosts " +
                server.host + ")"};
  }
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + limit;
  std::string failures;
  for (const addrinfo* address = addresses.get(); address != nullptr; address = address->ai_next) {
    const auto tried = std::chrono::steady_clock::now();
    const int error = connectBy(*address, deadline);
    if (error == 0) {
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - tried)
              .count();
      char took[32];
      std::snprintf(took, sizeof took, "%.1f ms", ms);
      return {Verdict::Ok, kCheck,
              name + " (" + numericAddress(*address) + ") accepts connections, " + took, ""};
    }
    if (!failures.empty()) failures += "; ";
    failures +=
        numericAddress(*address) + ": " +
        (error == ETIMEDOUT ? "no answer within " + std::to_string(limit.count() / 1000) + " s"
                            : std::string(std::strerror(error)));
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  return {Verdict::Fail, kCheck,
          name + " cannot be reached (" + failures + "): no event reaches it", fix};
}

}  // namespace

CheckResults checkReachable(const std::vector<notifier::RecipientAddress>& servers,
                            std::chrono::milliseconds limit) {
  CheckResults results;
  for (const auto& server : servers) results.push_back(checkOne(server, limit));
  if (results.empty()) {
    results.push_back({Verdict::Ok, kCheck, "no server to try: no well-formed subscription", ""});
  }
  return results;
}

}  // namespace quorvane::doctor
