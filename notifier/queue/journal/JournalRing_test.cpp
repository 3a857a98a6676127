/*
 * Checks where placeInRing puts a record of 100 bytes, and how ring positions compare across laps.
 * The placement cases are rows of one table, each run through the same call and the same two
 * expectations. Both the function and the positions are plain values, so no file or journal is set
 * up.
 */
#include "JournalRing.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "JournalFormat.h"

namespace quorvane::notifier {
namespace {

constexpr off_t kSize = 100;           // the record to place, header included
constexpr off_t kStart = kHeaderSize;  // where the ring of records starts
// Far above the other rows' limits, yet small enough that adding kSize cannot overflow off_t.
constexpr off_t kFar = off_t{1} << 40;

struct Case {
  const char* what;
  off_t end;  // where the taking side's last record ends
  uint64_t writerLaps;
  RingPosition durable;  // where the last synced mark shows delivery
  uint64_t sizeLimit;
  off_t offset;  // expected; -1: nowhere
  bool wraps;
};

TEST(JournalRingTest, ARecordGoesWhereItPassesNeitherTheLimitNorTheSyncedMark) {
  // On the same lap, 900 + 100 just meets the limit of 1000, while 901 + 100 passes it; the record
  // then needs bytes 64 to 164 freed, so a synced mark at 163 leaves it nowhere to go. A lap
  // ahead, only the mark counts: 300 + 100 reaches 400 and fits, 301 does not.
  const Case cases[] = {
      {"empty: just after the header", kStart, 0, {kStart, 0}, 1000, kStart, false},
      {"under the limit: after the last record", 500, 0, {kStart, 0}, 1000, 500, false},
      {"ending at the limit: after the last record", 900, 0, {kStart, 0}, 1000, 900, false},
      {"past the limit: wraps into the room freed", 901, 0, {300, 0}, 1000, kStart, true},
      {"wraps into exactly the room freed", 901, 0, {kStart + kSize, 0}, 1000, kStart, true},
      {"a byte too little freed: full", 901, 0, {kStart + kSize - 1, 0}, 1000, -1, false},
      {"past the limit, nothing freed: full", 901, 0, {kStart, 0}, 1000, -1, false},
      {"limit under one record: full", kStart, 0, {kStart, 0}, kStart + kSize - 1, -1, false},
      {"a limit past off_t: no limit", kFar, 0, {kStart, 0}, UINT64_MAX, kFar, false},
      {"a lap ahead: after the last record", 200, 1, {400, 0}, 1000, 200, false},
      {"a lap ahead: ending at the synced mark", 300, 1, {400, 0}, 1000, 300, false},
      {"a lap ahead: past the mark, under the limit", 301, 1, {400, 0}, 1 << 20, -1, false},
      {"a lap ahead: never wraps again", 950, 3, {1000, 2}, 1000, -1, false},
  };
  for (const Case& c : cases) {
    // Names the failing row, since all rows share the expectations below.
    SCOPED_TRACE(c.what);
    const RingPlace place = placeInRing(kSize, c.end, c.writerLaps, c.durable, c.sizeLimit);
    EXPECT_EQ(place.offset, c.offset);
    EXPECT_EQ(place.wraps, c.wraps);
  }
}

TEST(JournalRingTest, APositionOnALaterLapComesAfterAnyOffsetOfAnEarlierOne) {
  // By offset alone 1000 would come after 64; the lap decides first.
  EXPECT_TRUE((RingPosition{1000, 0} < RingPosition{kHeaderSize, 1}));
  EXPECT_TRUE((RingPosition{kHeaderSize, 1} < RingPosition{200, 1}));
  EXPECT_FALSE((RingPosition{200, 1} < RingPosition{200, 1}));
  EXPECT_TRUE((RingPosition{200, 1} == RingPosition{200, 1}));
  EXPECT_FALSE((RingPosition{200, 1} == RingPosition{200, 2}));
}

}  // namespace
}  // namespace quorvane::notifier
