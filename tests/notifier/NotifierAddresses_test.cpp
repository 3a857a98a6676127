// The notifier's link to a server at an IPv6 address, or at a name of several addresses, run
// by hand as the scheduler runs it against Python's XML-RPC server: an IPv6 address in
// brackets reaches a server that listens on IPv6 alone, over HTTP and over TLS, and a name is
// tried at each of its addresses in the resolver's order. The names come from a hosts file of
// the test's own, which the notifier sees in a private mount namespace.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "IppEvents.h"
#include "LoopbackSocket.h"
#include "NotifierRunner.h"
#include "PrivateHosts.h"
#include "TestCertificates.h"
#include "XmlRpcReceiver.h"

namespace quorvane::notifier {
namespace {

using testsupport::encode;
using testsupport::errorLines;
using testsupport::jobEvent;
using testsupport::kEndLines;
using testsupport::LoopbackSocket;
using testsupport::NotifierRunner;
using testsupport::PrivateHosts;
using testsupport::TestCertificates;
using testsupport::writeFile;
using testsupport::XmlRpcReceiver;
using testsupport::XmlRpcReceiverOptions;

std::string jobCompleted(int jobId) {
  return encode(jobEvent("job-completed", "office", jobId, "report", 9).get());
}

std::vector<int> jobIds(const XmlRpcReceiver& receiver) {
  std::vector<int> ids;
  for (const auto& call : receiver.calls()) ids.push_back(std::stoi(call.params.at(3).text));
  return ids;
}

// "[::1]:631" or "127.0.0.1:631", as the client layer names an address.
std::string addressText(const std::string& address, uint16_t port) {
  const bool six = address.find(':') != std::string::npos;
  return (six ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

class NotifierAddressesTest : public ::testing::Test {
 protected:
  void configure(const std::string& text) {
    writeFile(_notifier.environment().get("CUPS_SERVERROOT").value_or("") + "/quorvane.conf", text);
  }
  XmlRpcReceiverOptions tls(const std::string& host, const TestCertificates::Issued& issued) {
    XmlRpcReceiverOptions options;
    options.host = host;
    options.certFile = issued.certFile;
    options.keyFile = issued.keyFile;
    return options;
  }

  TestCertificates _certs;
  NotifierRunner _notifier;
};

TEST_F(NotifierAddressesTest, AnIPv6AddressInBracketsReachesAServerOnIPv6Alone) {
  XmlRpcReceiverOptions six;
  six.host = "::1";
  XmlRpcReceiver plain(six);
  const std::string port = std::to_string(plain.port());
  ASSERT_EQ(plain.recipient(), "quorvane://[::1]:" + port);
  auto r = _notifier.run(plain.recipient(), jobCompleted(1));
  ASSERT_TRUE(r.exitedWith(0)) << r;
  EXPECT_EQ(r.err, _notifier.startLines(plain.recipient()) + "DEBUG: state=3\n" + kEndLines);
  EXPECT_EQ(jobIds(plain), std::vector<int>{1});
  // The ERROR line writes the address as the recipient does.
  plain.setReply("rc-error");
  r = _notifier.run(plain.recipient(), jobCompleted(2));
  EXPECT_EQ(errorLines(r.err), std::vector<std::string>{"ERROR: quorvane: call to [::1]:" + port +
                                                        " failed: no such printer"});

  configure("TLSCAFile " + _certs.caFile() + "\n");
  XmlRpcReceiver secure(
      tls("::1", _certs.issue("localhost", {"DNS:localhost", "IP:127.0.0.1", "IP:::1"})));
  ASSERT_EQ(secure.recipient(), "quorvanes://[::1]:" + std::to_string(secure.port()));
  r = _notifier.run(secure.recipient(), jobCompleted(3));
  ASSERT_TRUE(r.exitedWith(0)) << r;
  EXPECT_EQ(errorLines(r.err), std::vector<std::string>{}) << r.err;
  EXPECT_EQ(jobIds(secure), std::vector<int>{3});
  // The address is checked against the certificate's addresses, as a name against its names.
  XmlRpcReceiver notFor(tls("::1", _certs.issue("localhost", {"DNS:localhost", "IP:127.0.0.1"})));
  r = _notifier.run(notFor.recipient(), jobCompleted(4));
  EXPECT_EQ(
      errorLines(r.err),
      std::vector<std::string>{"ERROR: quorvane: call to [::1]:" + std::to_string(notFor.port()) +
                               " failed: certificate is for localhost, 127.0.0.1, not ::1"});
  ASSERT_TRUE(notFor.sendMarker("after"));
  EXPECT_EQ(notFor.callCount(), 1u);
}

class NotifierNameTest : public NotifierAddressesTest {
 protected:
  void SetUp() override {
    if (auto why = _hosts.unavailable()) GTEST_SKIP() << *why;
    _order = _hosts.addresses("localhost");
    ASSERT_EQ(_order.size(), 2u) << "localhost should have both addresses of the hosts file";
  }
  testsupport::RunResult run(const std::string& recipient, const std::string& input) {
    return _notifier.runWith({recipient, ""}, input, _hosts.wrapper());
  }

  PrivateHosts _hosts{"::1 localhost\n127.0.0.1 localhost\n"};
  std::vector<std::string> _order;  // the addresses of localhost, first tried first
};

// The server listens on the address tried second; at the first, on the same port, nothing
// listens or nothing answers. The call goes through without a word of the first, over HTTP
// and over TLS, where the certificate is checked against the name, not the address. An
// address that never answers holds the call for a while, and no longer: without a limit of
// its own, its connect would outlast the run's limit.
TEST_F(NotifierNameTest, AnAddressThatRefusesOrNeverAnswersIsPassedForTheNext) {
  configure("TLSCAFile " + _certs.caFile() + "\n");
  const auto forLocalhost = _certs.issue("localhost", {"DNS:localhost"});
  struct Case {
    const char* name;
    LoopbackSocket::Mode first;
    bool secure;
  } cases[] = {
      {"refused, HTTP", LoopbackSocket::Mode::Refusing, false},
      {"refused, TLS", LoopbackSocket::Mode::Refusing, true},
      {"unanswered, HTTP", LoopbackSocket::Mode::Unanswered, false},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XmlRpcReceiverOptions options =
        c.secure ? tls(_order[1], forLocalhost) : XmlRpcReceiverOptions{};
    options.host = _order[1];
    // The port is free on the first address too, most of the time at the first try.
    std::unique_ptr<XmlRpcReceiver> receiver;
    std::unique_ptr<LoopbackSocket> first;
    for (int attempt = 0; attempt < 20 && !(first && first->bound()); ++attempt) {
      receiver = std::make_unique<XmlRpcReceiver>(options);
      first = std::make_unique<LoopbackSocket>(_order[0], c.first, receiver->port());
    }
    ASSERT_TRUE(first->bound());
    const std::string recipient = receiver->recipient("localhost");
    const auto r = run(recipient, jobCompleted(++id));
    ASSERT_TRUE(r.exitedWith(0)) << r;
    EXPECT_EQ(r.err, _notifier.startLines(recipient) + "DEBUG: state=3\n" + kEndLines);
    EXPECT_EQ(jobIds(*receiver), std::vector<int>{id});
    if (c.secure) {
      EXPECT_EQ(receiver->serverNames(), std::vector<std::string>{"localhost"});
    }
  }
}

TEST_F(NotifierNameTest, WhenEveryAddressRefusesTheLineNamesTheLastOne) {
  std::unique_ptr<LoopbackSocket> first;
  std::unique_ptr<LoopbackSocket> last;
  for (int attempt = 0; attempt < 20 && !(last && last->bound()); ++attempt) {
    first = std::make_unique<LoopbackSocket>(_order[0], LoopbackSocket::Mode::Refusing);
    last =
        std::make_unique<LoopbackSocket>(_order[1], LoopbackSocket::Mode::Refusing, first->port());
  }
  ASSERT_TRUE(last->bound());
  const uint16_t port = first->port();
  const std::string recipient = "quorvane://localhost:" + std::to_string(port);
  const auto r = run(recipient, jobCompleted(6));
  ASSERT_TRUE(r.exitedWith(0)) << r;
  EXPECT_EQ(errorLines(r.err),
            std::vector<std::string>{"ERROR: quorvane: call to localhost:" + std::to_string(port) +
                                     " failed: no connection"});
  // The refusal shows at the connect, at the first event or at the first write, depending on
  // the system; the line is the same but for the stage it names.
  const std::string why = ": could not connect to " + addressText(_order[1], port) +
                          ", the last of the 2 addresses of localhost (error 111).";
  std::vector<std::string> clientLines;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Error in XmlRpcClient::", 0) == 0) clientLines.push_back(line);
  }
  ASSERT_EQ(clientLines.size(), 1u) << r.err;
  const std::string& line = clientLines[0];
  const size_t stage = line.find(':', std::string("Error in XmlRpcClient::").size());
  EXPECT_EQ(line.substr(stage), why) << line;
}

}  // namespace
}  // namespace quorvane::notifier
