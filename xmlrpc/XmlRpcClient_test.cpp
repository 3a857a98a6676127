/*
 * Tests XmlRpcClient over real loopback sockets: the bytes it sends, what execute returns for good
 * and bad replies, and which error lines it reports. A typical test builds a ScriptedServer, which
 * serves its script on a thread of its own as soon as it is constructed, then points a client at
 * its port and runs execute on the test's thread. The two threads share the recorded requests,
 * behind a mutex, and an atomic connection counter and stop flag. Tests close the client
 * explicitly, since its destructor leaves the socket open. The fixture captures error lines and
 * arms an alarm for each test; a derived fixture uses a Python server process instead of a script.
 */
#include "XmlRpcClient.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DiagnosticsCapture.h"
#include "Process.h"
#include "TempDir.h"
#include "XmlRpcDispatch.h"
#include "XmlRpcValue.h"

namespace {

using namespace XmlRpc;
using std::chrono::milliseconds;

// What the scripted server does with one request on a connection.
struct Exchange {
  // With no chunks the request is still read and recorded. The client then sees the connection
  // close, or plain silence if the connection is held.
  std::vector<std::string> reply;  // written chunk by chunk; none: no answer at all
};

// One accepted connection: its exchanges in order, then either close or keep the connection
// open (hold) until the client closes it or the server stops.
struct Connection {
  // Served one after another on the same socket, so a second exchange needs a client that sends
  // its next request on the connection it already has.
  std::vector<Exchange> exchanges;
  // When false, the client meets end of file right after the last reply. When true, the announced
  // length is its only sign that a body is complete.
  bool hold = false;
};

// A loopback HTTP peer that plays a fixed script, for every reply shape and failure a real
// server would not produce on demand. Records each request byte for byte. Every wait is
// bounded, so a client that misbehaves fails the test instead of hanging it.
class ScriptedServer {
 public:
  // On 127.0.0.1, or with AF_INET6 on ::1 alone.
  explicit ScriptedServer(std::vector<Connection> script, int family = AF_INET)
      : _script(std::move(script)) {
    // Neither address below sets a port, so bind picks a free one and getsockname reads it back.
    // Servers can therefore run side by side without agreeing on ports.
    _listener = ::socket(family, SOCK_STREAM, 0);
    if (family == AF_INET6) {
      int on = 1;
      EXPECT_EQ(::setsockopt(_listener, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on), 0);
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_addr = in6addr_loopback;
      socklen_t len = sizeof(addr);
      EXPECT_EQ(::bind(_listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
      EXPECT_EQ(::getsockname(_listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
      _port = ntohs(addr.sin6_port);
    } else {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof(addr);
      EXPECT_EQ(::bind(_listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
      EXPECT_EQ(::getsockname(_listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
      _port = ntohs(addr.sin_port);
    }
    // Listening starts before the thread does, so a client may connect as soon as the constructor
    // returns: the kernel queues the connection until run accepts it.
    EXPECT_EQ(::listen(_listener, 8), 0);
    _thread = std::thread([this] { run(); });
  }
  ~ScriptedServer() {
    // A run that is waiting sees the flag within one 20 ms poll, so a script that was not played
    // to its end does not hold up the join. The listener is closed after the join because the
    // thread still polls and accepts on it until then.
    _stop = true;
    _thread.join();
    ::close(_listener);
  }

  // Set before the thread starts and not changed afterwards, so it needs no lock.
  int port() const { return _port; }
  // Counts accepted connections, so a retry or a reconnect shows as 2 and reuse shows as 1.
  int connections() const { return _connections; }
  // Returns a copy taken under the lock, as the server thread may still append. A request is
  // recorded before its reply is written, so after a successful execute it is already in the list.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _requests;
  }

 private:
  // Waits until fd is readable; false when the server stops or 10 s pass.
  bool waitReadable(int fd) {
    // 500 polls of 20 ms make up the 10 s; the short slices are what lets a stop request be
    // noticed in between.
    for (int i = 0; i < 500 && !_stop; ++i) {
      pollfd p{fd, POLLIN, 0};
      // A closed peer also counts as readable; the caller's read then returns 0 and ends its loop.
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  // One whole request: header, then as many body bytes as its length field announces.
  bool readRequest(int fd, std::string& pending, std::string& request) {
    // pending belongs to the connection, not to this call: bytes read beyond the current request
    // stay in it and begin the next one.
    for (;;) {
      size_t end = pending.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t field = pending.find("Content-length: ");
        // 16 is the length of "Content-length: " in the spelling the client sends. If the field is
        // missing, find gives npos, which is not below end, so the length becomes 0. strtoul stops
        // at the line break after the digits.
        size_t length = field < end ? std::strtoul(pending.c_str() + field + 16, nullptr, 10) : 0;
        // The 4 covers the blank line that ends the header. With end at 120 and a length of 50,
        // the request is complete once 174 bytes are pending.
        if (pending.size() >= end + 4 + length) {
          request = pending.substr(0, end + 4 + length);
          pending.erase(0, end + 4 + length);
          return true;
        }
      }
      if (!waitReadable(fd)) return false;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof(buf));
      // The client closed or the read failed; a partial request is dropped and not recorded.
      if (n <= 0) return false;
      pending.append(buf, static_cast<size_t>(n));
    }
  }

  // Plays the script on the server thread, one connection at a time: a further connection waits in
  // the listen queue until the current one has been closed. Tests rely on this to show that a
  // client gave up its old connection.
  void run() {
    for (const Connection& c : _script) {
      if (!waitReadable(_listener)) return;
      int fd = ::accept(_listener, nullptr, nullptr);
      if (fd < 0) return;
      ++_connections;
      std::string pending;
      for (const Exchange& e : c.exchanges) {
        std::string request;
        // Skips the remaining exchanges, but the connection still goes through the hold and close
        // steps below.
        if (!readRequest(fd, pending, request)) break;
        {
          std::lock_guard<std::mutex> lock(_mutex);
          _requests.push_back(request);
        }
        for (size_t i = 0; i < e.reply.size(); ++i) {
          // Pauses between chunks so that the client sees them in separate reads.
          if (i > 0) std::this_thread::sleep_for(milliseconds(2));
          // The socket is blocking, so write takes the whole chunk unless the connection fails.
          // Because SetUp ignores SIGPIPE, a client that closed too early shows up here as a
          // failed assertion and does not kill the process.
          ASSERT_EQ(::write(fd, e.reply[i].data(), e.reply[i].size()),
                    static_cast<ssize_t>(e.reply[i].size()));
        }
      }
      if (c.hold) {
        char buf[4096];
        // Discards whatever arrives. The loop ends when the client closes, when 10 s pass without
        // data, or when the server is stopped.
        while (waitReadable(fd) && ::read(fd, buf, sizeof(buf)) > 0) {
        }
      }
      ::close(fd);
    }
  }

  std::vector<Connection> _script;
  int _listener = -1;
  int _port = 0;
  std::atomic<bool> _stop{false};
  std::atomic<int> _connections{0};
  std::mutex _mutex;
  std::vector<std::string> _requests;
  std::thread _thread;
};

// These 179 bytes must parse to exactly what okResult builds, so a change to one needs the same
// change in the other.
const char kOkBody[] =
    "<?xml version=\"1.0\"?>\r\n<methodResponse><params><param><value><struct><member><name>rc"
    "</name><value><i4>0</i4></value></member></struct></value></param></params>"
    "</methodResponse>\r\n";

// The length is computed from the body, so cases that need a wrong, missing or oddly spelled
// length write their header by hand.
std::string httpReply(const std::string& body, const std::string& status = "200 OK") {
  return "HTTP/1.1 " + status + "\r\nServer: test\r\nContent-Type: text/xml\r\nContent-length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

XmlRpcValue okResult() {
  XmlRpcValue v;
  v["rc"] = 0;
  return v;
}

// A few parameters shaped like the notifier's: strings (one needing escapes) and integers.
XmlRpcValue sampleParams() {
  // Assigning by index turns the empty value into an array and grows it, one element per
  // parameter.
  XmlRpcValue p;
  p[0] = "api-id";
  p[1] = "a<b&c";
  p[2] = 42;
  return p;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);  // as the notifier does: a write to a closed peer fails
    ::alarm(30);               // a call without a time limit must not hang the suite
  }
  // Cancels the pending alarm, so that its remaining seconds cannot end the process in whatever
  // runs after this test.
  void TearDown() override { ::alarm(0); }

  // Built anew with the fixture for each test, so errors starts empty. The two reply tables clear
  // it before each case, since they expect exact contents per case.
  quorvane::testsupport::DiagnosticsCapture _capture;
};

// Pins how the parameter value maps to the request: an array becomes one param per element, a
// struct goes as a single param, and an invalid value leaves out the params element altogether.
TEST_F(ClientTest, RequestBytes) {
  XmlRpcValue array;
  array[0] = "a&b";
  array[1] = 7;
  XmlRpcValue emptyArray;
  // Makes an array with no elements. Unlike a default value, which is invalid, it produces an
  // empty params element.
  emptyArray.requireArray(0);
  XmlRpcValue structParam;
  structParam["k"] = 1;
  const std::string begin =
      "<?xml version=\"1.0\"?>\r\n<methodCall><methodName>m.x</methodName>\r\n";
  struct Case {
    const char* name;
    XmlRpcValue params;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"array", array,
       begin + "<params><param><value>a&amp;b</value></param><param><value><i4>7</i4></value>"
               "</param></params></methodCall>\r\n"},
      {"none", XmlRpcValue(), begin + "</methodCall>\r\n"},
      {"empty array", emptyArray, begin + "<params></params></methodCall>\r\n"},
      {"struct", structParam,
       begin + "<params><param><value><struct><member><name>k</name><value><i4>1</i4></value>"
               "</member></struct></value></param></params></methodCall>\r\n"},
  };
  for (const Case& c : cases) {
    // From the outside in, the braces are the script, its one connection, that connection's one
    // exchange and the reply's single chunk. A new server per case keeps the case's request at
    // index 0.
    ScriptedServer server({{{{{httpReply(kOkBody)}}}}});
    XmlRpcClient client("127.0.0.1", server.port(), "/xmlrpc");
    XmlRpcValue result;
    EXPECT_TRUE(client.execute("m.x", c.params, result)) << c.name;
    client.close();
    ASSERT_EQ(server.requests().size(), 1u) << c.name;
    // Comparing the whole request fixes the field order and shows that the length counts the body
    // after escaping: "a&b" takes 7 bytes there, as a&amp;b.
    EXPECT_EQ(server.requests()[0],
              "POST /xmlrpc HTTP/1.1\r\n"
              "User-Agent: Quorvane-XmlRpc/1.7.0\r\n"
              "Host: 127.0.0.1:" +
                  std::to_string(server.port()) +
                  "\r\n"
                  "Content-Type: text/xml\r\n"
                  "Content-length: " +
                  std::to_string(c.body.size()) + "\r\n\r\n" + c.body)
        << c.name;
  }
}

TEST_F(ClientTest, DefaultPathIsRpc2) {
  ScriptedServer server({{{{{httpReply(kOkBody)}}}}});
  // The name may resolve to ::1 first, where this server does not listen; the client then has to
  // go on to 127.0.0.1. The Host field must still carry the name, not the address that was
  // reached.
  XmlRpcClient client("localhost", server.port());
  XmlRpcValue result;
  EXPECT_TRUE(client.execute("m", XmlRpcValue(), result));
  client.close();
  ASSERT_EQ(server.requests().size(), 1u);
  // rfind with position 0 can match only at the start, so a result of 0 means that the request
  // begins with this text.
  EXPECT_EQ(server.requests()[0].rfind("POST /RPC2 HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(
      server.requests()[0].find("\r\nHost: localhost:" + std::to_string(server.port()) + "\r\n"),
      std::string::npos);
}

// The Host field writes an IPv6 address in brackets, as a URL does, so that its colons do not
// run into the port's; the address stays as it was given.
TEST_F(ClientTest, TheHostFieldBracketsAnIPv6Address) {
  for (const std::string host : {"::1", "0:0:0:0:0:0:0:1"}) {
    // This server listens on ::1 alone, so a successful call also proves that the client connected
    // over IPv6.
    ScriptedServer server({{{{{httpReply(kOkBody)}}}}}, AF_INET6);
    XmlRpcClient client(host, server.port(), "/xmlrpc");
    XmlRpcValue result;
    EXPECT_TRUE(client.execute("m", XmlRpcValue(), result)) << host;
    client.close();
    ASSERT_EQ(server.requests().size(), 1u) << host;
    const std::string request = server.requests()[0];
    // Cutting at Content-Type leaves the request line and the two fields before it.
    EXPECT_EQ(request.substr(0, request.find("Content-Type")),
              "POST /xmlrpc HTTP/1.1\r\nUser-Agent: Quorvane-XmlRpc/1.7.0\r\nHost: [" + host +
                  "]:" + std::to_string(server.port()) + "\r\n");
  }
  EXPECT_TRUE(_capture.errors.empty());
}

// Every reply shape the client accepts or refuses, as one server connection each.
TEST_F(ClientTest, ReplyShapes) {
  const std::string okBody = kOkBody;
  const std::string len = std::to_string(okBody.size());
  std::string split = httpReply(okBody);
  std::vector<std::string> pieces;
  // The header is 78 bytes and the body 179, which gives seven pieces. The second cut, at byte 74,
  // falls just after the digits of the length and before their line break, so the client must cope
  // with a field whose end has not arrived yet.
  for (size_t i = 0; i < split.size(); i += 37) pieces.push_back(split.substr(i, 37));
  XmlRpcValue fault;
  fault["faultCode"] = 4;
  fault["faultString"] = "no";
  const std::string faultBody =
      "<methodResponse><fault><value><struct><member><name>faultCode</name><value><int>4</int>"
      "</value></member><member><name>faultString</name><value><string>no</string></value>"
      "</member></struct></value></fault></methodResponse>";

  struct Case {
    const char* name;
    std::vector<std::string> reply;
    bool ok;
    std::string error;  // the one error line of a failure
    XmlRpcValue result;
    bool fault;
  };
  // Status, field case and line ending style do not decide whether a reply is accepted; a usable
  // length and a well-formed body do. The two-write case cuts at byte 60, after "Conte" in the
  // name of the length field. The short-body case announces 500 bytes, sends 179 and closes.
  const std::vector<Case> cases = {
      {"plain", {httpReply(okBody)}, true, "", okResult(), false},
      {"length field in mixed case",
       {"HTTP/1.1 200 OK\r\ncOnTeNt-LeNgTh: " + len + "\r\n\r\n" + okBody},
       true,
       "",
       okResult(),
       false},
      {"last length field counts",
       {"HTTP/1.1 200 OK\r\nContent-length: 1\r\nContent-Length: " + len + "\r\n\r\n" + okBody},
       true,
       "",
       okResult(),
       false},
      {"header ends in LF LF",
       {"HTTP/1.0 200 OK\nContent-length: " + len + "\n\n" + okBody},
       true,
       "",
       okResult(),
       false},
      {"status 500 with a valid body",
       {httpReply(okBody, "500 Internal Server Error")},
       true,
       "",
       okResult(),
       false},
      {"methodResponse with attributes",
       {httpReply("<?xml version=\"1.0\"?>\n<methodResponse xmlns:ex=\"http://example.org/x\">\n"
                  "  <params>\n    <param>\n      <value><int>9</int></value>\n    </param>\n"
                  "  </params>\n</methodResponse>\n")},
       true,
       "",
       XmlRpcValue(9),
       false},
      {"split over many writes", pieces, true, "", okResult(), false},
      {"header and body in two writes",
       {httpReply(okBody).substr(0, 60), httpReply(okBody).substr(60)},
       true,
       "",
       okResult(),
       false},
      {"fault", {httpReply(faultBody)}, true, "", fault, true},
      {"length field without its blank",
       {"HTTP/1.1 200 OK\r\nContent-length:" + len + "\r\n\r\n" + okBody},
       false,
       "Error XmlRpcClient::readHeader: No Content-length specified",
       {},
       false},
      {"no length field",
       {"HTTP/1.1 200 OK\r\n\r\n" + okBody},
       false,
       "Error XmlRpcClient::readHeader: No Content-length specified",
       {},
       false},
      {"length 0",
       {"HTTP/1.1 200 OK\r\nContent-length: 0\r\n\r\n" + okBody},
       false,
       "Error in XmlRpcClient::readHeader: Invalid Content-length specified (0).",
       {},
       false},
      {"negative length",
       {"HTTP/1.1 200 OK\r\nContent-length: -12\r\n\r\n" + okBody},
       false,
       "Error in XmlRpcClient::readHeader: Invalid Content-length specified (-12).",
       {},
       false},
      {"header cut by close",
       {"HTTP/1.1 200 OK\r\nContent-length: 5\r\n"},
       false,
       "Error in XmlRpcClient::readHeader: EOF while reading header",
       {},
       false},
      {"short body then close",
       {"HTTP/1.1 200 OK\r\nContent-length: 500\r\n\r\n" + okBody},
       false,
       "Error in XmlRpcClient::readResponse: EOF while reading response",
       {},
       false},
      {"no methodResponse",
       {httpReply("<methodReply/>")},
       false,
       "Error in XmlRpcClient::parseResponse: Invalid response - no methodResponse. "
       "Response:\n  <methodReply/>",
       {},
       false},
      {"methodResponse never closed",
       {httpReply("<methodResponse")},
       false,
       "Error in XmlRpcClient::parseResponse: Invalid response :\n  <methodResponse",
       {},
       false},
      {"no param or fault",
       {httpReply("<methodResponse><params></params></methodResponse>")},
       false,
       "Error in XmlRpcClient::parseResponse: Invalid response - no param or fault tag. "
       "Response:\n  <methodResponse><params></params></methodResponse>",
       {},
       false},
      {"no value",
       {httpReply("<methodResponse><params><param></param></params></methodResponse>")},
       false,
       "Error in XmlRpcClient::parseResponse: Invalid response value. "
       "Response:\n  <methodResponse><params><param></param></params></methodResponse>",
       {},
       false},
  };
  for (const Case& c : cases) {
    _capture.errors.clear();
    // No hold here: the server closes after the reply, which is what turns a cut header or a short
    // body into an end-of-file error instead of a wait.
    ScriptedServer server({{{{c.reply}}}});
    XmlRpcClient client("127.0.0.1", server.port(), "/xmlrpc");
    // A leftover value shows whether a successful call really replaces the caller's result.
    XmlRpcValue result = "stale";
    EXPECT_EQ(client.execute("cups-event.serverEvent", sampleParams(), result), c.ok) << c.name;
    client.close();
    if (c.ok) {
      // The streamed message is evaluated only when the check fails, so errors[0] is not read
      // while the list is empty.
      EXPECT_TRUE(_capture.errors.empty()) << c.name << ": " << _capture.errors[0];
      EXPECT_EQ(result, c.result) << c.name << ": " << result;
      EXPECT_EQ(client.faultReceived(), c.fault) << c.name;
    } else {
      // Comparing the whole list checks the text and also that there is exactly one line.
      EXPECT_EQ(_capture.errors, std::vector<std::string>{c.error}) << c.name;
    }
  }
}

// The server drops a connection without answering: the request goes out once more, byte for
// byte the same, on a new connection.
// Replies no real server sends, each on a connection the server then holds open: the call
// must end on what arrived, with one error line, never wait for more or take it all in.
TEST_F(ClientTest, HostileRepliesAreBoundedAndKeptWhole) {
  // Ends where the number belongs. Lengths beyond 64 bits are expected to saturate by magnitude,
  // so the negative one shows as -9223372036854775807, one above the 64-bit minimum. The overlong
  // lengths come with a single body byte, which would satisfy a client that cut 4294967297 down to
  // 1.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-length: ";
  // The explicit size of 84 keeps the NUL inside the value and the one written at the end; a
  // construction from the plain literal would stop after "a".
  const std::string nulBody = std::string(
      "<methodResponse><params><param><value>a\0b</value></param></params></methodResponse>\0", 84);
  std::vector<std::string> byteByByte;
  // Makes 257 chunks of one byte. With the 2 ms pauses this case takes at least half a second, and
  // the end of the header arrives in four separate pieces.
  for (char c : httpReply(kOkBody)) byteByByte.emplace_back(1, c);
  std::string deepBody = "<methodResponse><params><param>";
  // 300 levels of 20 bytes after a 31-byte start make 6031 bytes, far below the body limit, so the
  // size check is not what refuses this reply. None of the levels is closed.
  for (int i = 0; i < 300; ++i) deepBody += "<value><array><data>";
  const XmlRpcValue none;
  struct Case {
    const char* name;
    std::vector<std::string> reply;
    std::string error;   // empty: no error line
    XmlRpcValue result;  // invalid: the call fails
  } cases[] = {
      {"header without end",
       {"HTTP/1.1 200 OK\r\n" + std::string(size_t{70} * 1024, 'h')},
       "Error in XmlRpcClient::readHeader: header too long (more than 65536 bytes)",
       none},
      {"length beyond the body limit",
       {head + "262145\r\n\r\n<methodResponse>"},
       "Error in XmlRpcClient::readHeader: Invalid Content-length specified (262145).",
       none},
      // Taken as an int it would be 1.
      {"length beyond int",
       {head + "4294967297\r\n\r\n<"},
       "Error in XmlRpcClient::readHeader: Invalid Content-length specified (4294967297).",
       none},
      {"length beyond 64 bits",
       {head + "99999999999999999999999\r\n\r\n<"},
       "Error in XmlRpcClient::readHeader: Invalid Content-length specified "
       "(9223372036854775807).",
       none},
      {"length below 64 bits",
       {head + "-99999999999999999999999\r\n\r\n<"},
       "Error in XmlRpcClient::readHeader: Invalid Content-length specified "
       "(-9223372036854775807).",
       none},
      {"NUL in the body", {httpReply(nulBody)}, "", XmlRpcValue(std::string("a\0b", 3))},
      {"header one byte at a time", byteByByte, "", okResult()},
      {"nesting too deep",
       {httpReply(deepBody)},
       "Error in XmlRpcClient::parseResponse: Invalid response value. Response:\n  " +
           deepBody.substr(0, 200),
       none},
  };
  for (const Case& c : cases) {
    _capture.errors.clear();
    // With the connection held, a client that waited for more input would stay blocked until the
    // server's 10 s wait ran out, and would then report something else or nothing.
    ScriptedServer server({Connection{{Exchange{c.reply}}, /*hold=*/true}});
    XmlRpcClient client("127.0.0.1", server.port(), "/xmlrpc");
    XmlRpcValue result = "stale";
    bool ok = client.execute("cups-event.serverEvent", sampleParams(), result);
    client.close();
    // An invalid expected value marks a case that must fail, which saves a separate flag in the
    // table.
    EXPECT_EQ(ok, c.result.isValid()) << c.name;
    if (ok) {
      EXPECT_EQ(result, c.result) << c.name;
    }
    if (c.error.empty()) {
      EXPECT_TRUE(_capture.errors.empty()) << c.name << ": " << _capture.errors[0];
    } else {
      ASSERT_EQ(_capture.errors.size(), 1u) << c.name;
      // Only the beginning is compared, because a parse error goes on to quote the reply.
      EXPECT_EQ(_capture.errors[0].substr(0, c.error.size()), c.error) << c.name;
    }
  }
}

// A body at the limit is waited for: the limit is the largest body accepted.
TEST_F(ClientTest, BodyAtTheLimitIsAccepted) {
  std::string body = kOkBody;
  // Pads the document with blanks after its closing tag to exactly 262144 bytes. One byte more is
  // the 262145 that the table above expects to be refused.
  body.resize(XmlRpcClient::kMaxBody, ' ');
  // The server keeps the connection open, so the client has to finish on the byte count and cannot
  // rely on end of file.
  ScriptedServer server({Connection{{Exchange{{httpReply(body)}}}, /*hold=*/true}});
  XmlRpcClient client("127.0.0.1", server.port(), "/xmlrpc");
  XmlRpcValue result;
  EXPECT_TRUE(client.execute("cups-event.serverEvent", sampleParams(), result));
  client.close();
  EXPECT_EQ(result, okResult());
  EXPECT_TRUE(_capture.errors.empty());
}

// A quoted reply is indented line by line, so that none of its lines can start a log line
// with a level word of its own.
TEST_F(ClientTest, QuotedRepliesAreIndented) {
  // Both kinds of line break are in the body: two blanks follow each LF in the quoted text, and
  // the CR before one of them is kept.
  ScriptedServer server({Connection{
      {Exchange{{httpReply("<methodReply>\nEMERG: forged\r\nALERT: forged\n</methodReply>")}}}}});
  XmlRpcClient client("127.0.0.1", server.port(), "/xmlrpc");
  XmlRpcValue result;
  EXPECT_FALSE(client.execute("cups-event.serverEvent", sampleParams(), result));
  client.close();
  EXPECT_EQ(
      _capture.errors,
      std::vector<std::string>{
          "Error in XmlRpcClient::parseResponse: Invalid response - no methodResponse. "
          "Response:\n  <methodReply>\n  EMERG: forged\r\n  ALERT: forged\n  </methodReply>"});
}

TEST_F(ClientTest, ClosedWithoutAnswerOnceIsRetried) {
  // The attempt number shows only in log text, so this test looks at logs as well as errors.
  quorvane::testsupport::DiagnosticsCapture trace(5);
  // The first connection takes the request and closes without a word; the second one answers.
  ScriptedServer server({Connection{{Exchange{}}}, Connection{{Exchange{{httpReply(kOkBody)}}}}});
  XmlRpcClient client("127.0.0.1", server.port(), "/xmlrpc");
  XmlRpcValue result;
  EXPECT_TRUE(client.execute("cups-event.jobEvent", sampleParams(), result));
  client.close();
  EXPECT_EQ(result, okResult());
  EXPECT_TRUE(trace.errors.empty());
  EXPECT_EQ(server.connections(), 2);
  ASSERT_EQ(server.requests().size(), 2u);
  // The retry must resend the stored request unchanged.
  EXPECT_EQ(server.requests()[0], server.requests()[1]);
  int attempts = 0;
  for (const auto& [level, text] : trace.logs) {
    // Matches lines that begin with this text. The count below must be 1: one second attempt,
    // logged once.
    if (text.rfind("XmlRpcClient::writeRequest (attempt 2):\n", 0) == 0) ++attempts;
  }
  EXPECT_EQ(attempts, 1);
}

TEST_F(ClientTest, ClosedWithoutAnswerTwiceFails) {
  ScriptedServer server({Connection{{Exchange{}}}, Connection{{Exchange{}}}});
  XmlRpcClient client("127.0.0.1", server.port(), "/xmlrpc");
  XmlRpcValue result;
  EXPECT_FALSE(client.execute("cups-event.jobEvent", sampleParams(), result));
  client.close();
  // The first request and a single retry; a second empty close ends the call.
  EXPECT_EQ(server.requests().size(), 2u);
  ASSERT_EQ(_capture.errors.size(), 1u);
  // Whatever errno then holds, and the descriptor: both numbers, nothing else.
  int err = -1, fd = -1;
  const char* format =
      "Error in XmlRpcClient::readHeader: error while reading header (error %d) on fd %d.";
  // sscanf returns 2 once both numbers are read, even if the text after them differs. The line is
  // therefore rebuilt from those numbers and compared whole.
  ASSERT_EQ(std::sscanf(_capture.errors[0].c_str(), format, &err, &fd), 2) << _capture.errors[0];
  char expected[200];
  std::snprintf(expected, sizeof(expected), format, err, fd);
  EXPECT_EQ(_capture.errors[0], expected);
}

TEST_F(ClientTest, IdleConnectionIsReused) {
  // Both exchanges are on one connection and the script has no other, so a client that reconnected
  // for its second call would find nobody to answer it.
  ScriptedServer server(
      {Connection{{Exchange{{httpReply(kOkBody)}}, Exchange{{httpReply(kOkBody)}}},
                  /*hold=*/true}});
  XmlRpcClient client("127.0.0.1", server.port(), "/xmlrpc");
  for (int i = 0; i < 2; ++i) {
    XmlRpcValue result;
    EXPECT_TRUE(client.execute("cups-event.printerEvent", sampleParams(), result)) << i;
    EXPECT_EQ(result, okResult());
  }
  client.close();
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_TRUE(_capture.errors.empty());
}

// The server closed the idle connection after its reply: the next call still gets through,
// on a new connection.
TEST_F(ClientTest, IdleConnectionDroppedByServerIsReplaced) {
  // Each connection serves one reply and closes, so the second call starts with a socket that the
  // peer has already given up or is about to. Whether the client notices while writing or while
  // reading, the caller must not see an error.
  ScriptedServer server(
      {Connection{{Exchange{{httpReply(kOkBody)}}}}, Connection{{Exchange{{httpReply(kOkBody)}}}}});
  XmlRpcClient client("127.0.0.1", server.port(), "/xmlrpc");
  for (int i = 0; i < 2; ++i) {
    XmlRpcValue result;
    EXPECT_TRUE(client.execute("cups-event.printerEvent", sampleParams(), result)) << i;
    EXPECT_EQ(result, okResult());
  }
  client.close();
  EXPECT_EQ(server.connections(), 2);
  EXPECT_TRUE(_capture.errors.empty());
}

// A limit that passes ends the call without a message; the next call closes that connection
// and starts afresh.
TEST_F(ClientTest, TimeLimitPasses) {
  // The server leaves the held connection only when the client closes it or 10 s pass, and accepts
  // the next one after that. The second call thus depends on the client closing the old connection
  // first.
  ScriptedServer server(
      {Connection{{Exchange{}}, /*hold=*/true}, Connection{{Exchange{{httpReply(kOkBody)}}}}});
  XmlRpcClient client("127.0.0.1", server.port(), "/xmlrpc");
  XmlRpcValue result;
  // Measured on the clock the client's limit runs on; the upper bound only says that the
  // call ended at all, which a loaded machine may take long to show.
  const double start = XmlRpcDispatch::currentTime();
  EXPECT_FALSE(client.execute("cups-event.jobEvent", sampleParams(), result, 0.2));
  const double elapsed = XmlRpcDispatch::currentTime() - start;
  EXPECT_GE(elapsed, 0.2);
  EXPECT_LT(elapsed, 60.0);
  EXPECT_TRUE(_capture.errors.empty());

  // This call has a limit as well, so a client that kept the stale connection would fail here and
  // not run into the alarm.
  EXPECT_TRUE(client.execute("cups-event.jobEvent", sampleParams(), result, 10.0));
  EXPECT_EQ(result, okResult());
  client.close();
  EXPECT_EQ(server.connections(), 2);
}

// Calls execute from inside the outer call, through an overridden stage. The inner call must be
// turned away without sending anything, reporting an error or disturbing the outer call's state.
TEST_F(ClientTest, NestedExecuteIsRefused) {
  class NestingClient : public XmlRpcClient {
   public:
    using XmlRpcClient::XmlRpcClient;
    int nested = 0;
    // Starts as true so that the final check passes only if the nested call really ran and
    // returned false.
    bool nestedResult = true;

   protected:
    bool parseResponse(XmlRpcValue& result) override {
      XmlRpcValue inner;
      ++nested;
      // The outer call is still executing at this point, with its reply read but not yet parsed.
      nestedResult = execute("inner", XmlRpcValue(), inner);
      return XmlRpcClient::parseResponse(result);
    }
  };
  ScriptedServer server({{{{{httpReply(kOkBody)}}}}});
  NestingClient client("127.0.0.1", server.port(), "/xmlrpc");
  XmlRpcValue result;
  EXPECT_TRUE(client.execute("outer", XmlRpcValue(), result));
  client.close();
  EXPECT_EQ(client.nested, 1);
  EXPECT_FALSE(client.nestedResult);
  EXPECT_EQ(result, okResult());
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(_capture.errors.empty());
}

TEST_F(ClientTest, RefusedConnectionShowsError111) {
  // The socket stays open, bound but not listening, until the call is over. This reserves the
  // port, so no other process can start to accept on it meanwhile.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int port = ntohs(addr.sin_port);
  // Bound but not listening: nobody accepts on this port.

  XmlRpcClient client("127.0.0.1", port, "/xmlrpc");
  XmlRpcValue result;
  EXPECT_FALSE(client.execute("cups-event.jobEvent", sampleParams(), result));
  client.close();
  ::close(fd);
  ASSERT_EQ(_capture.errors.size(), 1u);
  // 111 is ECONNREFUSED on Linux, which ties this check to that platform.
  EXPECT_NE(_capture.errors[0].find("(error 111)."), std::string::npos) << _capture.errors[0];
}

TEST_F(ClientTest, UnknownHostFailsInDoConnect) {
  // The .invalid top-level domain is reserved and does not resolve, so the call fails in name
  // lookup, before there is an address to connect to.
  XmlRpcClient client("no-such-host.invalid", 80, "/xmlrpc");
  XmlRpcValue result;
  EXPECT_FALSE(client.execute("cups-event.jobEvent", sampleParams(), result));
  client.close();
  ASSERT_EQ(_capture.errors.size(), 1u);
  // Only the beginning is checked; the error number that follows depends on the resolver's
  // outcome.
  EXPECT_EQ(_capture.errors[0].rfind(
                "Error in XmlRpcClient::doConnect: Could not connect to server (error ", 0),
            0u)
      << _capture.errors[0];
}

// Python's own XML-RPC server as the peer: what it parses is what a real server receives.
class PythonPeerTest : public ClientTest {
 protected:
  void SetUp() override {
    // Runs first so that the alarm also covers the wait for the Python process.
    ClientTest::SetUp();
    _out = _dir / "calls.txt";
    // The -u switch turns off Python's output buffering, so lines reach the file as they are
    // printed. Without it the wait below could time out on a running server.
    _server = std::make_unique<quorvane::testsupport::BackgroundProcess>(
        std::vector<std::string>{
            QUORVANE_PYTHON3, "-u",
            std::string(QUORVANE_XMLRPC_TEST_DIR) + "/testdata/xmlrpc_server.py"},
        quorvane::testsupport::Environment(), _out);
    // The first line is the sign that the server is up. If it does not come within 10 s, the
    // assertion ends SetUp and the test body is skipped.
    ASSERT_TRUE(
        quorvane::testsupport::waitFor([&] { return !lines().empty(); }, milliseconds(10000)));
    // That first line is the server's port; the lines after it describe the calls received, one
    // each.
    _port = std::stoi(lines()[0]);
  }
  void TearDown() override {
    // The process object goes first, while the alarm is still armed in case this step hangs.
    _server.reset();
    ClientTest::TearDown();
  }

  // Reads the whole file anew each time, as the server keeps adding to it. A file that does not
  // exist yet gives an empty list, so it can be polled from the start.
  std::vector<std::string> lines() {
    std::ifstream in(_out);
    std::vector<std::string> result;
    std::string line;
    while (std::getline(in, line)) result.push_back(line);
    return result;
  }

  // Declared before _server and so destroyed after it: the directory of the output file outlives
  // the process object.
  quorvane::testsupport::TempDir _dir;
  std::string _out;
  std::unique_ptr<quorvane::testsupport::BackgroundProcess> _server;
  int _port = 0;
};

TEST_F(PythonPeerTest, NotifierCallsFaultAndReuse) {
  XmlRpcValue job;
  // The second string holds XML special characters and both kinds of quote, to test escaping
  // against a parser that is not this library's own.
  const char* strings[] = {"id", "key <&> \"'", "job-completed"};
  for (int i = 0; i < 3; ++i) job[i] = strings[i];
  job[3] = 42;
  job[4] = "r\xc3\xa9sum\xc3\xa9.pdf";
  // The escapes are the two UTF-8 bytes of é, twice. The server's printout below must show the
  // letters, which proves that the bytes were sent unchanged and read as UTF-8.
  job[5] = 9;
  job[6] = 1700000000;
  job[7] = 0;
  job[8] = "office";
  job[9] = -3;
  XmlRpcValue printer;
  printer[0] = "id";
  printer[1] = "key";
  printer[2] = "printer-stopped";
  printer[3] = "office";
  printer[4] = 5;
  XmlRpcValue server;
  server[0] = "id";
  server[1] = "key";
  server[2] = "server-restarted";

  XmlRpcClient client("127.0.0.1", _port, "/xmlrpc");  // one client, three calls
  struct Call {
    const char* method;
    const XmlRpcValue& params;
    int count;
  };
  // The three calls share one client and differ in their parameter count; the server returns the
  // count it parsed, so a lost or merged parameter shows at once.
  for (const Call& c :
       {Call{"cups-event.jobEvent", job, 10}, Call{"cups-event.printerEvent", printer, 5},
        Call{"cups-event.serverEvent", server, 3}}) {
    XmlRpcValue result;
    ASSERT_TRUE(client.execute(c.method, c.params, result)) << c.method;
    EXPECT_FALSE(client.faultReceived());
    ASSERT_EQ(result.kind(), XmlRpcValue::KindStruct) << result;
    EXPECT_EQ(static_cast<int&>(result["rc"]), 0);
    EXPECT_EQ(static_cast<std::string&>(result["error"]), "");
    EXPECT_EQ(static_cast<int&>(result["count"]), c.count);
  }

  // A fault reply, then an ordinary call again on the same client.
  XmlRpcValue faulty = server;
  // This first parameter makes the test server answer with a fault instead of a result.
  faulty[0] = "fault";
  XmlRpcValue result;
  // A fault is a parsed reply, so execute returns true; faultReceived is what tells the two apart.
  ASSERT_TRUE(client.execute("cups-event.serverEvent", faulty, result));
  EXPECT_TRUE(client.faultReceived());
  EXPECT_EQ(static_cast<int&>(result["faultCode"]), 7);
  EXPECT_NE(static_cast<std::string&>(result["faultString"]).find("refused by test server"),
            std::string::npos);
  // result still holds the fault struct, so this checks that a later reply replaces it and that
  // the fault flag is reset.
  ASSERT_TRUE(client.execute("cups-event.serverEvent", server, result));
  EXPECT_FALSE(client.faultReceived());
  EXPECT_EQ(static_cast<int&>(result["rc"]), 0);

  client.close();
  EXPECT_TRUE(_capture.errors.empty());

  std::vector<std::string> calls = lines();
  // The port line and five calls: three ordinary ones, the fault and the call after it.
  ASSERT_EQ(calls.size(), 6u);
  // Python prints the tuple it received. A string with both kinds of quote is shown in single
  // quotes with the inner single quote escaped, hence the backslash in the expected text.
  EXPECT_EQ(calls[1],
            "('cups-event.jobEvent', ('id', 'key <&> \"\\'', 'job-completed', 42, 'résumé.pdf', 9, "
            "1700000000, 0, 'office', -3))");
  EXPECT_EQ(calls[2], "('cups-event.printerEvent', ('id', 'key', 'printer-stopped', 'office', 5))");
  EXPECT_EQ(calls[3], "('cups-event.serverEvent', ('id', 'key', 'server-restarted'))");
}

}  // namespace
