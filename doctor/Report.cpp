/*
 * Renders check results for two kinds of reader, as aligned text lines and as one JSON document,
 * and words times, sizes and spans for the findings. Both renderers walk the results in the order
 * given and keep no state between calls. In text, findings, fixes and notes pass through
 * printable; in JSON, strings taken from the results pass through appendJsonString, which does its
 * own escaping. A new field needs the same treatment, or a stray byte reaches the terminal or
 * breaks the document.
 */
#include "Report.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <string>

namespace quorvane::doctor {

namespace {

constexpr size_t kVerdictWidth = 6;  // "FAIL" and two blanks

// Newlines stay, so a fix of several lines keeps its shape, while a tab becomes '?'. Bytes from
// 0x80 up pass unchanged, which leaves UTF-8 text whole.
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
    case Verdict::Skip:
      return "\033[36m";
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
  // 0xc0 and 0xc1 could only start overlong forms of ASCII, and 0xf5 and up would exceed 0x10ffff,
  // so none of them is taken as a lead byte.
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
  // The bytes e0 80 af give 0x2f, below the minimum 0x800 for three bytes, so they are refused as
  // overlong; c3 a9 gives 3 << 6 | 0x29 = 0xe9 and passes. UTF-16 surrogates are refused too.
  if (value < minimum || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return 0;
  return length;
}

void appendJsonString(std::string& out, const std::string& text) {
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    const size_t length = utf8Length(text, i);
    // Only one byte is skipped, so a valid character right after a bad byte is kept. A cut-off e2
    // 82 at the end of the text gives two replacement characters.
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

// A note is one line of the report.
std::string oneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

}  // namespace

std::string renderText(const CheckResults& results, bool colour) {
  size_t checkWidth = 0;
  for (const CheckResult& r : results) checkWidth = std::max(checkWidth, checkTitle(r.id).size());
  checkWidth += 2;
  const std::string indent(kVerdictWidth, ' ');
  std::string out;
  for (const CheckResult& r : results) {
    const std::string word(verdictName(r.verdict));
    const std::string title = checkTitle(r.id);
    if (colour) {
      out += colourOf(r.verdict) + word + "\033[0m";
    } else {
      out += word;
    }
    // The subtraction is unsigned, so a verdict word must never be longer than kVerdictWidth. It
    // counts the bare word, since colour codes take no room on the screen.
    out += std::string(kVerdictWidth - word.size(), ' ');
    out += title + std::string(checkWidth - title.size(), ' ');
    out += printable(r.found) + "\n";
    if (r.verdict == Verdict::Ok) continue;
    // A block's further lines stand as they are, from the first column, so that a
    // here-document's end marker still ends it when the block is pasted.
    if (!r.fix.empty()) out.append(indent).append("fix: ").append(printable(r.fix)).append("\n");
    for (const std::string& note : r.notes) {
      // oneLine is needed because printable lets newlines through.
      out.append(indent).append("note: ").append(printable(oneLine(note))).append("\n");
    }
  }
  return out;
}

std::string renderJson(const CheckResults& results, const std::string& version) {
  const int status = exitStatusFor(results);
  std::string out = "{\"status\": ";
  appendJsonString(out, std::string(statusName(status)));
  out += ", \"exit_status\": " + std::to_string(status) + ", \"version\": ";
  appendJsonString(out, version);
  out += ", \"checks\": [";
  for (size_t i = 0; i < results.size(); ++i) {
    const CheckResult& r = results[i];
    const bool ok = r.verdict == Verdict::Ok;
    out += i == 0 ? "\n  " : ",\n  ";
    out += "{\"id\": ";
    appendJsonString(out, r.id);
    out += ", \"verdict\": ";
    appendJsonString(out, std::string(verdictName(r.verdict)));
    out += ", \"check\": ";
    appendJsonString(out, checkTitle(r.id));
    if (!r.server.empty()) {
      out += ", \"server\": ";
      appendJsonString(out, r.server);
    }
    out += ", \"found\": ";
    appendJsonString(out, r.found);
    out += ", \"fix\": ";
    // A fix keeps its line breaks, escaped as \n; the notes below are flattened as in the text
    // report.
    appendJsonString(out, ok ? std::string() : r.fix);
    out += ", \"notes\": [";
    for (size_t n = 0; !ok && n < r.notes.size(); ++n) {
      if (n > 0) out += ", ";
      appendJsonString(out, oneLine(r.notes[n]));
    }
    out += "]}";
  }
  out += results.empty() ? "]}\n" : "\n]}\n";
  return out;
}

bool useColour(int fd) {
  const char* noColour = std::getenv("NO_COLOR");
  if (noColour != nullptr && *noColour != '\0') return false;
  return isatty(fd) == 1;
}

std::string localTime(int64_t when) {
  // Negative times count as "never" as well.
  if (when <= 0) return "never";
  const auto t = static_cast<std::time_t>(when);
  std::tm tm = {};
  localtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &tm);
  return text;
}

std::string byteSize(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // 268435456 bytes start as 262144 KiB and become 256.0 MiB after one division. The bound on
  // `unit` keeps the index inside kUnits, so anything larger stays in TiB.
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string duration(int64_t seconds) {
  seconds = std::max<int64_t>(seconds, 0);
  if (seconds < 60) return std::to_string(seconds) + " s";
  if (seconds < 3600) return std::to_string(seconds / 60) + " min";
  if (seconds < 86400) {
    // The remainder is cut, not rounded: 11159 s gives 11159 / 3600 = 3 h, then 359 / 60 = 5 min.
    return std::to_string(seconds / 3600) + " h " + std::to_string(seconds % 3600 / 60) + " min";
  }
  return std::to_string(seconds / 86400) + " d " + std::to_string(seconds % 86400 / 3600) + " h";
}

}  // namespace quorvane::doctor
