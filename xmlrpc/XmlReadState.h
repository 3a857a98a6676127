#ifndef QUORVANE_XMLRPC_XMLREADSTATE_H_
#define QUORVANE_XMLRPC_XMLREADSTATE_H_

// The state of one XmlRpcValue::readXml over one text. The text helpers of XmlText.h search
// from a position to the end of the text each time; the value reader asks the same questions
// again and again from positions that mostly move forward (a "</value>" after every value, a
// "<name>" for every member, the white space before every tag), so on a text that lacks what
// is searched for those searches would cost the square of its length. Here each search
// remembers what it found, and answers a later question from inside the stretch already
// searched without reading it again. The answers are exactly those of the helpers.

#include <climits>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace XmlRpc {

class XmlReadState {
 public:
  // Values nested deeper than this are not read: the whole read fails. A reply from the server
  // nests two deep; the limit keeps every recursion over a value that was read (copying,
  // writing, comparing, destroying it) far from the end of the stack.
  static constexpr int kMaxDepth = 256;

  explicit XmlReadState(const std::string& text) : _text(text) {}

  const std::string& text() const { return _text; }

  // As xmlTagFollows, xmlNextTagView, xmlSkipPastTag with "</value>", and xmlTagContent with
  // "<name>".
  bool tagFollows(std::string_view tag, int& offset);
  std::string_view nextTag(int& offset);
  bool skipPastValueEnd(int& offset);
  std::string nameContent(int& offset);
  // The next '<' at or after pos (where the text of a string, date-time or base64 value
  // ends); false when there is none.
  bool findLess(size_t pos, size_t& less);

  // Nesting: enter() is false (and the read is abandoned) past kMaxDepth.
  bool enter();
  // A value begins with the "<value>" tag at this position. False (and the read is abandoned)
  // when one began there before: a value that failed inside an array sends the reader back to
  // text it has read already (past the next "</value>", which may lie inside that value), and
  // reading it again, and again at every level, would take time without bound.
  bool begin(size_t tagPosition);
  void leave() { --_depth; }
  // The read has failed as a whole; every reader gives up.
  bool abandoned() const { return _abandoned; }

  // Reading a value at a position depends only on the text and the position, so a value that
  // failed once at a position fails again there; the array readers of the enclosing values
  // each try the same element once more when it ends them.
  bool failedBefore(int offset) const { return offset == _lastFailure; }
  void failedAt(int offset) { _lastFailure = offset; }

 private:
  // What one search from `from` found (npos: nothing up to the end of the text).
  struct Memo {
    size_t from = std::string::npos;
    size_t found = std::string::npos;
  };
  template <typename Search>
  size_t remembered(Memo& memo, size_t pos, Search search);

  bool inText(int offset) const {
    return offset >= 0 && _text.size() <= static_cast<size_t>(INT_MAX) &&
           static_cast<size_t>(offset) < _text.size();
  }
  size_t skipWhite(size_t pos);
  size_t find(Memo& memo, std::string_view needle, size_t pos);
  size_t findByte(Memo& memo, char byte, size_t pos);

  const std::string& _text;
  int _depth = 0;
  bool _abandoned = false;
  int _lastFailure = -1;
  std::vector<bool> _begun;
  Memo _white;
  Memo _less;
  Memo _greater;
  Memo _nul;
  Memo _valueEnd;
  Memo _name;
  Memo _nameEnd;
};

}  // namespace XmlRpc

#endif  // QUORVANE_XMLRPC_XMLREADSTATE_H_
