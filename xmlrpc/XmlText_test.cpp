#include "XmlText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;
using namespace XmlRpc;

// One row per call: the result and where the position ends up.
struct PositionCase {
  const char* tag;
  std::string text;
  int start;
  bool found;  // for the string-returning helpers: a non-empty result
  int end;
};

TEST(XmlText, SkipPastTagSearchesAnywhereAhead) {
  const PositionCase cases[] = {
      {"<value>", "<value>", 0, true, 7},
      {"<value>", "junk <x> <value>rest", 0, true, 16},
      {"<value>", "<value><value>", 1, true, 14},  // only occurrences at or after the start
      {"<value>", "<valu", 0, false, 0},
      {"<value>", "<value>", 7, false, 7},  // at the end
      {"<value>", "<value>", 99, false, 99},
      {"<value>", "<value>", -1, false, -1},
      {"</value>", "a\0b</value>"s, 0, true, 11},  // a plain search, not stopped by NUL
  };
  for (const auto& c : cases) {
    int pos = c.start;
    EXPECT_EQ(xmlSkipPastTag(c.tag, c.text, pos), c.found) << c.text << " from " << c.start;
    EXPECT_EQ(pos, c.end) << c.text << " from " << c.start;
  }
}

TEST(XmlText, TagFollowsOnlyAfterWhiteSpace) {
  const PositionCase cases[] = {
      {"<value>", "<value>", 0, true, 7},       {"<value>", " \t\r\n\v\f<value>x", 0, true, 13},
      {"<value>", "<value >", 0, false, 0},     {"<value>", "x<value>", 0, false, 0},
      {"<value>", "<VALUE>", 0, false, 0},      {"<value>", "   ", 0, false, 0},
      {"<value>", "<val", 0, false, 0},         // the tag runs past the end of the text
      {"<value>", " \0<value>"s, 0, false, 0},  // NUL ends the white space like the text's end
      {"<value>", "<value>", 7, false, 7},      {"<value>", "<value>", -3, false, -3},
      {"<data>", "<value><data>", 7, true, 13},
  };
  for (const auto& c : cases) {
    int pos = c.start;
    EXPECT_EQ(xmlTagFollows(c.tag, c.text, pos), c.found) << c.text << " from " << c.start;
    EXPECT_EQ(pos, c.end) << c.text << " from " << c.start;
  }
}

TEST(XmlText, NextTagReturnsTheWholeTag) {
  struct Case {
    std::string text;
    int start;
    std::string tag;
    int end;
  };
  const Case cases[] = {
      {"<i4>5", 0, "<i4>", 4},
      {"  <abc", 0, "<abc", 6},  // no '>' before the end: up to the end
      {"\n<nil/>x", 0, "<nil/>", 7},
      {"<i4 a=\"1\">", 0, "<i4 a=\"1\">", 10},
      {"</value>", 0, "</value>", 8},
      {"  x<i4>", 0, "", 0},
      {"   ", 0, "", 0},
      {"<ab\0cd>"s, 0, "<ab", 3},  // NUL ends the tag like the text's end
      {" \0<i4>"s, 0, "", 0},
      {"<i4>", 4, "", 4},
      {"<i4>", -1, "", -1},
  };
  for (const auto& c : cases) {
    int pos = c.start;
    EXPECT_EQ(xmlNextTag(c.text, pos), c.tag) << c.text;
    EXPECT_EQ(pos, c.end) << c.text;
  }
}

TEST(XmlText, TagContentIsRawAndSearchedFor) {
  struct Case {
    std::string text;
    int start;
    std::string content;
    int end;
  };
  const Case cases[] = {
      {"<name>rc</name>", 0, "rc", 15},
      {"junk<name>a&amp;b</name>tail", 0, "a&amp;b", 24},  // not unescaped
      {"<name></name>", 0, "", 13},
      {"<name>rc", 0, "", 0},  // no closing tag
      {"</name><name>", 0, "", 0},
      {"<name>a</name><name>b</name>", 1, "b", 28},
      {"<name>rc</name>", 15, "", 15},
      {"<name>rc</name>", -2, "", -2},
  };
  for (const auto& c : cases) {
    int pos = c.start;
    EXPECT_EQ(xmlTagContent("<name>", c.text, pos), c.content) << c.text;
    EXPECT_EQ(pos, c.end) << c.text;
  }
}

TEST(XmlText, EscapeReplacesExactlyTheFiveSpecialCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain text\n\t\xff", "plain text\n\t\xff"},
      {"a<b&c", "a&lt;b&amp;c"},
      {"<>&'\"", "&lt;&gt;&amp;&apos;&quot;"},
      {"&amp;", "&amp;amp;"},
      {"x\0<"s, "x\0&lt;"s},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(xmlEscape(in), out) << in;
}

TEST(XmlText, UnescapeReplacesTheFiveEntitiesInOnePass) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"no entities \xff", "no entities \xff"},
      {"&lt;&gt;&amp;&apos;&quot;", "<>&'\""},
      {"&lt;&#60;&foo;&", "<&#60;&foo;&"},
      {"&amp;lt;", "&lt;"},  // one pass only
      {"&lt", "&lt"},        // the semicolon is part of the entity
      {"&&lt;", "&<"},
      {"a&quot", "a&quot"},
      {"&LT;", "&LT;"},
      {"x\0&amp;y"s, "x\0&y"s},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(xmlUnescape(in), out) << in;
}

}  // namespace
