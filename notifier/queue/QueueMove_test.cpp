#include "QueueMove.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DeadLetters.h"
#include "EventFacts.h"
#include "Journal.h"
#include "JournalFiles.h"
#include "TempDir.h"

namespace quorvane::notifier {
namespace {

using testsupport::readFile;
using testsupport::TempDir;

const RecipientAddress kOld{"127.0.0.1", 8631, false};
const RecipientAddress kNew{"print.example.com", 8633, false};

std::unique_ptr<Journal> openJournal(const std::string& path) {
  std::string error;
  bool busy = false;
  std::vector<JournalNote> notes;
  std::unique_ptr<Journal> journal = Journal::open(path, uint64_t{1} << 20, error, busy, notes);
  EXPECT_TRUE(journal) << path << ": " << error;
  return journal;
}

void append(Journal& journal, const std::string& payload, int64_t arrival) {
  ASSERT_EQ(journal.append(payload, arrival), Journal::AppendResult::Appended);
  ASSERT_TRUE(journal.commit());
}

std::vector<JournalRecord> waitingIn(const std::string& path) {
  std::vector<JournalRecord> records;
  std::string error;
  EXPECT_TRUE(inspectJournal(path, error, [&](const JournalRecord& r) { records.push_back(r); }))
      << path << ": " << error;
  return records;
}

std::vector<std::string> payloadsIn(const std::string& path) {
  std::vector<std::string> payloads;
  for (const JournalRecord& r : waitingIn(path)) payloads.push_back(r.payload);
  return payloads;
}

EventFacts factsFor(uint64_t sequence, const std::string& payload, int32_t created) {
  EventFacts f;
  f.sequence = sequence;
  f.eventCrc = eventCrc(payload);
  f.answers.creationTime = created;
  f.answers.completedTime = created + 1;
  f.answers.jobPrinter = "office " + payload;
  return f;
}

// Two servers' queues in one spool: the old one with five events, four of them looked up, and
// two dead letters; the new one with two events of its own. The old journal's numbers start
// at 2, the new one's at 1, so that facts kept under the old numbers would name other events.
class QueueMoveTest : public ::testing::Test {
 protected:
  QueueMoveTest() {
    _settings.spoolDir = _spool.path().string();
    _settings.spoolLimit = uint64_t{1} << 20;
    _old = journalPath(_settings.spoolDir, kOld.host, kOld.port);
    _new = journalPath(_settings.spoolDir, kNew.host, kNew.port);
  }

  void SetUp() override { fill(); }

  void fill() {
    {
      auto old = openJournal(_old);
      auto facts = openJournal(factsPath(_old));
      append(*old, "delivered long ago", 100);
      JournalRecord first;
      ASSERT_TRUE(old->front(first));
      ASSERT_TRUE(old->pop());
      for (int i = 1; i <= 5; ++i) {
        const std::string payload = "old event " + std::to_string(i);
        const uint64_t sequence = old->nextSequence();
        append(*old, payload, 1000 + i);
        if (i <= 4) append(*facts, encodeFacts(factsFor(sequence, payload, 5000 + i)), 1);
      }
      auto dead = openJournal(deadLetterPath(_old));
      append(*dead, "poison 1", 900);
      append(*dead, "poison 2", 901);
    }
    {
      auto fresh = openJournal(_new);
      auto facts = openJournal(factsPath(_new));
      for (int i = 1; i <= 2; ++i) {
        const std::string payload = "new event " + std::to_string(i);
        const uint64_t sequence = fresh->nextSequence();
        append(*fresh, payload, 2000 + i);
        append(*facts, encodeFacts(factsFor(sequence, payload, 7000 + i)), 1);
      }
    }
  }

  // Everything is where the move puts it, each once: the new journal holds its own events and
  // then the old ones in order, with their arrivals, each old one but the last with its facts
  // under its new number; the dead letters wait in the new dead-letter file; nothing waits in
  // the old files.
  void expectMovedOnce() {
    const std::vector<JournalRecord> events = waitingIn(_new);
    std::vector<std::string> payloads;
    payloads.reserve(events.size());
    for (const JournalRecord& r : events) payloads.push_back(r.payload);
    EXPECT_EQ(payloads,
              (std::vector<std::string>{"new event 1", "new event 2", "old event 1", "old event 2",
                                        "old event 3", "old event 4", "old event 5"}));
    std::map<uint64_t, EventFacts> facts;
    for (const JournalRecord& r : waitingIn(factsPath(_new))) {
      const std::optional<EventFacts> f = decodeFacts(r.payload);
      if (!f) {
        ADD_FAILURE() << "not a facts record: " << r.payload;
        continue;
      }
      facts[f->sequence] = *f;
    }
    for (const JournalRecord& r : events) {
      const bool old = r.payload.rfind("old event ", 0) == 0;
      const int i = std::stoi(r.payload.substr(r.payload.rfind(' ') + 1));
      EXPECT_EQ(r.arrival, (old ? 1000 : 2000) + i) << r.payload;
      const auto f = facts.find(r.sequence);
      if (old && i == 5) {
        EXPECT_TRUE(f == facts.end() || f->second.eventCrc != eventCrc(r.payload)) << r.payload;
        continue;
      }
      if (f == facts.end()) {
        ADD_FAILURE() << "no facts for " << r.payload << " (" << r.sequence << ")";
        continue;
      }
      EXPECT_EQ(f->second.eventCrc, eventCrc(r.payload)) << r.payload;
      EXPECT_EQ(f->second.answers.creationTime, (old ? 5000 : 7000) + i) << r.payload;
      EXPECT_EQ(f->second.answers.jobPrinter, "office " + r.payload);
    }
    EXPECT_EQ(payloadsIn(deadLetterPath(_new)), (std::vector<std::string>{"poison 1", "poison 2"}));
    EXPECT_TRUE(payloadsIn(_old).empty());
    EXPECT_TRUE(payloadsIn(deadLetterPath(_old)).empty());
    EXPECT_TRUE(payloadsIn(factsPath(_old)).empty());
  }

  TempDir _spool{"quorvane-move"};
  QueueSettings _settings;
  std::string _old;
  std::string _new;
};

TEST_F(QueueMoveTest, MovesTheEventsWithTheirLookUpsAndTheDeadLettersInOrder) {
  std::string error;
  const std::optional<MoveCounts> moved = moveQueue(_settings, kOld, kNew, nullptr, error);
  if (!moved) FAIL() << error;
  EXPECT_EQ(moved->events, 5u);
  EXPECT_EQ(moved->lookedUp, 4u);
  EXPECT_EQ(moved->alreadyThere, 2u);
  EXPECT_EQ(moved->deadLetters, 2u);
  EXPECT_EQ(moved->eventsLeft + moved->deadLettersLeft, 0u);
  expectMovedOnce();

  // Once more: nothing is left to move, and nothing comes twice.
  const std::optional<MoveCounts> again = moveQueue(_settings, kOld, kNew, nullptr, error);
  if (!again) FAIL() << error;
  EXPECT_EQ(again->events + again->deadLetters, 0u);
  expectMovedOnce();
}

TEST_F(QueueMoveTest, IsRefusedWhileEitherJournalIsHeldAndChangesNothing) {
  const RecipientAddress typo{"127.0.0.1", 8361, false};
  const struct {
    const char* name;
    std::string held;  // the journal a notifier holds; empty: none
    RecipientAddress from;
    RecipientAddress to;
    std::string error;
  } cases[] = {
      {"the old server's notifier", _old, kOld, kNew,
       "the journal of 127.0.0.1:8631, " + _old + ", is held by a running notifier"},
      {"the new server's notifier", _new, kOld, kNew,
       "the journal of print.example.com:8633, " + _new + ", is held by a running notifier"},
      {"one server spelt twice", "", kOld, RecipientAddress{"127.0.0.1", 8631, true},
       "127.0.0.1:8631 and 127.0.0.1:8631 share one journal, " + _old},
      {"a server with nothing in the spool", "", typo, kNew,
       "nothing of 127.0.0.1:8361's in " + _settings.spoolDir + " (no " +
           journalPath(_settings.spoolDir, typo.host, typo.port) + ")"},
  };
  std::map<std::string, std::string> before;
  for (const auto& entry : std::filesystem::directory_iterator(_spool.path())) {
    before[entry.path()] = readFile(entry.path());
  }
  for (const auto& c : cases) {
    int fd = -1;
    if (!c.held.empty()) {
      fd = ::open(c.held.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    }
    std::string error;
    EXPECT_FALSE(moveQueue(_settings, c.from, c.to, nullptr, error)) << c.name;
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.name;
    if (fd >= 0) ::close(fd);
    for (const auto& [path, bytes] : before) EXPECT_EQ(readFile(path), bytes) << c.name << path;
    EXPECT_EQ(static_cast<size_t>(std::distance(std::filesystem::directory_iterator(_spool.path()),
                                                std::filesystem::directory_iterator())),
              before.size())
        << c.name << ": a file made";
  }
}

TEST_F(QueueMoveTest, IsRefusedWhenTheNewJournalHasNoRoomForThem) {
  std::map<std::string, std::string> before;
  for (const auto& entry : std::filesystem::directory_iterator(_spool.path())) {
    before[entry.path()] = readFile(entry.path());
  }
  _settings.spoolLimit = 64 + 2 * 43 + 60;  // the new server's two events and a little
  std::string error;
  EXPECT_FALSE(moveQueue(_settings, kOld, kNew, nullptr, error));
  EXPECT_NE(error.find(" has no room for them under SpoolLimit ("), std::string::npos) << error;
  for (const auto& [path, bytes] : before) EXPECT_EQ(readFile(path), bytes) << path;
}

// The journal's writes and syncs as the system makes them, until the call numbered `killAt`
// (from 1, over all threads): the process ends there, as a kill -9 would end it, after half
// of a write.
class KillingFiles final : public JournalFiles {
 public:
  explicit KillingFiles(int killAt) : _left(killAt) {}
  ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) override {
    if (due()) {
      ::pwrite(fd, data, size / 2, offset);
      ::raise(SIGKILL);
    }
    return ::pwrite(fd, data, size, offset);
  }
  int ftruncate(int fd, off_t length) override {
    if (due()) ::raise(SIGKILL);
    return ::ftruncate(fd, length);
  }
  int fdatasync(int fd) override {
    if (due()) ::raise(SIGKILL);
    return ::fdatasync(fd);
  }
  int syncDirectory(int dirFd) override {
    if (due()) ::raise(SIGKILL);
    return ::fsync(dirFd);
  }

 private:
  bool due() { return --_left == 0; }
  std::atomic<int> _left;
};

// Killed at each of its writes and syncs in turn, then run again: every event and dead letter
// arrives, once, with its facts. A kill after the new files were synced and before the old
// ones were marked leaves everything in both; the second run sees the copies at the new files'
// end and only marks the old ones.
TEST_F(QueueMoveTest, KilledAtAnyWriteAndRunAgainItLosesNothingAndDoublesNothing) {
  constexpr int kMostCalls = 1000;
  int killed = 0;
  for (int killAt = 1; killAt <= kMostCalls; ++killAt) {
    SCOPED_TRACE("killed at call " + std::to_string(killAt));
    std::filesystem::remove_all(_spool.path());
    std::filesystem::create_directory(_spool.path());
    std::filesystem::permissions(_spool.path(), std::filesystem::perms::owner_all);
    fill();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      KillingFiles files(killAt);
      std::string error;
      ::_exit(moveQueue(_settings, kOld, kNew, &files, error) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0);
      expectMovedOnce();
      break;
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ++killed;
    std::string error;
    const std::optional<MoveCounts> moved = moveQueue(_settings, kOld, kNew, nullptr, error);
    if (!moved) FAIL() << error;
    expectMovedOnce();
    if (HasFailure()) break;
  }
  // The move writes the new files, syncs them and marks the old ones: dozens of calls.
  EXPECT_GE(killed, 20);
  EXPECT_LT(killed, kMostCalls);
}

}  // namespace
}  // namespace quorvane::notifier
