#include "QueueJournalsCheck.h"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Journal.h"
#include "Recipient.h"
#include "SchedulerCheck.h"
#include "ServerJournals.h"
#include "StatusFile.h"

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

// What the notes say holds the events up, how long the wait is, and who sends them, from the
// status file and the journal's holders rather than from quorvane.conf alone.
TEST(QueueJournalsCheck, TellsWhatHoldsTheWaitingEventsUpFromTheNotifiersOwnAccount) {
  notifier::DeliveryStatus backingOff;
  backingOff.pid = 4321;
  backingOff.retryWait = 40;
  backingOff.lastFailureReason = "no answer";
  notifier::DeliveryStatus poisoned;
  poisoned.pid = 4321;
  poisoned.retryWait = 20;
  poisoned.eventTries = 3;
  poisoned.lastFailureReason = "connection closed without an answer";
  const struct Case {
    const char* what;
    std::optional<notifier::DeliveryStatus> status;
    std::vector<pid_t> holders;
    bool schedulerAnswered;
    std::vector<std::string> phrases;  // each in one of the notes
    std::vector<std::string> absent;   // in none of them
  } cases[] = {
      {"no status file",
       std::nullopt,
       {},
       true,
       {"make h:1 answer (see Server answers); the notifier sends what waits, in order, every 5 "
        "s until it does"},
       {"one event fails"}},
      {"a notifier backing off",
       backingOff,
       {4321},
       true,
       {"every 40 s until it does"},
       {"every 5 s"}},
      // The next notifier starts afresh.
      {"the status file of a notifier that has ended",
       poisoned,
       {},
       true,
       {"make h:1 answer (see Server answers); the notifier sends what waits, in order, every 5 "
        "s until it does"},
       {"one event fails", "every 20 s"}},
      {"one event that fails",
       poisoned,
       {4321},
       true,
       {"one event fails, not the server: the first waiting event (job-completed, job 7 on "
        "office) failed 3 tries in a row (connection closed without an answer), the next in 20 s",
        "sets it aside in /spool/h-1.dead", "quorvane-notifier --requeue h:1"},
       {"make h:1 answer"}},
      {"the scheduler stopped, no notifier",
       std::nullopt,
       {},
       false,
       {"it starts no notifier to send them"},
       {"holds this journal"}},
      {"the scheduler stopped, its notifier running",
       std::nullopt,
       {4321},
       false,
       {"the scheduler did not answer, but notifier 4321 runs and holds this journal"},
       {"starts no notifier"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WaitingFacts facts;
    facts.server = "h:1";
    facts.status = c.status;
    facts.firstEvent = "job-completed, job 7 on office";
    facts.holders = c.holders;
    facts.schedulerAnswered = c.schedulerAnswered;
    facts.retryInterval = 5;
    facts.deadLetters = "/spool/h-1.dead";
    facts.requeue = "runuser -u lp -- env quorvane-notifier --requeue h:1";
    const std::vector<std::string> notes = waitingNotes(facts);
    std::string all;
    for (const std::string& note : notes) all += note + "\n";
    for (const std::string& phrase : c.phrases) {
      EXPECT_NE(all.find(phrase), std::string::npos) << phrase << " not in:\n" << all;
    }
    for (const std::string& phrase : c.absent) {
      EXPECT_EQ(all.find(phrase), std::string::npos) << phrase << " in:\n" << all;
    }
  }
}

}  // namespace
}  // namespace quorvane::doctor
