// Reads arbitrary bytes as XML-RPC values, and checks what must hold whatever the input: the
// reader stays inside the text and either moves forward or leaves everything as it was; what
// it read is written and read back unchanged (text the writer repairs, once repaired); the
// written text is well-formed XML character data; escaping and base64 undo each other.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Base64.h"
#include "XmlRpcValue.h"
#include "XmlText.h"

using XmlRpc::XmlRpcValue;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Doubles go through "%f" and date-times are written as stored, so neither needs to come
// back exactly; every other kind must. Strings and names are escaped, so these tags in the
// written text are always type tags.
bool exactlyWritable(const std::string& written) {
  return written.find("<double>") == std::string::npos &&
         written.find("<dateTime.iso8601>") == std::string::npos;
}

// The writer replaces what XML cannot carry by U+FFFD; a value that read one from the text
// compares equal again, but one that got it from the writer does not.
bool hasReplacement(const std::string& written) {
  return written.find("\xEF\xBF\xBD") != std::string::npos;
}

void fuzzReader(const std::string& text) {
  XmlRpcValue value;
  int pos = 0;
  for (int i = 0; i < 64; ++i) {
    int before = pos;
    if (!value.readXml(text, pos)) {
      check(pos == before && !value.isValid());
      // Go on at the next value element, as a response parser would after its framing.
      size_t next = text.find("<value>", static_cast<size_t>(pos) + 1);
      if (next == std::string::npos) break;
      pos = static_cast<int>(next);
      continue;
    }
    check(pos > before && pos <= static_cast<int>(text.size()));
    check(value.isValid());
    std::string written = value.writeXml();
    if (exactlyWritable(written)) {
      XmlRpcValue again;
      int offset = 0;
      check(again.readXml(written, offset));
      check(offset == static_cast<int>(written.size()));
      if (!hasReplacement(written)) {
        check(again == value);
      } else {
        // Text the writer had to repair comes back repaired (names that became equal, or
        // changed their order, included), and from then on stays as it is.
        std::string rewritten = again.writeXml();
        XmlRpcValue third;
        offset = 0;
        check(third.readXml(rewritten, offset));
        check(third == again);
        check(third.writeXml() == rewritten);
      }
    }
  }
}

void fuzzHelpers(const std::string& text, int start) {
  int pos = start;
  std::string tag = XmlRpc::xmlNextTag(text, pos);
  check(pos >= start && pos <= static_cast<int>(text.size()));
  check(tag.empty() == (pos == start));
  pos = start;
  std::string content = XmlRpc::xmlTagContent("<name>", text, pos);
  check(pos >= start && pos <= static_cast<int>(text.size()));
  // Found, the content lies between the two tags the offset moved past; not found, it is empty.
  check(pos == start
            ? content.empty()
            : content.size() + std::strlen("<name></name>") <= static_cast<size_t>(pos - start));
  pos = start;
  if (XmlRpc::xmlSkipPastTag("<value>", text, pos)) check(pos <= static_cast<int>(text.size()));
  pos = start;
  if (XmlRpc::xmlTagFollows("<value>", text, pos)) check(pos <= static_cast<int>(text.size()));
}

void fuzzText(const std::string& text) {
  std::string plain = XmlRpc::xmlUnescape(text);
  check(plain.size() <= text.size());
  check(XmlRpc::xmlUnescape(XmlRpc::xmlEscape(text)) == text);

  std::vector<char> bytes;
  XmlRpc::base64Decode(text.data(), text.size(), bytes);
  check(bytes.size() <= text.size());
  std::string encoded;
  XmlRpc::base64Encode(text.data(), text.size(), encoded);
  std::vector<char> decoded;
  XmlRpc::base64Decode(encoded.data(), encoded.size(), decoded);
  check(std::string(decoded.begin(), decoded.end()) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  fuzzReader(text);
  fuzzHelpers(text, size == 0 ? 0 : data[0] % static_cast<int>(size));
  fuzzText(text);
  return 0;
}
