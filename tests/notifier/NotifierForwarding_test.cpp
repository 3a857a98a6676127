// What the print-management server receives from the notifier, and what the notifier logs
// when a call fails. Python's XML-RPC server stands in for the server; CUPS_SERVER names a
// socket where no scheduler listens, so every printer counts as another system's and no job
// is found in a job list.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "IppEvents.h"
#include "NotifierRunner.h"
#include "XmlRpcReceiver.h"

namespace quorvane::notifier {
namespace {

using testsupport::baseEvent;
using testsupport::encode;
using testsupport::errorLines;
using testsupport::Ipp;
using testsupport::jobEvent;
using testsupport::kEndLines;
using testsupport::NotifierRunner;
using testsupport::Param;
using testsupport::printerEvent;
using testsupport::removeAttribute;

std::vector<std::string> allLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

Param str(const std::string& text) { return {"string", text}; }
Param num(int value) { return {"int", std::to_string(value)}; }

std::vector<Param> withCredentials(std::vector<Param> params) {
  params.insert(params.begin(), {str(QUORVANE_API_ID), str(QUORVANE_API_KEY)});
  return params;
}

// A loopback port on which nothing listens: bound, never listening, so connections are
// refused and no one else can take the port while the test runs.
class RefusingPort {
 public:
  RefusingPort() : _fd(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(_fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      _port = ntohs(addr.sin_port);
    }
  }
  ~RefusingPort() { close(_fd); }
  uint16_t port() const { return _port; }

 private:
  int _fd;
  uint16_t _port = 0;
};

class NotifierForwardingTest : public ::testing::Test {
 protected:
  std::string callFailed(uint16_t port, const std::string& reason) const {
    return "ERROR: quorvane: call to 127.0.0.1:" + std::to_string(port) + " failed: " + reason;
  }

  NotifierRunner _notifier;
  testsupport::XmlRpcReceiver _receiver;
};

TEST_F(NotifierForwardingTest, EachCategoryCallsItsMethodWithItsParameters) {
  std::vector<Ipp> events;
  events.push_back(jobEvent("job-completed", "lab", 42, "report <Q3> & \"final\"", 9, 4));
  events.push_back(printerEvent("printer-stopped", "lab", 5));
  events.push_back(printerEvent("job-fetchable", "lab"));  // no category: not forwarded
  events.push_back(baseEvent("server-started"));
  events.push_back(printerEvent("server-restarted", "lab"));  // the printer does not matter

  testsupport::RunResult r = _notifier.run(_receiver.recipient(), encode(events));
  EXPECT_TRUE(r.exitedWith(0)) << r;
  std::string expectedErr = _notifier.startLines(_receiver.recipient());
  for (size_t i = 0; i < events.size(); ++i) expectedErr += "DEBUG: state=3\n";
  EXPECT_EQ(r.err, expectedErr + kEndLines);
  EXPECT_EQ(r.out, "");

  std::vector<testsupport::ReceivedCall> calls = _receiver.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].method, "cups-event.jobEvent");
  // Not in a job list: both times 0 and the printer as the notification names it.
  EXPECT_EQ(calls[0].params,
            withCredentials({str("job-completed"), num(42), str("report <Q3> & \"final\""), num(9),
                             num(0), num(0), str("lab"), num(4)}));
  EXPECT_EQ(calls[1].method, "cups-event.printerEvent");
  EXPECT_EQ(calls[1].params, withCredentials({str("printer-stopped"), str("lab"), num(5)}));
  EXPECT_EQ(calls[2].method, "cups-event.serverEvent");
  EXPECT_EQ(calls[2].params, withCredentials({str("server-started")}));
  EXPECT_EQ(calls[3].method, "cups-event.serverEvent");
  EXPECT_EQ(calls[3].params, withCredentials({str("server-restarted")}));
}

TEST_F(NotifierForwardingTest, MissingAttributesGiveEmptyTextsAndZeros) {
  Ipp job = baseEvent("job-created");
  Ipp printer = baseEvent("printer-added");
  for (ipp_t* e : {job.get(), printer.get()}) {
    // A printer name without text must read as empty too.
    ippAddInteger(e, IPP_TAG_EVENT_NOTIFICATION, IPP_TAG_INTEGER, "printer-name", 7);
  }
  testsupport::RunResult r =
      _notifier.run(_receiver.recipient(), encode(job.get()) + encode(printer.get()));
  EXPECT_TRUE(r.exitedWith(0)) << r;
  EXPECT_EQ(errorLines(r.err), std::vector<std::string>{});

  std::vector<testsupport::ReceivedCall> calls = _receiver.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].params, withCredentials({str("job-created"), num(0), str(""), num(0), num(0),
                                              num(0), str(""), num(0)}));
  EXPECT_EQ(calls[1].params, withCredentials({str("printer-added"), str(""), num(0)}));
}

TEST_F(NotifierForwardingTest, IncompleteNotificationIsForwardedBeforeItsDump) {
  Ipp event = baseEvent("server-audit");
  removeAttribute(event.get(), "notify-text");
  testsupport::RunResult r = _notifier.run(_receiver.recipient(), encode(event.get()));
  EXPECT_TRUE(r.exitedWith(0)) << r;
  EXPECT_EQ(_receiver.callCount(), 1u);
  const std::string head = _notifier.startLines(_receiver.recipient()) +
                           "DEBUG: state=3\n"
                           "ERROR: Missing attributes in event notification!\n"
                           "DEBUG: event-attributes-tag:\n";
  EXPECT_EQ(r.err.substr(0, head.size()), head);
}

TEST_F(NotifierForwardingTest, EveryFailedReplyWritesOneErrorLine) {
  struct Case {
    const char* mode;
    const char* reason;  // nullptr: accepted, nothing written
  } cases[] = {
      {"ok", nullptr},
      {"no-rc", nullptr},
      {"fault", "fault response"},
      {"rc-error", "no such printer"},
      {"rc-noerror", ""},
      {"not-struct", "type error: expected a struct"},
      {"rc-not-int", "type error"},
      {"error-not-string", "type error"},
  };
  const std::string input = encode(printerEvent("printer-state-changed", "lab", 4).get());
  for (const Case& c : cases) {
    _receiver.setReply(c.mode);
    testsupport::RunResult r = _notifier.run(_receiver.recipient(), input);
    EXPECT_TRUE(r.exitedWith(0)) << c.mode << r;
    std::string expected = _notifier.startLines(_receiver.recipient()) + "DEBUG: state=3\n";
    if (c.reason) expected += callFailed(_receiver.port(), c.reason) + "\n";
    EXPECT_EQ(r.err, expected + kEndLines) << c.mode;
  }
  EXPECT_EQ(_receiver.callCount(), std::size(cases));
}

TEST_F(NotifierForwardingTest, RecipientFormsReachTheServer) {
  // The ERROR line shows the host and port as parsed from the recipient URI.
  _receiver.setReply("rc-error");
  const std::string port = std::to_string(_receiver.port());
  const std::string recipients[] = {
      "quorvane://127.0.0.1:" + port + "/",
      "quorvane:127.0.0.1:" + port,
      "quorvane://127.0.0.1:" + std::to_string(_receiver.port() + 65536),  // 16 bits kept
      "quorvane://127.0.0.1:" + port + "/ignored:1",
      "quorvane://127.0.0.1:" + port + "x",
  };
  const std::string input = encode(baseEvent("server-restarted").get());
  for (const std::string& recipient : recipients) {
    testsupport::RunResult r = _notifier.run(recipient, input);
    EXPECT_TRUE(r.exitedWith(0)) << recipient << r;
    EXPECT_EQ(errorLines(r.err),
              std::vector<std::string>{callFailed(_receiver.port(), "no such printer")})
        << recipient;
  }
  EXPECT_EQ(_receiver.callCount(), std::size(recipients));
}

TEST_F(NotifierForwardingTest, ServerDownLosesEachEventWithOneLine) {
  RefusingPort down;
  const std::string recipient = "quorvane://127.0.0.1:" + std::to_string(down.port());
  std::vector<Ipp> events;
  events.push_back(jobEvent("job-created", "lab", 7, "a", 3));
  events.push_back(printerEvent("printer-added", "lab"));
  events.push_back(baseEvent("server-started"));
  testsupport::RunResult r = _notifier.run(recipient, encode(events));
  EXPECT_TRUE(r.exitedWith(0)) << r;
  std::vector<std::string> expected(3, callFailed(down.port(), "no connection"));
  EXPECT_EQ(errorLines(r.err), expected);
  // Each event: its state line, the client layer's own error line, then the ERROR line.
  std::vector<std::string> all = allLines(r.err);
  int seen = 0;
  for (size_t i = 0; i + 2 < all.size(); ++i) {
    if (all[i] != "DEBUG: state=3") continue;
    ++seen;
    EXPECT_EQ(all[i + 1].rfind("Error in XmlRpcClient::", 0), 0u) << all[i + 1];
    EXPECT_EQ(all[i + 2], expected[0]);
  }
  EXPECT_EQ(seen, 3) << r.err;

  // A port that was never set is 0.
  r = _notifier.run("quorvane://127.0.0.1", encode(baseEvent("server-started").get()));
  EXPECT_EQ(errorLines(r.err), std::vector<std::string>{callFailed(0, "no connection")});
}

TEST_F(NotifierForwardingTest, FailedCallsDoNotLeakConnections) {
  // Replies that fail while being read must still close their connection: with a small
  // descriptor limit, a leak would turn later calls into "no connection".
  _receiver.setReply("rc-not-int");
  const int kEvents = 40;
  std::string input;
  const std::string one = encode(baseEvent("server-audit").get());
  for (int i = 0; i < kEvents; ++i) input += one;
  testsupport::RunResult r =
      _notifier.runWith({_receiver.recipient(), ""}, input, {"prlimit", "--nofile=20"});
  EXPECT_TRUE(r.exitedWith(0)) << r;
  std::vector<std::string> expected(kEvents, callFailed(_receiver.port(), "type error"));
  EXPECT_EQ(errorLines(r.err), expected);
}

}  // namespace
}  // namespace quorvane::notifier
