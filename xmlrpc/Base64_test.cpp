/*
 * Checks the Base64 functions through small string helpers. Fixed pairs pin the exact text and the
 * handling of malformed input, while generated byte strings exercise line breaks and round trips.
 * Failure messages carry the input or its length, which identifies the case inside a loop.
 */
#include "Base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using XmlRpc::base64Decode;
using XmlRpc::base64Encode;

std::string encode(const std::string& bytes) {
  std::string out;
  base64Encode(bytes.data(), bytes.size(), out);
  return out;
}

std::string decode(const std::string& text) {
  std::vector<char> out;
  base64Decode(text.data(), text.size(), out);
  return std::string(out.begin(), out.end());
}

std::string bytesUpTo(size_t n) {
  std::string s;
  // The cast keeps the low byte, and since 37 is odd, 256 consecutive positions give 256 different
  // bytes, NUL and high values among them.
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i * 37 + 11));
  return s;
}

TEST(Base64, EncodesInPaddedLinesOf72) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"A", "QQ=="}, {"AB", "QUI="}, {"ABC", "QUJD"}, {"\xff\xfe\xfd", "//79"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(encode(in), out) << in;

  // 54 bytes are exactly 18 groups, so even a text with nothing after it ends in a line feed.
  std::string line = encode(bytesUpTo(54));
  ASSERT_EQ(line.size(), 73u);
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), 72u);

  // The one extra byte adds four characters at 73 to 76, the last two being padding.
  std::string more = encode(bytesUpTo(55));
  ASSERT_EQ(more.size(), 77u);
  EXPECT_EQ(more.substr(0, 73), line);
  EXPECT_EQ(more.substr(75), "==");

  std::string big = encode(bytesUpTo(1000));
  for (size_t i = 72; i < big.size(); i += 73) EXPECT_EQ(big[i], '\n') << i;
  EXPECT_EQ(std::count(big.begin(), big.end(), '\r'), 0);
}

TEST(Base64, DecodingSkipsForeignBytesAndStopsAtPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"aGVsbG8=", "hello"},
      {"aGVs\n bG8=", "hello"},
      {"a\r\nG\tV!s*b G8", "hel"},  // foreign bytes inside a group; the cut group is dropped
      {"QUJDRA", "ABC"},
      {"QQ==", "A"},
      {"QQ=", "A"},
      {"QUI=", "AB"},
      {"=QUJD", ""},
      {"Q=UJD", ""},
      {"QUJD=QUJD", "ABC"},  // everything after '=' is ignored
      {"//79", "\xff\xfe\xfd"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(decode(in), out) << in;
}

TEST(Base64, RoundTripsEveryLength) {
  // These lengths cover all three remainders modulo 3 and pass the line boundaries at 54, 108 and
  // 162 bytes.
  for (size_t n = 0; n < 200; ++n) {
    std::string bytes = bytesUpTo(n);
    EXPECT_EQ(decode(encode(bytes)), bytes) << n;
  }
}

}  // namespace
