/*
 * Answers a reader's questions about tags, names and white space in one text, and tracks how far
 * the read may go. Each kind of search has its own memo, through which the public methods reach
 * the text, so repeated questions cost no new scan. Offsets move only on success. Repeated value
 * starts and excessive nesting set a shared flag that marks the whole read as failed. The text is
 * held by reference and must stay alive and unchanged, or the remembered positions would be wrong.
 */
#include "XmlReadState.h"

#include <algorithm>

namespace XmlRpc {

namespace {

constexpr std::string_view kValueEnd = "</value>";
constexpr std::string_view kName = "<name>";
constexpr std::string_view kNameEnd = "</name>";

bool isWhite(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// Between `from` and `found` the searched thing does not occur (or, for white space, every
// byte is white), so a question from inside that stretch has the same answer.
template <typename Search>
size_t XmlReadState::remembered(Memo& memo, size_t pos, Search search) {
  // After a search from 10 that found 50, position 30 gets 50 at once, while 51 searches anew and
  // replaces the memo. A failed search stores npos, which is above every position, so it answers
  // all later ones too.
  if (memo.from != std::string::npos && pos >= memo.from && pos <= memo.found) return memo.found;
  memo.from = pos;
  memo.found = search(pos);
  return memo.found;
}

size_t XmlReadState::skipWhite(size_t pos) {
  size_t end = remembered(_white, pos, [this](size_t p) {
    while (p < _text.size() && isWhite(_text[p])) ++p;
    // White space up to the end is stored as npos, as in the other searches, and turned back into
    // the text size below.
    return p == _text.size() ? std::string::npos : p;
  });
  return end == std::string::npos ? _text.size() : end;
}

// A memo does not record its needle, so each one must be used with a single needle.
size_t XmlReadState::find(Memo& memo, std::string_view needle, size_t pos) {
  return remembered(memo, pos,
                    [this, needle](size_t p) { return std::string_view(_text).find(needle, p); });
}

size_t XmlReadState::findByte(Memo& memo, char byte, size_t pos) {
  return remembered(memo, pos,
                    [this, byte](size_t p) { return std::string_view(_text).find(byte, p); });
}

bool XmlReadState::tagFollows(std::string_view tag, int& offset) {
  if (!inText(offset)) return false;
  size_t p = skipWhite(static_cast<size_t>(offset));
  // A NUL byte ends the text for the helpers that skip white space.
  if (p >= _text.size() || _text[p] == '\0') return false;
  // A tag that would run past the end compares unequal, so on success the new offset fits in the
  // text.
  if (_text.compare(p, tag.size(), tag) != 0) return false;
  offset = static_cast<int>(p + tag.size());
  return true;
}

std::string_view XmlReadState::nextTag(int& offset) {
  if (!inText(offset)) return std::string_view();
  size_t p = skipWhite(static_cast<size_t>(offset));
  if (p >= _text.size() || _text[p] != '<') return std::string_view();
  // The tag runs to its '>' (included), or up to a NUL byte or the end of the text.
  size_t greater = findByte(_greater, '>', p + 1);
  size_t nul = findByte(_nul, '\0', p + 1);
  // A missing '>' or NUL is npos and drops out of the minimum. For "<a>" at 4, '>' is at 6 and q
  // becomes 7, which makes a view of three characters.
  size_t q = std::min(std::min(greater, nul), _text.size());
  if (q == greater) ++q;
  offset = static_cast<int>(q);
  return std::string_view(_text.data() + p, q - p);
}

bool XmlReadState::skipPastValueEnd(int& offset) {
  if (!inText(offset)) return false;
  size_t found = find(_valueEnd, kValueEnd, static_cast<size_t>(offset));
  if (found == std::string::npos) return false;
  offset = static_cast<int>(found + kValueEnd.size());
  return true;
}

std::string XmlReadState::nameContent(int& offset) {
  if (!inText(offset)) return std::string();
  size_t open = find(_name, kName, static_cast<size_t>(offset));
  if (open == std::string::npos) return std::string();
  size_t start = open + kName.size();
  // Searching from the end of the opening tag ignores any "</name>" that stands before it.
  size_t close = find(_nameEnd, kNameEnd, start);
  if (close == std::string::npos) return std::string();
  offset = static_cast<int>(close + kNameEnd.size());
  return _text.substr(start, close - start);
}

bool XmlReadState::findLess(size_t pos, size_t& less) {
  size_t found = findByte(_less, '<', pos);
  if (found == std::string::npos) return false;
  less = found;
  return true;
}

bool XmlReadState::begin(size_t tagPosition) {
  // One flag per text byte, allocated on first use; tagPosition must lie inside the text, as the
  // index is not checked.
  if (_begun.empty()) _begun.resize(_text.size());
  if (_begun[tagPosition]) {
    _abandoned = true;
    return false;
  }
  _begun[tagPosition] = true;
  return true;
}

bool XmlReadState::enter() {
  // A refused entry leaves the depth as it was, so only a successful enter() may be paired with
  // leave().
  if (_depth >= kMaxDepth) {
    _abandoned = true;
    return false;
  }
  ++_depth;
  return true;
}

}  // namespace XmlRpc
