#include "ReachabilityCheck.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "XmlRpcClient.h"
#include "XmlRpcSocket.h"
#include "XmlRpcTls.h"

namespace quorvane::doctor {

namespace {

using Clock = std::chrono::steady_clock;
using XmlRpc::XmlRpcAddress;
using XmlRpc::XmlRpcSocket;

constexpr const char* kCheck = "server.xmlrpc";
// 65536 bytes. The exchange ends once this much has come, so a server that never stops sending
// cannot fill the memory.
constexpr size_t kMostRead = size_t{64} << 10;

// Closes on every path.
class Socket {
 public:
  // Takes over the descriptor; copies are forbidden because each would close it again.
  explicit Socket(int fd) : _fd(fd) {}
  ~Socket() {
    if (_fd >= 0) XmlRpcSocket::close(_fd);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return _fd; }

 private:
  int _fd;
};

std::string numericAddress(const XmlRpcAddress& address) {
  char host[NI_MAXHOST] = "";
  // NI_NUMERICHOST keeps this from asking the name service. When the call fails, the buffer's
  // initial "" is returned.
  getnameinfo(reinterpret_cast<const sockaddr*>(&address.storage), address.length, host,
              sizeof host, nullptr, 0, NI_NUMERICHOST);
  return host;
}

double secondsLeft(Clock::time_point deadline) {
  // Never negative, so a deadline already passed gives a wait of 0.
  return std::max(0.0, std::chrono::duration<double>(deadline - Clock::now()).count());
}

// The probe's way to the server: the socket, or the TLS session over it. Both calls return at
// once; false, with errno set, on a hard failure.
class Channel {
 public:
  // Owns neither: the socket and the session must outlive the channel. A null `tls` means plain
  // TCP.
  Channel(int fd, XmlRpc::XmlRpcTlsSession* tls) : _fd(fd), _tls(tls) {}

  // `sent` is both input and output: how much of `data` has gone so far. Calling again with the
  // same `data` goes on from there.
  bool write(const std::string& data, size_t& sent) {
    if (_tls != nullptr) {
      int count = static_cast<int>(sent);
      const bool ok = _tls->write(data, count);
      sent = static_cast<size_t>(count);
      return ok;
    }
    while (sent < data.size()) {
      // Not XmlRpcSocket::nbWrite: a server that hangs up must not raise SIGPIPE here.
      const ssize_t n = send(_fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else {
        // A full send buffer is no failure: the call returns true with `sent` short of the size,
        // and the caller waits until the socket takes more.
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      }
    }
    return true;
  }

  bool read(std::string& reply, bool& eof) {
    return _tls != nullptr ? _tls->read(reply, eof, kMostRead)
                           : XmlRpcSocket::nbRead(_fd, reply, eof, kMostRead);
  }

 private:
  int _fd;
  XmlRpc::XmlRpcTlsSession* _tls;
};

// The request: a method every XML-RPC server answers (or refuses with a fault) and none counts
// as an event, at the path the notifier calls.
std::string probeRequest(const std::string& hostAndPort) {
  const std::string body =
      "<?xml version=\"1.0\"?>\r\n<methodCall><methodName>system.listMethods</methodName>"
      "<params></params></methodCall>\r\n";
  // "Connection: close" matters to exchange, which reads until the server closes: a connection
  // kept open would hold it until the deadline.
  return "POST /xmlrpc HTTP/1.1\r\nUser-Agent: quorvane-doctor\r\nHost: " + hostAndPort +
         "\r\nContent-Type: text/xml\r\nConnection: close\r\nContent-length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The first bytes of an answer, for a person: printable ASCII as it is, the rest escaped.
std::string firstBytes(const std::string& reply) {
  std::string out;
  for (size_t i = 0; i < reply.size() && i < 48; ++i) {
    // Where char is signed, a byte such as 0xe9 would be negative and print as more than two
    // digits; unsigned, it becomes \xe9, which fits the buffer below.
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
  // The dots show that something was cut: a reply of 48 bytes is quoted whole, one of 49 loses its
  // last byte to them.
  return "\"" + out + (reply.size() > 48 ? "...\"" : "\"");
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Why `reply` is not an XML-RPC answer; empty when it is one.
// The status of an HTTP answer, "503 Service Unavailable"; empty for one that is not HTTP.
std::string httpStatus(const std::string& reply) {
  const std::string statusLine = reply.substr(0, reply.find("\r\n"));
  // "HTTP/1.1 " takes nine characters and the code three more, so a line of fewer than 12 cannot
  // hold a code. "HTTP/1.1 503 Service Unavailable" gives "503 Service Unavailable".
  if (statusLine.rfind("HTTP/1.", 0) != 0 || statusLine.size() < 12) return "";
  return trimmed(statusLine.substr(9));
}

// Tests from the outside in, status line, code, end of the headers, then body, and returns the
// first thing that does not fit, so the message names the outermost cause.
std::string notXmlRpc(const std::string& reply) {
  const size_t eol = reply.find("\r\n");
  const std::string statusLine = reply.substr(0, eol);
  if (statusLine.rfind("HTTP/1.", 0) != 0 || statusLine.size() < 12) {
    return "not HTTP: the answer begins " + firstBytes(reply);
  }
  if (statusLine.substr(9, 3) != "200") return "HTTP status " + trimmed(statusLine.substr(9));
  const size_t bodyAt = reply.find("\r\n\r\n");
  if (bodyAt == std::string::npos) return "an HTTP answer cut short: " + firstBytes(reply);
  std::string body = trimmed(reply.substr(bodyAt + 4));
  // An XML declaration may precede the root element and is skipped. One that never ends leaves an
  // empty body, which fails the test below.
  if (body.rfind("<?xml", 0) == 0) {
    const size_t end = body.find("?>");
    body = end == std::string::npos ? "" : trimmed(body.substr(end + 2));
  }
  const bool response =
      body.rfind("<methodResponse>", 0) == 0 && body.size() >= 33 &&
      body.compare(body.size() - 17, 17, "</methodResponse>") == 0 &&
      (body.find("<params>") != std::string::npos || body.find("<fault>") != std::string::npos);
  if (!response)
    return "HTTP 200, but no XML-RPC methodResponse: the body begins " +
           firstBytes(reply.substr(bodyAt + 4));
  return "";
}

// Sends the request and reads the answer until the server closes, the answer is complete or
// the deadline passes. Empty `error` when something came back.
std::string exchange(int fd, Channel& channel, const std::string& request,
                     Clock::time_point deadline, std::string& error) {
  size_t sent = 0;
  std::string reply;
  for (;;) {
    // Each round reads before it writes, so the words of a server that speaks first are kept even
    // if the request can no longer be sent.
    bool eof = false;
    if (!channel.read(reply, eof)) {
      // Bytes that came before the failure outweigh it: they say more about the server than the
      // error does, so `error` stays empty.
      if (reply.empty()) error = std::strerror(errno);
      return reply;
    }
    if (reply.size() >= kMostRead) return reply;
    if (eof) {
      if (reply.empty()) error = "the connection was closed without an answer";
      return reply;
    }
    if (sent < request.size() && !channel.write(request, sent)) {
      // A server that talks first and hangs up (an SSH banner) has said what it is.
      const int failed = errno;
      channel.read(reply, eof);
      if (reply.empty()) error = std::strerror(failed);
      return reply;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Whole milliseconds are counted, so a remainder of 0.4 ms is 0 and ends the wait here. Only
    // this path gives "no answer", the text checkOne looks for to tell a hanging server from one
    // that closed the connection.
    if (left <= 0) {
      if (reply.empty()) error = "no answer";
      return reply;
    }
    // POLLOUT is asked for only while part of the request is unsent. An idle socket is nearly
    // always writable, so asking longer would make poll return at once and the loop spin until the
    // deadline.
    const short events = sent < request.size() ? POLLOUT | POLLIN : POLLIN;
    pollfd entry = {fd, events, 0};
    // The result is not needed: after a timeout, a signal or an event alike, the next round reads
    // again and checks the time.
    poll(&entry, 1, static_cast<int>(left));
  }
}

struct ServerResults {
  CheckResult answers;
  std::optional<CheckResult> tls;  // for a quorvanes:// server
};

ServerResults checkOne(const SubscribedServer& server, const TlsSettings& tls,
                       std::chrono::milliseconds limit) {
  const std::string& name = server.name;
  const std::string& host = server.address.host;
  const bool overTls = server.address.tls;
  const double limitSeconds = std::chrono::duration<double>(limit).count();
  // Starts as a failure, so the failing paths below only fill in the text; success and skipping
  // set their verdict themselves.
  ServerResults results{{Verdict::Fail, kCheck, "", "", {}, name}, std::nullopt};
  CheckResult& result = results.answers;
  // For the returns that come before a handshake: a TLS server still gets its TLS line, with the
  // reason. Does nothing for a plain server.
  const auto tlsNotChecked = [&](const std::string& why, std::vector<std::string> notes) {
    if (overTls) {
      results.tls = CheckResult{
          Verdict::Skip, kServerTlsCheck, name + ": not checked: " + why, "", std::move(notes),
          name};
    }
  };
  // Without the notifier's own TLS settings a handshake would judge something else than what the
  // notifier meets, so no connection is tried at all.
  if (overTls && !tls.unread.empty()) {
    result.verdict = Verdict::Skip;
    result.found = name +
                   ": not checked: the notifier reaches a quorvanes:// server with the TLS "
                   "settings of " +
                   tls.unread;
    result.notes.emplace_back("run quorvane-doctor as root");
    tlsNotChecked("its TLS settings are not known: " + tls.unread, {"run quorvane-doctor as root"});
    return results;
  }

  std::string unresolved;
  const std::vector<XmlRpcAddress> addresses =
      XmlRpcSocket::resolve(host, server.address.port, unresolved);
  if (addresses.empty()) {
    result.found = host + " does not resolve (" + unresolved + "): no event arrives";
    result.notes.emplace_back(
        "correct the name in the subscription, or in the host's name service (getent ahosts " +
        host + ")");
    tlsNotChecked("its name does not resolve (see Server answers)", {});
    return results;
  }

  // The addresses as the notifier tries them: each but the last for a while of its own, the
  // last with what is left.
  const auto start = Clock::now();
  const auto deadline = start + limit;
  const XmlRpc::XmlRpcEarlierConnect earlier =
      XmlRpcSocket::connectEarlier(addresses, XmlRpc::XmlRpcClient::kAddressWait, limitSeconds);
  std::string failures;
  // Collects one reason per address, so that the finding can name them all when none connects. A
  // timeout is told with the time waited, other errors in the system's words.
  const auto failed = [&](const XmlRpcAddress& address, int error, double wait) {
    if (!failures.empty()) failures += "; ";
    failures +=
        numericAddress(address) + ": " +
        (error == ETIMEDOUT ? "no answer within " + secondsText(std::chrono::duration<double>(wait))
                            : std::string(std::strerror(error)));
  };
  // The errors stand in the order of the addresses, so the same index fits both lists.
  for (size_t i = 0; i < earlier.errors.size(); ++i) {
    failed(addresses[i], earlier.errors[i],
           std::min(XmlRpc::XmlRpcClient::kAddressWait, limitSeconds));
  }
  const XmlRpcAddress& address = addresses[earlier.index];
  int fd = earlier.fd;
  // No earlier address connected, so the one at `index` gets the time that remains.
  if (fd < 0) {
    fd = XmlRpcSocket::connectWithin(address, secondsLeft(deadline));
    if (fd < 0) failed(address, errno, limitSeconds);
  }
  if (fd < 0) {
    result.found = name + " cannot be reached (" + failures + "): no event reaches it";
    result.notes.push_back("start the print-management server at " + name +
                           ", or open the way to it from this host");
    tlsNotChecked("no connection (see Server answers)", {});
    return results;
  }
  // From here on every return closes the descriptor. The session is declared later and so
  // destroyed earlier, while its socket is still open.
  const Socket socket(fd);
  const std::string at = name + " (" + numericAddress(address) + ")";

  std::unique_ptr<XmlRpc::XmlRpcTlsSession> session;
  if (overTls) {
    TlsHandshake handshake;
    handshake.limit = limitSeconds;
    std::string error;
    session = XmlRpc::XmlRpcTlsSession::create(fd, host, server.address.port, tls.config, error);
    if (!session) {
      handshake.started = false;
      handshake.failure = error;
    } else {
      handshake.established =
          session->handshake(std::min(secondsLeft(deadline), XmlRpc::XmlRpcClient::kHandshakeWait));
      handshake.failure = session->failure();
      handshake.peer = session->peer();
    }
    // Judged before the return below, so a failed handshake, or a session that could not be
    // created, is explained in the TLS result too.
    results.tls = judgeTls(server.address, tls, handshake, std::time(nullptr));
    if (!handshake.established) {
      result.found = at +
                     " took the connection, but no TLS session came of it: nothing can be "
                     "sent, and no event arrives";
      result.notes.emplace_back("Server TLS says why, and what to do");
      return results;
    }
  }

  Channel channel(fd, session.get());
  std::string exchangeError;
  const std::string reply =
      exchange(fd, channel, probeRequest(serverName(server.address)), deadline, exchangeError);
  // Empty only for a proper XML-RPC answer: without a reply the text holds at least " within " and
  // the limit.
  const std::string wrong =
      reply.empty() ? exchangeError + " within " + secondsText(limit) : notXmlRpc(reply);
  if (session) session->finish();
  if (wrong.empty()) {
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    char took[32];
    std::snprintf(took, sizeof took, "%.1f ms", ms);
    result.verdict = Verdict::Ok;
    result.found = at + " answers XML-RPC at /xmlrpc" + (overTls ? " over TLS" : "") + ", " + took;
    return results;
  }
  // Say what was seen: a server that is there but not ready, or that hangs, is no wrong
  // address, and correcting the subscription would lose what the right one gets.
  const std::string status = reply.empty() ? "" : httpStatus(reply);
  result.found = at;
  // The order of the cases counts. Silence is told apart first, then 503, which the test for any
  // 5xx would otherwise take. The last case gets the rest, such as a 404, an SSH banner or a
  // connection closed without a word.
  if (reply.empty() && exchangeError == "no answer") {
    result.found += " accepted the connection but sent nothing in " + secondsText(limit) +
                    ": the server hangs; no event arrives";
    result.notes.push_back("restart the print-management server at " + name +
                           ", or find what holds it up (its own log)");
  } else if (status.rfind("503", 0) == 0) {
    result.found += " answers HTTP " + status +
                    ": the server or a proxy in front of it is not ready; no event arrives";
    result.notes.push_back("start the print-management server at " + name +
                           ", or wait until it is ready");
  } else if (status.size() >= 3 && status[0] == '5') {
    result.found += " answers HTTP " + status +
                    ": the server or a proxy in front of it fails; no event arrives";
    result.notes.push_back("the print-management server's own log at " + name + " says why");
  } else {
    result.found += " is no XML-RPC server at /xmlrpc: " + wrong + "; no event arrives";
    result.notes.emplace_back(
        "the subscription names the wrong port or host, or another program "
        "holds the port: correct the subscription (see Subscriptions)");
  }
  return results;
}

}  // namespace

CheckResults checkServersAnswer(const std::vector<SubscribedServer>& servers,
                                const TlsSettings& tls, const Deadline& deadline,
                                std::chrono::milliseconds limit) {
  CheckResults results;
  bool anyTls = false;
  for (const auto& server : servers) {
    anyTls = anyTls || server.address.tls;
    if (deadline.passed()) {
      // Each server still has its line: one the time left out must not pass unseen.
      const std::string why = server.name + ": not checked: the time bound came first";
      results.push_back({Verdict::Skip, kCheck, why, "", {}, server.name});
      if (server.address.tls)
        results.push_back({Verdict::Skip, kServerTlsCheck, why, "", {}, server.name});
      continue;
    }
    ServerResults one = checkOne(server, tls, deadline.cap(limit));
    // The server's answer goes in ahead of its TLS result, the same order as for the skipped ones
    // above.
    results.push_back(std::move(one.answers));
    if (one.tls) results.push_back(std::move(*one.tls));
  }
  if (servers.empty()) {
    results.push_back(
        {Verdict::Skip, kCheck, "no server to ask: no well-formed subscription", "", {}, ""});
    results.push_back({Verdict::Skip,
                       kServerTlsCheck,
                       "no server to verify: no well-formed subscription",
                       "",
                       {},
                       ""});
  } else if (!anyTls) {
    // Keeps a TLS line in the report when every server is plain; this is a good result, not a
    // skip, as there is nothing to verify.
    results.push_back({Verdict::Ok,
                       kServerTlsCheck,
                       "no quorvanes:// subscription: no server is called over TLS",
                       "",
                       {},
                       ""});
  }
  return results;
}

}  // namespace quorvane::doctor
