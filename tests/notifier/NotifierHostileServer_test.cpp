// The built notifier against a loopback server that misbehaves on purpose. The server answers
// the first call of a run with a hostile reply and then holds that connection open (or goes
// on sending); the second call gets an ordinary reply on a new connection. Whatever the first
// reply, the notifier must end that event by itself, with one ERROR line, without dying and
// without growing past a bound, and then deliver the next event.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "IppEvents.h"
#include "NotifierRunner.h"

namespace quorvane::notifier {
namespace {

using testsupport::baseEvent;
using testsupport::encode;
using testsupport::NotifierRunner;

using Clock = std::chrono::steady_clock;

// The largest reply body the client accepts.
constexpr size_t kBodyLimit = size_t{256} * 1024;

// How far above its normal footprint a notifier may go: the body limit and 3 MiB. The
// sanitizers' allocator keeps freed blocks in quarantine and pads each block, so there the
// bound is looser.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kSlackKiB = static_cast<long>(kBodyLimit / 1024) + 12L * 1024;
#else
constexpr long kSlackKiB = static_cast<long>(kBodyLimit / 1024) + 3L * 1024;
#endif

std::string httpReply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string responseBody(const std::string& value) {
  return "<?xml version=\"1.0\"?>\r\n<methodResponse><params><param>" + value +
         "</param></params></methodResponse>\r\n";
}

std::string rcReply(int rc, const std::string& error) {
  return httpReply(responseBody("<value><struct><member><name>rc</name><value><i4>" +
                                std::to_string(rc) +
                                "</i4></value></member><member><name>error</name><value>" + error +
                                "</value></member></struct></value>"));
}

// A struct of distinct members, "rc" and "error" first, about `bytes` long.
std::string manyMembers(size_t bytes) {
  std::string out =
      "<value><struct><member><name>rc</name><value><i4>3</i4></value></member>"
      "<member><name>error</name><value>many</value></member>";
  for (int i = 0; out.size() < bytes; ++i) {
    out += "<member><name>m" + std::to_string(i) + "</name><value>a</value></member>";
  }
  return out + "</struct></value>";
}

std::string repeat(const std::string& piece, size_t bytes) {
  std::string out;
  out.reserve(bytes + piece.size());
  while (out.size() < bytes) out += piece;
  return out;
}

// What the server sends on the first connection: a fixed reply, then (when `endless` is set)
// `endless` over and over until the client goes away.
struct Hostile {
  std::string reply;
  std::string endless;
};

// The scripted server: one thread, one connection at a time. Every wait is bounded.
class HostileServer {
 public:
  explicit HostileServer(Hostile first) : _first(std::move(first)) {
    _listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(_listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(_listener, 4), 0);
    EXPECT_EQ(::getsockname(_listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    _port = ntohs(addr.sin_port);
    _thread = std::thread([this] { run(); });
  }
  ~HostileServer() {
    _stop = true;
    _thread.join();
    for (int fd : _held) ::close(fd);
    ::close(_listener);
  }

  uint16_t port() const { return _port; }
  // Calls answered in full on a connection after the first.
  int answered() const { return _answered; }

 private:
  bool waitFor(int fd, short events, int ms = 20) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, ms) > 0;
  }

  // One whole request: the header, then the body its length announces.
  bool readRequest(int fd) {
    std::string pending;
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!_stop && Clock::now() < deadline) {
      size_t end = pending.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t field = pending.find("Content-length: ");
        size_t length = field < end ? std::strtoul(pending.c_str() + field + 16, nullptr, 10) : 0;
        if (pending.size() >= end + 4 + length) return true;
      }
      if (!waitFor(fd, POLLIN)) continue;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      pending.append(buf, static_cast<size_t>(n));
    }
    return false;
  }

  // Writes everything unless the client goes away; false when it did.
  bool writeAll(int fd, const std::string& data) {
    size_t done = 0;
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (done < data.size() && !_stop && Clock::now() < deadline) {
      if (!waitFor(fd, POLLOUT)) continue;
      ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return done == data.size();
  }

  void run() {
    for (int index = 0; !_stop; ++index) {
      if (!waitFor(_listener, POLLIN, 50)) {
        --index;
        continue;
      }
      int fd = ::accept(_listener, nullptr, nullptr);
      if (fd < 0) return;
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
      if (!readRequest(fd)) {
        ::close(fd);
        continue;
      }
      if (index == 0) {
        // Held open: the notifier must not wait for the end of file.
        _held.push_back(fd);
        if (writeAll(fd, _first.reply) && !_first.endless.empty()) {
          while (writeAll(fd, _first.endless)) {
          }
        }
      } else {
        if (writeAll(fd, rcReply(0, ""))) ++_answered;
        ::close(fd);
      }
    }
  }

  Hostile _first;
  int _listener = -1;
  uint16_t _port = 0;
  std::atomic<bool> _stop{false};
  std::atomic<int> _answered{0};
  std::vector<int> _held;
  std::thread _thread;
};

// The notifier as a child whose stdin stays open until the test closes it, so that its peak
// memory can be read while it still runs.
class RunningNotifier {
 public:
  RunningNotifier(NotifierRunner& runner, const std::string& recipient)
      : _errPath(std::string(::testing::TempDir()) + "notifier-hostile-" +
                 std::to_string(::getpid()) + ".err") {
    int in[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    std::vector<std::string> argv{runner.program(), recipient, ""};
    std::vector<std::string> env = runner.environment().entries();
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    _pid = ::fork();
    if (_pid == 0) {
      ::dup2(in[0], 0);
      int err = ::open(_errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(err, 2);
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    _stdin = in[1];
  }
  ~RunningNotifier() {
    if (_stdin >= 0) ::close(_stdin);
    if (_pid > 0 && !_reaped) {
      ::kill(_pid, SIGKILL);
      ::waitpid(_pid, nullptr, 0);
    }
    ::unlink(_errPath.c_str());
  }

  void send(const std::string& bytes) {
    ASSERT_EQ(::write(_stdin, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // The peak resident size so far, in KiB (0 if unreadable).
  long peakKiB() const {
    std::ifstream status("/proc/" + std::to_string(_pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
  }

  // Closes stdin and waits (bounded) for the end; returns the wait status, -1 on timeout.
  int finish() {
    ::close(_stdin);
    _stdin = -1;
    for (int i = 0; i < 3000; ++i) {
      int status = 0;
      if (::waitpid(_pid, &status, WNOHANG) == _pid) {
        _reaped = true;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  std::string err() const {
    std::ifstream in(_errPath, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string _errPath;
  pid_t _pid = -1;
  int _stdin = -1;
  bool _reaped = false;
};

bool startsWithLevel(const std::string& line) {
  static const char* const kLevels[] = {
      "EMERG:", "ALERT:", "CRIT:", "ERROR:", "WARNING:", "NOTICE:",
      "INFO:",  "DEBUG:", "ATTR:", "STATE:", "PAGE:",    "PPD:"};
  for (const char* level : kLevels) {
    if (line.rfind(level, 0) == 0) return true;
  }
  return false;
}

struct Outcome {
  long peakKiB = 0;
  std::string err;
};

// Two events; the first meets the hostile reply, the second must get through afterwards.
Outcome runAgainst(const Hostile& hostile) {
  Outcome outcome;
  HostileServer server(hostile);
  NotifierRunner runner;
  const std::string recipient = "quorvane://127.0.0.1:" + std::to_string(server.port());
  RunningNotifier notifier(runner, recipient);
  notifier.send(encode(baseEvent("server-audit").get()));
  notifier.send(encode(baseEvent("server-restarted").get()));
  bool delivered =
      testsupport::waitFor([&] { return server.answered() == 1; }, std::chrono::seconds(60));
  EXPECT_TRUE(delivered) << "the next event was not delivered\n" << notifier.err();
  outcome.peakKiB = notifier.peakKiB();
  int status = notifier.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n"
                                                             << notifier.err();
  outcome.err = notifier.err();
  return outcome;
}

class NotifierHostileServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The footprint of the same two events against a server that behaves.
    Outcome normal = runAgainst({rcReply(0, ""), ""});
    _baselineKiB = normal.peakKiB;
  }
  static long _baselineKiB;
};

long NotifierHostileServer::_baselineKiB = 0;

TEST_F(NotifierHostileServer, EndsTheEventWithOneLineAndBoundedMemory) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-length: ";
  const std::string forged = "bad\nEMERG: forged\r\nALERT: x\x1B[2J\x01";
  struct Case {
    const char* name;
    Hostile hostile;
    std::string clientError;  // the client layer's line (its start), empty: none
    std::string reason;       // the ERROR line's reason
  } cases[] = {
      {"deep nesting",
       {httpReply(responseBody(repeat("<value><array><data>", kBodyLimit - 200))), ""},
       "Error in XmlRpcClient::parseResponse: Invalid response value. Response:",
       "no connection"},
      {"endless header",
       {"HTTP/1.1 200 OK\r\n",
        repeat("X-Padding: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n", 4096)},
       "Error in XmlRpcClient::readHeader: header too long (more than 65536 bytes)",
       "no connection"},
      {"huge length, endless body",
       {head + "1099511627776\r\n\r\n", repeat("<value>", 4096)},
       "Error in XmlRpcClient::readHeader: Invalid Content-length specified (1099511627776).",
       "no connection"},
      {"length at the limit, endless body",
       {head + std::to_string(kBodyLimit) + "\r\n\r\n", repeat("<value>", 4096)},
       "Error in XmlRpcClient::parseResponse: Invalid response - no methodResponse.",
       "no connection"},
      {"length beyond int",  // as an int: 100, the length of what follows
       {head + "4294967396\r\n\r\n" + std::string(100, ' '), ""},
       "Error in XmlRpcClient::readHeader: Invalid Content-length specified (4294967396).",
       "no connection"},
      {"NUL in the body",
       {rcReply(2, std::string("before\0after", 12)), ""},
       "",
       "before\\x00after"},
      {"forged lines in the error text",
       {rcReply(2, forged), ""},
       "",
       "bad\\nEMERG: forged\\r\\nALERT: x\\x1B[2J\\x01"},
      {"forged lines in a quoted reply",
       {httpReply("<reply>\nEMERG: forged\nALERT: forged\r\nWARNING: x</reply>"), ""},
       "Error in XmlRpcClient::parseResponse: Invalid response - no methodResponse.",
       "no connection"},
      {"many values",
       {httpReply(responseBody("<value><array><data>" + repeat("<value>a", kBodyLimit - 300))), ""},
       "",
       "type error: expected a struct"},
      {"many members", {httpReply(responseBody(manyMembers(kBodyLimit - 300))), ""}, "", "many"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome = runAgainst(c.hostile);
    std::vector<std::string> lines;
    std::istringstream in(outcome.err);
    for (std::string line; std::getline(in, line);) lines.push_back(line);

    // One ERROR line, and no other line that the scheduler would file at a level of its own.
    std::vector<std::string> leveled;
    for (const std::string& line : lines) {
      if (startsWithLevel(line) && line.rfind("DEBUG: ", 0) != 0) leveled.push_back(line);
    }
    ASSERT_EQ(leveled.size(), 1u) << outcome.err;
    EXPECT_EQ(leveled[0].substr(0, 32), "ERROR: quorvane: call to 127.0.0");
    EXPECT_EQ(leveled[0].substr(leveled[0].find(" failed: ") + 9), c.reason);
    if (!c.clientError.empty()) {
      EXPECT_NE(outcome.err.find("\n" + c.clientError), std::string::npos) << outcome.err;
    }
    // Peak memory: the normal footprint, the body limit, and 3 MiB for what a body of that
    // size parses into (up to about nine times its size).
    EXPECT_GT(outcome.peakKiB, 0);
    EXPECT_LT(outcome.peakKiB, _baselineKiB + kSlackKiB) << "baseline " << _baselineKiB << " KiB";
    std::cout << "[ peak     ] " << c.name << ": " << outcome.peakKiB << " KiB (baseline "
              << _baselineKiB << " KiB)\n";
  }
}

// A reply with a status other than 200 and no XML-RPC answer in its body is logged with its
// status, whatever the body; with 200, or a status line that is not one, the reason stays the
// client's.
TEST_F(NotifierHostileServer, SaysTheStatusOfAReplyThatCarriesNoAnswer) {
  const auto status = [](const std::string& line, const std::string& fields,
                         const std::string& body) {
    return "HTTP/1.1 " + line + "\r\n" + fields + "Content-length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  const std::string html = "<html><body><h1>Sorry</h1></body></html>\n";
  struct Case {
    const char* name;
    std::string reply;
    std::string reason;
  } cases[] = {
      {"503 with a text body", status("503 Service Unavailable", "", "not now\n"),
       "HTTP 503 Service Unavailable"},
      {"503 with Retry-After", status("503 Service Unavailable", "Retry-After: 30\r\n", html),
       "HTTP 503 Service Unavailable"},
      {"502 from a proxy", status("502 Bad Gateway", "Content-Type: text/html\r\n", html),
       "HTTP 502 Bad Gateway"},
      {"500 with a page", status("500 Internal Server Error", "", html),
       "HTTP 500 Internal Server Error"},
      {"404", status("404 Not Found", "", html), "HTTP 404 Not Found"},
      {"401 asking for credentials",
       status("401 Unauthorized", "WWW-Authenticate: Basic realm=\"x\"\r\n", html),
       "HTTP 401 Unauthorized"},
      {"302 elsewhere", status("302 Found", "Location: http://elsewhere/\r\n", html),
       "HTTP 302 Found"},
      {"a reason with control bytes", status("503 Not\x01Now", "", "x"), "HTTP 503 Not\\x01Now"},
      {"no Content-length", "HTTP/1.1 503 Service Unavailable\r\n\r\nnot now\n",
       "HTTP 503 Service Unavailable"},
      {"no reason phrase", status("503", "", "x"), "HTTP 503"},
      // The client's own reason where the status says nothing more.
      {"200 with a page", status("200 OK", "", html), "no connection"},
      {"a status that is no number", status("5O3 Service Unavailable", "", html), "no connection"},
      {"no status line at all", "Content-length: 1\r\n\r\nx", "no connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = runAgainst({c.reply, ""});
    std::vector<std::string> errors;
    std::istringstream in(outcome.err);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("ERROR: ", 0) == 0) errors.push_back(line);
    }
    ASSERT_EQ(errors.size(), 1u) << outcome.err;
    EXPECT_EQ(errors[0].substr(errors[0].find(" failed: ") + 9), c.reason) << outcome.err;
  }
}

}  // namespace
}  // namespace quorvane::notifier
