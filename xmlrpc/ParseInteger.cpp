/*
 * Reads a signed decimal number from a position in a string, gathering an unsigned magnitude first
 * and applying sign and limits at the end.
 */
#include "ParseInteger.h"

#include <climits>

namespace XmlRpc {

namespace {

bool isWhite(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool parseInteger(const std::string& text, size_t& pos, long long& result) {
  size_t p = pos;
  while (p < text.size() && isWhite(text[p])) ++p;
  bool negative = false;
  if (p < text.size() && (text[p] == '+' || text[p] == '-')) {
    negative = text[p] == '-';
    ++p;
  }
  if (p >= text.size() || !isDigit(text[p])) return false;
  unsigned long long magnitude = 0;
  bool overflow = false;
  for (; p < text.size() && isDigit(text[p]); ++p) {
    unsigned digit = static_cast<unsigned>(text[p] - '0');
    // Tests before multiplying, so the magnitude cannot wrap; after an overflow the loop still
    // runs on, to leave pos behind the whole number.
    if (magnitude > (ULLONG_MAX - digit) / 10) {
      overflow = true;
    } else {
      magnitude = magnitude * 10 + digit;
    }
  }
  constexpr unsigned long long kMaxPositive = LLONG_MAX;
  if (negative) {
    // A magnitude of 9223372036854775808 also takes the limit branch, where LLONG_MIN is its exact
    // negative.
    result =
        (overflow || magnitude > kMaxPositive) ? LLONG_MIN : -static_cast<long long>(magnitude);
  } else {
    result = (overflow || magnitude > kMaxPositive) ? LLONG_MAX : static_cast<long long>(magnitude);
  }
  pos = p;
  return true;
}

}  // namespace XmlRpc
