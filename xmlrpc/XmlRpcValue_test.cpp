/*
 * Exercises XmlRpcValue, a value that holds one of nine kinds, through its public operations:
 * typed access, indexing, assignment, comparison and printing. The helpers turn behaviour into
 * comparable strings, raised for exceptions and printed for stream output, and oneOfEachKind
 * supplies samples for the tests that loop over the kinds. Most refusals are checked in two steps,
 * first the message and then that the value is unchanged. Tests share no state, since each builds
 * its own values.
 */
#include "XmlRpcValue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "XmlRpcException.h"

namespace {

using XmlRpc::XmlRpcException;
using XmlRpc::XmlRpcValue;

// The message of the XmlRpcException that f raises; every one carries code -1.
std::string raised(const std::function<void()>& f) {
  try {
    // Only XmlRpcException is caught, so an exception of another type leaves this helper; negative
    // indexes are therefore tested with EXPECT_THROW instead.
    f();
  } catch (const XmlRpcException& e) {
    EXPECT_EQ(e.code(), -1);
    return e.message();
  }
  // A text that no expectation uses, so a call that fails to raise shows up as a plain mismatch.
  return "(nothing raised)";
}

std::string printed(const XmlRpcValue& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

// Stores the numbers exactly as given, without the usual tm offsets (years since 1900, months from
// 0). The print test relies on this: 2024, 1, 2 comes out as 20240102.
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

// One value of every kind, in kind order.
std::vector<XmlRpcValue> oneOfEachKind() {
  XmlRpcValue array;
  array[0] = 1;
  array[1] = "x";
  XmlRpcValue structure;
  structure["a"] = 1;
  // The position of each entry must equal its ValueKind, because the length test casts the index
  // to a kind. That test also expects these sizes: 4 for "text", 3 for the bytes with a NUL in the
  // middle, 2 for the array and 1 for the struct.
  return {XmlRpcValue(),
          XmlRpcValue(true),
          XmlRpcValue(7),
          XmlRpcValue(2.5),
          XmlRpcValue("text"),
          XmlRpcValue(dateTime(2024, 1, 2, 3, 4, 5)),
          XmlRpcValue(XmlRpcValue::ValueBytes{'a', '\0', 'b'}),
          array,
          structure};
}

TEST(XmlRpcValue, DefaultIsInvalidAndHasNoLength) {
  XmlRpcValue v;
  EXPECT_EQ(v.kind(), XmlRpcValue::KindNone);
  EXPECT_FALSE(v.isValid());
  EXPECT_EQ(raised([&] { v.length(); }), "type error");
  EXPECT_EQ(printed(v), "");
}

TEST(XmlRpcValue, EachKindHasItsLengthAndClearsToNone) {
  auto values = oneOfEachKind();
  for (size_t k = 0; k < values.size(); ++k) {
    XmlRpcValue& v = values[k];
    EXPECT_EQ(v.kind(), static_cast<XmlRpcValue::ValueKind>(k));
    switch (v.kind()) {
      case XmlRpcValue::KindString:
        EXPECT_EQ(v.length(), 4);
        break;
      case XmlRpcValue::KindBinary:
        EXPECT_EQ(v.length(), 3);
        break;
      case XmlRpcValue::KindArray:
        EXPECT_EQ(v.length(), 2);
        break;
      case XmlRpcValue::KindStruct:
        EXPECT_EQ(v.length(), 1);
        break;
      default:
        // Reached by none, boolean, int, double and date-time, which have no length and raise
        // instead of returning 0.
        EXPECT_EQ(raised([&] { v.length(); }), "type error") << k;
    }
    v.clear();
    EXPECT_EQ(v, XmlRpcValue()) << k;
    // Clearing a value that is already empty must be harmless.
    v.clear();
    EXPECT_FALSE(v.isValid());
  }
}

TEST(XmlRpcValue, RequireKindGivesAnEmptyPayloadOnlyToNone) {
  XmlRpcValue i;
  // The conversion to a reference turns the invalid value itself into an integer, which is why the
  // later write through the same conversion is seen in i.
  EXPECT_EQ(static_cast<int&>(i), 0);
  XmlRpcValue s;
  EXPECT_EQ(static_cast<std::string&>(s), "");
  XmlRpcValue b;
  EXPECT_FALSE(static_cast<bool&>(b));
  XmlRpcValue d;
  EXPECT_EQ(static_cast<double&>(d), 0.0);
  XmlRpcValue t;
  struct tm& record = t;
  EXPECT_EQ(record.tm_year + record.tm_mon + record.tm_mday + record.tm_isdst, 0);
  XmlRpcValue bytes;
  EXPECT_TRUE(static_cast<XmlRpcValue::ValueBytes&>(bytes).empty());

  // Typed access writes through.
  static_cast<int&>(i) = 42;
  EXPECT_EQ(i, XmlRpcValue(42));
  static_cast<std::string&>(s) += "abc";
  EXPECT_EQ(s, XmlRpcValue("abc"));

  // Another kind is refused and nothing changes.
  XmlRpcValue text("keep");
  EXPECT_EQ(raised([&] { (void)static_cast<int&>(text); }), "type error");
  EXPECT_EQ(text, XmlRpcValue("keep"));
  XmlRpcValue number(3);
  EXPECT_EQ(raised([&] { number.requireKind(XmlRpcValue::KindString); }), "type error");
  EXPECT_EQ(number, XmlRpcValue(3));
}

TEST(XmlRpcValue, IndexingGrowsArraysWithPlaceholders) {
  XmlRpcValue v;
  // Writing index 3 of an invalid value makes it an array of 4, with elements 0 to 2 left invalid.
  v[3] = "d";
  ASSERT_EQ(v.kind(), XmlRpcValue::KindArray);
  EXPECT_EQ(v.length(), 4);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(v[i].isValid()) << i;

  XmlRpcValue five;
  five.requireArray(5);
  five[1] = 7;
  EXPECT_EQ(five.length(), 5);
  five.requireArray(2);  // never shrinks
  EXPECT_EQ(five.length(), 5);

  XmlRpcValue twoElements;
  twoElements[1] = 1;
  // The const reference selects the const operator[], which cannot grow the array. Index 2 of two
  // elements is therefore an error here, while on twoElements itself it would add an element.
  const XmlRpcValue& two = twoElements;
  EXPECT_EQ(two[1], XmlRpcValue(1));
  EXPECT_EQ(raised([&] { two[2]; }), "range error: array index too large");
  EXPECT_EQ(two.length(), 2);

  const XmlRpcValue text("abc");
  EXPECT_EQ(raised([&] { text[0]; }), "type error: expected an array");
  XmlRpcValue number(1);
  EXPECT_EQ(raised([&] { number[0]; }), "type error: expected an array");
  EXPECT_EQ(number, XmlRpcValue(1));

  // A negative index raises std::out_of_range, not XmlRpcException, on both the const and the
  // growing path. The length check below shows that the failed call added nothing.
  EXPECT_THROW(v[-1], std::out_of_range);
  EXPECT_THROW(two[-1], std::out_of_range);
  EXPECT_EQ(v.length(), 4);
}

TEST(XmlRpcValue, MemberLookupInsertsButContainsDoesNot) {
  XmlRpcValue reply;
  reply["error"] = "e";
  EXPECT_FALSE(reply.contains("rc"));
  EXPECT_EQ(reply.length(), 1);
  // A reply without "rc": the lookup adds it, and integer access makes it 0.
  EXPECT_EQ(static_cast<int&>(reply["rc"]), 0);
  EXPECT_TRUE(reply.contains("rc"));
  EXPECT_EQ(reply["rc"].kind(), XmlRpcValue::KindInt);
  EXPECT_EQ(reply.length(), 2);

  XmlRpcValue array;
  array[0] = 1;
  // On a value that is not a struct, contains answers false rather than raising as member lookup
  // does.
  EXPECT_FALSE(array.contains("rc"));
  EXPECT_FALSE(XmlRpcValue().contains(""));

  XmlRpcValue number(1);
  EXPECT_EQ(raised([&] { number["rc"]; }), "type error: expected a struct");
  EXPECT_EQ(number, XmlRpcValue(1));

  XmlRpcValue none;
  // The explicit length keeps the NUL inside the name, so the lookups below prove that names are
  // compared whole and not cut to "a".
  none[std::string("a\0b", 3)] = 1;
  EXPECT_EQ(none.kind(), XmlRpcValue::KindStruct);
  EXPECT_TRUE(none.contains(std::string("a\0b", 3)));
  EXPECT_FALSE(none.contains("a"));
}

TEST(XmlRpcValue, AssignmentReplacesWhateverWasThere) {
  auto values = oneOfEachKind();
  for (auto& v : values) {
    v = 5;
    EXPECT_EQ(v, XmlRpcValue(5));
    v = "s";
    EXPECT_EQ(v, XmlRpcValue("s"));
  }
  XmlRpcValue b;
  b = true;  // must not become the integer 1
  EXPECT_EQ(b.kind(), XmlRpcValue::KindBoolean);
  b = 0.5;
  EXPECT_EQ(b.kind(), XmlRpcValue::KindDouble);
}

TEST(XmlRpcValue, CopiesAreDeep) {
  XmlRpcValue original;
  // One statement builds three levels: an array holding a struct whose member "list" is an array
  // with an invalid element 0 and a string at 1.
  original[0]["list"][1] = "deep";
  original[1] = XmlRpcValue(XmlRpcValue::ValueBytes{'x'});
  original[2] = XmlRpcValue(dateTime(2000, 1, 1, 0, 0, 0));

  XmlRpcValue copy(original);
  EXPECT_EQ(copy, original);
  // Each change to the copy hits a different kind of payload (string, struct, bytes, date-time),
  // so a payload shared with the original would show.
  static_cast<std::string&>(copy[0]["list"][1]) = "changed";
  copy[0]["new"] = 1;
  static_cast<XmlRpcValue::ValueBytes&>(copy[1]).push_back('y');
  static_cast<struct tm&>(copy[2]).tm_year = 1999;
  EXPECT_EQ(original[0]["list"][1], XmlRpcValue("deep"));
  EXPECT_FALSE(original[0].contains("new"));
  EXPECT_EQ(original[1].length(), 1);
  EXPECT_NE(copy, original);

  XmlRpcValue assigned;
  assigned = original;
  EXPECT_EQ(assigned, original);
  assigned[0]["list"][1] = 2;
  EXPECT_EQ(original[0]["list"][1], XmlRpcValue("deep"));
}

// `to = std::move(from)` where the compiler cannot see that both name one value, as when a
// container moves an element onto itself; written out directly it draws -Wself-move.
void moveAssign(XmlRpcValue& to, XmlRpcValue& from) { to = std::move(from); }

// Under ASan these fail loudly if the target releases its payload before copying from it.
TEST(XmlRpcValue, AssignmentFromItselfOrItsOwnPartsIsSafe) {
  XmlRpcValue v;
  v[0][0] = "inner";
  v[1] = 2;
  XmlRpcValue before(v);
  // Self-assignment, spelled with *& so that compilers do not warn about it.
  v = *&v;
  EXPECT_EQ(v, before);

  // The source lives inside the target, so its content must be taken before the old array is
  // destroyed.
  v = v[0];
  EXPECT_EQ(v, before[0]);

  XmlRpcValue s;
  s["a"]["b"] = "x";
  s = s["a"];
  EXPECT_EQ(s.length(), 1);
  EXPECT_EQ(s["b"], XmlRpcValue("x"));

  XmlRpcValue m;
  m[0][0] = 1;
  // The same hazard for a move: m[0] belongs to the array that the assignment replaces.
  m = std::move(m[0]);
  EXPECT_EQ(m.length(), 1);
  EXPECT_EQ(m[0], XmlRpcValue(1));
  moveAssign(m, m);
  EXPECT_EQ(m.length(), 1);
}

TEST(XmlRpcValue, Equality) {
  auto kinds = oneOfEachKind();
  for (size_t a = 0; a < kinds.size(); ++a) {
    for (size_t b = 0; b < kinds.size(); ++b) {
      // Compares all 81 ordered pairs, so a value equals only itself and == and != must disagree
      // each time.
      EXPECT_EQ(kinds[a] == kinds[b], a == b) << a << " " << b;
      EXPECT_EQ(kinds[a] != kinds[b], a != b) << a << " " << b;
    }
  }
  XmlRpcValue a1, a2, b1;
  a1["a"] = 1;
  a2["a"] = 2;
  b1["b"] = 1;
  EXPECT_NE(a1, a2);
  EXPECT_NE(a1, b1);  // same values under other names

  struct tm t1 = dateTime(2024, 1, 2, 3, 4, 5);
  struct tm t2 = t1;
  // Daylight-saving flag and weekday take no part in the comparison, while a changed second does.
  t2.tm_isdst = 1;
  t2.tm_wday = 4;
  EXPECT_EQ(XmlRpcValue(t1), XmlRpcValue(t2));
  t2.tm_sec = 6;
  EXPECT_NE(XmlRpcValue(t1), XmlRpcValue(t2));

  XmlRpcValue nan(std::nan(""));
  // A NaN differs even from its own copy, as floating-point comparison demands, so such a value
  // cannot be found by equality.
  EXPECT_NE(nan, XmlRpcValue(nan));
  EXPECT_EQ(XmlRpcValue(0.0), XmlRpcValue(-0.0));

  XmlRpcValue shorter, longer;
  shorter[0] = 1;
  longer[0] = 1;
  longer[1] = 1;
  EXPECT_NE(shorter, longer);
  // Lengths 2 and 3: the trailing NUL counts, so strings are not compared as C strings.
  EXPECT_NE(XmlRpcValue("ab"), XmlRpcValue(std::string("ab\0", 3)));
}

TEST(XmlRpcValue, PrintRendersEachKind) {
  XmlRpcValue list;
  list[0] = 1;
  list[1] = "a<b";
  list[2] = XmlRpcValue(false);
  list[3]["z"] = 1.25;
  list[3]["a"] = XmlRpcValue(dateTime(2024, 1, 2, 3, 4, 5));
  list[4] = XmlRpcValue(XmlRpcValue::ValueBytes{'h', 'i'});
  list[5] = XmlRpcValue(1.0 / 3);
  // Members print in name order, "a" before "z" although "z" was added first. Strings appear
  // unescaped, booleans as 0 or 1, bytes in base64, and 1.0 / 3 with six significant digits.
  EXPECT_EQ(printed(list), "{1,a<b,0,[a:20240102T03:04:05,z:1.25],aGk=,0.333333}");
  XmlRpcValue empty;
  empty.requireArray(0);
  EXPECT_EQ(printed(empty), "{}");
  // Back to an invalid value first, because an existing array is not turned into a struct.
  empty.clear();
  empty.requireStruct();
  EXPECT_EQ(printed(empty), "[]");
}

}  // namespace
