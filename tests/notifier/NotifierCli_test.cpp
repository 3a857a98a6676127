// The notifier's command line, its input loop and the report of incomplete notifications.
// No event here reaches a server: the keywords have no category.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "IppEvents.h"
#include "NotifierRunner.h"

namespace quorvane::notifier {
namespace {

using testsupport::baseEvent;
using testsupport::encode;
using testsupport::Ipp;
using testsupport::kEndLines;
using testsupport::NotifierRunner;
using testsupport::printerEvent;
using testsupport::removeAttribute;

// A final newline adds no empty element, but a blank line does: "a\n\n" gives "a" and "". Empty
// text gives an empty vector.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// GoogleTest creates a new fixture for each test, so a runner is shared by the runs inside one
// test but not between tests.
class NotifierCliTest : public ::testing::Test {
 protected:
  NotifierRunner _notifier;
};

TEST_F(NotifierCliTest, WrongArgumentCountPrintsBanner) {
  // Zero, one and three arguments surround the two that the program takes, a recipient and the
  // user data.
  const std::vector<std::vector<std::string>> argumentLists = {
      {}, {"quorvane://127.0.0.1:1"}, {"quorvane://127.0.0.1:1", "data", "extra"}};
  for (const auto& args : argumentLists) {
    testsupport::RunResult r = _notifier.runWith(args);
    SCOPED_TRACE(::testing::Message() << args.size() << " arguments");
    EXPECT_TRUE(r.exitedWith(1)) << r;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> banner = lines(r.out);
    // Stops the test on a wrong count, since the checks below index up to banner[9]. The tenth
    // line is blank, so the output has to end with an empty line after the usage.
    ASSERT_EQ(banner.size(), 10u) << r.out;
    EXPECT_EQ(banner[0], std::string(76, '_'));
    EXPECT_EQ(banner[1], "Quorvane CUPS Notifier v1.7.0");
    // Only required not to be blank; its wording is left open.
    EXPECT_NE(banner[2], "");
    EXPECT_EQ(banner[3], "");
    EXPECT_EQ(banner[4], "Licensed under the Apache License, Version 2.0 (the file LICENSE, or");
    EXPECT_EQ(banner[5],
              "         copyright in the package documentation). Distributed in the hope");
    EXPECT_EQ(banner[6], "         that it will be useful, but WITHOUT ANY WARRANTY of any kind.");
    EXPECT_EQ(banner[7], "");
    EXPECT_EQ(banner[8], "Usage: quorvane quorvane:host:port notify-user-data");
    EXPECT_EQ(banner[9], "");
  }
}

TEST_F(NotifierCliTest, RecipientMustBeginWithScheme) {
  for (const char* recipient :
       {"QUORVANE://127.0.0.1:1", "quorvan", "http://quorvane:1", "", " quorvane://127.0.0.1:1"}) {
    // A complete event waits on stdin, yet the error line is all that may appear on stderr. A
    // start line or a state line would show that the recipient was checked too late.
    testsupport::RunResult r =
        _notifier.runWith({recipient, ""}, encode(baseEvent("x-event").get()));
    EXPECT_TRUE(r.exitedWith(1)) << recipient << r;
    EXPECT_EQ(r.err, std::string("ERROR: Bad recipient \"") + recipient + "\"!\n");
    EXPECT_EQ(r.out, "");
  }
  // Only the first eight characters are compared.
  for (const char* recipient : {"quorvanex://127.0.0.1:1", "quorvane"}) {
    // Both recipients share the eight characters "quorvane", and with empty input the run goes
    // straight from the start lines to the end lines.
    testsupport::RunResult r = _notifier.runWith({recipient, "dXNlcg=="}, "");
    EXPECT_TRUE(r.exitedWith(0)) << recipient << r;
    EXPECT_EQ(r.err, _notifier.startLines(recipient, "dXNlcg==") + kEndLines);
  }
}

TEST_F(NotifierCliTest, EveryCompleteMessageThenEndOfInput) {
  const std::string recipient = "quorvane://127.0.0.1:1";
  const std::string one = encode(printerEvent("x-event", "lab").get());
  // The torn inputs stop inside a message. Twenty bytes, for example, cover the 8-byte header, the
  // group tag, the value tag, the 2-byte name length and 8 of the 14 letters of "notify-charset".
  struct Case {
    const char* what;
    std::string input;
    int messages;
  } cases[] = {
      {"empty input", "", 0},
      {"three messages", one + one + one, 3},
      {"a torn message", one.substr(0, one.size() / 2), 0},
      {"a message, then a torn one", one + one.substr(0, 20), 1},
  };
  for (const Case& c : cases) {
    testsupport::RunResult r = _notifier.run(recipient, c.input);
    EXPECT_TRUE(r.exitedWith(0)) << c.what << r;
    std::string expected = _notifier.startLines(recipient);
    // State 3 is IPP_STATE_DATA, reached when a message has been read to its end. A torn message
    // therefore adds no line, and the exit status stays 0.
    for (int i = 0; i < c.messages; ++i) expected += "DEBUG: state=3\n";
    EXPECT_EQ(r.err, expected + kEndLines) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
  }
}

TEST_F(NotifierCliTest, IncompleteNotificationIsDumped) {
  const std::string recipient = "quorvane://127.0.0.1:1";
  // Without notify-text no text can be made; without keyword, job and printer no subject.
  Ipp noText = baseEvent("x-event");
  removeAttribute(noText.get(), "notify-text");
  // Placed between the two incomplete events to show that the loop goes on after a report and that
  // a complete event leaves just its state line.
  Ipp complete = printerEvent("x-event", "lab");
  Ipp noSubject = baseEvent("x-event");
  removeAttribute(noSubject.get(), "notify-subscribed-event");
  // A job name alone does not make up for the missing keyword. Its inner quotes also show that the
  // dump prints values without escaping them.
  ippAddString(noSubject.get(), IPP_TAG_EVENT_NOTIFICATION, IPP_TAG_NAME, "job-name", nullptr,
               "a \"quoted\" name");

  testsupport::RunResult r = _notifier.run(
      recipient, encode(noText.get()) + encode(complete.get()) + encode(noSubject.get()));
  EXPECT_TRUE(r.exitedWith(0)) << r;
  // The part common to both dumps, in the order in which baseEvent adds the attributes. Changing
  // that order or the fixed values there breaks this text.
  const std::string head =
      "DEBUG: event-attributes-tag:\n"
      "\n"
      "DEBUG:     notify-charset (charset): \"utf-8\"\n"
      "DEBUG:     notify-natural-language (naturalLanguage): \"en-us\"\n"
      "DEBUG:     notify-subscription-id (integer): 1\n"
      "DEBUG:     notify-sequence-number (integer): 1\n";
  // The two state lines in a row belong to the complete event and to the one without a subject.
  // Each dump lacks exactly the attribute removed above: notify-text in the first,
  // notify-subscribed-event in the second.
  EXPECT_EQ(r.err, _notifier.startLines(recipient) +
                       "DEBUG: state=3\n"
                       "ERROR: Missing attributes in event notification!\n" +
                       head +
                       "DEBUG:     notify-subscribed-event (keyword): \"x-event\"\n"
                       "DEBUG:     printer-up-time (integer): 1700000000\n"
                       "DEBUG: state=3\n"
                       "DEBUG: state=3\n"
                       "ERROR: Missing attributes in event notification!\n" +
                       head +
                       "DEBUG:     printer-up-time (integer): 1700000000\n"
                       "DEBUG:     notify-text (textWithoutLanguage): \"Event text.\"\n"
                       "DEBUG:     job-name (nameWithoutLanguage): \"a \"quoted\" name\"\n" +
                       kEndLines);
}

}  // namespace
}  // namespace quorvane::notifier
