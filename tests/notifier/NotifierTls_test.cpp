// The notifier's calls over TLS (quorvanes://), run by hand as the scheduler runs it, against
// Python's XML-RPC server wrapped in its ssl module, with certificates the openssl command line
// makes for each test: which servers are trusted, what the one ERROR line says of those that
// are not, that no byte of a call goes to a server before it is verified, and, with the
// delivery queue, that the events wait for such a server until it can be verified.

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "IppEvents.h"
#include "Journal.h"
#include "LoopbackSocket.h"
#include "NotifierRunner.h"
#include "PrivateCupsd.h"
#include "TestCertificates.h"
#include "XmlRpcReceiver.h"

namespace quorvane::notifier {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::encode;
using testsupport::errorLines;
using testsupport::jobEvent;
using testsupport::kEndLines;
using testsupport::LoopbackSocket;
using testsupport::NotifierRunner;
using testsupport::ReceivedCall;
using testsupport::RunningNotifier;
using testsupport::TestCertificates;
using testsupport::waitFor;
using testsupport::writeFile;
using testsupport::XmlRpcReceiver;
using testsupport::XmlRpcReceiverOptions;

std::string jobCompleted(int jobId) {
  return encode(
      jobEvent("job-completed", "office", jobId, "report-" + std::to_string(jobId), 9).get());
}

std::vector<int> jobIds(const XmlRpcReceiver& receiver) {
  std::vector<int> ids;
  for (const auto& call : receiver.calls()) {
    if (call.method == "cups-event.jobEvent") ids.push_back(std::stoi(call.params.at(3).text));
  }
  return ids;
}

// Each call as text: "cups-event.serverEvent(string:after)".
std::vector<std::string> shown(const std::vector<ReceivedCall>& calls) {
  std::vector<std::string> texts;
  for (const auto& call : calls) {
    std::ostringstream text;
    text << call;
    texts.push_back(text.str());
  }
  return texts;
}

// The marker call of XmlRpcReceiver::sendMarker, as shown() shows it.
std::vector<std::string> markerOnly(const std::string& text) {
  return {"cups-event.serverEvent(string:" + text + ")"};
}

// "2027-01-03 17:30 UTC": the minute a certificate's validity ends, as a person reads it.
std::string utcMinute(int64_t seconds) {
  const auto t = static_cast<time_t>(seconds);
  tm utc = {};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &utc);
  return text;
}

XmlRpcReceiverOptions serving(const TestCertificates::Issued& certificate) {
  XmlRpcReceiverOptions options;
  options.certFile = certificate.certFile;
  options.keyFile = certificate.keyFile;
  return options;
}

// The names a certificate for this host carries, for a recipient by name or by address.
const std::vector<std::string> kLoopbackNames = {"DNS:localhost", "IP:127.0.0.1", "IP:::1"};

class NotifierTlsTest : public ::testing::Test {
 protected:
  std::string configPath() {
    return _notifier.environment().get("CUPS_SERVERROOT").value_or("") + "/quorvane.conf";
  }
  // quorvane.conf holds `text`; empty: there is none.
  void configure(const std::string& text) {
    std::filesystem::remove(configPath());
    if (!text.empty()) writeFile(configPath(), text);
  }
  static std::string callFailed(const XmlRpcReceiver& receiver, const std::string& reason) {
    return "ERROR: quorvane: call to 127.0.0.1:" + std::to_string(receiver.port()) +
           " failed: " + reason;
  }
  // The call of one job event, as a receiver over plain HTTP records it.
  ReceivedCall plainCall(const std::string& input) {
    configure("");
    XmlRpcReceiver plain;
    const auto r = _notifier.run(plain.recipient(), input);
    EXPECT_TRUE(r.exitedWith(0)) << r;
    const auto calls = plain.calls();
    if (calls.size() != 1) ADD_FAILURE() << "over plain HTTP: " << calls.size() << " calls";
    return calls.empty() ? ReceivedCall{} : calls[0];
  }

  TestCertificates _certs;
  NotifierRunner _notifier;
};

// One receiver for each case, showing the case's certificate; the one event either arrives as
// it arrives over plain HTTP, or fails with the ERROR line that says why, and the receiver
// records nothing of it: a marker call made after it is the first call it has.
TEST_F(NotifierTlsTest, EachServerIsVerifiedBeforeTheCallAndAFailureSaysWhatFailed) {
  const auto trusted = _certs.issue("localhost", kLoopbackNames);
  const auto otherName = _certs.issue("print.example", {"DNS:print.example"});
  const auto expired = _certs.issue("localhost", kLoopbackNames, {.expired = true});
  const auto selfSigned = _certs.issue("localhost", kLoopbackNames, {.selfSigned = true});
  const auto expiredSelfSigned =
      _certs.issue("localhost", kLoopbackNames, {.selfSigned = true, .expired = true});
  TestCertificates otherAuthority;
  const std::string anchors = "TLSCAFile " + _certs.caFile() + "\n";

  struct Case {
    std::string name;
    TestCertificates::Issued shown;
    std::string config;
    std::optional<std::string> reason;  // none: the call arrives
  };
  const std::vector<Case> cases = {
      {"its authority in TLSCAFile", trusted, anchors, std::nullopt},
      {"a private authority, no TLSCAFile", trusted, "",
       "certificate not trusted: its issuer (CN=Quorvane Test CA) is not among the trusted "
       "anchors"},
      {"TLSCAFile of another authority", trusted, "TLSCAFile " + otherAuthority.caFile() + "\n",
       "certificate not trusted: its issuer (CN=Quorvane Test CA) is not among the trusted "
       "anchors"},
      {"self-signed, no pin", selfSigned, anchors,
       "certificate not trusted: it is self-signed (CN=localhost); trust it with TLSPin or "
       "TLSCAFile"},
      {"for another name", otherName, anchors, "certificate is for print.example, not 127.0.0.1"},
      {"expired", expired, anchors, "certificate expired on " + utcMinute(expired.notAfter)},
      {"self-signed, its pin", selfSigned, "TLSPin " + selfSigned.pin + "\n", std::nullopt},
      {"its pin among others", selfSigned,
       "TLSPin " + otherName.pin + ";" + selfSigned.pin + ";" + trusted.pin + "\n", std::nullopt},
      {"for another name, its pin", otherName, "TLSPin " + otherName.pin + "\n", std::nullopt},
      {"a wrong pin", selfSigned, "TLSPin " + otherName.pin + "\n",
       "pin mismatch: the server's key is " + selfSigned.pin},
      // With a pin the key decides: trusted anchors do not stand in for it.
      {"trusted, a wrong pin", trusted, anchors + "TLSPin " + otherName.pin + "\n",
       "pin mismatch: the server's key is " + trusted.pin},
      {"expired, its pin", expiredSelfSigned, "TLSPin " + expiredSelfSigned.pin + "\n",
       "certificate expired on " + utcMinute(expiredSelfSigned.notAfter)},
  };

  const std::string input = jobCompleted(42);
  const ReceivedCall plain = plainCall(input);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configure(c.config);
    XmlRpcReceiver receiver(serving(c.shown));
    const auto r = _notifier.run(receiver.recipient(), input);
    ASSERT_TRUE(r.exitedWith(0)) << r;
    std::string expected = _notifier.startLines(receiver.recipient()) + "DEBUG: state=3\n";
    if (c.reason) {
      // The client layer's line, then the notifier's.
      expected += "Error in XmlRpcClient::startTls: " + *c.reason + ".\n" +
                  callFailed(receiver, *c.reason) + "\n";
    }
    EXPECT_EQ(r.err, expected + kEndLines);
    if (c.reason) {
      ASSERT_TRUE(receiver.sendMarker("after"));
      EXPECT_EQ(shown(receiver.calls()), markerOnly("after"));
    } else {
      EXPECT_EQ(shown(receiver.calls()), shown({plain}));
    }
  }
}

// A TLSPin that cannot be read makes the whole file unusable, as any bad value does: the
// problem has its line, and the server is then verified without the pin, and without the
// anchors of the same file, never reached over plain HTTP.
TEST_F(NotifierTlsTest, ABadPinIsAConfigurationProblemAndTheServerIsStillVerified) {
  const auto selfSigned = _certs.issue("localhost", kLoopbackNames, {.selfSigned = true});
  XmlRpcReceiver receiver(serving(selfSigned));
  const std::string untrusted =
      "certificate not trusted: it is self-signed (CN=localhost); trust it with TLSPin or "
      "TLSCAFile";
  const std::string bad = "sha256//AAAA;" + selfSigned.pin;
  configure("TLSCAFile " + _certs.caFile() + "\nTLSPin " + bad + "\n");
  const auto r = _notifier.run(receiver.recipient(), jobCompleted(7));
  ASSERT_TRUE(r.exitedWith(0)) << r;
  EXPECT_EQ(errorLines(r.err),
            (std::vector<std::string>{
                "ERROR: quorvane: " + configPath() + " line 2: bad value \"" + bad +
                    "\" for TLSPin (sha256// and the base64 of a 32-byte digest, several joined "
                    "by ';'); forwarding without the delivery queue",
                callFailed(receiver, untrusted)}))
      << r.err;
  ASSERT_TRUE(receiver.sendMarker("after"));
  EXPECT_EQ(shown(receiver.calls()), markerOnly("after"));
}

// Anchors that cannot be had fail the call before a byte goes out, as untrusted anchors would.
TEST_F(NotifierTlsTest, AnchorsThatCannotBeReadFailTheCall) {
  const auto trusted = _certs.issue("localhost", kLoopbackNames);
  XmlRpcReceiver receiver(serving(trusted));
  const std::string missing = _certs.caFile() + ".missing";
  struct Case {
    std::string file;
    std::string reason;
  } cases[] = {
      {missing, "TLSCAFile " + missing + ": Error while reading file"},
      {trusted.keyFile, "TLSCAFile " + trusted.keyFile + ": no certificate in it"},
  };
  for (const Case& c : cases) {
    configure("TLSCAFile " + c.file + "\n");
    const auto r = _notifier.run(receiver.recipient(), jobCompleted(5));
    ASSERT_TRUE(r.exitedWith(0)) << r;
    EXPECT_EQ(errorLines(r.err), std::vector<std::string>{callFailed(receiver, c.reason)});
    EXPECT_NE(
        r.err.find("Error in XmlRpcClient::doConnect: Could not start TLS (" + c.reason + ").\n"),
        std::string::npos)
        << r.err;
  }
  ASSERT_TRUE(receiver.sendMarker("after"));
  EXPECT_EQ(shown(receiver.calls()), markerOnly("after"));
}

// SNI carries the recipient's name, so that a server of several names shows the certificate
// for it; an address is never sent as a name, and the certificate is then checked against the
// address.
TEST_F(NotifierTlsTest, TheNameGoesAsSniAndAnAddressDoesNot) {
  const auto forLocalhost = _certs.issue("localhost", {"DNS:localhost"});
  const auto fallback = _certs.issue("print.example", {"DNS:print.example"});
  XmlRpcReceiverOptions options = serving(fallback);
  options.named = "localhost";
  options.namedCertFile = forLocalhost.certFile;
  options.namedKeyFile = forLocalhost.keyFile;
  const auto local = testsupport::run({"getent", "ahosts", "localhost"}, {});
  if (local.out.find("127.0.0.1 ") == std::string::npos) {
    GTEST_SKIP() << "localhost does not resolve to 127.0.0.1 here: " << local.out;
  }
  XmlRpcReceiver receiver(options);
  configure("TLSCAFile " + _certs.caFile() + "\n");

  auto r = _notifier.run(receiver.recipient("localhost"), jobCompleted(1));
  ASSERT_TRUE(r.exitedWith(0)) << r;
  EXPECT_EQ(errorLines(r.err), std::vector<std::string>{}) << r.err;
  EXPECT_EQ(jobIds(receiver), std::vector<int>{1});

  r = _notifier.run(receiver.recipient(), jobCompleted(2));
  ASSERT_TRUE(r.exitedWith(0)) << r;
  EXPECT_EQ(errorLines(r.err), std::vector<std::string>{callFailed(
                                   receiver, "certificate is for print.example, not 127.0.0.1")});
  EXPECT_EQ(receiver.serverNames(), (std::vector<std::string>{"localhost", ""}));
  EXPECT_EQ(jobIds(receiver), std::vector<int>{1});
}

// quorvanes:// is TLS or nothing: a server that answers in plain HTTP fails the handshake.
TEST_F(NotifierTlsTest, APlainHttpServerFailsTheHandshake) {
  XmlRpcReceiver plain;
  configure("TLSCAFile " + _certs.caFile() + "\n");
  const std::string recipient = "quorvanes://127.0.0.1:" + std::to_string(plain.port());
  const auto r = _notifier.run(recipient, jobCompleted(3));
  ASSERT_TRUE(r.exitedWith(0)) << r;
  const auto errors = errorLines(r.err);
  ASSERT_EQ(errors.size(), 1u) << r.err;
  const std::string failed = callFailed(plain, "TLS handshake failed: ");
  EXPECT_EQ(errors[0].substr(0, failed.size()), failed);
  ASSERT_TRUE(plain.sendMarker("after"));
  EXPECT_EQ(shown(plain.calls()), markerOnly("after"));
}

// The delivery queue: a server that fails its verification is one that cannot be reached. The
// look-ups need a scheduler that answers, even if it knows none of the printers.
class NotifierTlsQueueTest : public NotifierTlsTest {
 protected:
  NotifierTlsQueueTest() {
    std::filesystem::create_directory(_spool);
    ::chmod(_spool.c_str(), 0700);
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "a private cupsd needs root";
    _cupsd.start();
    _notifier.environment().set("CUPS_SERVER", _cupsd.socketPath());
  }
  void configureQueue(const std::string& extra) {
    configure("SpoolDir " + _spool + "\nRetryInterval 1\nCallTimeout 2\n" + extra);
  }
  uint64_t waiting(uint16_t port) const {
    std::string error;
    const auto summary = inspectJournal(journalPath(_spool, "127.0.0.1", port), error);
    return summary ? summary->waiting : 0;
  }
  static std::string warning(uint16_t port, const std::string& text) {
    return "WARNING: quorvane: 127.0.0.1:" + std::to_string(port) + ": " + text;
  }

  testsupport::PrivateCupsd _cupsd;
  std::string _spool = _notifier.program() + ".spool";
};

// The events wait in the journal, and not a byte of them reaches the server; once TLSCAFile
// names its authority, the next run of the notifier on the same spool sends each once, in
// order.
TEST_F(NotifierTlsQueueTest, EventsWaitForAnUntrustedServerUntilItsAuthorityIsConfigured) {
  const auto certificate = _certs.issue("localhost", kLoopbackNames);
  XmlRpcReceiver receiver(serving(certificate));
  const uint16_t port = receiver.port();
  configureQueue("");
  {
    RunningNotifier notifier(_notifier, receiver.recipient());
    for (int id = 1; id <= 3; ++id) notifier.write(jobCompleted(id));
    // The client layer's line says why, right before the queue's line.
    ASSERT_TRUE(notifier.logs(
        "Error in XmlRpcClient::startTls: certificate not trusted: its issuer (CN=Quorvane Test "
        "CA) is not among the trusted anchors.\n" +
        warning(port, "server unreachable, ")))
        << notifier.err();
    ASSERT_TRUE(waitFor([&] { return waiting(port) == 3; }, milliseconds(20000))) << notifier.err();
    ASSERT_TRUE(receiver.sendMarker("while untrusted"));
    EXPECT_EQ(shown(receiver.calls()), markerOnly("while untrusted"));
    notifier.closeInput();
    ASSERT_TRUE(notifier.exits(seconds(20)));
    EXPECT_NE(notifier.err().find("INFO: quorvane: stopping with 3 events queued"),
              std::string::npos)
        << notifier.err();
    EXPECT_EQ(errorLines(notifier.err()), std::vector<std::string>{}) << notifier.err();
  }

  configureQueue("TLSCAFile " + _certs.caFile() + "\n");
  const auto r = _notifier.run(receiver.recipient(), jobCompleted(4));
  ASSERT_TRUE(r.exitedWith(0)) << r;
  ASSERT_TRUE(receiver.waitForCalls(5)) << r.err;
  EXPECT_EQ(jobIds(receiver), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(errorLines(r.err), std::vector<std::string>{}) << r.err;
  EXPECT_EQ(waiting(port), 0u);
}

// A server that takes the connection and never answers the handshake holds a call for the
// call's time limit, no longer, and the event waits as for any server out of reach.
TEST_F(NotifierTlsQueueTest, AHandshakeThatStallsLeavesTheEventWaiting) {
  LoopbackSocket stalling("127.0.0.1", LoopbackSocket::Mode::Silent);
  ASSERT_TRUE(stalling.bound());
  configureQueue("TLSCAFile " + _certs.caFile() + "\n");
  RunningNotifier notifier(_notifier, "quorvanes://127.0.0.1:" + std::to_string(stalling.port()));
  notifier.write(jobCompleted(1));
  const std::string unreachable =
      warning(stalling.port(), "server unreachable, 1 events queued, next try in 1 s");
  ASSERT_TRUE(notifier.logs(unreachable, milliseconds(60000))) << notifier.err();
  EXPECT_NE(notifier.err().find("Error in XmlRpcClient::startTls: no TLS handshake within 2 s.\n" +
                                unreachable),
            std::string::npos)
      << notifier.err();
  EXPECT_EQ(waiting(stalling.port()), 1u);
  notifier.closeInput();
  ASSERT_TRUE(notifier.exits(seconds(30)));
  EXPECT_EQ(errorLines(notifier.err()), std::vector<std::string>{}) << notifier.err();
}

}  // namespace
}  // namespace quorvane::notifier
