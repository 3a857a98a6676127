#include "XmlRpcTls.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "DiagnosticsCapture.h"
#include "Process.h"
#include "TempDir.h"
#include "TestCertificates.h"
#include "XmlRpcClient.h"
#include "XmlRpcSocket.h"
#include "XmlRpcValue.h"

namespace {

using namespace XmlRpc;
using quorvane::testsupport::BackgroundProcess;
using quorvane::testsupport::Environment;
using quorvane::testsupport::readFile;
using quorvane::testsupport::TempDir;
using quorvane::testsupport::TestCertificates;
using quorvane::testsupport::waitFor;
using std::chrono::milliseconds;

std::string lines(const std::vector<std::string>& texts) {
  std::string all;
  for (const std::string& text : texts) all += text + "\n";
  return all;
}

// The SHA-256 digests of "abc" and of 32 zero bytes, in curl's form.
const std::string kPinAbc = "sha256//ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=";
const std::string kPinZeros = "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

TEST(TlsPinsTest, TakesCurlsFormOnePinOrSeveral) {
  std::vector<std::string> pins = {"left over"};
  ASSERT_TRUE(parseTlsPins(kPinAbc, pins));
  EXPECT_EQ(pins, std::vector<std::string>{kPinAbc});
  ASSERT_TRUE(parseTlsPins(kPinZeros + ";" + kPinAbc + ";" + kPinZeros, pins));
  EXPECT_EQ(pins, (std::vector<std::string>{kPinZeros, kPinAbc, kPinZeros}));
}

TEST(TlsPinsTest, AnythingElseIsRefusedAndLeavesThePinsAsTheyWere) {
  const std::string body = kPinAbc.substr(8);  // the base64 alone
  const std::string cases[] = {
      "",
      "sha256//",
      body,
      "SHA256//" + body,
      "sha256/" + body,
      "sha1//qZk+NkcGgWq6PiVxeFDCbJzQ2J0=",                     // a digest of 20 bytes
      "sha256//AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==",   // 31 bytes
      "sha256//AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g",   // 33 bytes
      "sha256//ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0=",   // the URL alphabet
      "sha256//ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0",    // the padding cut off
      "sha256//ungWv48Bz+pBQUD eXa4iI7ADYaOWF3qctBD/YfIAFa0=",  // a space inside
      kPinAbc + ";",
      ";" + kPinAbc,
      kPinAbc + "; " + kPinZeros,
      kPinAbc + "," + kPinZeros,
  };
  for (const std::string& text : cases) {
    std::vector<std::string> pins = {kPinZeros};
    EXPECT_FALSE(parseTlsPins(text, pins)) << text;
    EXPECT_EQ(pins, std::vector<std::string>{kPinZeros}) << text;
  }
}

// The digest's padding ends the form: whatever follows it is a mistake in the setting, which
// must show as one, not be dropped unseen.
TEST(TlsPinsTest, TextAfterTheDigestIsRefused) {
  const std::string twoPins = kPinAbc + "=;";
  for (const std::string& text : {kPinAbc + "AAAA", kPinAbc + "=", twoPins + kPinZeros}) {
    std::vector<std::string> pins = {kPinZeros};
    EXPECT_FALSE(parseTlsPins(text, pins)) << text;
    EXPECT_EQ(pins, std::vector<std::string>{kPinZeros}) << text;
  }
}

TEST(TlsTimeTextTest, ShowsTheMinuteInUtc) {
  EXPECT_EQ(tlsTimeText(0), "1970-01-01 00:00 UTC");
  // 2027-01-03 17:30:59: the seconds are dropped, not rounded.
  EXPECT_EQ(tlsTimeText(1798997459), "2027-01-03 17:30 UTC");
}

// A TLS server in Python's ssl module, for one certificate: for each connection it shakes
// hands, reads a request (bounded in size and time), answers it with a methodResponse of the
// int 7, and appends a line to its log: "resumed=0 bytes=183", the request's size, or
// "handshake failed". Connections are served one after the other. It closes each with TLS's
// closing alert ("notify") or, as Python's own servers do, without it ("abrupt").
constexpr const char* kServer = R"(import os, socket, ssl, sys
cert, key, port_file, log_file, closing = sys.argv[1:6]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(8)
with open(port_file + ".tmp", "w") as f:
    f.write(str(listener.getsockname()[1]))
os.rename(port_file + ".tmp", port_file)
body = (b'<?xml version="1.0"?><methodResponse><params><param><value><int>7</int></value>'
        b'</param></params></methodResponse>')
reply = (b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-length: %d\r\n\r\n" % len(body)
         + body)
def note(line):
    with open(log_file, "a") as f:
        f.write(line + "\n")
while True:
    connection, _ = listener.accept()
    connection.settimeout(30)
    try:
        tls = context.wrap_socket(connection, server_side=True)
    except (ssl.SSLError, OSError):
        note("handshake failed")
        connection.close()
        continue
    data = b""
    complete = False
    try:
        while len(data) < 65536:
            head, _, rest = data.partition(b"\r\n\r\n")
            if _:
                length = 0
                for line in head.split(b"\r\n"):
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":")[1])
                if len(rest) >= length:
                    complete = True
                    break
            chunk = tls.recv(4096)
            if not chunk:
                break
            data += chunk
    except (ssl.SSLError, OSError):
        pass
    note("resumed=%d bytes=%d" % (tls.session_reused, len(data)))
    try:
        if complete:
            tls.sendall(reply)
        if closing == "notify":
            tls = tls.unwrap()
        tls.close()
    except (ssl.SSLError, OSError):
        pass
)";

enum class Closing { Notify, Abrupt };

class TlsPeer {
 public:
  explicit TlsPeer(const TestCertificates::Issued& certificate, Closing closing = Closing::Notify)
      : _dir("quorvane-tls-peer") {
    const std::string portFile = _dir / "port";
    _process = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{QUORVANE_PYTHON3, "-c", kServer, certificate.certFile,
                                 certificate.keyFile, portFile, _dir / "log",
                                 closing == Closing::Notify ? "notify" : "abrupt"},
        Environment(), "/dev/null", _dir / "err");
    if (!waitFor([&] { return std::filesystem::exists(portFile) || !_process->running(); },
                 milliseconds(30000)) ||
        !std::filesystem::exists(portFile)) {
      throw std::runtime_error("TLS peer did not start: " + readFile(_dir / "err"));
    }
    _port = std::stoi(readFile(portFile));
  }

  int port() const { return _port; }
  // The log's lines, once there are `count` of them.
  std::vector<std::string> connections(size_t count) const {
    std::vector<std::string> lines;
    waitFor(
        [&] {
          lines.clear();
          std::istringstream in(readFile(_dir / "log"));
          for (std::string line; std::getline(in, line);) lines.push_back(line);
          return lines.size() >= count;
        },
        milliseconds(30000));
    return lines;
  }

 private:
  TempDir _dir;
  std::unique_ptr<BackgroundProcess> _process;
  int _port = 0;
};

class TlsSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }

  // A session on a fresh connection to the peer, after its handshake.
  std::unique_ptr<XmlRpcTlsSession> shakeHands(const TlsPeer& peer, const XmlRpcTlsConfig& config) {
    std::string error;
    const auto addresses = XmlRpcSocket::resolve("127.0.0.1", peer.port(), error);
    EXPECT_EQ(addresses.size(), 1u) << error;
    if (addresses.empty()) return nullptr;
    _fd = XmlRpcSocket::connectWithin(addresses[0], 30);
    EXPECT_GE(_fd, 0);
    auto session = XmlRpcTlsSession::create(_fd, "127.0.0.1", peer.port(), config, error);
    EXPECT_TRUE(session) << error;
    if (session) session->handshake(30);
    return session;
  }
  void TearDown() override {
    if (_fd >= 0) ::close(_fd);
  }

  quorvane::testsupport::DiagnosticsCapture _capture;
  TestCertificates _certs;
  int _fd = -1;
};

// What verify() saw is kept, for a server that passes and for one that does not: the facts a
// person needs to judge a refusal, the key's pin as openssl works it out among them.
TEST_F(TlsSessionTest, ShowsTheServersCertificateWhetherOrNotItIsTrusted) {
  const std::vector<std::string> names = {"DNS:localhost", "IP:127.0.0.1", "IP:::1"};
  struct Case {
    const char* name;
    TestCertificates::Issued issued;
    bool selfSigned;
    bool trusted;
  } cases[] = {
      {"trusted", _certs.issue("localhost", names), false, true},
      {"self-signed", _certs.issue("localhost", names, {.selfSigned = true}), true, false},
      {"expired", _certs.issue("localhost", names, {.expired = true}), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsPeer peer(c.issued);
    const auto session = shakeHands(peer, {_certs.caFile(), {}});
    ASSERT_TRUE(session);
    EXPECT_EQ(session->established(), c.trusted) << session->failure();
    EXPECT_EQ(session->failure().empty(), c.trusted) << session->failure();
    const auto& shown = session->peer();
    if (!shown) FAIL() << "no certificate kept";
    EXPECT_EQ(shown->pin, c.issued.pin);
    EXPECT_EQ(shown->notAfter, c.issued.notAfter);
    EXPECT_LT(shown->notBefore, shown->notAfter);
    EXPECT_EQ(shown->names, (std::vector<std::string>{"localhost", "127.0.0.1", "::1"}));
    EXPECT_EQ(shown->subject, "CN=localhost");
    EXPECT_EQ(shown->issuer, c.selfSigned ? "CN=localhost" : "CN=Quorvane Test CA");
    EXPECT_EQ(shown->selfSigned, c.selfSigned);
    ::close(_fd);
    _fd = -1;
    // Turned down after its handshake, the server had nothing of a request.
    if (!c.trusted) {
      EXPECT_EQ(peer.connections(1), std::vector<std::string>{"resumed=0 bytes=0"});
    }
  }
}

// One call on a client of its own, as the notifier makes each; `resumed` tells whether its
// session was resumed.
bool callOnce(int port, const XmlRpcTlsConfig& config, bool& resumed) {
  XmlRpcClient client("127.0.0.1", port, "/RPC2");
  client.setTls(config);
  XmlRpcValue result;
  const bool answered = client.execute("m", XmlRpcValue(), result, 30.0);
  resumed = client.tlsSession() && client.tlsSession()->resumed();
  EXPECT_TRUE(!answered || result == XmlRpcValue(7));
  client.close();
  return answered;
}

// The second call to a server resumes the session of the first; a call under other settings
// does not, and is verified anew: here against a pin the server's key does not match, so that
// it sends nothing.
TEST_F(TlsSessionTest, ResumesOnlyASessionVerifiedUnderTheSameSettings) {
  const auto issued = _certs.issue("localhost", {"IP:127.0.0.1"});
  TlsPeer peer(issued);
  const XmlRpcTlsConfig anchors{_certs.caFile(), {}};
  bool resumed = true;
  EXPECT_TRUE(callOnce(peer.port(), anchors, resumed)) << lines(_capture.errors);
  EXPECT_FALSE(resumed);
  EXPECT_TRUE(callOnce(peer.port(), anchors, resumed)) << lines(_capture.errors);
  EXPECT_TRUE(resumed);
  EXPECT_FALSE(callOnce(peer.port(), {_certs.caFile(), {kPinAbc}}, resumed));
  EXPECT_EQ(_capture.errors,
            std::vector<std::string>{"Error in XmlRpcClient::startTls: pin mismatch: the server's "
                                     "key is " +
                                     issued.pin + "."});
  const auto lines = peer.connections(3);
  ASSERT_EQ(lines.size(), 3u);
  // The same request twice, whole; nothing the third time.
  const std::string request = lines[0].substr(lines[0].find(' '));
  EXPECT_NE(request, " bytes=0");
  EXPECT_EQ(lines, (std::vector<std::string>{"resumed=0" + request, "resumed=1" + request,
                                             "resumed=0 bytes=0"}));
}

// Python's servers, its XML-RPC server over ssl among them, close a connection without TLS's
// closing alert once they have answered. The reply was whole, and so is the session.
TEST_F(TlsSessionTest, ResumesTheSessionOfAServerThatClosedWithoutTheAlert) {
  TlsPeer peer(_certs.issue("localhost", {"IP:127.0.0.1"}), Closing::Abrupt);
  const XmlRpcTlsConfig anchors{_certs.caFile(), {}};
  bool resumed = true;
  EXPECT_TRUE(callOnce(peer.port(), anchors, resumed)) << lines(_capture.errors);
  EXPECT_FALSE(resumed);
  EXPECT_TRUE(callOnce(peer.port(), anchors, resumed)) << lines(_capture.errors);
  EXPECT_TRUE(resumed);
  const auto lines = peer.connections(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].substr(0, 10), "resumed=1 ");
}

}  // namespace
