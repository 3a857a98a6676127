// The XML-RPC text form of values: the writer and the reader by table, then both directions
// against Python's xmlrpc.client, an implementation no one here wrote.

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "Process.h"
#include "XmlRpcValue.h"
#include "XmlText.h"

namespace {

using namespace std::string_literals;
using XmlRpc::XmlRpcValue;

// Stores the numbers as they appear in the XML text, so 2024 stays 2024 and January is 1. This is
// the form the reader produces, not the C library's years since 1900 and months from 0. The
// remaining fields are zero.
struct tm dateTime(int year, int month, int day, int hour, int minute, int second) {
  struct tm t = {};
  t.tm_year = year;
  t.tm_mon = month;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

// Takes a string so that the cases can write bytes as literals; the copy goes by the string's
// length, so zero bytes are kept.
XmlRpcValue bytesValue(const std::string& bytes) {
  return XmlRpcValue(XmlRpcValue::ValueBytes(bytes.begin(), bytes.end()));
}

// The bytes 0, 1, 2 and so on, n of them. The cast wraps after 255, so a length of 256 holds every
// byte value once.
std::string bytesUpTo(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// requireArray comes first so that an empty list gives an empty array and not a KindNone value,
// which would write no text at all.
XmlRpcValue arrayOf(std::vector<XmlRpcValue> elements) {
  XmlRpcValue v;
  v.requireArray(0);
  // Each index is one past the current end, so the array grows by one element per step.
  for (size_t i = 0; i < elements.size(); ++i) v[static_cast<int>(i)] = elements[i];
  return v;
}

// As in arrayOf, requireStruct makes an empty list a struct. A name given twice would keep its
// last value here, whereas the reader keeps the first. The members are written in the map's order,
// not in the order of the list.
XmlRpcValue structOf(const std::vector<std::pair<std::string, XmlRpcValue>>& members) {
  XmlRpcValue v;
  v.requireStruct();
  for (const auto& [name, value] : members) v[name] = value;
  return v;
}

// Compares whole texts, so any change to tags, escaping, number format or member order shows up
// here.
TEST(XmlRpcValueXml, WriterTable) {
  struct Case {
    XmlRpcValue value;
    std::string xml;
  };
  // The base64 text of the bytes 0 to 53: 54 bytes make 18 groups of 3, and so 72 characters. The
  // line break follows a full line even when no more data comes, as the 54-byte case shows; the
  // 55th byte then adds "Ng==" with no break after it.
  std::string line = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1\n";
  // A year below 1000 is padded with a space, not a zero. The year -12024 takes six characters,
  // which would make the date text 19 long, so its last digit is lost to the cut.
  const Case cases[] = {
      {XmlRpcValue(), ""},
      {XmlRpcValue("a<b&c"), "<value>a&lt;b&amp;c</value>"},
      // A byte that is not UTF-8 is replaced (U+FFFD): the text must be well-formed XML.
      {XmlRpcValue("'\">\n\xff"), "<value>&apos;&quot;&gt;\n\xef\xbf\xbd</value>"},
      {XmlRpcValue(""), "<value></value>"},
      {XmlRpcValue(-5), "<value><i4>-5</i4></value>"},
      {XmlRpcValue(INT_MIN), "<value><i4>-2147483648</i4></value>"},
      {XmlRpcValue(1.5), "<value><double>1.500000</double></value>"},
      {XmlRpcValue(-1e-7), "<value><double>-0.000000</double></value>"},
      {XmlRpcValue(true), "<value><boolean>1</boolean></value>"},
      {XmlRpcValue(false), "<value><boolean>0</boolean></value>"},
      {XmlRpcValue(dateTime(2024, 1, 2, 3, 4, 5)),
       "<value><dateTime.iso8601>20240102T03:04:05</dateTime.iso8601></value>"},
      {XmlRpcValue(dateTime(999, 12, 31, 23, 59, 0)),
       "<value><dateTime.iso8601> 9991231T23:59:00</dateTime.iso8601></value>"},
      // Out-of-range fields lengthen the text, which is cut to 18 characters.
      {XmlRpcValue(dateTime(-12024, 1, 2, 3, 4, 5)),
       "<value><dateTime.iso8601>-120240102T03:04:0</dateTime.iso8601></value>"},
      {bytesValue(""), "<value><base64></base64></value>"},
      {bytesValue("hello"), "<value><base64>aGVsbG8=</base64></value>"},
      {bytesValue(bytesUpTo(54)), "<value><base64>" + line + "</base64></value>"},
      {bytesValue(bytesUpTo(55)), "<value><base64>" + line + "Ng==</base64></value>"},
      {arrayOf({1, "x"}),
       "<value><array><data><value><i4>1</i4></value><value>x</value></data></array></value>"},
      {arrayOf({}), "<value><array><data></data></array></value>"},
      // A KindNone element writes nothing and disappears.
      {arrayOf({1, XmlRpcValue(), "x"}),
       "<value><array><data><value><i4>1</i4></value><value>x</value></data></array></value>"},
      {structOf({{"rc", 0}, {"error", "e"}}),
       "<value><struct><member><name>error</name><value>e</value></member><member><name>rc</name>"
       "<value><i4>0</i4></value></member></struct></value>"},
      // Byte order of names: upper case before lower, a prefix first, high bytes last.
      {structOf({{"\xc3\xa9", 1}, {"ab", 2}, {"a", 3}, {"B", 4}}),
       "<value><struct><member><name>B</name><value><i4>4</i4></value></member><member><name>a"
       "</name><value><i4>3</i4></value></member><member><name>ab</name><value><i4>2</i4>"
       "</value></member><member><name>\xc3\xa9</name><value><i4>1</i4></value></member>"
       "</struct></value>"},
      {structOf({{"a&b", XmlRpcValue()}}),
       "<value><struct><member><name>a&amp;b</name></member></struct></value>"},
      {arrayOf({arrayOf({structOf({{"k", arrayOf({})}})})}),
       "<value><array><data><value><array><data><value><struct><member><name>k</name><value>"
       "<array><data></data></array></value></member></struct></value></data></array></value>"
       "</data></array></value>"},
  };
  // The expected text doubles as the failure message, since it identifies the row.
  for (const auto& c : cases) EXPECT_EQ(c.value.writeXml(), c.xml) << c.xml;
}

// writeXml reserves xmlSize() and then appends the text; the two are computed apart, so a
// case where they differ would make the buffer regrow or waste room. Every kind, each place a
// text is escaped or replaced, and every base64 length across a line break.
TEST(XmlRpcValueXml, SizeIsTheLengthOfTheText) {
  // No expected texts are needed, because only the two lengths are compared; new kinds or escapes
  // can simply be added to the list. The literals with the s suffix keep their full length, so the
  // text after the zero byte in "nul\0inside" is tested too.
  std::vector<XmlRpcValue> values = {
      XmlRpcValue(),
      XmlRpcValue(true),
      XmlRpcValue(false),
      XmlRpcValue(0),
      XmlRpcValue(-5),
      XmlRpcValue(INT_MAX),
      XmlRpcValue(INT_MIN),
      XmlRpcValue(0.0),
      XmlRpcValue(-0.0),
      XmlRpcValue(1.5),
      XmlRpcValue(-1e-7),
      XmlRpcValue(1e300),
      XmlRpcValue(-1.7976931348623157e308),
      XmlRpcValue(4.9e-324),
      XmlRpcValue(std::nan("")),
      XmlRpcValue(-HUGE_VAL),
      XmlRpcValue(""),
      XmlRpcValue("plain"),
      XmlRpcValue("<>&'\"&amp;"),
      XmlRpcValue("tab\tline\ncr\r"),
      XmlRpcValue("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"),
      // Invalid UTF-8: lone continuation, cut sequences, overlong forms, encoded surrogates,
      // beyond U+10FFFF, and bytes that never start a sequence.
      XmlRpcValue("\x80\xbf"),
      XmlRpcValue("a\xc3"),
      XmlRpcValue("\xe2\x82"),
      XmlRpcValue("\xf0\x9f\x98"),
      XmlRpcValue("\xc0\xaf\xe0\x80\xaf\xf0\x80\x80\xaf"),
      XmlRpcValue("\xed\xa0\x80\xed\xbf\xbf"),
      XmlRpcValue("\xf4\x90\x80\x80\xf5\x80\x80\x80"),
      XmlRpcValue("\xc1\xf8\xfe\xff"),
      // Characters XML 1.0 forbids: C0 controls other than TAB, LF, CR; U+FFFE, U+FFFF.
      XmlRpcValue("\x01\x08\x0b\x0c\x1f\x7f"s),
      XmlRpcValue("nul\0inside"s),
      XmlRpcValue("\xef\xbf\xbe\xef\xbf\xbf\xef\xbf\xbd"),
      XmlRpcValue(dateTime(2024, 1, 2, 3, 4, 5)),
      XmlRpcValue(dateTime(999, 12, 31, 23, 59, 0)),
      XmlRpcValue(dateTime(0, 0, 0, 0, 0, 0)),
      XmlRpcValue(dateTime(-12024, 1, 2, 3, 4, 5)),
      XmlRpcValue(dateTime(INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN)),
      XmlRpcValue(dateTime(2024, 100, 200, 300, 400, 500)),
      arrayOf({}),
      arrayOf({XmlRpcValue()}),
      arrayOf({1, XmlRpcValue(), "x<y", XmlRpcValue(true), XmlRpcValue(2.5)}),
      structOf({}),
      structOf({{"rc", 0}, {"error", "e"}}),
      structOf({{"", 1}, {"a&b<c>", XmlRpcValue()}, {"\xff\x01name", "v\xfe"}}),
      arrayOf({arrayOf({structOf({{"k", arrayOf({})}, {"s", structOf({})}})}), arrayOf({})}),
      structOf({{"nested", structOf({{"deeper", arrayOf({bytesValue("abcd"), "&"})}})}}),
  };
  // A base64 line holds 3 * 18 = 54 bytes. The loop runs to 165, three full lines and 3 bytes
  // more, so it meets each padding length and the lengths just before, at and after each line
  // break.
  for (size_t n = 0; n <= 3 * 18 * 3 + 3; ++n) values.push_back(bytesValue(bytesUpTo(n)));
  // One array holding a copy of everything so far checks that the sizes of nested values add up.
  // arrayOf takes its argument by value, so the list is copied before it grows.
  values.push_back(arrayOf(values));
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(values[i].xmlSize(), values[i].writeXml().size()) << i << ": " << values[i];
  }
}

// Doubles are never cut: the whole "%f" text is written, so large ones keep their value.
TEST(XmlRpcValueXml, LargeDoublesAreWrittenWhole) {
  std::string xml = XmlRpcValue(-1.7976931348623157e308).writeXml();
  // 317 is one minus sign, 309 digits before the point, the point itself and six digits after it.
  EXPECT_EQ(xml.size(), std::string("<value><double></double></value>").size() + 317);
  XmlRpcValue back;
  int pos = 0;
  ASSERT_TRUE(back.readXml(xml, pos));
  // The digits before the point are written in full, so reading them gives exactly the same
  // double. Small numbers do not have this property: -1e-7 is written as -0.000000.
  EXPECT_EQ(back, XmlRpcValue(-1.7976931348623157e308));
}

// Each row gives a text, whether reading it succeeds, the value afterwards and the position
// afterwards. Failing rows expect an empty value and position 0, where the read began.
TEST(XmlRpcValueXml, ReaderTable) {
  struct Case {
    std::string text;
    bool ok;
    XmlRpcValue value;  // KindNone after a failed read
    int end;            // -1: the end of the text
  };
  // An array left open after two good elements, so that rows can continue it in different ways.
  const std::string pair = "<value><array><data><value><i4>1</i4></value><value>x</value>";
  // Integers keep their low 32 bits. A number held at 2^63-1 has all of those set and reads as -1,
  // one held at -2^63 has none set and reads as 0, and -9223372036854775807 has just the lowest
  // set and reads as 1. In the row with a third element that cannot be read, 21 is the length of
  // "<value><nil/></value>"; the element holding 4 after it is never reached.
  const Case cases[] = {
      {"<value>hello</value>", true, "hello", -1},
      {"<value></value>", true, "", -1},
      {"<value>  </value>", true, "  ", -1},
      {"  <value>x</value>", true, "x", -1},
      {"<value> \n x</value>", true, " \n x", -1},
      {"<value>a&lt;b&amp;c&#60;</value>", true, "a<b&c&#60;", -1},
      {"<value><string>a&amp;b</string></value>", true, "a&b", -1},
      {"<value><string></string></value>", true, "", -1},
      {"<value>\0x</value>"s, true, "\0x"s, -1},
      {"<value>\xc3\xa9</value>", true, "\xc3\xa9", -1},
      {"<value>no end", false, {}, 0},
      {"<value><i4> 42</i4></value>", true, 42, -1},
      {"<value><int>42</int></value>", true, 42, -1},
      {"<value><int>+7xyz</int></value>", true, 7, -1},
      {"<value><i4>-2147483648</i4></value>", true, INT_MIN, -1},
      {"<value><i4>4294967297</i4></value>", true, 1, -1},
      {"<value><i4>-2147483649</i4></value>", true, INT_MAX, -1},
      {"<value><i4>99999999999999999999</i4></value>", true, -1, -1},  // held at 2^63-1
      {"<value><i4>-99999999999999999999</i4></value>", true, 0, -1},  // held at -2^63
      {"<value><i4>-9223372036854775807</i4></value>", true, 1, -1},
      {"<value><i4>x</i4></value>", false, {}, 0},
      {"<value><i4>- 1</i4></value>", false, {}, 0},
      {"<value><i4>", false, {}, 0},
      {"<value><i4>5", true, 5, -1},  // nothing closes it: stops after the number
      {"<value><boolean>1</boolean></value>", true, XmlRpcValue(true), -1},
      {"<value><boolean> 0</boolean></value>", true, XmlRpcValue(false), -1},
      {"<value><boolean>2</boolean></value>", false, {}, 0},
      {"<value><boolean>true</boolean></value>", false, {}, 0},
      {"<value><double>1.5</double></value>", true, XmlRpcValue(1.5), -1},
      {"<value><double> -2.5e3</double></value>", true, XmlRpcValue(-2500.0), -1},
      {"<value><double>0x1p-2</double></value>", true, XmlRpcValue(0.25), -1},
      {"<value><double>.</double></value>", false, {}, 0},
      {"<value><dateTime.iso8601>20240102T03:04:05</dateTime.iso8601></value>", true,
       XmlRpcValue(dateTime(2024, 1, 2, 3, 4, 5)), -1},
      {"<value><dateTime.iso8601>20240102T03:04:05Z</dateTime.iso8601></value>", true,
       XmlRpcValue(dateTime(2024, 1, 2, 3, 4, 5)), -1},
      {"<value><dateTime.iso8601>2024-01-02T03:04:05</dateTime.iso8601></value>", false, {}, 0},
      {"<value><dateTime.iso8601>20240102T03:04</dateTime.iso8601></value>", false, {}, 0},
      {"<value><dateTime.iso8601>20240102T03:04:05", false, {}, 0},
      {"<value><base64>aGVs\n bG8=</base64></value>", true, bytesValue("hello"), -1},
      {"<value><base64>QUJDRA</base64></value>", true, bytesValue("ABC"), -1},
      {"<value><base64></base64></value>", true, bytesValue(""), -1},
      {"<value><base64>QUJD", false, {}, 0},
      {"<value><nil/></value>", false, {}, 0},
      {"<value><i8>1</i8></value>", false, {}, 0},
      {"<value><i4 a=\"1\">1</i4></value>", false, {}, 0},
      {"<value ><i4>1</i4></value>", false, {}, 0},
      {"<value>", false, {}, 0},
      {"", false, {}, 0},
      {"x<value>1</value>", false, {}, 0},
      {pair + "</data></array></value>", true, arrayOf({1, "x"}), -1},
      {"<value><array><data></data></array></value>", true, arrayOf({}), -1},
      {"<value><array></array></value>", false, {}, 0},
      {"<value><array><data>", true, arrayOf({}), -1},
      // The third element cannot be read: the array ends there, and the position stands just
      // after that element's </value>.
      {pair + "<value><nil/></value><value>4</value></data></array></value>", true,
       arrayOf({1, "x"}), static_cast<int>(pair.size() + 21)},
      {"<value><struct><member><name>rc</name><value><i4>1</i4></value></member><member><name>"
       "error</name><value><string>bad</string></value></member></struct></value>",
       true, structOf({{"rc", 1}, {"error", "bad"}}), -1},
      {"<value><struct><member><name>rc</name><value><i4>1</i4></value></member><member><name>rc"
       "</name><value><i4>2</i4></value></member></struct></value>",
       true, structOf({{"rc", 1}}), -1},
      {"<value><struct><member><name>rc</name><value><i4>1</i4></value></member><member><name>x"
       "</name><value><nil/></value></member></struct></value>",
       false,
       {},
       0},
      {"<value><struct><member><name>x</name></member></struct></value>", false, {}, 0},
      {"<value><struct></struct></value>", true, structOf({}), -1},
      {"<value><struct>junk</struct></value>", true, structOf({}), -1},
      {"<value><struct><member><value>1</value></member></struct></value>", true,
       structOf({{"", "1"}}), -1},
      {"<value>\n<struct>\n<member>\n<name>a</name>\n<value><int>1</int></value>\n</member>\n"
       "</struct>\n</value>\n",
       true, structOf({{"a", 1}}), -2},
  };
  for (const auto& c : cases) {
    // Starts with content so that a failed read has to show that it empties the value.
    XmlRpcValue v("previous content");
    int pos = 0;
    EXPECT_EQ(v.readXml(c.text, pos), c.ok) << c.text;
    EXPECT_EQ(v, c.value) << c.text << " read as " << v;
    // An end of -2 means one character before the end of the text. It serves the row that has a
    // newline after its last </value>: white space before a value is skipped, but what follows the
    // value is left alone.
    int end = c.end == -1   ? static_cast<int>(c.text.size())
              : c.end == -2 ? static_cast<int>(c.text.size()) - 1
                            : c.end;
    EXPECT_EQ(pos, end) << c.text;
  }
}

// Unlike the raw helper, the reader gives member names their characters back, so a name
// survives being written (escaped) and read again.
TEST(XmlRpcValueXml, MemberNamesAreUnescaped) {
  // The name is stored as a&b<, without its escapes. If the reader kept them, writing would escape
  // the '&' a second time and the name would grow on each round trip.
  XmlRpcValue v;
  int pos = 0;
  ASSERT_TRUE(
      v.readXml("<value><struct><member><name>a&amp;b&lt;</name><value>1</value>"
                "</member></struct></value>",
                pos));
  EXPECT_TRUE(v.contains("a&b<"));
  XmlRpcValue again;
  // The first read moved pos to the end of its own text, and the next text starts at 0.
  pos = 0;
  ASSERT_TRUE(again.readXml(v.writeXml(), pos));
  EXPECT_EQ(again, v);
}

TEST(XmlRpcValueXml, ReadingStartsAtTheOffsetAndStaysInsideTheText) {
  const std::string text = "<param><value><i4>1</i4></value>\n <value>two</value>";
  XmlRpcValue v;
  // 7 is the length of "<param>". The value behind it is 25 characters long, so the read ends at
  // 32.
  int pos = 7;
  ASSERT_TRUE(v.readXml(text, pos));
  EXPECT_EQ(v, XmlRpcValue(1));
  EXPECT_EQ(pos, 32);
  // Continues from where the first read ended, with the newline and the space before the next
  // value still to be skipped.
  ASSERT_TRUE(v.readXml(text, pos));
  EXPECT_EQ(v, XmlRpcValue("two"));
  EXPECT_EQ(pos, static_cast<int>(text.size()));
  // Starts at the end, beyond it and before the beginning all have to be refused without touching
  // the text. The position stays as given, and the value from the read before is gone.
  for (int start : {static_cast<int>(text.size()), static_cast<int>(text.size()) + 5, -1}) {
    pos = start;
    EXPECT_FALSE(v.readXml(text, pos)) << start;
    EXPECT_EQ(pos, start);
    EXPECT_FALSE(v.isValid());
  }
  // Every prefix of a document: a clean false or a value, never a read past the end.
  const std::string doc = structOf({{"a", arrayOf({1, "x", XmlRpcValue(2.5)})}}).writeXml();
  // Runs from the empty text to the complete document. Each prefix is a string of its own, so the
  // rest of the document does not lie behind it.
  for (size_t n = 0; n <= doc.size(); ++n) {
    std::string prefix = doc.substr(0, n);
    pos = 0;
    // Success on a cut text is allowed: "<value><struct>" alone reads as an empty struct, and an
    // array may end where the text does. Only a failure has to leave the position at 0.
    if (!v.readXml(prefix, pos)) {
      EXPECT_EQ(pos, 0);
    }
    // Holds for both outcomes: the position never passes the end of the prefix.
    EXPECT_LE(pos, static_cast<int>(n));
  }
}

// The writer gives the member "b" a name but no value, and the reader fails a struct at such a
// member. The good member "a" before it is thrown away as well.
TEST(XmlRpcValueXml, StructWithAPlaceholderMemberDoesNotReadBack) {
  XmlRpcValue v;
  v["a"] = 1;
  v["b"];  // lookup inserts a KindNone member
  XmlRpcValue back;
  int pos = 0;
  EXPECT_FALSE(back.readXml(v.writeXml(), pos));
  EXPECT_EQ(pos, 0);
}

// --- Python's xmlrpc.client as the peer ---

quorvane::testsupport::RunResult runPython(const std::string& script,
                                           const std::string& input = "") {
  // Passes the script as an argument and the input through standard input. The time limit turns a
  // script that hangs into a failed run.
  quorvane::testsupport::RunOptions options;
  options.input = input;
  options.timeout = std::chrono::seconds(30);
  return quorvane::testsupport::run({QUORVANE_PYTHON3, "-c", script},
                                    quorvane::testsupport::Environment(), options);
}

TEST(XmlRpcValueXml, ReadsWhatPythonWrites) {
  const char* script = R"(
import datetime, sys, xmlrpc.client as x
values = (
    [1, [2, 'three', {'k': [True, False]}], {'a': {'b': 'c'}}],
    'a&b<c>"\' \u00e9\nline\r\n\t',
    -2147483648, 2147483647, 0,
    True, False,
    1.5, -0.1, 1e300, 5e-324, 123456.789,
    x.DateTime(datetime.datetime(2024, 1, 2, 3, 4, 5)),
    x.Binary(bytes(range(256)) * 2),
    {'a&b': 1, 'rc': 0, 'error': 'bad'},
    '', '  ', [], {},
)
sys.stdout.buffer.write(x.dumps(values, methodresponse=False).encode('utf-8'))
)";
  quorvane::testsupport::RunResult r = runPython(script);
  // Stops here if the script failed, since its output would then be no document to read.
  ASSERT_TRUE(r.exitedWith(0)) << r;

  // The same 512 bytes as in the script: all byte values in order, twice.
  std::string allBytes;
  for (int i = 0; i < 2; ++i) allBytes += bytesUpTo(256);
  // Has to list the same values in the same order as the tuple in the script. The carriage return
  // is expected back, because this reader takes line ends as they stand.
  const std::vector<XmlRpcValue> expected = {
      arrayOf({1,
               arrayOf({2, "three",
                        structOf({{"k", arrayOf({XmlRpcValue(true), XmlRpcValue(false)})}})}),
               structOf({{"a", structOf({{"b", "c"}})}})}),
      "a&b<c>\"' \xc3\xa9\nline\r\n\t",
      INT_MIN,
      INT_MAX,
      0,
      XmlRpcValue(true),
      XmlRpcValue(false),
      XmlRpcValue(1.5),
      XmlRpcValue(-0.1),
      XmlRpcValue(1e300),
      XmlRpcValue(5e-324),
      XmlRpcValue(123456.789),
      XmlRpcValue(dateTime(2024, 1, 2, 3, 4, 5)),
      bytesValue(allBytes),
      structOf({{"a&b", 1}, {"rc", 0}, {"error", "bad"}}),
      "",
      "  ",
      arrayOf({}),
      structOf({}),
  };
  // One position walks through the whole document, so a value that ended in the wrong place would
  // upset the checks that follow it.
  int pos = 0;
  for (const XmlRpcValue& want : expected) {
    ASSERT_TRUE(XmlRpc::xmlSkipPastTag("<param>", r.out, pos)) << want;
    XmlRpcValue got;
    ASSERT_TRUE(got.readXml(r.out, pos)) << r.out.substr(pos, 80);
    EXPECT_EQ(got, want) << "read " << got << "\nwanted " << want;
    // Finding </param> directly after the value shows that the read passed the value's own closing
    // tags and went no further.
    EXPECT_TRUE(XmlRpc::xmlTagFollows("</param>", r.out, pos));
  }
  // No parameter is left over, so Python wrote exactly as many values as are expected.
  EXPECT_FALSE(XmlRpc::xmlSkipPastTag("<param>", r.out, pos));
}

TEST(XmlRpcValueXml, PythonReadsWhatWeWrite) {
  // 356 bytes make six full base64 lines of 54 bytes and a last one of 32, so Python has to accept
  // the line breaks and the shorter end.
  std::string allBytes = bytesUpTo(256) + bytesUpTo(100);
  // The order has to match the tuple in the script below. The KindNone element in the first array
  // writes nothing, so Python sees three elements there and not four. The doubles are ones whose
  // value survives being written with six digits after the point.
  const std::vector<XmlRpcValue> params = {
      arrayOf({1, XmlRpcValue(), "x", arrayOf({structOf({{"k", arrayOf({})}})})}),
      "<>&'\" \xc3\xa9\nline\r\n\t",
      "  padded  ",
      "",
      INT_MIN,
      INT_MAX,
      XmlRpcValue(true),
      XmlRpcValue(false),
      XmlRpcValue(1.5),
      XmlRpcValue(-0.25),
      XmlRpcValue(1e300),
      XmlRpcValue(dateTime(2024, 1, 2, 3, 4, 5)),
      bytesValue(allBytes),
      bytesValue(""),
      structOf({{"rc", 0}, {"error", "e"}, {"a&b<c", arrayOf({})}}),
      structOf({}),
  };
  std::string body =
      "<?xml version=\"1.0\"?>\r\n<methodCall><methodName>m</methodName>\r\n<params>";
  // Each value gets its own <param>, which loads turns into one item of the tuple it returns.
  for (const XmlRpcValue& p : params) body += "<param>" + p.writeXml() + "</param>";
  body += "</params></methodCall>\r\n";

  // With use_builtin_types, dates arrive as datetime and base64 as bytes, so they compare directly
  // with the expected values. The string sent with "\r\n" is expected with "\n" alone, because an
  // XML parser turns that pair into a single newline. On a difference the script prints what it
  // received and exits with 1.
  const char* script = R"(
import datetime, sys, xmlrpc.client as x
params, method = x.loads(sys.stdin.buffer.read(), use_builtin_types=True)
expected = (
    [1, 'x', [{'k': []}]],
    '<>&\'" \u00e9\nline\n\t',
    '  padded  ',
    '',
    -2147483648, 2147483647,
    True, False,
    1.5, -0.25, 1e300,
    datetime.datetime(2024, 1, 2, 3, 4, 5),
    (bytes(range(256)) + bytes(range(100))),
    b'',
    {'rc': 0, 'error': 'e', 'a&b<c': []},
    {},
)
if method != 'm' or params != expected:
    print(repr(params))
    sys.exit(1)
)";
  quorvane::testsupport::RunResult r = runPython(script, body);
  // The message shows the script's result together with the body sent, so a mismatch can be traced
  // to the text that caused it.
  EXPECT_TRUE(r.exitedWith(0)) << r << "\n" << body;
}

}  // namespace
