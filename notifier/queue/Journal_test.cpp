/*
 * Exercises the delivery journal on real files in a temporary directory: order and durability,
 * reopening, locking, the size limit, recovery from damage and two threads at once. The helpers
 * mirror a record's life: appendAll runs append and then commit, while drain alternates front and
 * pop until front returns false. State passes from step to step through the file at one path and
 * the lock on it, so a journal must be destroyed before the same path can be opened again. The
 * last two tests check file naming and the look at a journal that does not exist, and open no
 * journal.
 */
#include "Journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"

namespace quorvane::notifier {
namespace {

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// 1 MiB, ample for the tests that are not about the limit.
constexpr uint64_t kLimit = uint64_t{1} << 20;

// Keeps what open reports beside the journal it returns, so a failed open can still be examined.
// It owns the journal: resetting the pointer or leaving the scope gives up the lock.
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
  // The loop ends when front returns false, which means either nothing left or a read failure, so
  // callers compare the result with what they expect. Popping the last record also cuts the file
  // back to its header.
  std::vector<std::string> out;
  JournalRecord record;
  while (journal.front(record)) {
    out.push_back(record.payload);
    EXPECT_TRUE(journal.pop());
  }
  return out;
}

// A fatal assertion in here returns from this helper only; the calling test carries on. Such
// assertions also require the function to return void.
void appendAll(Journal& journal, const std::vector<std::string>& payloads, int64_t arrival = 7) {
  for (const auto& p : payloads)
    ASSERT_EQ(journal.append(p, arrival), Journal::AppendResult::Appended);
  ASSERT_TRUE(journal.commit());
}

class JournalTest : public ::testing::Test {
 protected:
  // Must stay declared before _path, whose initialiser uses it.
  TempDir _dir{"quorvane-journal-test"};
  std::string _path = _dir / "srv-8631.journal";
};

TEST_F(JournalTest, RecordsLeaveInOrderOnlyOnceCommittedAndTheFileShrinksWhenDrained) {
  Opened o = openJournal(_path);
  ASSERT_TRUE(o.journal) << o.error;
  EXPECT_TRUE(o.notes.empty());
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

  // The explicit length 6 keeps the zero byte inside the payload, which a plain literal would end
  // at. "one" was read by front above but never popped, so the drain below must return it again.
  appendAll(j, {"two", std::string("th\0ree", 6)});
  EXPECT_EQ(drain(j), (std::vector<std::string>{"one", "two", std::string("th\0ree", 6)}));
  EXPECT_EQ(j.waiting(), 0u);
  // 64 bytes is the bare file header: the records are gone from the file, not just marked as
  // delivered.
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
  // Six records were written and two popped, leaving c, d, e and f. The look at the file below
  // must agree, although the open journal holds the lock at that moment.
  EXPECT_EQ(o.journal->waiting(), 4u);
  std::string error;
  auto summary = inspectJournal(_path, error);
  ASSERT_TRUE(summary) << error;
  EXPECT_EQ(summary.value_or(JournalSummary{}).waiting, 4u);
  EXPECT_EQ(summary.value_or(JournalSummary{}).oldestArrival, 50);
  EXPECT_EQ(drain(*o.journal), (std::vector<std::string>{"c", "d", "e", "f"}));

  // Sequence numbers go on after the file was cut back: nothing delivered comes again.
  appendAll(*o.journal, {"g"});
  // The old journal has to go first: the assignment below evaluates its right side before
  // replacing o, so the open would otherwise find the lock still held.
  o.journal.reset();
  o = openJournal(_path);
  EXPECT_EQ(drain(*o.journal), (std::vector<std::string>{"g"}));
}

TEST_F(JournalTest, ASecondOpenerIsTurnedAwayAsBusy) {
  Opened first = openJournal(_path);
  ASSERT_TRUE(first.journal);
  // flock belongs to the open file, not to the process, so a second open in the same process
  // conflicts just as one from another process would.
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
  // The link's target does not exist. Had the open followed the link while creating the journal,
  // the target would appear, which the last check rules out.
  std::filesystem::create_symlink(_dir / "elsewhere", _path);
  EXPECT_FALSE(openJournal(_path).journal) << "a symbolic link is not followed";
  EXPECT_FALSE(std::filesystem::exists(_dir / "elsewhere"));
}

TEST_F(JournalTest, TakesNothingPastTheSizeLimit) {
  // Room for exactly three records: a 64-byte header and three times 32 bytes of record header
  // plus 100 of payload make 460. A fourth would end at 592 and is refused; once the drain has cut
  // the file back to 64, it fits again.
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
  // Where the last record starts: 277 bytes in all, less 32 of record header and 13 of payload,
  // gives 232.
  const size_t lastRecord = original.size() - (32 + payloads.back().size());

  auto reopen = [&](const std::string& content, const std::string& label,
                    const std::vector<std::string>& mayComeAgain = {}) {
    // Written afresh each time, because the drain below changes the file.
    writeFile(_path, content, 0600);
    Opened o = openJournal(_path);
    EXPECT_TRUE(o.journal) << label << ": " << o.error;
    if (!o.journal) return std::make_pair(std::vector<std::string>{}, o.notes);
    auto out = drain(*o.journal);
    // Never invented, never reordered, never delivered twice.
    size_t at = 0;
    for (const auto& p : out) {
      // Only the first record out may be the repeated one, and only when the caller allows it.
      if (at == 0 && &p == &out.front() && !mayComeAgain.empty() && p == mayComeAgain[0]) continue;
      while (at < payloads.size() && payloads[at] != p) ++at;
      // Payloads passed over count as dropped; the position never moves back, so a repeat or a
      // swap runs off the end. For "first record" and "the third one" it goes from 0 to 1, skips
      // "second", and ends at 3.
      EXPECT_LT(at, payloads.size()) << label << ": unexpected record \"" << p << "\"";
      ++at;
    }
    return std::make_pair(out, o.notes);
  };

  // Starts one byte into the last record: a cut exactly at its start would leave a file of whole
  // records, with nothing torn to report.
  for (size_t cut = lastRecord + 1; cut < original.size(); ++cut) {
    const std::string label = "cut at " + std::to_string(cut);
    auto [out, notes] = reopen(original.substr(0, cut), label);
    EXPECT_EQ(out, (std::vector<std::string>{payloads[0], payloads[1]})) << label;
    ASSERT_EQ(notes.size(), 1u) << label;
    EXPECT_FALSE(notes[0].eventsLost) << label;
    EXPECT_NE(notes[0].text.find("incomplete record"), std::string::npos) << notes[0].text;
  }

  // Starts after the header. The XOR with a nonzero value guarantees that the byte really changes.
  for (size_t at = 64; at < original.size(); ++at) {
    std::string damaged = original;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x5A);
    const std::string label = "byte " + std::to_string(at) + " changed";
    auto [out, notes] = reopen(damaged, label);
    ASSERT_FALSE(notes.empty()) << label;
    const size_t missing = payloads.size() - out.size();
    if (at >= lastRecord) {
      EXPECT_EQ(missing, 1u) << label;  // at the end: nothing after it to tell damage from a tear
    } else if (notes[0].eventsLost) {
      // One byte lies in one record, so its neighbours must survive. Byte 150, the first of "first
      // record"'s header, costs that record, and the other two still come out.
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
    // Three records come out when the older mark was hit, four when the newest was and "delivered
    // too" returns.
    EXPECT_GE(out.size(), payloads.size()) << label;
    EXPECT_LE(out.size(), payloads.size() + 1) << label;
  }
}

TEST_F(JournalTest, TakingAndDeliveringRunTogether) {
  // 20000 records of at most 37 bytes come to 740,000, so the limit is not reached even if the
  // taker finishes before anything is delivered.
  Opened o = openJournal(_path, uint64_t{64} << 20);
  ASSERT_TRUE(o.journal);
  Journal& j = *o.journal;
  constexpr int kCount = 20000;
  std::thread taker([&] {
    for (int i = 0; i < kCount; ++i) {
      ASSERT_EQ(j.append(std::to_string(i), i), Journal::AppendResult::Appended);
      if (i % 37 == 0) j.commit();
    }
    // The last commit in the loop is at 19980; without this one the 19 records after it would
    // never reach front.
    j.commit();
  });
  int expected = 0;
  JournalRecord record;
  // An empty front is normal here, since the taker may be behind, so time is what ends the loop if
  // records stop coming.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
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
}

// Besides the slash, colon and space, a leading dot is escaped while later dots stand, so "../etc"
// becomes "%2E.%2Fetc" and no name here begins with a dot.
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
  // A 300-character host must still give a name below 255. The second host differs only in its
  // last character, so simply cutting the name short would make the two share a file.
  const std::string longName = journalPath("/s/", std::string(300, 'h'), 1);
  EXPECT_LT(std::filesystem::path(longName).filename().string().size(), 255u);
  EXPECT_NE(longName, journalPath("/s/", std::string(299, 'h') + "i", 1));
}

TEST(InspectJournalTest, AMissingJournalHasNothingWaiting) {
  TempDir dir;
  std::string error;
  auto summary = inspectJournal(dir / "none.journal", error);
  ASSERT_TRUE(summary);
  // The fallback holds the opposite of what is expected, so an empty result could not pass for a
  // missing journal.
  const JournalSummary none = summary.value_or(JournalSummary{true, 1, {}, 1});
  EXPECT_FALSE(none.exists);
  EXPECT_EQ(none.waiting, 0u);
}

}  // namespace
}  // namespace quorvane::notifier
