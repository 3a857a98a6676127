/*
 * Builds the verdict line as one string, so that it goes out in a single fwrite and is then
 * flushed. The message is escaped on the way in, and is ignored when the verdict is valid.
 */
#include "Reply.h"

namespace quorvane::pam {

std::string jsonEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xc3 is negative and would pass for a control
    // byte below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        escaped += "\\\"";
        break;
      case '\\':
        escaped += "\\\\";
        break;
      case '\b':
        escaped += "\\b";
        break;
      case '\f':
        escaped += "\\f";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\r':
        escaped += "\\r";
        break;
      case '\t':
        escaped += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          escaped += "\\u00";
          escaped += kHex[byte >> 4];
          escaped += kHex[byte & 0xf];
        } else {
          escaped += c;
        }
    }
  }
  return escaped;
}

void writeReply(std::FILE* out, bool valid, std::string_view message) {
  std::string line = "{\"valid\" : ";
  if (valid) {
    line += "true";
  } else {
    line += "false, \"error\" : \"";
    line += jsonEscape(message);
    line += '"';
  }
  line += "}\n";
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

}  // namespace quorvane::pam
