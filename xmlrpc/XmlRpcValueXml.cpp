/*
 * Turns values into XML-RPC text and reads them back. writeXml reserves the length that xmlSize
 * computes and lets appendXml recurse over the value, so the switches in those two have to agree
 * case by case. readXml makes one XmlReadState for the whole text and passes it to readValue,
 * which picks a reader by the type tag; readArray and readStruct call readValue again for what
 * they hold. readValue works on its own copy of the position and stores it only on success, so
 * after a failed read the caller's offset is unchanged and the value is empty.
 */
#include <locale.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "Base64.h"
#include "DateTimeText.h"
#include "ParseInteger.h"
#include "XmlReadState.h"
#include "XmlRpcValue.h"
#include "XmlText.h"

namespace XmlRpc {

// Used for measuring in xmlSize and for writing in appendDouble, so both see the same length. It
// gives six digits after the point: -1e-7 is written as -0.000000.
const char* const doubleTextFormat = "%f";

namespace {

// Doubles are read in the "C" locale whatever the process's locale is.
locale_t cLocale() {
  // Created once, on the first call, and kept for the rest of the process.
  static locale_t locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return locale;
}

void appendLiteral(std::string& out, std::string_view literal) { out.append(literal); }

void appendDouble(double value, std::string& out) {
  // Large enough for every "%f" text (DBL_MAX has 309 digits), so no double is ever cut.
  char buf[400];
  // n is the length of the full text even when buf is too small for it.
  int n = std::snprintf(buf, sizeof buf, doubleTextFormat, value);
  // Appends nothing on an error, which xmlSize matches by counting a negative length as 0.
  if (n < 0) return;
  // Strictly less, because the terminator needs a place too: 399 characters fit, 400 do not.
  if (static_cast<size_t>(n) < sizeof buf) {
    out.append(buf, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), doubleTextFormat, value);
  out.append(big.data(), static_cast<size_t>(n));
}

}  // namespace

std::string XmlRpcValue::writeXml() const {
  // Sized first, so the text is built in one allocation without regrowth.
  std::string out;
  out.reserve(xmlSize());
  appendXml(out);
  return out;
}

// Has to mirror appendXml: a tag changed there must change here. The "- 1" after each sizeof drops
// the literal's terminator.
size_t XmlRpcValue::xmlSize() const {
  constexpr size_t kValueTags = sizeof("<value></value>") - 1;
  switch (_kind) {
    case KindNone:
      return 0;
    case KindBoolean:
      return sizeof("<value><boolean>1</boolean></value>") - 1;
    case KindInt: {
      // The longest int text, -2147483648, has 11 characters, so to_chars cannot run out of room.
      char buf[16];
      auto result = std::to_chars(buf, buf + sizeof buf, _value.asInt);
      return sizeof("<value><i4></i4></value>") - 1 + static_cast<size_t>(result.ptr - buf);
    }
    case KindDouble: {
      // With no buffer and size 0, snprintf only measures.
      int n = std::snprintf(nullptr, 0, doubleTextFormat, _value.asDouble);
      return sizeof("<value><double></double></value>") - 1 + static_cast<size_t>(std::max(n, 0));
    }
    case KindString:
      return kValueTags + xmlTextLength(*_value.asString);
    case KindDateTime: {
      // The text is really built here, since fields out of range change its length.
      std::string text;
      appendDateTime(*_value.asTime, text);
      return sizeof("<value><dateTime.iso8601></dateTime.iso8601></value>") - 1 + text.size();
    }
    case KindBinary:
      return sizeof("<value><base64></base64></value>") - 1 +
             base64EncodedLength(_value.asBinary->size());
    case KindArray: {
      size_t size = sizeof("<value><array><data></data></array></value>") - 1;
      for (const XmlRpcValue& element : *_value.asArray) size += element.xmlSize();
      return size;
    }
    case KindStruct: {
      size_t size = sizeof("<value><struct></struct></value>") - 1;
      for (const auto& [name, member] : *_value.asStruct) {
        // The tags of a member take 30 characters. A member "rc" holding the int 0 adds 2 for the
        // name and 25 for the value, 57 in all.
        size +=
            sizeof("<member><name></name></member>") - 1 + xmlTextLength(name) + member.xmlSize();
      }
      return size;
    }
  }
  return 0;
}

// Appends behind what out already holds, so nested values all write into the one buffer that
// writeXml reserved.
void XmlRpcValue::appendXml(std::string& out) const {
  switch (_kind) {
    case KindNone:
      // Not even the value tags are written. An array element of this kind vanishes, while a
      // struct member keeps its name without a value, which readStruct refuses.
      return;
    case KindBoolean:
      appendLiteral(out, _value.asBool ? "<value><boolean>1</boolean></value>"
                                       : "<value><boolean>0</boolean></value>");
      return;
    case KindInt: {
      char buf[16];
      auto result = std::to_chars(buf, buf + sizeof buf, _value.asInt);
      appendLiteral(out, "<value><i4>");
      out.append(buf, result.ptr);
      appendLiteral(out, "</i4></value>");
      return;
    }
    case KindDouble:
      appendLiteral(out, "<value><double>");
      appendDouble(_value.asDouble, out);
      appendLiteral(out, "</double></value>");
      return;
    case KindString:
      appendLiteral(out, "<value>");
      xmlTextAppend(*_value.asString, out);
      appendLiteral(out, "</value>");
      return;
    case KindDateTime:
      appendLiteral(out, "<value><dateTime.iso8601>");
      appendDateTime(*_value.asTime, out);
      appendLiteral(out, "</dateTime.iso8601></value>");
      return;
    case KindBinary:
      appendLiteral(out, "<value><base64>");
      base64Encode(_value.asBinary->data(), _value.asBinary->size(), out);
      appendLiteral(out, "</base64></value>");
      return;
    case KindArray:
      appendLiteral(out, "<value><array><data>");
      for (const XmlRpcValue& element : *_value.asArray) element.appendXml(out);
      appendLiteral(out, "</data></array></value>");
      return;
    case KindStruct:
      appendLiteral(out, "<value><struct>");
      for (const auto& [name, member] : *_value.asStruct) {
        appendLiteral(out, "<member><name>");
        xmlTextAppend(name, out);
        appendLiteral(out, "</name>");
        member.appendXml(out);
        appendLiteral(out, "</member>");
      }
      appendLiteral(out, "</struct></value>");
      return;
  }
}

// The state lives for one call and is shared by all nested reads, which is how a read abandoned
// deep inside also stops the ones around it.
bool XmlRpcValue::readXml(const std::string& text, int& offset) {
  XmlReadState in(text);
  return readValue(in, offset);
}

bool XmlRpcValue::readValue(XmlReadState& in, int& offset) {
  // Cleared before any check, so every return of false leaves no earlier content behind.
  clear();
  // When an inner array ends at an element it cannot read, the enclosing array may try the same
  // place again. A failure already recorded there is answered without reading it once more per
  // level.
  if (in.abandoned() || in.failedBefore(offset)) return false;
  const std::string& text = in.text();
  int pos = offset;
  if (!in.tagFollows("<value>", pos)) {
    in.failedAt(offset);
    return false;
  }
  // 7 is the length of "<value>", so begin gets the position of its '<', also when white space
  // stood before the tag. After a successful enter, control has to reach leave below; do not
  // return in between.
  if (!in.begin(static_cast<size_t>(pos) - 7) || !in.enter()) return false;
  const int afterValue = pos;
  std::string_view tag = in.nextTag(pos);
  bool ok;
  if (tag.empty() || tag == "<string>") {
    // Without a type tag the string starts right after <value>, leading white space included.
    ok = readString(in, pos);
  } else if (tag == "</value>") {
    // nextTag has gone past the closing tag. Going back makes "<value>  </value>" a string of two
    // spaces and leaves the closing tag ahead for skipPastValueEnd.
    pos = afterValue;
    ok = readString(in, pos);
  } else if (tag == "<i4>" || tag == "<int>") {
    ok = readInteger(text, pos);
  } else if (tag == "<boolean>") {
    ok = readBoolean(text, pos);
  } else if (tag == "<double>") {
    ok = readDouble(text, pos);
  } else if (tag == "<dateTime.iso8601>") {
    ok = readDateTime(in, pos);
  } else if (tag == "<base64>") {
    ok = readBinary(in, pos);
  } else if (tag == "<array>") {
    ok = readArray(in, pos);
  } else if (tag == "<struct>") {
    ok = readStruct(in, pos);
  } else {
    // Tags are compared whole, so <nil/>, <i8> and an <i4> with an attribute all end here.
    ok = false;
  }
  in.leave();
  if (!ok || in.abandoned()) {
    clear();
    in.failedAt(offset);
    return false;
  }
  // Closing type tags are never checked; this passes over them to the end of the value.
  in.skipPastValueEnd(pos);
  offset = pos;
  return true;
}

bool XmlRpcValue::readBoolean(const std::string& text, int& pos) {
  size_t p = static_cast<size_t>(pos);
  long long number;
  // Only 0 and 1 are booleans; 2 and the word true fail.
  if (!parseInteger(text, p, number) || (number != 0 && number != 1)) return false;
  *this = XmlRpcValue(number == 1);
  pos = static_cast<int>(p);
  return true;
}

// Numbers too large for an int wrap: 4294967297 is 2^32 + 1 and reads as 1, and -2147483649 reads
// as INT_MAX. Text after the digits is ignored, so "+7xyz" gives 7.
bool XmlRpcValue::readInteger(const std::string& text, int& pos) {
  size_t p = static_cast<size_t>(pos);
  long long number;
  if (!parseInteger(text, p, number)) return false;
  // The low 32 bits, in two's complement.
  *this = static_cast<int>(static_cast<uint32_t>(static_cast<unsigned long long>(number)));
  pos = static_cast<int>(p);
  return true;
}

bool XmlRpcValue::readDouble(const std::string& text, int& pos) {
  // The string's terminator bounds strtod; it never looks past the text.
  const char* start = text.c_str() + pos;
  char* end = nullptr;
  double number = strtod_l(start, &end, cLocale());
  // No number was found, as in ".". Otherwise strtod_l stops at the first character that does not
  // belong to the number.
  if (end == start) return false;
  *this = XmlRpcValue(number);
  pos += static_cast<int>(end - start);
  return true;
}

bool XmlRpcValue::readString(XmlReadState& in, int& pos) {
  const std::string& text = in.text();
  size_t less;
  // A string has to be ended by some '<'; "<value>no end" fails here.
  if (!in.findLess(static_cast<size_t>(pos), less)) return false;
  std::string_view raw(text.data() + pos, less - static_cast<size_t>(pos));
  // Overwrites the pointer without freeing anything, which relies on readValue having cleared the
  // value. The kind is set after the allocation, so if that throws the value is still empty.
  _value.asString = new std::string(xmlUnescape(raw));
  _kind = KindString;
  pos = static_cast<int>(less);
  return true;
}

bool XmlRpcValue::readDateTime(XmlReadState& in, int& pos) {
  const std::string& text = in.text();
  size_t less;
  if (!in.findLess(static_cast<size_t>(pos), less)) return false;
  // The copy ends at the '<', so sscanf cannot read on into the tags.
  std::string raw(text, static_cast<size_t>(pos), less - static_cast<size_t>(pos));
  struct tm t = {};
  // The widths split the unbroken digits: 20240102 gives 2024, 1 and 2. The fields keep these
  // numbers, not the years since 1900 and months from 0 that the C library uses. All six are
  // required, but a trailing "Z" is ignored.
  if (std::sscanf(raw.c_str(), "%4d%2d%2dT%2d:%2d:%2d", &t.tm_year, &t.tm_mon, &t.tm_mday,
                  &t.tm_hour, &t.tm_min, &t.tm_sec) != 6) {
    return false;
  }
  t.tm_isdst = -1;
  *this = XmlRpcValue(t);
  pos = static_cast<int>(less);
  return true;
}

bool XmlRpcValue::readBinary(XmlReadState& in, int& pos) {
  const std::string& text = in.text();
  size_t less;
  if (!in.findLess(static_cast<size_t>(pos), less)) return false;
  requireKind(KindBinary);
  base64Decode(text.data() + pos, less - static_cast<size_t>(pos), *_value.asBinary);
  pos = static_cast<int>(less);
  return true;
}

bool XmlRpcValue::readArray(XmlReadState& in, int& pos) {
  if (!in.tagFollows("<data>", pos)) return false;
  requireKind(KindArray);
  ValueList& list = *_value.asArray;
  // Ends at the first element that cannot be read; that read left pos where it started. A
  // read abandoned as a whole (nesting too deep) ends more than the array.
  for (;;) {
    XmlRpcValue element;
    if (!element.readValue(in, pos)) break;
    list.push_back(std::move(element));
  }
  if (in.abandoned()) return false;
  // The result is not needed: the closing tag is absent when the array ended at an unreadable
  // element or at the end of the text.
  in.tagFollows("</data>", pos);
  return true;
}

bool XmlRpcValue::readStruct(XmlReadState& in, int& pos) {
  requireKind(KindStruct);
  ValueMap& map = *_value.asStruct;
  XmlRpcValue member;
  // Anything but <member> ends the struct without failing it, so "<struct>junk</struct>" reads as
  // empty.
  while (in.tagFollows("<member>", pos)) {
    // Without a <name> the name is empty, and the value that follows is stored under "".
    std::string name = in.nameContent(pos);
    if (name.find('&') != std::string::npos) name = xmlUnescape(name);
    // Unlike in an array, one unreadable value fails the whole struct. Reusing member is fine, as
    // readValue clears it first.
    if (!member.readValue(in, pos)) return false;
    // The first member of a name wins.
    map.try_emplace(map.end(), std::move(name), std::move(member));
    in.tagFollows("</member>", pos);
  }
  return true;
}

}  // namespace XmlRpc
