#include "QueueJournalsCheck.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "Journal.h"
#include "Recipient.h"
#include "SchedulerCheck.h"

namespace quorvane::doctor {
namespace {

// The doctor names a journal's server from the file name alone, for journals no subscription
// names; it must undo exactly what the notifier's own naming does.
TEST(QueueJournalsCheck, NamesTheServerOfEveryJournalTheNotifierNames) {
  const struct {
    const char* host;
    uint16_t port;
    const char* server;
  } cases[] = {
      {"print.example.com", 8631, "print.example.com:8631"},
      {"print-2.example.com", 631, "print-2.example.com:631"},  // the port follows the last '-'
      {"::1", 8631, "[::1]:8631"},
      {"fe80::1%eth0", 80, "[fe80::1%eth0]:80"},  // '%' itself escaped
      {".hidden", 1, ".hidden:1"},                // a leading '.' escaped
      {"a b/c", 65535, "a b/c:65535"},
  };
  for (const auto& c : cases) {
    const std::string path = notifier::journalPath("/spool", c.host, c.port);
    const std::string fileName = path.substr(path.rfind('/') + 1);
    EXPECT_EQ(journalServer(fileName), c.server) << fileName;
  }
}

TEST(QueueJournalsCheck, NamesNoServerForAFileThatIsNoJournal) {
  for (const char* fileName :
       {"print.example.com-8631.dead", "print.example.com-8631.status", "print.example.com.journal",
        "-8631.journal", "print.example.com-.journal", "print.example.com-86x1.journal"}) {
    EXPECT_EQ(journalServer(fileName), "") << fileName;
  }
}

}  // namespace
}  // namespace quorvane::doctor
