#include "ParseInteger.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace {

using namespace std::string_literals;
using XmlRpc::parseInteger;

// The C library's strtoll is the reference: the same number and the same end for every text,
// from every start, where strtoll sees the text up to its first NUL.
TEST(ParseInteger, ReadsWhatStrtollReads) {
  const std::string texts[] = {
      "",
      " ",
      "+",
      "-",
      "+-1",
      "-+1",
      "- 1",
      " \t\n\v\f\r42",
      "007",
      "-0",
      "12abc",
      "0x10",
      "1 2",
      "1e5",
      "\xa0\x31",
      "  -12\r\n",
      "9223372036854775807",
      "9223372036854775808",
      "-9223372036854775807",
      "-9223372036854775808",
      "-9223372036854775809",
      "18446744073709551615",
      "18446744073709551616",
      "99999999999999999999999",
      "-99999999999999999999999",
      "1\0002"s,
      "\0001"s,
  };
  for (const std::string& text : texts) {
    for (size_t start = 0; start <= text.size(); ++start) {
      const std::string terminated = text.c_str() + start;
      char* end = nullptr;
      const long long want = std::strtoll(terminated.c_str(), &end, 10);
      const size_t wantLength = static_cast<size_t>(end - terminated.c_str());

      size_t pos = start;
      long long got = -1;
      const bool ok = parseInteger(text, pos, got);
      SCOPED_TRACE(testing::PrintToString(text) + " from " + std::to_string(start));
      EXPECT_EQ(ok, wantLength != 0);
      if (ok) {
        EXPECT_EQ(got, want);
        EXPECT_EQ(pos, start + wantLength);
      } else {
        EXPECT_EQ(pos, start);
      }
    }
  }
}

}  // namespace
