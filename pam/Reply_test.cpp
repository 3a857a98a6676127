/*
 * Sends replies through a temporary file and compares the whole line, braces and line end
 * included.
 */
#include "Reply.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace quorvane::pam {
namespace {

// The texts returned on failure match no expected line, so a broken temporary file fails the test.
std::string replyLine(bool valid, std::string_view message) {
  std::FILE* out = std::tmpfile();
  if (out == nullptr) return "(no tmpfile)";
  writeReply(out, valid, message);
  if (std::fseek(out, 0, SEEK_SET) != 0) {
    std::fclose(out);
    return "(fseek failed)";
  }
  std::string line;
  // An int keeps EOF apart from a byte 0xff.
  for (int c = std::fgetc(out); c != EOF; c = std::fgetc(out)) line += static_cast<char>(c);
  std::fclose(out);
  return line;
}

TEST(ReplyTest, TheMessageIsAJsonString) {
  using namespace std::string_literals;
  // The s suffix keeps the length of a literal, without which "nul\0byte" would end at its NUL.
  const struct {
    std::string message;
    std::string inReply;
  } cases[] = {
      {"Authentication failure", "Authentication failure"},
      {"", ""},
      {"say \"no\"", "say \\\"no\\\""},
      {"C:\\dir\\", "C:\\\\dir\\\\"},
      {"a\nb\rc\td\be\ff", "a\\nb\\rc\\td\\be\\ff"},
      {"\x01\x1f\x7f"s, "\\u0001\\u001f\\u007f"},
      {"nul\0byte"s, "nul\\u0000byte"},
      {"caf\xc3\xa9 ~ !", "caf\xc3\xa9 ~ !"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replyLine(false, c.message),
              "{\"valid\" : false, \"error\" : \"" + c.inReply + "\"}\n")
        << c.message;
  }
  EXPECT_EQ(replyLine(true, "ignored \""), "{\"valid\" : true}\n");
}

}  // namespace
}  // namespace quorvane::pam
