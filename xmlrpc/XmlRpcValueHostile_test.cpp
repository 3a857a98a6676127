// Reading values from a server that means harm: nesting deep enough to exhaust the stack, and
// texts on which a search to the end of the text once per element would take the square of
// the text's length. The texts are about 1 MiB, four times the largest reply body the client
// accepts.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "XmlReadState.h"
#include "XmlRpcValue.h"

namespace {

using XmlRpc::XmlReadState;
using XmlRpc::XmlRpcValue;

constexpr size_t kMiB = size_t{1024} * 1024;

std::string repeat(const std::string& piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// depth arrays inside one another, the innermost holding the string "x", and each closed.
std::string nestedArrays(int depth) {
  return repeat("<value><array><data>", static_cast<size_t>(depth)) + "<value>x</value>" +
         repeat("</data></array></value>", static_cast<size_t>(depth));
}

std::string nestedStructs(int depth) {
  return repeat("<value><struct><member><name>m</name>", static_cast<size_t>(depth)) +
         "<value><i4>1</i4></value>" +
         repeat("</member></struct></value>", static_cast<size_t>(depth));
}

TEST(XmlRpcValueHostile, NestingUpToTheLimitIsReadAndHandledWhole) {
  for (const std::string& text :
       {nestedArrays(XmlReadState::kMaxDepth - 1), nestedStructs(XmlReadState::kMaxDepth - 1)}) {
    XmlRpcValue value;
    int pos = 0;
    ASSERT_TRUE(value.readXml(text, pos));
    EXPECT_EQ(pos, static_cast<int>(text.size()));
    // Every recursion over the value: copy, compare, write, print, destroy.
    XmlRpcValue copy = value;
    EXPECT_TRUE(copy == value);
    EXPECT_EQ(copy.writeXml(), text);
    std::ostringstream printed;
    printed << copy;
    EXPECT_FALSE(printed.str().empty());
  }
}

TEST(XmlRpcValueHostile, NestingBeyondTheLimitFailsTheWholeRead) {
  const int over = XmlReadState::kMaxDepth;  // the string innermost is one level deeper
  const std::string deep = nestedArrays(over);
  const std::string cases[] = {
      deep,
      nestedStructs(over),
      // Deep inside an array element: the array must not just end before it and succeed.
      "<value><array><data><value><i4>1</i4></value>" + deep + "</data></array></value>",
      // Far beyond: a few MiB of openings and nothing else.
      repeat("<value><array><data>", 4 * kMiB / 20),
      repeat("<value><struct><member>", 4 * kMiB / 23),
  };
  for (const std::string& text : cases) {
    XmlRpcValue value = "stale";
    int pos = 0;
    EXPECT_FALSE(value.readXml(text, pos)) << text.substr(0, 80);
    EXPECT_EQ(pos, 0);
    EXPECT_FALSE(value.isValid());
  }
}

// Each text is about 1 MiB; a reader that searched to the end once per element would make
// about 10^11 steps on it, far past the test's time limit.
TEST(XmlRpcValueHostile, ReadingStaysLinearInTheText) {
  const size_t n = kMiB / 16;
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      // No "</value>" anywhere after the elements.
      {"values without closing tags", "<value><array><data>" + repeat("<value>a", n), true},
      // No "<name>" anywhere after the members, and no "</value>".
      {"members without names",
       "<value><struct>" + repeat("<member><value>a", n) + "</struct></value>", true},
      // A "<name>" only at the very end, its "</name>" missing.
      {"one late name", "<value><struct>" + repeat("<member><value>a", n) + "<name>", true},
      // White space that every enclosing array looks through again.
      {"white space under deep nesting",
       repeat("<value><array><data>", 200) + std::string(kMiB, ' '), true},
      // An element that fails and that every enclosing array tries again, each time reading
      // many members first.
      {"failing element under deep nesting",
       repeat("<value><array><data>", 200) + "<value><struct>" + repeat("<member><value>a", n) +
           "<member><value><nil/>",
       true},
      // A tag that never closes, found again by every enclosing array.
      {"unclosed tag under deep nesting",
       repeat("<value><array><data>", 200) + "<value><" + std::string(kMiB, 'x'), true},
      {"digits", "<value><double>" + std::string(kMiB, '1') + "</double></value>", true},
  };
  for (const Case& c : cases) {
    XmlRpcValue value;
    int pos = 0;
    EXPECT_EQ(value.readXml(c.text, pos), c.ok) << c.name;
  }
}

}  // namespace
