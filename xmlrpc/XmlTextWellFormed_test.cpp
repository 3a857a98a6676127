// Strings as the value writer emits them must be well-formed XML 1.0 in UTF-8 whatever bytes
// they held: job titles reach the server unfiltered, and a strict XML-RPC server refuses a
// whole call for one bad byte.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "Process.h"
#include "XmlRpcValue.h"
#include "XmlText.h"

namespace {

using namespace std::string_literals;
using XmlRpc::XmlRpcValue;

const std::string kR = "\xEF\xBF\xBD";  // U+FFFD

TEST(XmlTextWellFormed, ValidTextPassesAndEachBadByteOrCharacterIsReplaced) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain title", "plain title"},
      {"tab\tlf\ncr\r", "tab\tlf\ncr\r"},
      {"<a & 'b' \"c\">", "&lt;a &amp; &apos;b&apos; &quot;c&quot;&gt;"},
      {"\x7F", "\x7F"},  // DEL is an XML character
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E"},
      {"\xC2\x85", "\xC2\x85"},                                    // a C1 control: allowed
      {"\xEF\xBF\xBD", kR},                                        // U+FFFD itself passes
      {"\xED\x9F\xBF \xEE\x80\x80", "\xED\x9F\xBF \xEE\x80\x80"},  // around the surrogates
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},                    // U+10FFFF
      // C0 controls other than TAB, LF and CR, NUL included: one replacement each.
      {"a\x01"
       "b\x1B[31mc\x00"s,
       "a" + kR + "b" + kR + "[31mc" + kR},
      {"\x0B\x0C\x1F", kR + kR + kR},
      // U+FFFE and U+FFFF are not XML characters: one replacement for the character.
      {"\xEF\xBF\xBE\xEF\xBF\xBF", kR + kR},
      // Every byte of an invalid sequence is replaced on its own.
      {"\x80", kR},
      {"\xFF\xFE", kR + kR},
      {"\xE2\x82"
       "a",
       kR + kR + "a"},                          // cut short
      {"\xC0\xAF", kR + kR},                    // overlong '/'
      {"\xE0\x80\xAF", kR + kR + kR},           // overlong, three bytes
      {"\xF0\x80\x80\xAF", kR + kR + kR + kR},  // overlong, four bytes
      {"\xED\xA0\x80", kR + kR + kR},           // an encoded surrogate
      {"\xF4\x90\x80\x80", kR + kR + kR + kR},  // above U+10FFFF
      {"\xF5\x80", kR + kR},
      {"\xC3", kR},  // cut at the end
  };
  for (const Case& c : cases) {
    std::string out = "[";
    XmlRpc::xmlTextAppend(c.in, out);
    EXPECT_EQ(out, "[" + c.out) << c.in;
    EXPECT_EQ(XmlRpc::xmlTextLength(c.in), c.out.size()) << c.in;
    // Values and member names alike, and the writer's size matches what it writes.
    XmlRpcValue value = c.in;
    EXPECT_EQ(value.writeXml(), "<value>" + c.out + "</value>") << c.in;
    XmlRpcValue member;
    member[c.in] = 1;
    EXPECT_EQ(member.writeXml(), "<value><struct><member><name>" + c.out +
                                     "</name><value><i4>1</i4></value></member></struct></value>")
        << c.in;
  }
}

// Python's parser (expat underneath) is strict: any byte that is not well-formed fails the
// whole document. Random bytes, weighted towards the troublesome ones, in values and names.
TEST(XmlTextWellFormed, PythonParsesEveryCallStrictly) {
  std::mt19937 random(20240613);
  const std::string pieces[] = {"\x00"s,
                                "\x01",
                                "\x1B[2J",
                                "\n",
                                "\r",
                                "\t",
                                "\x7F",
                                "\x80",
                                "\xC3\xA9",
                                "\xC3",
                                "\xE2\x82\xAC",
                                "\xED\xA0\x80",
                                "\xEF\xBF\xBF",
                                "\xF0\x9F\x98\x80",
                                "\xF4\x90\x80\x80",
                                "\xFF",
                                "<",
                                "&",
                                "]]>",
                                "a",
                                " "};
  std::vector<std::string> texts;
  for (int i = 0; i < 200; ++i) {
    std::string text;
    int n = static_cast<int>(random() % 12);
    for (int j = 0; j < n; ++j) {
      if (random() % 4 == 0) {
        text.push_back(static_cast<char>(random() % 256));
      } else {
        text += pieces[random() % std::size(pieces)];
      }
    }
    texts.push_back(text);
  }
  std::string body =
      "<?xml version=\"1.0\"?>\r\n<methodCall><methodName>m</methodName>\r\n<params>";
  for (const std::string& text : texts) {
    XmlRpcValue member;
    member[text] = text;
    body += "<param>" + XmlRpcValue(text).writeXml() + "</param>";
    body += "<param>" + member.writeXml() + "</param>";
  }
  body += "</params></methodCall>\r\n";

  // Each value must be what its own valid text says: the well-formed parts arrive unchanged.
  const char* script = R"(
import sys, xmlrpc.client as x
params, method = x.loads(sys.stdin.buffer.read().decode('utf-8'))
if method != 'm' or len(params) != 400:
    sys.exit(1)
for i in range(0, 400, 2):
    (name, value), = params[i + 1].items()
    if name != params[i] or value != params[i]:
        print(repr(params[i]), repr(params[i + 1]))
        sys.exit(1)
print('ok')
)";
  quorvane::testsupport::RunOptions options;
  options.input = body;
  options.timeout = std::chrono::seconds(30);
  quorvane::testsupport::RunResult r = quorvane::testsupport::run(
      {QUORVANE_PYTHON3, "-c", script}, quorvane::testsupport::Environment(), options);
  EXPECT_TRUE(r.exitedWith(0)) << r;
  EXPECT_EQ(r.out, "ok\n");
}

}  // namespace
