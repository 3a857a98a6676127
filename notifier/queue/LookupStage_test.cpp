#include "LookupStage.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "EventFacts.h"
#include "Journal.h"
#include "TempDir.h"

namespace quorvane::notifier {
namespace {

// The heap that operator new has handed out and not got back, over every thread of the test
// program, and the most of it since the last mark: what a structure that grows with the
// backlog would show, however fast or slow the machine.
std::atomic<size_t> heapInUse{0};
std::atomic<size_t> heapPeak{0};

void* counted(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  const size_t size = malloc_usable_size(p);
  const size_t now = heapInUse.fetch_add(size) + size;
  size_t peak = heapPeak.load();
  while (now > peak && !heapPeak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void uncounted(void* p) {
  if (p == nullptr) return;
  heapInUse.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

TEST(EventFactsTest, ARecordReadsBackAsWrittenAndNothingElseReadsAsOne) {
  EventFacts facts;
  // 2^64 - 1, the largest value the field holds: a decoder going through a signed or narrower type
  // would lose it.
  facts.sequence = 18446744073709551615u;
  facts.eventCrc = 0x0badf00d;
  facts.answers = {false, 1797266441, 1797266442, "caf%C3%A9-2"};
  const auto back = decodeFacts(encodeFacts(facts));
  if (!back) FAIL() << "the record does not decode";
  EXPECT_EQ(back->sequence, facts.sequence);
  EXPECT_EQ(back->eventCrc, facts.eventCrc);
  EXPECT_EQ(back->answers.ownPrinter, false);
  EXPECT_EQ(back->answers.creationTime, 1797266441);
  EXPECT_EQ(back->answers.completedTime, 1797266442);
  EXPECT_EQ(back->answers.jobPrinter, "caf%C3%A9-2");

  // An empty printer name has to survive, although a record cut off before that field, the last of
  // the bad ones below, is turned down.
  facts.answers = {true, 0, 0, ""};
  const auto own = decodeFacts(encodeFacts(facts));
  if (!own) FAIL() << "the record does not decode";
  EXPECT_TRUE(own->answers.ownPrinter);
  EXPECT_EQ(own->answers.jobPrinter, "");

  for (const char* bad :
       {"", "F1", "F2 1 0 0 0 0 p", "F1 1 0 2 0 0 p", "F1 x 0 0 0 0 p", "F1 1 0 0 0 0"}) {
    EXPECT_FALSE(decodeFacts(bad).has_value()) << bad;
  }
  EXPECT_EQ(factsPath("/spool/127.0.0.1-8631.journal"), "/spool/127.0.0.1-8631.facts");
}

TEST(PrinterModelCacheTest, ShortLivedUnlessLifelongCaseBlindAndBounded) {
  using Clock = PrinterModelCache::Clock;
  const Clock::time_point t0{};
  PrinterModelCache cache;
  cache.store("Office", "Acme", t0);
  EXPECT_EQ(cache.find("oFFICE", t0 + PrinterModelCache::kShortLife - std::chrono::seconds(1)),
            "Acme");
  EXPECT_EQ(cache.find("office", t0 + PrinterModelCache::kShortLife), std::nullopt);
  cache.setLifelong(true);
  // Nothing was stored since the expired find above, so that find must have left the entry in
  // place.
  EXPECT_EQ(cache.find("office", t0 + std::chrono::hours(24 * 365)), "Acme");
  cache.drop("OFFICE");
  EXPECT_EQ(cache.find("office", t0), std::nullopt);

  // Full: the entry stored longest ago makes room, and only that one.
  for (size_t i = 0; i < PrinterModelCache::kCapacity; ++i) {
    // One second apart, so that p0 is clearly the oldest; the drop above left the cache empty, so
    // these fill it exactly.
    cache.store("p" + std::to_string(i), "m", t0 + std::chrono::seconds(i));
  }
  cache.store("one-more", "m", t0 + std::chrono::hours(1));
  EXPECT_EQ(cache.size(), PrinterModelCache::kCapacity);
  EXPECT_EQ(cache.find("p0", t0), std::nullopt);
  EXPECT_EQ(cache.find("p1", t0), "m");
  EXPECT_EQ(cache.find("one-more", t0), "m");
}

// Start-up on a large backlog, as after a long outage: the events waiting since before the
// start are read back a batch at a time, with their stored answers or without, and none of
// them, nor of the answers, is copied into memory. From before the journals are opened until
// the stage has gone through every waiting event, the heap grows by less than a tenth of what
// waits. The events are no notifications: the stage leaves them to delivery, to drop as
// unreadable, without a question to the scheduler.
TEST(LookupStageTest, AtStartTheBacklogIsReadBackInBatchesNotCopied) {
  constexpr int kEvents = 30000;
  const std::string payload(1000, 'x');
  testsupport::TempDir dir;
  const std::string journalFile = dir / "srv-8631.journal";
  const auto open = [](const std::string& path) {
    std::string error;
    bool busy = false;
    std::vector<JournalNote> notes;
    auto journal = Journal::open(path, uint64_t{64} << 20, error, busy, notes);
    EXPECT_TRUE(journal) << path << ": " << error;
    return journal;
  };
  uint64_t last = 0;
  {
    auto journal = open(journalFile);
    auto facts = open(factsPath(journalFile));
    if (!journal || !facts) FAIL() << "cannot make the backlog";
    for (int i = 0; i < kEvents; ++i) {
      last = journal->nextSequence();
      ASSERT_EQ(journal->append(payload, 1), Journal::AppendResult::Appended);
      EventFacts f;
      f.sequence = last;
      f.eventCrc = eventCrc(payload);
      f.answers = {false, 1797266441, 1797266442, "office"};
      ASSERT_EQ(facts->append(encodeFacts(f), 1), Journal::AppendResult::Appended);
    }
    ASSERT_TRUE(journal->commit());
    ASSERT_TRUE(facts->commit());
  }
  const size_t waitingBytes = static_cast<size_t>(kEvents) * payload.size();
  const std::string stored = testsupport::readFile(factsPath(journalFile));

  for (const bool answersStored : {true, false}) {
    SCOPED_TRACE(answersStored ? "answers stored" : "no answers stored");
    testsupport::writeFile(factsPath(journalFile), answersStored ? stored : "", 0600);
    const size_t before = heapInUse.load();
    heapPeak.store(before);
    auto journal = open(journalFile);
    if (!journal) FAIL() << "cannot open the backlog";
    ASSERT_EQ(journal->waiting(), static_cast<uint64_t>(kEvents));
    LookupStage stage(*journal, open(factsPath(journalFile)), std::chrono::seconds(1));
    const auto limit = LookupStage::Clock::now() + std::chrono::seconds(120);
    stage.waitForAnswers(last, limit);
    ASSERT_LT(LookupStage::Clock::now(), limit) << "the stage did not go through the backlog";
    EXPECT_LT(heapPeak.load() - before, waitingBytes / 10)
        << "the heap grew by " << (heapPeak.load() - before) << " bytes for " << waitingBytes
        << " bytes waiting";
  }
}

}  // namespace
}  // namespace quorvane::notifier

void* operator new(std::size_t size) {
  return quorvane::notifier::counted(std::malloc(size ? size : 1));
}
void operator delete(void* p) noexcept { quorvane::notifier::uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { quorvane::notifier::uncounted(p); }
