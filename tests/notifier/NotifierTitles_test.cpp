// Any local user chooses a job's title. Titles with control bytes, escape sequences, line
// feeds and bytes that are not UTF-8 go from a real scheduler through the notifier to Python's
// XML-RPC server, which parses every call strictly: a call that is not well-formed XML 1.0 in
// UTF-8 would be refused whole, and the job would escape the server.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "PrivateCupsd.h"
#include "XmlRpcReceiver.h"

namespace quorvane::notifier {
namespace {

using testsupport::PrivateCupsd;
using testsupport::PrivateCupsdOptions;

const std::string kFffd = "\xEF\xBF\xBD";  // U+FFFD

TEST(NotifierJobTitles, EveryTitleReachesAStrictServer) {
  if (geteuid() != 0) GTEST_SKIP() << "a private cupsd needs root";
  struct Case {
    std::string title;
    std::string name;  // as the server must receive it
  } cases[] = {
      {"plain report", "plain report"},
      // Octal escapes: "\x07a" would be one byte.
      {"bell\007and\001soh", "bell" + kFffd + "and" + kFffd + "soh"},
      {"\x1B[31mred\x1B[0m", kFffd + "[31mred" + kFffd + "[0m"},
      {"caf\xE9 \xFF\xFE", "caf" + kFffd + " " + kFffd + kFffd},
      {"line one\nline two\ttab", "line one\nline two\ttab"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"\xED\xA0\x80 \xEF\xBF\xBF <&>", kFffd + kFffd + kFffd + " " + kFffd + " <&>"},
  };

  testsupport::XmlRpcReceiver receiver;
  PrivateCupsdOptions options;
  options.notifier = QUORVANE_NOTIFIER_BINARY;
  PrivateCupsd cupsd(options);
  cupsd.start();
  cupsd.addPrinter("office", "Acme LaserWriter");
  cupsd.subscribe(receiver.recipient(), {"job-created"});
  std::vector<int> ids;
  for (const Case& c : cases) ids.push_back(cupsd.print("office", {"-t", c.title}));

  ASSERT_TRUE(receiver.waitForCalls(std::size(cases), std::chrono::seconds(60)))
      << receiver.callCount() << " calls\n"
      << cupsd.errorLog();
  std::vector<testsupport::ReceivedCall> calls = receiver.calls();
  ASSERT_EQ(calls.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_EQ(calls[i].params.size(), 10u);
    EXPECT_EQ(calls[i].params[3], (testsupport::Param{"int", std::to_string(ids[i])}));
    EXPECT_EQ(calls[i].params[4], (testsupport::Param{"string", cases[i].name})) << cases[i].title;
  }
  // Every call was accepted: the notifier logged no failure.
  EXPECT_EQ(cupsd.errorLog().find("failed:"), std::string::npos) << cupsd.errorLog();
}

}  // namespace
}  // namespace quorvane::notifier
