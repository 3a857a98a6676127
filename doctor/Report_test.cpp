/*
 * Checks the wording of byteSize and duration against tables of inputs, mostly at the values where
 * one unit gives way to the next.
 */
#include "Report.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace quorvane::doctor {
namespace {

TEST(Report, WritesSizesInBinaryUnitsWithOneDecimal) {
  const struct {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {uint64_t{64} << 10, "64.0 KiB"},
      {uint64_t{256} << 20, "256.0 MiB"},
      {uint64_t{3} << 30, "3.0 GiB"},
      {uint64_t{2048} << 40, "2048.0 TiB"},  // no unit above TiB
  };
  for (const auto& c : cases) EXPECT_EQ(byteSize(c.bytes), c.text) << c.bytes;
}

// The last row is one second short of 5 h past two days and still reads 4 h, because the remainder
// is cut, not rounded.
TEST(Report, WritesSpansInTheirLargestUnitAndTheNext) {
  const struct {
    int64_t seconds;
    const char* text;
  } cases[] = {
      {-5, "0 s"},  // a clock set back
      {0, "0 s"},
      {59, "59 s"},
      {60, "1 min"},
      {3599, "59 min"},
      {3600, "1 h 0 min"},
      {3 * 3600 + 5 * 60 + 59, "3 h 5 min"},
      {86399, "23 h 59 min"},
      {86400, "1 d 0 h"},
      {2 * 86400 + 4 * 3600 + 3599, "2 d 4 h"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration(c.seconds), c.text) << c.seconds;
}

}  // namespace
}  // namespace quorvane::doctor
