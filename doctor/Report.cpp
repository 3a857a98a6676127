#include "Report.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace quorvane::doctor {

namespace {

constexpr size_t kVerdictWidth = 6;  // "FAIL" and two blanks

std::string printable(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f) c = '?';
  }
  return out;
}

const char* colourOf(Verdict verdict) {
  switch (verdict) {
    case Verdict::Ok:
      return "\033[32m";
    case Verdict::Warn:
      return "\033[33m";
    case Verdict::Fail:
      return "\033[1;31m";
  }
  return "";
}

// The length of the UTF-8 sequence starting at text[at], or 0 when it is not a whole, shortest
// encoding of a scalar value.
size_t utf8Length(const std::string& text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  size_t length = 0;
  unsigned minimum = 0;
  unsigned value = 0;
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    minimum = 0x80;
    value = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    minimum = 0x800;
    value = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    minimum = 0x10000;
    value = lead & 0x07;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xc0) != 0x80) return 0;
    value = (value << 6) | (byte(at + i) & 0x3f);
  }
  if (value < minimum || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return 0;
  return length;
}

void appendJsonString(std::string& out, const std::string& text) {
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    const size_t length = utf8Length(text, i);
    if (length == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (length > 1) {
      out.append(text, i, length);
      i += length;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
    ++i;
  }
  out += '"';
}

}  // namespace

std::string renderText(const CheckResults& results, bool colour) {
  size_t checkWidth = 0;
  for (const CheckResult& r : results) checkWidth = std::max(checkWidth, r.check.size());
  checkWidth += 2;
  const std::string fixIndent(kVerdictWidth, ' ');
  std::string out;
  for (const CheckResult& r : results) {
    const std::string word(verdictName(r.verdict));
    if (colour) {
      out += colourOf(r.verdict) + word + "\033[0m";
    } else {
      out += word;
    }
    out += std::string(kVerdictWidth - word.size(), ' ');
    out += r.check + std::string(checkWidth - r.check.size(), ' ');
    out += printable(r.found) + "\n";
    if (r.verdict != Verdict::Ok && !r.fix.empty()) {
      std::string fix = printable(r.fix);
      // Lines of a block to paste keep their own indentation under the first.
      for (size_t at = fix.find('\n'); at != std::string::npos; at = fix.find('\n', at + 1)) {
        fix.insert(at + 1, fixIndent + "     ");
      }
      out.append(fixIndent).append("fix: ").append(fix).append("\n");
    }
  }
  return out;
}

std::string renderJson(const CheckResults& results) {
  std::string out = "{\"checks\": [";
  for (size_t i = 0; i < results.size(); ++i) {
    const CheckResult& r = results[i];
    out += i == 0 ? "\n  " : ",\n  ";
    out += "{\"verdict\": ";
    appendJsonString(out, std::string(verdictName(r.verdict)));
    out += ", \"check\": ";
    appendJsonString(out, r.check);
    out += ", \"found\": ";
    appendJsonString(out, r.found);
    out += ", \"fix\": ";
    appendJsonString(out, r.verdict == Verdict::Ok ? std::string() : r.fix);
    out += "}";
  }
  out += results.empty() ? "]}\n" : "\n]}\n";
  return out;
}

bool useColour(int fd) {
  const char* noColour = std::getenv("NO_COLOR");
  if (noColour != nullptr && *noColour != '\0') return false;
  return isatty(fd) == 1;
}

}  // namespace quorvane::doctor
