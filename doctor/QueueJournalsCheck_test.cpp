#include "QueueJournalsCheck.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "Journal.h"
#include "Recipient.h"
#include "SchedulerCheck.h"
#include "ServerJournals.h"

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
    // The server's own journal, and those of further notifiers for it.
    for (unsigned number : {1u, 2u, 9u, 10u, notifier::kMaxJournals}) {
      const std::string path =
          notifier::numberedJournalPath(notifier::journalPath("/spool", c.host, c.port), number);
      const std::string fileName = path.substr(path.rfind('/') + 1);
      EXPECT_EQ(journalServer(fileName), c.server) << fileName;
      EXPECT_EQ(notifier::journalNumber(fileName), number) << fileName;
    }
  }
}

TEST(QueueJournalsCheck, NamesNoServerForAFileThatIsNoJournal) {
  for (const char* fileName :
       {"print.example.com-8631.dead", "print.example.com-8631.status", "print.example.com.journal",
        "-8631.journal", "print.example.com-.journal", "print.example.com-86x1.journal",
        // Numbers that no notifier gives a journal.
        "print.example.com-8631.1.journal", "print.example.com-8631.17.journal",
        "print.example.com-8631.02.journal", "print.example.com-8631..journal",
        "print.example.com-8631.2x.journal", "print.example.com-8631.2.3.journal",
        "print.example.com-8631.2.dead"}) {
    EXPECT_EQ(journalServer(fileName), "") << fileName;
    EXPECT_EQ(notifier::journalNumber(fileName), 0u) << fileName;
  }
}

}  // namespace
}  // namespace quorvane::doctor
