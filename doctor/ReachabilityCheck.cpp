/*
 * Asks each subscribed server in turn whether it speaks XML-RPC and turns the outcome into one
 * result per server. The name is resolved, its addresses are tried in order, and the first that
 * accepts a connection gets the probe request, whose raw reply is then judged as text. Connecting
 * and exchanging share one steady-clock deadline per server, so time spent on a dead address is
 * gone for the next. The sockets are non-blocking throughout, and waiting happens in poll() with
 * the time left.
 */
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

#include "Fixes.h"

namespace quorvane::doctor {

namespace {

constexpr const char* kCheck = "server.xmlrpc";

// unique_ptr skips the deleter for a null pointer, so a lookup that yields no list is never passed
// to freeaddrinfo().
struct AddrInfoDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Closes on every path; close() is not retried on EINTR, as on Linux the descriptor is gone.
class Socket {
 public:
  // Takes ownership of the descriptor; a negative value means that none is held.
  explicit Socket(int fd) : _fd(fd) {}
  ~Socket() {
    if (_fd >= 0) close(_fd);
  }
  // A copy would close the same number twice, the second time perhaps a descriptor opened in
  // between.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return _fd; }
  void reset(int fd) {
    if (_fd >= 0) close(_fd);
    _fd = fd;
  }

 private:
  int _fd;
};

// NI_NUMERICHOST formats the address without a reverse lookup, so naming an address in a message
// waits for no name server.
std::string numericAddress(const addrinfo& address) {
  char host[NI_MAXHOST] = "";
  getnameinfo(address.ai_addr, address.ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
  return host;
}

// 0 when connected before `deadline`, with `socket` holding the connection, else the errno
// (ETIMEDOUT when time ran out).
int connectBy(const addrinfo& address, std::chrono::steady_clock::time_point deadline,
              Socket& socket) {
  // SOCK_NONBLOCK lets connect() return at once with EINPROGRESS, and exchange() relies on it too:
  // its send() and recv() must not block past the deadline.
  socket.reset(::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                        address.ai_protocol));
  if (socket.fd() < 0) return errno;
  if (connect(socket.fd(), address.ai_addr, address.ai_addrlen) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  for (;;) {
    // Worked out anew on each pass, so an interrupted poll() does not extend the wait. The cast
    // drops fractions: with 0.7 ms left the count is 0, which is a timeout. A negative count must
    // not reach poll(), which would then wait without end.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd entry = {socket.fd(), POLLOUT, 0};
    const int ready = poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return errno;
    if (ready == 0) return ETIMEDOUT;
    // Writable only means that the attempt has ended. SO_ERROR holds how: 0 for a connection, else
    // an errno such as ECONNREFUSED.
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
  }
}

// The request: a method every XML-RPC server answers (or refuses with a fault) and none counts
// as an event, at the path the notifier calls.
std::string probeRequest(const std::string& host) {
  const std::string body =
      "<?xml version=\"1.0\"?>\r\n<methodCall><methodName>system.listMethods</methodName>"
      "<params></params></methodCall>\r\n";
  // "Connection: close" asks the server to hang up after its answer, which is how exchange()
  // learns that the answer has ended. The length is counted from the body, so the body can be
  // edited freely.
  return "POST /xmlrpc HTTP/1.1\r\nUser-Agent: quorvane-doctor\r\nHost: " + host +
         "\r\nContent-Type: text/xml\r\nConnection: close\r\nContent-length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The first bytes of an answer, for a person: printable ASCII as it is, the rest escaped.
std::string firstBytes(const std::string& reply) {
  // The limit of 48 counts bytes of the reply, not of the output, which escapes make longer: a
  // line feed is one byte in and two characters out.
  std::string out;
  for (size_t i = 0; i < reply.size() && i < 48; ++i) {
    // Unsigned, as a byte from 0x80 up would be negative in a signed char and print as more than
    // two hex digits.
    const auto c = static_cast<unsigned char>(reply[i]);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c >= 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return "\"" + out + (reply.size() > 48 ? "...\"" : "\"");
}

// For "  a b\r\n" the first kept index is 2 and the last 4, so 3 characters remain. The second
// search cannot fail once the first has found something.
std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Sends the request and reads the answer until the server closes, the answer is complete or
// the deadline passes. Empty `error` when something came back.
std::string exchange(int fd, const std::string& request,
                     std::chrono::steady_clock::time_point deadline, std::string& error) {
  // Stops a server that never ends its answer. The test follows the append, so a reply may exceed
  // this by less than one buffer.
  constexpr size_t kMostRead = size_t{64} << 10;
  size_t sent = 0;
  std::string reply;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Whatever has arrived by now is returned without an error and left to notXmlRpc() to judge.
    if (left.count() <= 0) {
      if (reply.empty()) error = "no answer";
      return reply;
    }
    const bool sending = sent < request.size();
    // Reading is polled for even while sending, so that a server which speaks before it has the
    // whole request is heard.
    pollfd entry = {fd, static_cast<short>(sending ? POLLOUT | POLLIN : POLLIN), 0};
    const int ready = poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    if (sending && (entry.revents & POLLOUT) != 0) {
      // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; SIGPIPE would by default end
      // the whole program. A partial send only advances `sent`, and the rest goes on a later pass.
      const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        // A server that talks first and hangs up (an SSH banner) has said what it is.
        if (reply.empty()) error = std::strerror(errno);
        return reply;
      }
    }
    // POLLHUP and POLLERR lead to recv() as well, which reports the close or the error. Ignored,
    // they would make poll() return at once, over and over.
    if ((entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buffer[8192];
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        reply.append(buffer, static_cast<size_t>(n));
        if (reply.size() >= kMostRead) return reply;
      } else if (n == 0) {
        if (reply.empty()) error = "the connection was closed without an answer";
        return reply;
      } else if (errno != EAGAIN && errno != EINTR) {
        if (reply.empty()) error = std::strerror(errno);
        return reply;
      }
    }
  }
}

// Why `reply` is not an XML-RPC answer; empty when it is one.
std::string notXmlRpc(const std::string& reply) {
  const size_t eol = reply.find("\r\n");
  const std::string statusLine = reply.substr(0, eol);
  // "HTTP/1.1 200" is 12 characters: 8 for the version, a blank, 3 for the code. The length test
  // also keeps substr(9) below within the string.
  if (statusLine.rfind("HTTP/1.", 0) != 0 || statusLine.size() < 12) {
    return "not HTTP: the answer begins " + firstBytes(reply);
  }
  if (statusLine.substr(9, 3) != "200") return "HTTP status " + trimmed(statusLine.substr(9));
  const size_t bodyAt = reply.find("\r\n\r\n");
  if (bodyAt == std::string::npos) return "an HTTP answer cut short: " + firstBytes(reply);
  std::string body = trimmed(reply.substr(bodyAt + 4));
  // The XML declaration is optional and skipped when present. One that is never closed leaves an
  // empty body, which fails the test below.
  if (body.rfind("<?xml", 0) == 0) {
    const size_t end = body.find("?>");
    body = end == std::string::npos ? "" : trimmed(body.substr(end + 2));
  }
  // 33 is 16 for the opening tag plus 17 for the closing one, so the two cannot overlap. Needing
  // the closing tag at the very end refuses a body that was cut short. A fault counts as an
  // answer, since only an XML-RPC server sends one.
  const bool response =
      body.rfind("<methodResponse>", 0) == 0 && body.size() >= 33 &&
      body.compare(body.size() - 17, 17, "</methodResponse>") == 0 &&
      (body.find("<params>") != std::string::npos || body.find("<fault>") != std::string::npos);
  if (!response)
    return "HTTP 200, but no XML-RPC methodResponse: the body begins " +
           firstBytes(reply.substr(bodyAt + 4));
  return "";
}

CheckResult checkOne(const SubscribedServer& server, std::chrono::milliseconds limit) {
  const std::string& name = server.name;
  const std::string host = server.address.host;
  const std::string port = std::to_string(server.address.port);
  // Starts as a failure, and only a proven XML-RPC answer changes the verdict, so each early
  // return reports FAIL.
  CheckResult result{Verdict::Fail, kCheck, "", "", {}, name};
  addrinfo hints = {};
  // Without a socket type, getaddrinfo() may list the same address once per type, and each would
  // be tried again.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const int resolved = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  // Owned before the result is looked at, so the list is freed on every return.
  AddrInfoList addresses(found);
  if (resolved != 0) {
    result.found = host + " does not resolve (" + gai_strerror(resolved) + "): no event arrives";
    result.notes.emplace_back(
        "correct the name in the subscription, or in the host's name service (getent hosts " +
        host + ")");
    return result;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + limit;
  std::string failures;
  // Only a failed connection moves on to the next address. Once one connects, its answer decides
  // the verdict, good or bad.
  for (const addrinfo* address = addresses.get(); address != nullptr; address = address->ai_next) {
    Socket socket(-1);
    const int error = connectBy(*address, deadline, socket);
    if (error != 0) {
      if (!failures.empty()) failures += "; ";
      failures +=
          numericAddress(*address) + ": " +
          (error == ETIMEDOUT ? "no answer within " + std::to_string(limit.count() / 1000) + " s"
                              : std::string(std::strerror(error)));
      // With the time used up, further addresses could only time out as well, so they are not
      // tried or listed.
      if (std::chrono::steady_clock::now() >= deadline) break;
      continue;
    }
    std::string exchangeError;
    const std::string reply = exchange(socket.fd(), probeRequest(host), deadline, exchangeError);
    const std::string at = name + " (" + numericAddress(*address) + ")";
    // An empty reply takes its reason from exchange(), any other from notXmlRpc(). Empty here
    // means success.
    const std::string wrong =
        reply.empty() ? exchangeError + " within " + std::to_string(limit.count() / 1000) + " s"
                      : notXmlRpc(reply);
    if (wrong.empty()) {
      // Counted from before the first address, so failed attempts ahead of this one are included.
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      char took[32];
      std::snprintf(took, sizeof took, "%.1f ms", ms);
      result.verdict = Verdict::Ok;
      result.found = at + " answers XML-RPC at /xmlrpc, " + std::string(took);
      return result;
    }
    result.found = at;
    result.found += " is no XML-RPC server at /xmlrpc: " + wrong + "; no event arrives";
    result.notes.emplace_back(
        "the subscription names the wrong port or host, or another program "
        "holds the port: correct the subscription (see Subscriptions)");
    return result;
  }
  // Reached only when no address accepted a connection; `failures` then holds a reason for each
  // one tried.
  result.found = name + " cannot be reached (" + failures + "): no event reaches it";
  result.notes.push_back("start the print-management server at " + name +
                         ", or open the way to it from this host");
  return result;
}

}  // namespace

CheckResults checkServersAnswer(const std::vector<SubscribedServer>& servers,
                                std::chrono::milliseconds limit) {
  CheckResults results;
  for (const auto& server : servers) results.push_back(checkOne(server, limit));
  // The caller thus gets at least one result, and an absent check shows up as skipped.
  if (results.empty()) {
    results.push_back(
        {Verdict::Skip, kCheck, "no server to ask: no well-formed subscription", "", {}, ""});
  }
  return results;
}

}  // namespace quorvane::doctor
