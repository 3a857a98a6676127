/*
 * Scans XML-RPC text by position and converts strings to and from XML character data. The scanners
 * first check the offset with inText, then work on a local position and store it back only on
 * success, so a caller can try several tags from one place. Escaping comes in two strengths: the
 * xmlEscape functions touch only the five special characters, while the xmlText functions also
 * replace bytes and characters that XML does not allow. kExtraLength, entityFor and kEntities
 * describe the same five characters and must be changed together.
 */
#include "XmlText.h"

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>

namespace XmlRpc {

namespace {

// A fixed set, so unlike std::isspace it depends neither on the locale nor on the sign of char.
bool isWhite(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Positions are ints, so only texts whose every position fits one can be scanned.
bool inText(const std::string& text, int offset) {
  // An offset equal to the size is refused too, so nothing is found at the end of a text or in an
  // empty one.
  return offset >= 0 && text.size() <= static_cast<size_t>(INT_MAX) &&
         static_cast<size_t>(offset) < text.size();
}

// The first byte at or after p that is not white space; a NUL byte ends the text here.
size_t skipWhite(const std::string& text, size_t p) {
  while (p < text.size() && isWhite(text[p])) ++p;
  return p;
}

bool atEnd(const std::string& text, size_t p) { return p >= text.size() || text[p] == '\0'; }

// How many bytes an escaped character adds beyond its own; 0 for every other byte.
constexpr std::array<uint8_t, 256> makeExtraLength() {
  std::array<uint8_t, 256> extra{};
  extra['<'] = 3;   // &lt;
  extra['>'] = 3;   // &gt;
  extra['&'] = 4;   // &amp;
  extra['\''] = 5;  // &apos;
  extra['"'] = 5;   // &quot;
  return extra;
}

constexpr std::array<uint8_t, 256> kExtraLength = makeExtraLength();

// The cast matters where char is signed: byte 0xFF would otherwise index the table at -1.
bool isSpecial(char c) { return kExtraLength[static_cast<unsigned char>(c)] != 0; }

// Call it only for characters that isSpecial accepts; anything else falls to the default and
// yields the quote entity.
std::string_view entityFor(char c) {
  switch (c) {
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '&':
      return "&amp;";
    case '\'':
      return "&apos;";
    default:
      return "&quot;";
  }
}

// No name is a prefix of another, so the order of trying affects speed but not the result.
struct Entity {
  std::string_view name;  // after the '&', semicolon included
  char character;
};

// The order in which they are tried.
constexpr Entity kEntities[] = {
    {"lt;", '<'}, {"gt;", '>'}, {"amp;", '&'}, {"apos;", '\''}, {"quot;", '"'}};

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the well-formed UTF-8 sequence that starts at s[0] (Unicode table 3-7: no
// overlong forms, no surrogates, nothing above U+10FFFF); 0 when s[0] starts none.
size_t utf8SequenceLength(const unsigned char* s, size_t left) {
  auto in = [&](size_t i, unsigned char lo, unsigned char hi) {
    // The bound is tested before the byte is read, so a sequence cut off by the end of the text
    // counts as invalid.
    return i < left && s[i] >= lo && s[i] <= hi;
  };
  const unsigned char c = s[0];
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
  if (c == 0xE0) return in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
  if (c == 0xED) return in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF) ? 3 : 0;
  if (c >= 0xE1 && c <= 0xEF) return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
  if (c == 0xF0) return in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) {
    return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  }
  if (c == 0xF4) return in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  // Left over are stray continuation bytes, C0 and C1, which could only start overlong forms, and
  // F5 to FF.
  return 0;
}

// Walks the text as xmlTextAppend writes it: copy(offset, count) for runs that pass
// unchanged, put(piece) for each entity or replacement character.
template <typename Copy, typename Put>
void forEachTextPiece(std::string_view text, Copy copy, Put put) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  // Bytes from run up to i are unchanged but not yet copied. For "a<b" the calls are copy(0, 1),
  // put("&lt;") and copy(2, 1).
  size_t run = 0;
  size_t i = 0;
  auto replace = [&](size_t count, std::string_view piece) {
    if (i > run) copy(run, i - run);
    put(piece);
    i += count;
    run = i;
  };
  while (i < size) {
    const unsigned char c = s[i];
    if (c >= 0x80) {
      size_t n = utf8SequenceLength(s + i, size - i);
      if (n == 0) {
        // Only one byte is consumed, so the scan tries again at the next: ED A0 80 gives three
        // replacement characters.
        replace(1, kReplacement);
      } else if (n == 3 && c == 0xEF && s[i + 1] == 0xBF && s[i + 2] >= 0xBE) {
        replace(3, kReplacement);  // U+FFFE and U+FFFF are not XML characters
      } else {
        i += n;
      }
    } else if (isSpecial(static_cast<char>(c))) {
      replace(1, entityFor(static_cast<char>(c)));
    } else if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      replace(1, kReplacement);
    } else {
      ++i;
    }
  }
  if (size > run) copy(run, size - run);
}

}  // namespace

// text must not point into out, whose buffer can move as it grows.
void xmlTextAppend(std::string_view text, std::string& out) {
  forEachTextPiece(
      text, [&](size_t offset, size_t count) { out.append(text.data() + offset, count); },
      [&](std::string_view piece) { out.append(piece); });
}

// Uses the same walk as xmlTextAppend, so size and output cannot drift apart; "a<" counts 1 + 4 =
// 5.
size_t xmlTextLength(std::string_view text) {
  size_t length = 0;
  forEachTextPiece(
      text, [&](size_t, size_t count) { length += count; },
      [&](std::string_view piece) { length += piece.size(); });
  return length;
}

bool xmlSkipPastTag(const char* tag, const std::string& text, int& offset) {
  if (!inText(text, offset)) return false;
  size_t found = text.find(tag, static_cast<size_t>(offset));
  if (found == std::string::npos) return false;
  // Fits an int, since the end of the match is at most the text size, which inText limited to
  // INT_MAX.
  offset = static_cast<int>(found + std::strlen(tag));
  return true;
}

bool xmlTagFollows(const char* tag, const std::string& text, int& offset) {
  if (!inText(text, offset)) return false;
  size_t p = skipWhite(text, static_cast<size_t>(offset));
  if (atEnd(text, p)) return false;
  size_t len = std::strlen(tag);
  // When fewer than len bytes remain, compare sees a shorter piece and reports a mismatch.
  if (text.compare(p, len, tag, len) != 0) return false;
  offset = static_cast<int>(p + len);
  return true;
}

// The view points into text and is valid only while that string lives unchanged.
std::string_view xmlNextTagView(const std::string& text, int& offset) {
  if (!inText(text, offset)) return std::string_view();
  size_t p = skipWhite(text, static_cast<size_t>(offset));
  if (atEnd(text, p) || text[p] != '<') return std::string_view();
  size_t q = p + 1;
  while (!atEnd(text, q) && text[q] != '>') ++q;
  // The loop also stops at a NUL or at the end of the text; only a real '>' becomes part of the
  // tag.
  if (q < text.size() && text[q] == '>') ++q;
  offset = static_cast<int>(q);
  return std::string_view(text.data() + p, q - p);
}

std::string xmlNextTag(const std::string& text, int& offset) {
  return std::string(xmlNextTagView(text, offset));
}

std::string xmlTagContent(const char* tag, const std::string& text, int& offset) {
  if (!inText(text, offset)) return std::string();
  size_t tagLen = std::strlen(tag);
  size_t open = text.find(tag, static_cast<size_t>(offset), tagLen);
  if (open == std::string::npos) return std::string();
  size_t start = open + tagLen;
  std::string closing = "</";
  // Drops the leading '<' of the tag, so "<name>" gives "</name>".
  if (tagLen > 0) closing.append(tag + 1, tagLen - 1);
  // The first closing tag wins, so elements of the same name nested inside each other are not
  // paired up.
  size_t close = text.find(closing, start);
  if (close == std::string::npos) return std::string();
  offset = static_cast<int>(close + closing.size());
  // An empty result is ambiguous: for "<name></name>" the offset moves to 13, while after a failed
  // search it stays.
  return text.substr(start, close - start);
}

void xmlEscapeAppend(std::string_view text, std::string& out) {
  size_t runStart = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!isSpecial(text[i])) continue;
    out.append(text.data() + runStart, i - runStart);
    out.append(entityFor(text[i]));
    runStart = i + 1;
  }
  out.append(text.data() + runStart, text.size() - runStart);
}

size_t xmlEscapedLength(std::string_view text) {
  size_t length = text.size();
  // Each byte already counts once in the size, so "a<b" gives 3 + 3 = 6, the length of "a&lt;b".
  for (char c : text) length += kExtraLength[static_cast<unsigned char>(c)];
  return length;
}

std::string xmlEscape(std::string_view text) {
  size_t first = 0;
  while (first < text.size() && !isSpecial(text[first])) ++first;
  if (first == text.size()) return std::string(text);
  std::string out;
  // A guess that leaves room for a few entities, 98 bytes for a text of 80; the string still grows
  // when more are needed.
  out.reserve(text.size() + text.size() / 8 + 8);
  out.append(text.substr(0, first));
  xmlEscapeAppend(text.substr(first), out);
  return out;
}

std::string xmlUnescape(std::string_view text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  const char* amp = static_cast<const char*>(std::memchr(begin, '&', text.size()));
  if (amp == nullptr) return std::string(text);
  std::string out;
  // Enough for every result, as an entity shrinks to one character and nothing gets longer.
  out.reserve(text.size());
  const char* p = begin;
  while (amp != nullptr) {
    out.append(p, amp);
    p = amp + 1;  // a '&' that starts no entity is copied and the scan goes on after it
    std::string_view rest(p, static_cast<size_t>(end - p));
    char replacement = '&';
    for (const Entity& e : kEntities) {
      // substr stops at the end of the text, so a final "&lt" without its semicolon compares
      // unequal and stays as it is.
      if (rest.substr(0, e.name.size()) == e.name) {
        replacement = e.character;
        p += e.name.size();
        break;
      }
    }
    out.push_back(replacement);
    // The search resumes in the input after the entity, so produced characters are not read again:
    // in "&amp;lt;" the new '&' is written out and "lt;" follows as plain text.
    amp = static_cast<const char*>(std::memchr(p, '&', static_cast<size_t>(end - p)));
  }
  out.append(p, end);
  return out;
}

}  // namespace XmlRpc
