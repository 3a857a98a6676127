// The link to the server under a real scheduler, which starts the notifier by its recipient's
// scheme (quorvanes:// runs notifier/quorvanes, the package's second name for it): IPv6
// addresses and names of either family or both, and TLS with its verification, the Python
// receiver standing in for the server. A server that fails its verification is one out of
// reach: with the delivery queue, its events wait, and go out once the cause is mended.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Journal.h"
#include "LoopbackSocket.h"
#include "PrivateCupsd.h"
#include "PrivateHosts.h"
#include "TestCertificates.h"
#include "XmlRpcReceiver.h"

namespace {

using quorvane::testsupport::LoopbackSocket;
using quorvane::testsupport::Param;
using quorvane::testsupport::PrivateCupsd;
using quorvane::testsupport::PrivateCupsdOptions;
using quorvane::testsupport::PrivateHosts;
using quorvane::testsupport::TestCertificates;
using quorvane::testsupport::waitFor;
using quorvane::testsupport::writeFile;
using quorvane::testsupport::XmlRpcReceiver;
using quorvane::testsupport::XmlRpcReceiverOptions;
using std::chrono::milliseconds;

constexpr milliseconds kEventLimit{60000};

// The queue of quorvane.conf, with short retry and call limits.
constexpr const char* kQueue = "SpoolDir @T@/quorvane-spool\nRetryInterval 1\nCallTimeout 2\n";

const std::vector<std::string> kLoopbackNames = {"DNS:localhost", "IP:127.0.0.1", "IP:::1"};

size_t countOf(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// A notifier's line as the scheduler files it: an apostrophe comes escaped.
std::string asLogged(const std::string& line) {
  std::string out;
  for (char c : line) out += c == '\'' ? std::string("\\'") : std::string(1, c);
  return out;
}

std::string utcMinute(int64_t seconds) {
  const auto t = static_cast<time_t>(seconds);
  tm utc = {};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &utc);
  return text;
}

std::vector<std::string> shown(const std::vector<quorvane::testsupport::ReceivedCall>& calls) {
  std::vector<std::string> texts;
  for (const auto& call : calls) {
    std::ostringstream text;
    text << call;
    texts.push_back(text.str());
  }
  return texts;
}

// The job ids of the job-completed calls, in the order they arrived.
std::vector<int> completedJobs(const XmlRpcReceiver& receiver) {
  std::vector<int> ids;
  for (const auto& call : receiver.calls()) {
    if (call.params.size() == 10 && call.params[2] == Param{"string", "job-completed"}) {
      ids.push_back(std::stoi(call.params[3].text));
    }
  }
  return ids;
}

XmlRpcReceiverOptions serving(const TestCertificates::Issued& certificate,
                              const std::string& host = "127.0.0.1") {
  XmlRpcReceiverOptions options;
  options.host = host;
  options.certFile = certificate.certFile;
  options.keyFile = certificate.keyFile;
  return options;
}

class NotifierLinkUnderScheduler : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "a private cupsd needs root";
  }

  // `config` is quorvane.conf, with @T@ for the scheduler's directory.
  PrivateCupsd& startScheduler(const std::string& config,
                               const std::vector<std::string>& wrapper = {}) {
    PrivateCupsdOptions options;
    options.notifier = QUORVANE_NOTIFIER_BINARY;
    options.notifierConfig = config;
    options.wrapper = wrapper;
    _cupsd = std::make_unique<PrivateCupsd>(options);
    _cupsd->start();
    return *_cupsd;
  }
  void rewriteConfig(const std::string& text) {
    writeFile((_cupsd->root() / "etc/quorvane.conf").string(), text);
  }
  uint64_t waiting(uint16_t port) const {
    std::string error;
    const auto summary = quorvane::notifier::inspectJournal(
        quorvane::notifier::journalPath(_cupsd->spoolDir(), "127.0.0.1", port), error);
    return summary ? summary->waiting : 0;
  }
  bool logged(const std::string& text, milliseconds limit = kEventLimit) const {
    return waitFor([&] { return _cupsd->errorLog().find(text) != std::string::npos; }, limit);
  }

  // One server of a table: a receiver, or a port that takes connections and says nothing.
  struct Server {
    std::unique_ptr<XmlRpcReceiver> receiver;
    std::unique_ptr<LoopbackSocket> silent;
    uint16_t port() const { return receiver ? receiver->port() : silent->port(); }
  };
  struct TlsCase {
    std::string name;
    std::optional<TestCertificates::Issued> shown;  // none: a handshake that never ends
    std::string reason;                             // empty: the event arrives
  };

  // Each case's server gets one printer-added event in queue mode. Those that pass their
  // verification have it; for the others, the client layer's line says why the event waits in
  // the journal, right before the queue's line, and the server has nothing but a marker call
  // made after it.
  void expectVerified(const std::string& config, const std::vector<TlsCase>& cases) {
    PrivateCupsd& cupsd = startScheduler(kQueue + config);
    std::vector<Server> servers;
    for (const TlsCase& c : cases) {
      Server server;
      if (c.shown) {
        server.receiver = std::make_unique<XmlRpcReceiver>(serving(*c.shown));
      } else {
        server.silent = std::make_unique<LoopbackSocket>("127.0.0.1", LoopbackSocket::Mode::Silent);
      }
      cupsd.subscribe("quorvanes://127.0.0.1:" + std::to_string(server.port()), {"printer-added"});
      servers.push_back(std::move(server));
    }
    cupsd.addPrinter("office", "Acme LaserWriter 9");
    for (size_t i = 0; i < cases.size(); ++i) {
      const TlsCase& c = cases[i];
      const Server& server = servers[i];
      SCOPED_TRACE(c.name);
      if (c.reason.empty()) {
        ASSERT_TRUE(server.receiver->waitForCalls(1, kEventLimit)) << cupsd.errorLog();
        const auto calls = server.receiver->calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].method, "cups-event.printerEvent");
        ASSERT_EQ(calls[0].params.size(), 5u) << calls[0];
        EXPECT_EQ(calls[0].params[2], (Param{"string", "printer-added"}));
        EXPECT_EQ(calls[0].params[3], (Param{"string", "office"}));
        continue;
      }
      const std::string name = "127.0.0.1:" + std::to_string(server.port());
      EXPECT_TRUE(logged("[Notifier] quorvanes: " + name +
                         ": server unreachable, 1 events queued, next try in 1 s"))
          << cupsd.errorLog();
      // Written before the queue's line, so there by now.
      EXPECT_NE(cupsd.errorLog().find(
                    "[Notifier] Error in XmlRpcClient::startTls: " + asLogged(c.reason) + ".\n"),
                std::string::npos)
          << cupsd.errorLog();
      EXPECT_EQ(waiting(server.port()), 1u);
      if (server.receiver) {
        ASSERT_TRUE(server.receiver->sendMarker("after"));
        EXPECT_EQ(shown(server.receiver->calls()),
                  std::vector<std::string>{"cups-event.serverEvent(string:after)"});
      }
    }
    EXPECT_EQ(countOf(cupsd.errorLog(), " failed: "), 0u) << cupsd.errorLog();
  }

  // Declared first, so that the scheduler and its notifiers stop before the anchors go.
  TestCertificates _certs;
  std::unique_ptr<PrivateCupsd> _cupsd;
};

// One scheduler, one subscription and one notifier for each recipient, all in plain mode: an
// IPv6 address in brackets, over HTTP and TLS; a name of ::1 alone; and localhost, whose two
// addresses come in the resolver's order, with the server on one of them and nothing on the
// same port of the other.
TEST_F(NotifierLinkUnderScheduler, DeliversToIPv6AndToANameOfOneFamilyOrBoth) {
  PrivateHosts hosts("::1 ip6-localhost\n::1 localhost\n127.0.0.1 localhost\n");
  if (auto why = hosts.unavailable()) GTEST_SKIP() << *why;
  const std::vector<std::string> order = hosts.addresses("localhost");
  ASSERT_EQ(order.size(), 2u);
  ASSERT_EQ(hosts.addresses("ip6-localhost"), std::vector<std::string>{"::1"});
  PrivateCupsd& cupsd = startScheduler("TLSCAFile " + _certs.caFile() + "\n", hosts.wrapper());
  const auto certificate = _certs.issue("localhost", kLoopbackNames);

  struct Case {
    std::string name;
    std::string listening;  // the receiver's address
    std::string refusing;   // empty: no other address
    bool secure;
    std::string host;  // in the recipient; empty: the receiver's own address
  };
  const std::vector<Case> cases = {
      {"an IPv6 address", "::1", "", false, ""},
      {"an IPv6 address, TLS", "::1", "", true, ""},
      {"a name of ::1 alone", "::1", "", false, "ip6-localhost"},
      {"localhost, the server at its second address", order[1], order[0], false, "localhost"},
      {"localhost, the server at its first address", order[0], order[1], false, "localhost"},
      {"localhost, TLS at its second address", order[1], order[0], true, "localhost"},
  };
  std::vector<std::unique_ptr<XmlRpcReceiver>> receivers;
  std::vector<std::unique_ptr<LoopbackSocket>> refusing;
  for (const Case& c : cases) {
    XmlRpcReceiverOptions options =
        c.secure ? serving(certificate, c.listening) : XmlRpcReceiverOptions{};
    options.host = c.listening;
    std::unique_ptr<XmlRpcReceiver> receiver;
    std::unique_ptr<LoopbackSocket> other;
    for (int attempt = 0; attempt < 20 && !(other && other->bound()); ++attempt) {
      receiver = std::make_unique<XmlRpcReceiver>(options);
      if (c.refusing.empty()) break;
      other = std::make_unique<LoopbackSocket>(c.refusing, LoopbackSocket::Mode::Refusing,
                                               receiver->port());
    }
    ASSERT_TRUE(c.refusing.empty() || other->bound()) << c.name;
    cupsd.subscribe(c.host.empty() ? receiver->recipient() : receiver->recipient(c.host),
                    {"printer-added"});
    receivers.push_back(std::move(receiver));
    refusing.push_back(std::move(other));
  }
  cupsd.addPrinter("office", "Acme LaserWriter 9");
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(receivers[i]->waitForCalls(1, kEventLimit)) << cases[i].name << "\n"
                                                            << cupsd.errorLog();
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(receivers[i]->callCount(), 1u) << cases[i].name;
  }
  EXPECT_EQ(countOf(cupsd.errorLog(), " failed: "), 0u) << cupsd.errorLog();
}

TEST_F(NotifierLinkUnderScheduler, AServerIsVerifiedAgainstTheAnchorsOfTLSCAFile) {
  const auto expired = _certs.issue("localhost", kLoopbackNames, {.expired = true});
  expectVerified(
      "TLSCAFile " + _certs.caFile() + "\n",
      {
          {"trusted", _certs.issue("localhost", kLoopbackNames), ""},
          {"for another name", _certs.issue("print.example", {"DNS:print.example"}),
           "certificate is for print.example, not 127.0.0.1"},
          {"expired", expired, "certificate expired on " + utcMinute(expired.notAfter)},
          {"self-signed", _certs.issue("localhost", kLoopbackNames, {.selfSigned = true}),
           "certificate not trusted: it is self-signed (CN=localhost); trust it with TLSPin or "
           "TLSCAFile"},
      });
}

// A server that takes the connection and never answers the handshake holds the call for
// CallTimeout, and the event waits.
TEST_F(NotifierLinkUnderScheduler, AHandshakeThatNeverEndsLeavesTheEventWaiting) {
  expectVerified("TLSCAFile " + _certs.caFile() + "\n",
                 {{"a handshake that never ends", std::nullopt, "no TLS handshake within 2 s"}});
}

TEST_F(NotifierLinkUnderScheduler, AServerIsVerifiedAgainstThePinOfTLSPin) {
  const auto selfSigned = _certs.issue("localhost", kLoopbackNames, {.selfSigned = true});
  const auto trusted = _certs.issue("localhost", kLoopbackNames);
  expectVerified("TLSCAFile " + _certs.caFile() + "\nTLSPin " + selfSigned.pin + "\n",
                 {
                     {"self-signed, its pin", selfSigned, ""},
                     {"another key", trusted, "pin mismatch: the server's key is " + trusted.pin},
                 });
}

// The events of an untrusted server wait in the journal. With its authority added to
// quorvane.conf, the notifier that the scheduler starts after the old one has gone sends each
// of them once, in order, before the next.
TEST_F(NotifierLinkUnderScheduler, WaitingEventsGoOutOnceTheServersAuthorityIsConfigured) {
  PrivateCupsd& cupsd = startScheduler(kQueue);
  XmlRpcReceiver receiver(serving(_certs.issue("localhost", kLoopbackNames)));
  cupsd.addPrinter("office", "Acme LaserWriter 9");
  cupsd.subscribe(receiver.recipient(), {"job-completed"});
  std::vector<int> jobs = {cupsd.print("office"), cupsd.print("office"), cupsd.print("office")};
  ASSERT_TRUE(waitFor([&] { return waiting(receiver.port()) == 3; }, kEventLimit))
      << cupsd.errorLog();
  EXPECT_TRUE(
      logged("[Notifier] Error in XmlRpcClient::startTls: certificate not trusted: its issuer "
             "(CN=Quorvane Test CA) is not among the trusted anchors.\n"))
      << cupsd.errorLog();
  ASSERT_TRUE(receiver.sendMarker("while untrusted"));

  rewriteConfig("SpoolDir " + cupsd.spoolDir() + "\nRetryInterval 1\nCallTimeout 2\nTLSCAFile " +
                _certs.caFile() + "\n");
  const auto pids = cupsd.notifierPids();
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_EQ(::kill(pids[0], SIGTERM), 0);
  ASSERT_TRUE(waitFor([&] { return cupsd.notifierPids().empty(); }, kEventLimit));
  EXPECT_EQ(waiting(receiver.port()), 3u);

  jobs.push_back(cupsd.print("office"));
  ASSERT_TRUE(waitFor([&] { return completedJobs(receiver).size() >= 4; }, kEventLimit))
      << cupsd.errorLog();
  EXPECT_EQ(completedJobs(receiver), jobs);
  EXPECT_EQ(receiver.calls().front().method, "cups-event.serverEvent") << "the marker came first";
  EXPECT_EQ(waiting(receiver.port()), 0u);
  EXPECT_EQ(countOf(cupsd.errorLog(), " failed: "), 0u) << cupsd.errorLog();
}

}  // namespace
