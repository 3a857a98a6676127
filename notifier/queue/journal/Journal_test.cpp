#include "Journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "JournalFiles.h"
#include "TempDir.h"

namespace quorvane::notifier {
namespace {

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

constexpr uint64_t kLimit = uint64_t{1} << 20;

struct Opened {
  std::unique_ptr<Journal> journal;
  std::string error;
  bool busy = false;
  std::vector<JournalNote> notes;
};

Opened openJournal(const std::string& path, uint64_t limit = kLimit) {
  Opened o;
  o.journal = Journal::open(path, limit, o.error, o.busy, o.notes);
  return o;
}

// Everything waiting, delivered in order.
std::vector<std::string> drain(Journal& journal) {
  std::vector<std::string> out;
  JournalRecord record;
  while (journal.front(record)) {
    out.push_back(record.payload);
    EXPECT_TRUE(journal.pop());
  }
  return out;
}

void appendAll(Journal& journal, const std::vector<std::string>& payloads, int64_t arrival = 7) {
  for (const auto& p : payloads)
    ASSERT_EQ(journal.append(p, arrival), Journal::AppendResult::Appended);
  ASSERT_TRUE(journal.commit());
}

// The system calls, each recorded in order, and any of them failed on request.
class RecordingFiles : public JournalFiles {
 public:
  enum Kind { Write, Truncate, Sync, SyncDirectory };
  struct Op {
    Kind kind;
    off_t offset = 0;  // of a write; the length of a truncate
    std::string bytes;
  };

  ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) override {
    if (failing(Write)) return -1;
    const ssize_t n = ::pwrite(fd, data, size, offset);
    if (n > 0) add({Write, offset, std::string(static_cast<const char*>(data), n)});
    return n;
  }
  int ftruncate(int fd, off_t length) override {
    if (failing(Truncate)) return -1;
    add({Truncate, length, {}});
    return ::ftruncate(fd, length);
  }
  int fdatasync(int fd) override {
    if (failing(Sync)) return -1;
    add({Sync, 0, {}});
    return ::fdatasync(fd);
  }
  int syncDirectory(int dirFd) override {
    if (failing(SyncDirectory)) return -1;
    add({SyncDirectory, 0, {}});
    return ::fsync(dirFd);
  }

  // The next `count` calls of this kind fail with `error`.
  void fail(Kind kind, int error, int count = 1) {
    std::lock_guard<std::mutex> lock(_mutex);
    _failKind = kind;
    _failError = error;
    _failCount = count;
  }
  std::vector<Op> ops() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _ops;
  }
  int failuresLeft() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _failCount;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(_mutex);
    _ops.clear();
  }

 private:
  bool failing(Kind kind) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_failCount == 0 || kind != _failKind) return false;
    --_failCount;
    errno = _failError;
    return true;
  }
  void add(Op op) {
    std::lock_guard<std::mutex> lock(_mutex);
    _ops.push_back(std::move(op));
  }

  mutable std::mutex _mutex;
  std::vector<Op> _ops;
  Kind _failKind = Write;
  int _failError = 0;
  int _failCount = 0;
};

Opened openJournal(const std::string& path, JournalFiles& files,
                   std::vector<JournalNote>* damage = nullptr, uint64_t limit = kLimit) {
  JournalOptions options;
  options.sizeLimit = limit;
  options.files = &files;
  if (damage) options.onDamage = [damage](const JournalNote& note) { damage->push_back(note); };
  Opened o;
  o.journal = Journal::open(path, options, o.error, o.busy, o.notes);
  return o;
}

bool waitUntil(const std::function<bool()>& condition) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class JournalTest : public ::testing::Test {
 protected:
  // Runs the plan (records to append, then to deliver, in turn) recording every call, then
  // opens the file as a crash at each point may have left it.
  void crashEverywhere(uint64_t limit, const std::vector<std::pair<int, int>>& plan);

  TempDir _dir{"quorvane-journal-test"};
  std::string _path = _dir / "srv-8631.journal";
};

TEST_F(JournalTest, RecordsLeaveInOrderOnlyOnceCommittedAndTheFileShrinksWhenDrained) {
  Opened o = openJournal(_path);
  ASSERT_TRUE(o.journal) << o.error;
  EXPECT_TRUE(o.notes.empty());
  EXPECT_TRUE(o.journal->created());
  Journal& j = *o.journal;

  ASSERT_EQ(j.append("one", 100), Journal::AppendResult::Appended);
  JournalRecord record;
  EXPECT_FALSE(j.front(record)) << "an uncommitted record is not yet taken";
  EXPECT_EQ(j.waiting(), 0u);
  ASSERT_TRUE(j.commit());
  EXPECT_EQ(j.waiting(), 1u);
  ASSERT_TRUE(j.front(record));
  EXPECT_EQ(record.payload, "one");
  EXPECT_EQ(record.arrival, 100);

  appendAll(j, {"two", std::string("th\0ree", 6)});
  EXPECT_EQ(drain(j), (std::vector<std::string>{"one", "two", std::string("th\0ree", 6)}));
  EXPECT_EQ(j.waiting(), 0u);
  EXPECT_EQ(std::filesystem::file_size(_path), 64u);

  appendAll(j, {"four"});
  EXPECT_EQ(drain(j), (std::vector<std::string>{"four"}));
  struct stat st = {};
  ASSERT_EQ(::stat(_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(JournalTest, WhatWaitsSurvivesAReopenAndDeliveredRecordsStayDelivered) {
  {
    Opened o = openJournal(_path);
    ASSERT_TRUE(o.journal) << o.error;
    appendAll(*o.journal, {"a", "b", "c", "d", "e"}, 50);
    JournalRecord record;
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(o.journal->front(record));
      ASSERT_TRUE(o.journal->pop());
    }
    // Appended, never committed: the process ends before the sync, so the record was not
    // taken. It is whole in the file all the same, and a whole record is kept.
    ASSERT_EQ(o.journal->append("f", 51), Journal::AppendResult::Appended);
  }
  Opened o = openJournal(_path);
  ASSERT_TRUE(o.journal) << o.error;
  EXPECT_TRUE(o.notes.empty());
  EXPECT_FALSE(o.journal->created());
  EXPECT_EQ(o.journal->waiting(), 4u);
  std::string error;
  auto summary = inspectJournal(_path, error);
  ASSERT_TRUE(summary) << error;
  EXPECT_EQ(summary.value_or(JournalSummary{}).waiting, 4u);
  EXPECT_EQ(summary.value_or(JournalSummary{}).oldestArrival, 50);
  EXPECT_EQ(drain(*o.journal), (std::vector<std::string>{"c", "d", "e", "f"}));

  // Sequence numbers go on after the file was cut back: nothing delivered comes again.
  appendAll(*o.journal, {"g"});
  o.journal.reset();
  o = openJournal(_path);
  EXPECT_EQ(drain(*o.journal), (std::vector<std::string>{"g"}));
  // Cut back to its header, it is still the journal it was, not a new one.
  o.journal.reset();
  o = openJournal(_path);
  EXPECT_FALSE(o.journal->created());
}

TEST_F(JournalTest, ASecondOpenerIsTurnedAwayAsBusy) {
  Opened first = openJournal(_path);
  ASSERT_TRUE(first.journal);
  Opened second = openJournal(_path);
  EXPECT_FALSE(second.journal);
  EXPECT_TRUE(second.busy);
  first.journal.reset();
  EXPECT_TRUE(openJournal(_path).journal);
}

TEST_F(JournalTest, RefusesWhatIsNotAJournalAndLeavesItAlone) {
  writeFile(_path, "some other file's content, longer than a journal header: .................");
  Opened o = openJournal(_path);
  EXPECT_FALSE(o.journal);
  EXPECT_FALSE(o.busy);
  EXPECT_NE(o.error.find("not a journal"), std::string::npos) << o.error;
  EXPECT_EQ(readFile(_path).substr(0, 10), "some other");

  std::filesystem::remove(_path);
  std::filesystem::create_symlink(_dir / "elsewhere", _path);
  EXPECT_FALSE(openJournal(_path).journal) << "a symbolic link is not followed";
  EXPECT_FALSE(std::filesystem::exists(_dir / "elsewhere"));
}

TEST_F(JournalTest, TakesNothingPastTheSizeLimit) {
  Opened o = openJournal(_path, 64 + 3 * (32 + 100));
  ASSERT_TRUE(o.journal);
  const std::string payload(100, 'x');
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(o.journal->append(payload, 1), Journal::AppendResult::Appended);
  EXPECT_EQ(o.journal->append(payload, 1), Journal::AppendResult::Full);
  ASSERT_TRUE(o.journal->commit());
  EXPECT_EQ(drain(*o.journal).size(), 3u);
  EXPECT_EQ(o.journal->append(payload, 1), Journal::AppendResult::Appended) << "room again";
}

// A full journal takes events again as soon as delivery frees room, however much is still
// waiting: the records wrap around to the start of the file, which never outgrows the limit.
// Opened again while wrapped, it delivers the older lap first.
TEST_F(JournalTest, AFullJournalTakesEventsAgainAsSoonAsDeliveryFreesRoom) {
  constexpr uint64_t kSize = 32 + 6;  // "ev-NNN"
  const uint64_t limit = 64 + 5 * kSize;
  Opened o = openJournal(_path, limit);
  ASSERT_TRUE(o.journal);
  int taken = 0;
  int delivered = 0;
  auto take = [&] {
    char payload[8];
    std::snprintf(payload, sizeof payload, "ev-%03d", taken);
    const auto result = o.journal->append(payload, 1);
    if (result == Journal::AppendResult::Appended) ++taken;
    return result;
  };
  auto deliver = [&] {
    JournalRecord record;
    ASSERT_TRUE(o.journal->front(record));
    char expected[8];
    std::snprintf(expected, sizeof expected, "ev-%03d", delivered);
    ASSERT_EQ(record.payload, expected);
    ASSERT_TRUE(o.journal->pop());
    ++delivered;
  };
  for (int i = 0; i < 5; ++i) ASSERT_EQ(take(), Journal::AppendResult::Appended);
  EXPECT_EQ(take(), Journal::AppendResult::Full);
  ASSERT_TRUE(o.journal->commit());
  // Round and round, never more than one record's room free, never drained.
  for (int round = 0; round < 23; ++round) {
    deliver();
    ASSERT_EQ(take(), Journal::AppendResult::Appended) << "round " << round;
    EXPECT_EQ(take(), Journal::AppendResult::Full) << "round " << round;
    ASSERT_TRUE(o.journal->commit());
    ASSERT_LE(std::filesystem::file_size(_path), limit);
  }
  EXPECT_EQ(o.journal->waiting(), 5u);

  // Reopened, wrapped in the middle of the file: the older lap first, then the newer.
  o.journal.reset();
  std::string error;
  const JournalSummary summary = inspectJournal(_path, error).value_or(JournalSummary{});
  EXPECT_EQ(summary.waiting, 5u);
  EXPECT_EQ(summary.waitingBytes, 5 * kSize);
  EXPECT_EQ(summary.fileSize, limit);
  o = openJournal(_path, limit);
  ASSERT_TRUE(o.journal) << o.error;
  EXPECT_TRUE(o.notes.empty()) << o.notes[0].text;
  EXPECT_EQ(o.journal->waiting(), 5u);
  deliver();
  deliver();
  for (int i = 0; i < 2; ++i) ASSERT_EQ(take(), Journal::AppendResult::Appended);
  ASSERT_TRUE(o.journal->commit());
  for (int i = 0; i < 5; ++i) deliver();
  EXPECT_EQ(delivered, taken);
  EXPECT_EQ(std::filesystem::file_size(_path), 64u);
}

TEST_F(JournalTest, ARecordIsFoundWhereItWasPutUntilTheRingWritesOverIt) {
  constexpr uint64_t kSize = 32 + 6;
  Opened o = openJournal(_path, 64 + 2 * kSize);
  ASSERT_TRUE(o.journal);
  Journal& j = *o.journal;
  const uint64_t first = j.nextSequence();
  ASSERT_EQ(j.append("ev-000", 1), Journal::AppendResult::Appended);
  const off_t at = j.lastAppendedAt();
  ASSERT_EQ(j.append("ev-001", 1), Journal::AppendResult::Appended);
  ASSERT_TRUE(j.commit());

  JournalRecord record;
  ASSERT_TRUE(j.recordAt(at, first, record));
  EXPECT_EQ(record.payload, "ev-000");
  EXPECT_EQ(record.sequence, first);
  EXPECT_FALSE(j.recordAt(at, first + 1, record)) << "another event's number";
  EXPECT_FALSE(j.recordAt(at + 1, first, record)) << "not where a record begins";

  // Delivered, and its place taken by the next event.
  ASSERT_TRUE(j.front(record));
  ASSERT_TRUE(j.pop());
  ASSERT_EQ(j.append("ev-002", 1), Journal::AppendResult::Appended);
  ASSERT_EQ(j.lastAppendedAt(), at);
  ASSERT_TRUE(j.commit());
  EXPECT_FALSE(j.recordAt(at, first, record));
  ASSERT_TRUE(j.recordAt(at, first + 2, record));
  EXPECT_EQ(record.payload, "ev-002");
}

// Three records and a mark, then every way of cutting the file short and every single byte
// changed: opening never fails or crashes, the records that come out are the originals in
// order, and what was dropped is said.
TEST_F(JournalTest, TornAndDamagedFilesOpenWithWhatIsWholeAndSayWhatWasDropped) {
  const std::vector<std::string> payloads = {"first record", "second", "the third one"};
  {
    Opened o = openJournal(_path);
    appendAll(*o.journal, {"delivered", "delivered too"});
    appendAll(*o.journal, payloads);
    JournalRecord record;
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(o.journal->front(record));
      ASSERT_TRUE(o.journal->pop());  // a mark in each slot: the file is not cut back
    }
    ASSERT_TRUE(o.journal->sync());
  }
  const std::string original = readFile(_path);
  const size_t lastRecord = original.size() - (32 + payloads.back().size());

  auto reopen = [&](const std::string& content, const std::string& label,
                    const std::vector<std::string>& mayComeAgain = {}) {
    writeFile(_path, content, 0600);
    Opened o = openJournal(_path);
    EXPECT_TRUE(o.journal) << label << ": " << o.error;
    if (!o.journal) return std::make_pair(std::vector<std::string>{}, o.notes);
    // The journal counts the events the notes call lost, for the status file.
    uint64_t told = 0;
    for (const JournalNote& note : o.notes) told += note.eventsLost;
    EXPECT_EQ(o.journal->eventsLost(), told) << label;
    EXPECT_FALSE(o.journal->created()) << label;
    auto out = drain(*o.journal);
    // Never invented, never reordered, never delivered twice.
    size_t at = 0;
    for (const auto& p : out) {
      if (at == 0 && &p == &out.front() && !mayComeAgain.empty() && p == mayComeAgain[0]) continue;
      while (at < payloads.size() && payloads[at] != p) ++at;
      EXPECT_LT(at, payloads.size()) << label << ": unexpected record \"" << p << "\"";
      ++at;
    }
    return std::make_pair(out, o.notes);
  };

  for (size_t cut = lastRecord + 1; cut < original.size(); ++cut) {
    const std::string label = "cut at " + std::to_string(cut);
    auto [out, notes] = reopen(original.substr(0, cut), label);
    EXPECT_EQ(out, (std::vector<std::string>{payloads[0], payloads[1]})) << label;
    ASSERT_EQ(notes.size(), 1u) << label;
    EXPECT_FALSE(notes[0].eventsLost) << label;
    EXPECT_NE(notes[0].text.find("incomplete record"), std::string::npos) << notes[0].text;
  }

  for (size_t at = 64; at < original.size(); ++at) {
    std::string damaged = original;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x5A);
    const std::string label = "byte " + std::to_string(at) + " changed";
    auto [out, notes] = reopen(damaged, label);
    ASSERT_FALSE(notes.empty()) << label;
    const size_t missing = payloads.size() - out.size();
    if (at >= lastRecord) {
      EXPECT_EQ(missing, 1u) << label;  // at the end: nothing after it to tell damage from a tear
    } else if (notes[0].eventsLost > 0) {
      EXPECT_EQ(notes[0].eventsLost, 1u) << label;
      EXPECT_EQ(missing, 1u) << label;
      EXPECT_NE(notes[0].text.find("1 waiting events in them are lost"), std::string::npos)
          << notes[0].text;
    } else {
      EXPECT_EQ(missing, 0u) << label << ": only the delivered record was hit";
    }
  }

  // A torn mark: the other slot still says how far delivery had come one event earlier, so
  // at most that one event comes again.
  for (size_t at = 16; at < 64; ++at) {
    std::string damaged = original;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x5A);
    const std::string label = "mark byte " + std::to_string(at);
    auto [out, notes] = reopen(damaged, label, {"delivered too"});
    EXPECT_TRUE(notes.empty()) << label;
    EXPECT_GE(out.size(), payloads.size()) << label;
    EXPECT_LE(out.size(), payloads.size() + 1) << label;
  }
}

// Both sides at full speed, in a journal with room to spare and in one with room for some
// twenty records, which wraps around all the time and is full half of it.
TEST_F(JournalTest, TakingAndDeliveringRunTogether) {
  // Syncs are not what this is about, and would only make it slow.
  struct : RecordingFiles {
    ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) override {
      return ::pwrite(fd, data, size, offset);
    }
    int fdatasync(int) override { return 0; }
  } files;
  for (const uint64_t limit : {uint64_t{64} << 20, uint64_t{64 + 20 * (32 + 5)}}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    std::filesystem::remove(_path);
    Opened o = openJournal(_path, files, nullptr, limit);
    ASSERT_TRUE(o.journal);
    Journal& j = *o.journal;
    constexpr int kCount = 20000;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::thread taker([&] {
      for (int i = 0; i < kCount && std::chrono::steady_clock::now() < deadline;) {
        const auto result = j.append(std::to_string(i), i);
        ASSERT_NE(result, Journal::AppendResult::Failed);
        if (result == Journal::AppendResult::Full) {
          j.commit();
          std::this_thread::yield();
          continue;
        }
        if (i % 37 == 0) j.commit();
        ++i;
      }
      j.commit();
    });
    int expected = 0;
    JournalRecord record;
    while (expected < kCount && std::chrono::steady_clock::now() < deadline) {
      if (!j.front(record)) {
        std::this_thread::yield();
        continue;
      }
      ASSERT_EQ(record.payload, std::to_string(expected));
      ASSERT_TRUE(j.pop());
      ++expected;
    }
    taker.join();
    EXPECT_EQ(expected, kCount);
    EXPECT_EQ(j.waiting(), 0u);
    EXPECT_LE(std::filesystem::file_size(_path), limit);
  }
}

// A new journal's name is synced into its directory along with its header; an existing one's
// is there already.
TEST_F(JournalTest, ANewJournalsDirectoryEntryIsSynced) {
  RecordingFiles files;
  ASSERT_TRUE(openJournal(_path, files).journal);
  std::vector<RecordingFiles::Kind> kinds;
  for (const auto& op : files.ops()) kinds.push_back(op.kind);
  EXPECT_EQ(kinds, (std::vector<RecordingFiles::Kind>{RecordingFiles::Write, RecordingFiles::Sync,
                                                      RecordingFiles::SyncDirectory}));
  files.clear();
  ASSERT_TRUE(openJournal(_path, files).journal);
  EXPECT_TRUE(files.ops().empty());
}

// The delivered mark reaches the disk within its bound however long the next call takes: no
// further call into the journal is needed. The cut back to the header is synced at once.
TEST_F(JournalTest, TheDeliveredMarkIsSyncedWithinItsBoundAndTheCutAtOnce) {
  RecordingFiles files;
  Opened o = openJournal(_path, files);
  ASSERT_TRUE(o.journal) << o.error;
  appendAll(*o.journal, {"a", "b"});
  JournalRecord record;
  ASSERT_TRUE(o.journal->front(record));
  files.clear();
  ASSERT_TRUE(o.journal->pop());
  // Nothing else happens in the journal from here on, as during a slow call.
  EXPECT_TRUE(waitUntil([&] {
    const auto ops = files.ops();
    return ops.size() == 2 && ops[0].kind == RecordingFiles::Write && ops[0].offset < 64 &&
           ops[1].kind == RecordingFiles::Sync;
  })) << files.ops().size()
      << " calls";

  ASSERT_TRUE(o.journal->front(record));
  files.clear();
  ASSERT_TRUE(o.journal->pop());
  const auto ops = files.ops();
  ASSERT_GE(ops.size(), 3u);
  EXPECT_EQ(ops[0].kind, RecordingFiles::Write) << "a mark saying all is delivered";
  const auto cut = std::find_if(ops.begin(), ops.end(),
                                [](const auto& op) { return op.kind == RecordingFiles::Truncate; });
  ASSERT_NE(cut, ops.end());
  EXPECT_EQ(cut->offset, 64);
  EXPECT_NE(
      std::find_if(cut, ops.end(), [](const auto& op) { return op.kind == RecordingFiles::Sync; }),
      ops.end());
}

// Write and sync errors, as a full or failing disk gives them. A failed write takes nothing;
// after a failed sync the records it was to make durable are written again before the next
// sync counts, as the kernel may have dropped their pages and a later sync that succeeds says
// nothing of them; and a failed sync of the mark writes the mark again.
TEST_F(JournalTest, AFailedWriteTakesNothingAndAFailedSyncIsNotTrustedLater) {
  for (const int error : {EIO, ENOSPC}) {
    SCOPED_TRACE(std::strerror(error));
    std::filesystem::remove(_path);
    RecordingFiles files;
    Opened o = openJournal(_path, files);
    ASSERT_TRUE(o.journal) << o.error;
    Journal& j = *o.journal;

    files.fail(RecordingFiles::Write, error);
    EXPECT_EQ(j.append("lost", 1), Journal::AppendResult::Failed);
    EXPECT_EQ(errno, error);
    ASSERT_EQ(j.append("one", 1), Journal::AppendResult::Appended);
    ASSERT_EQ(j.append("two", 1), Journal::AppendResult::Appended);

    files.clear();
    files.fail(RecordingFiles::Sync, error);
    EXPECT_FALSE(j.commit());
    EXPECT_EQ(errno, error);
    EXPECT_EQ(j.waiting(), 2u) << "shown to delivery all the same";
    ASSERT_TRUE(j.commit()) << "nothing new, but the two are in doubt";
    auto ops = files.ops();
    ASSERT_EQ(ops.size(), 3u);
    EXPECT_EQ(ops[0].kind, RecordingFiles::Write);
    EXPECT_EQ(ops[0].bytes.substr(32), "one");
    EXPECT_EQ(ops[1].bytes.substr(32), "two");
    EXPECT_EQ(ops[2].kind, RecordingFiles::Sync);
    files.clear();
    EXPECT_TRUE(j.commit());
    EXPECT_TRUE(files.ops().empty()) << "durable now";

    JournalRecord record;
    ASSERT_TRUE(j.front(record));
    ASSERT_TRUE(j.pop());
    // The sync that fails is this one or the journal's own, whichever comes first.
    files.clear();
    files.fail(RecordingFiles::Sync, error);
    j.sync();
    ASSERT_TRUE(waitUntil([&] { return files.failuresLeft() == 0; }));
    EXPECT_TRUE(j.sync());
    ops = files.ops();
    ASSERT_GE(ops.size(), 2u);
    EXPECT_EQ(ops.back().kind, RecordingFiles::Sync);
    ops.pop_back();
    EXPECT_EQ(ops.back().kind, RecordingFiles::Write) << "the mark again";
    EXPECT_LT(ops.back().offset, 64);

    o.journal.reset();
    Opened again = openJournal(_path);
    ASSERT_TRUE(again.journal);
    EXPECT_TRUE(again.notes.empty());
    EXPECT_EQ(drain(*again.journal), std::vector<std::string>{"two"});
  }
}

// Damage in records written and synced in this run, met by the delivering side: nothing of a
// record whose check fails is used, neither its length nor its number; delivery goes on at the
// next whole record, the loss is counted from the journal's own numbers, and the mark that
// follows keeps a restart from bringing anything back or losing more.
TEST_F(JournalTest, DamageMetWhileDeliveringLosesOnlyWhatItHitAndSaysSoExactly) {
  const std::vector<std::string> payloads = {"r1", "r2", "r3", "r4", "r5", "r6"};
  struct Case {
    const char* what;
    size_t record;  // 0-based, of the six
    size_t at;      // byte within it
    unsigned char value;
    std::vector<std::string> delivered;
    const char* note;
  } cases[] = {
      {"magic", 1, 0, 'X', {"r1", "r3", "r4", "r5", "r6"}, "1 waiting events in them are lost"},
      {"length, beyond the end",
       1,
       6,
       0x7F,
       {"r1", "r3", "r4", "r5", "r6"},
       "1 waiting events in them are lost (events 2 to 2)"},
      {"sequence, far ahead",
       1,
       15,
       0x40,
       {"r1", "r3", "r4", "r5", "r6"},
       "1 waiting events in them are lost (events 2 to 2)"},
      {"payload",
       2,
       33,
       'Z',
       {"r1", "r2", "r4", "r5", "r6"},
       "1 waiting events in them are lost (events 3 to 3)"},
      {"the last record",
       5,
       20,
       0x01,
       {"r1", "r2", "r3", "r4", "r5"},
       "1 waiting events in them are lost (events 6 to 6)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(_path);
    RecordingFiles files;
    std::vector<JournalNote> damage;
    std::vector<std::string> out;
    {
      Opened o = openJournal(_path, files, &damage);
      ASSERT_TRUE(o.journal) << o.error;
      appendAll(*o.journal, payloads);
      const off_t at = static_cast<off_t>(64 + c.record * (32 + 2) + c.at);
      const int fd = ::open(_path.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_EQ(::pwrite(fd, &c.value, 1, at), 1);
      ::close(fd);
      EXPECT_EQ(o.journal->eventsLost(), 0u);
      out = drain(*o.journal);
      EXPECT_EQ(o.journal->waiting(), 0u);
      EXPECT_EQ(o.journal->eventsLost(), 1u);
    }
    EXPECT_EQ(out, c.delivered);
    ASSERT_EQ(damage.size(), 1u);
    EXPECT_EQ(damage[0].eventsLost, 1u);
    EXPECT_NE(damage[0].text.find(c.note), std::string::npos) << damage[0].text;
    Opened again = openJournal(_path);
    ASSERT_TRUE(again.journal) << again.error;
    EXPECT_TRUE(drain(*again.journal).empty()) << "all delivered or said lost";
  }
}

// Delivery stopped halfway through a damaged journal: after a restart nothing intact that
// waited is lost, and nothing already delivered comes again.
TEST_F(JournalTest, AfterDamageMetWhileDeliveringARestartGoesOnWhereDeliveryStopped) {
  RecordingFiles files;
  std::vector<JournalNote> damage;
  {
    Opened o = openJournal(_path, files, &damage);
    appendAll(*o.journal, {"r1", "r2", "r3", "r4", "r5", "r6"});
    const int fd = ::open(_path.c_str(), O_WRONLY | O_CLOEXEC);
    const unsigned char bad = 0x40;
    ASSERT_EQ(::pwrite(fd, &bad, 1, 64 + 34 + 15), 1);  // r2's sequence number
    ::close(fd);
    JournalRecord record;
    for (const char* expected : {"r1", "r3"}) {
      ASSERT_TRUE(o.journal->front(record));
      EXPECT_EQ(record.payload, expected);
      ASSERT_TRUE(o.journal->pop());
    }
  }
  ASSERT_EQ(damage.size(), 1u);
  Opened again = openJournal(_path);
  ASSERT_TRUE(again.journal);
  EXPECT_EQ(drain(*again.journal), (std::vector<std::string>{"r4", "r5", "r6"}));
}

// Crash consistency, after the manner of SQLite's and LMDB's crash tests and the ALICE study.
// A run of appends, commits, deliveries and cuts is recorded call by call. For every point a
// crash could strike, the file is rebuilt as a disk may hold it then: everything up to the
// last sync, and any of the writes and truncations since, whole, left out or torn at any byte.
// Opening each must never lose a synced event that was not delivered, and must bring back no
// delivered event older than the synced mark allows (the last synced mark, or the one before
// it should a crash tear its slot).
TEST_F(JournalTest, ACrashAtAnyPointLosesNoSyncedEventAndBringsBackOnlyTheLastMoment) {
  // Appends and deliveries in turn; the second run, in a journal with room for four records,
  // wraps around the file several times.
  struct Run {
    uint64_t limit;
    std::vector<std::pair<int, int>> plan;
  } runs[] = {
      {kLimit, {{2, 1}, {1, 0}, {3, 2}, {0, 3}, {2, 2}, {1, 1}, {2, 0}, {0, 2}}},
      {64 + 4 * 40, {{3, 1}, {1, 1}, {1, 1}, {1, 2}, {2, 1}, {1, 1}, {1, 1}, {0, 2}}},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE("limit " + std::to_string(run.limit));
    std::filesystem::remove(_path);
    crashEverywhere(run.limit, run.plan);
    if (HasFatalFailure()) return;
  }
}

void JournalTest::crashEverywhere(uint64_t limit, const std::vector<std::pair<int, int>>& plan) {
  RecordingFiles files;
  std::vector<std::pair<size_t, uint64_t>> synced;  // op index of the sync, events up to
  std::vector<std::pair<size_t, uint64_t>> popped;  // op index when delivered, event
  {
    Opened o = openJournal(_path, files, nullptr, limit);
    ASSERT_TRUE(o.journal) << o.error;
    Journal& j = *o.journal;
    uint64_t appended = 0;
    for (const auto& [append, deliver] : plan) {
      for (int i = 0; i < append; ++i) {
        ++appended;
        ASSERT_EQ(j.append("event-" + std::to_string(appended), 1),
                  Journal::AppendResult::Appended);
      }
      ASSERT_TRUE(j.commit());
      synced.emplace_back(files.ops().size(), appended);
      for (int i = 0; i < deliver; ++i) {
        JournalRecord record;
        ASSERT_TRUE(j.front(record));
        ASSERT_EQ(record.payload, "event-" + std::to_string(record.sequence));
        // Delivered from here on: its call is over, whatever of the mark a crash leaves.
        popped.emplace_back(files.ops().size(), record.sequence);
        ASSERT_TRUE(j.pop());
      }
    }
    ASSERT_TRUE(j.sync());
  }
  const std::vector<RecordingFiles::Op> ops = files.ops();
  ASSERT_GT(ops.size(), 20u);

  auto apply = [](std::string& file, const RecordingFiles::Op& op, size_t keep) {
    if (op.kind == RecordingFiles::Truncate) {
      file.resize(static_cast<size_t>(op.offset));
    } else if (op.kind == RecordingFiles::Write) {
      const auto at = static_cast<size_t>(op.offset);
      if (file.size() < at + keep) file.resize(at + keep);
      file.replace(at, keep, op.bytes.substr(0, keep));
    }
  };
  auto markValue = [](const RecordingFiles::Op& op) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(op.bytes[16 + i]);
    return v;
  };
  auto isMark = [](const RecordingFiles::Op& op) {
    return op.kind == RecordingFiles::Write && op.offset < 64 && op.bytes.size() == 24;
  };

  // Reading the states back needs no sync, which would only make the test slow.
  struct : RecordingFiles {
    int fdatasync(int) override { return 0; }
    int syncDirectory(int) override { return 0; }
  } unsynced;
  size_t states = 0;
  for (size_t crash = 0; crash <= ops.size(); ++crash) {
    // The last sync before the crash, and what it made durable.
    size_t lastSync = 0;
    bool anySync = false;
    for (size_t i = 0; i < crash; ++i) {
      if (ops[i].kind == RecordingFiles::Sync) {
        lastSync = i;
        anySync = true;
      }
    }
    std::string base;
    std::vector<size_t> pending;
    for (size_t i = 0; i < crash; ++i) {
      if (anySync && i < lastSync) {
        apply(base, ops[i], ops[i].bytes.size());
      } else if (ops[i].kind == RecordingFiles::Write || ops[i].kind == RecordingFiles::Truncate) {
        pending.push_back(i);
      }
    }
    // The oldest event that may come back: the second-latest mark before the last sync.
    uint64_t floor = 0;
    std::vector<uint64_t> marks;
    for (size_t i = 0; anySync && i < lastSync; ++i) {
      if (isMark(ops[i])) marks.push_back(markValue(ops[i]));
      if (ops[i].kind == RecordingFiles::Truncate && ops[i].offset == 64) marks.clear();
    }
    if (marks.size() >= 2) floor = marks[marks.size() - 2];
    // Events whose sync was done and that were not delivered.
    uint64_t durable = 0;
    for (const auto& [at, upTo] : synced) {
      if (anySync && at <= lastSync + 1 && at <= crash) durable = upTo;
    }
    std::vector<bool> delivered(durable + 1, false);
    for (const auto& [at, sequence] : popped) {
      if (at < crash && sequence <= durable) delivered[sequence] = true;
    }

    auto check = [&](const std::string& content, const std::string& label) {
      ++states;
      writeFile(_path, content, 0600);
      Opened o = openJournal(_path, unsynced, nullptr, limit);
      ASSERT_TRUE(o.journal) << label << ": " << o.error;
      std::vector<uint64_t> got;
      JournalRecord record;
      while (o.journal->front(record)) {
        ASSERT_EQ(record.payload, "event-" + std::to_string(record.sequence)) << label;
        got.push_back(record.sequence);
        ASSERT_TRUE(o.journal->pop());
      }
      ASSERT_TRUE(std::is_sorted(got.begin(), got.end())) << label;
      for (uint64_t s : got) EXPECT_GE(s, floor) << label << ": delivered long ago";
      for (uint64_t s = 1; s <= durable; ++s) {
        if (!delivered[s]) {
          EXPECT_NE(std::find(got.begin(), got.end(), s), got.end())
              << label << ": synced event " << s << " lost";
        }
      }
    };

    const std::string where = "crash after call " + std::to_string(crash);
    // Any subset of what was pending, whole; beyond six of them, each one alone left out.
    const size_t n = pending.size();
    std::vector<std::vector<bool>> subsets;
    if (n <= 6) {
      for (size_t bits = 0; bits < (size_t{1} << n); ++bits) {
        std::vector<bool> in(n);
        for (size_t i = 0; i < n; ++i) in[i] = ((bits >> i) & 1) != 0;
        subsets.push_back(in);
      }
    } else {
      for (size_t out = 0; out <= n; ++out) {
        std::vector<bool> in(n, true);
        if (out < n) in[out] = false;
        subsets.push_back(in);
      }
    }
    for (const auto& in : subsets) {
      std::string file = base;
      for (size_t i = 0; i < n; ++i) {
        if (in[i]) apply(file, ops[pending[i]], ops[pending[i]].bytes.size());
      }
      check(file, where + ", a subset of the pending writes");
      if (HasFatalFailure()) return;
    }
    // Each pending write torn at every byte, after all the pending calls before it.
    for (size_t t = 0; t < n; ++t) {
      const auto& op = ops[pending[t]];
      if (op.kind != RecordingFiles::Write) continue;
      for (size_t keep = 1; keep < op.bytes.size(); ++keep) {
        std::string file = base;
        for (size_t i = 0; i < t; ++i) apply(file, ops[pending[i]], ops[pending[i]].bytes.size());
        apply(file, op, keep);
        check(file, where + ", call " + std::to_string(pending[t]) + " torn after " +
                        std::to_string(keep) + " bytes");
        if (HasFatalFailure()) return;
      }
    }
  }
  EXPECT_GT(states, ops.size());
}

// The records waiting at the open, read back by a third reader while delivery passes it and
// the ring writes over what delivery freed, in a file larger than the reader's window: what
// comes out is each a record that waited at the open, whole, in order, every one still waiting
// among them and nothing taken since. Opened again while wrapped, the reader gives what
// delivery gives, in its order (the older lap first), each where recordAt finds it.
TEST_F(JournalTest, TheBacklogAsOpenedIsReadBackInOrderWhileDeliveryAndTakingGoOn) {
  constexpr int kBacklog = 1000;
  const auto payload = [](const char* kind, int i, size_t size) {
    std::string p = std::string(kind) + std::to_string(i) + ":";
    p.resize(size, static_cast<char>('a' + i % 26));
    return p;
  };
  const uint64_t limit = 64 + kBacklog * (32 + 4000);
  std::vector<std::string> backlog;
  {
    Opened o = openJournal(_path, limit);
    ASSERT_TRUE(o.journal) << o.error;
    for (int i = 0; i < kBacklog; ++i) backlog.push_back(payload("b", i, 4000));
    appendAll(*o.journal, backlog);
    EXPECT_EQ(o.journal->append("one more", 1), Journal::AppendResult::Full);
  }
  // A waiting record damaged on disk: the open passes over it, and so does the reader.
  const off_t damaged = 64 + 700 * (32 + 4000) + 100;
  std::string bytes = readFile(_path);
  bytes[static_cast<size_t>(damaged)] ^= 0x20;
  writeFile(_path, bytes, 0600);

  Opened o = openJournal(_path, limit);
  ASSERT_TRUE(o.journal) << o.error;
  Journal& j = *o.journal;
  const uint64_t first = j.nextSequence() - kBacklog;
  JournalBacklog reader(j);
  EXPECT_EQ(reader.end(), j.nextSequence());
  std::vector<uint64_t> read;
  JournalRecord record;
  off_t offset = 0;
  const auto readOne = [&] {
    if (!reader.next(record, offset)) return false;
    EXPECT_LT(record.sequence, reader.end());
    EXPECT_EQ(record.payload, backlog.at(record.sequence - first)) << record.sequence;
    if (!read.empty()) {
      EXPECT_GT(record.sequence, read.back());
    }
    read.push_back(record.sequence);
    return true;
  };
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(readOne());
  // Delivery passes the reader, and new records of another size take what it freed.
  for (int i = 0; i < 600; ++i) {
    ASSERT_TRUE(j.front(record));
    ASSERT_TRUE(j.pop());
  }
  std::vector<std::string> taken;
  while (j.append(payload("n", static_cast<int>(taken.size()), 3000), 2) ==
         Journal::AppendResult::Appended) {
    taken.push_back(payload("n", static_cast<int>(taken.size()), 3000));
  }
  ASSERT_TRUE(j.commit());
  ASSERT_GT(taken.size(), 600u) << "the ring wrote over what delivery freed";
  while (readOne()) {
  }
  EXPECT_FALSE(reader.failed());
  for (uint64_t s = first + 600; s < first + kBacklog; ++s) {
    const bool hit = s == first + 700;
    EXPECT_EQ(std::count(read.begin(), read.end(), s), hit ? 0 : 1) << "event " << s;
  }

  // Wrapped: the older lap at the end of the file waits first.
  o.journal.reset();
  o = openJournal(_path, limit);
  ASSERT_TRUE(o.journal) << o.error;
  JournalBacklog wrapped(*o.journal);
  std::vector<std::string> order;
  while (wrapped.next(record, offset)) {
    JournalRecord at;
    ASSERT_TRUE(o.journal->recordAt(offset, record.sequence, at)) << record.sequence;
    EXPECT_EQ(at.payload, record.payload);
    order.push_back(record.payload);
  }
  EXPECT_FALSE(wrapped.failed());
  const std::vector<std::string> delivered = drain(*o.journal);
  EXPECT_EQ(order.size(), kBacklog - 600 - 1 + taken.size());
  EXPECT_EQ(order, delivered);
}

TEST(JournalPathTest, OneFileInTheSpoolWhateverTheHost) {
  struct Case {
    const char* host;
    const char* name;
  } cases[] = {
      {"srv", "srv-8631.journal"},
      {"print.example.com", "print.example.com-8631.journal"},
      {"", "-8631.journal"},
      {"../etc", "%2E.%2Fetc-8631.journal"},
      {"a/b c", "a%2Fb%20c-8631.journal"},
      {"::1", "%3A%3A1-8631.journal"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(journalPath("/var/spool/quorvane", c.host, 8631),
              std::string("/var/spool/quorvane/") + c.name);
  }
  const std::string longName = journalPath("/s/", std::string(300, 'h'), 1);
  EXPECT_LT(std::filesystem::path(longName).filename().string().size(), 255u);
  EXPECT_NE(longName, journalPath("/s/", std::string(299, 'h') + "i", 1));
}

TEST(InspectJournalTest, AMissingJournalHasNothingWaiting) {
  TempDir dir;
  std::string error;
  auto summary = inspectJournal(dir / "none.journal", error);
  ASSERT_TRUE(summary);
  const JournalSummary none = summary.value_or(JournalSummary{true, 1, {}, 1, 1});
  EXPECT_FALSE(none.exists);
  EXPECT_EQ(none.waiting, 0u);
}

}  // namespace
}  // namespace quorvane::notifier
