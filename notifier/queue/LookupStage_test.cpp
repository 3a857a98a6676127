/*
 * Checks the two parts of the look-up stage that can be tested without a scheduler: the one-line
 * text record that keeps an event's looked-up answers, and the cache of printer models. The cache
 * takes the current time as an argument, so expiry and eviction are tested with made-up times and
 * no sleeping.
 */
#include "LookupStage.h"

#include <gtest/gtest.h>

#include <string>

#include "EventFacts.h"

namespace quorvane::notifier {
namespace {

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

}  // namespace
}  // namespace quorvane::notifier
