#include "AttributeDump.h"

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "NotifierLog.h"

namespace quorvane::notifier {

namespace {

// Indexed by tag code 0x00 to 0x4A; group (delimiter) and value tags share the table.
constexpr const char* kTagNames[] = {
    "reserved-00",
    "operation-attributes-tag",
    "job-attributes-tag",
    "end-of-attributes-tag",
    "printer-attributes-tag",
    "unsupported-attributes-tag",
    "subscription-attributes-tag",
    "event-attributes-tag",
    "reserved-08",
    "reserved-09",
    "reserved-0A",
    "reserved-0B",
    "reserved-0C",
    "reserved-0D",
    "reserved-0E",
    "reserved-0F",
    "unsupported",
    "default",
    "unknown",
    "no-value",
    "reserved-14",
    "not-settable",
    "delete-attr",
    "admin-define",
    "reserved-18",
    "reserved-19",
    "reserved-1A",
    "reserved-1B",
    "reserved-1C",
    "reserved-1D",
    "reserved-1E",
    "reserved-1F",
    "reserved-20",
    "integer",
    "boolean",
    "enum",
    "reserved-24",
    "reserved-25",
    "reserved-26",
    "reserved-27",
    "reserved-28",
    "reserved-29",
    "reserved-2a",
    "reserved-2b",
    "reserved-2c",
    "reserved-2d",
    "reserved-2e",
    "reserved-2f",
    "octetString",
    "dateTime",
    "resolution",
    "rangeOfInteger",
    "begCollection",
    "textWithLanguage",
    "nameWithLanguage",
    "endCollection",
    "reserved-38",
    "reserved-39",
    "reserved-3a",
    "reserved-3b",
    "reserved-3c",
    "reserved-3d",
    "reserved-3e",
    "reserved-3f",
    "reserved-40",
    "textWithoutLanguage",
    "nameWithoutLanguage",
    "reserved-43",
    "keyword",
    "uri",
    "uriScheme",
    "charset",
    "naturalLanguage",
    "mimeMediaType",
    "memberName",
};
static_assert(sizeof kTagNames / sizeof kTagNames[0] == 0x4B);

// Collects the text of one attribute and sends every finished line with its own write, so a
// line never shares a write with part of another and never needs more than one.
class LineWriter {
 public:
  ~LineWriter() { flush(); }

  void text(std::string_view piece) {
    for (char c : piece) {
      _line += c;
      if (c == '\n') flush();
    }
  }

  void flush() {
    if (_line.empty()) return;
    writeStderr(_line);
    _line.clear();
  }

 private:
  std::string _line;
};

// The library gives no text for a value it does not store as one (an octetString, for
// example); such a value is written as empty rather than handed to printf as a null pointer.
const char* textOrEmpty(const char* text) { return text ? text : ""; }

void writeValues(LineWriter& out, ipp_attribute_t* attribute, int indent) {
  const int count = ippGetCount(attribute);
  switch (ippGetValueTag(attribute)) {
    case IPP_TAG_INTEGER:
    case IPP_TAG_ENUM:
      for (int i = 0; i < count; ++i) out.text(formatText(" %d", ippGetInteger(attribute, i)));
      out.text("\n");
      break;
    case IPP_TAG_BOOLEAN:
      for (int i = 0; i < count; ++i) out.text(ippGetBoolean(attribute, i) ? " true" : " false");
      out.text("\n");
      break;
    case IPP_TAG_RANGE:
      for (int i = 0; i < count; ++i) {
        int upper = 0;
        int lower = ippGetRange(attribute, i, &upper);
        out.text(formatText(" %d-%d", lower, upper));
      }
      out.text("\n");
      break;
    case IPP_TAG_DATE:
      for (int i = 0; i < count; ++i) {
        char date[256] = "";
        const ipp_uchar_t* raw = ippGetDate(attribute, i);
        if (raw) {
          time_t when = ippDateToTime(raw);
          if (const struct tm* local = std::localtime(&when)) {
            std::strftime(date, sizeof date, "%c", local);
          }
        }
        out.text(formatText(" (%s)", date));
      }
      out.text("\n");
      break;
    case IPP_TAG_RESOLUTION:
      for (int i = 0; i < count; ++i) {
        int feed = 0;
        ipp_res_t units = IPP_RES_PER_INCH;
        int crossFeed = ippGetResolution(attribute, i, &feed, &units);
        out.text(
            formatText(" %dx%d%s", crossFeed, feed, units == IPP_RES_PER_INCH ? "dpi" : "dpc"));
      }
      out.text("\n");
      break;
    case IPP_TAG_STRING:
    case IPP_TAG_TEXTLANG:
    case IPP_TAG_NAMELANG:
    case IPP_TAG_TEXT:
    case IPP_TAG_NAME:
    case IPP_TAG_KEYWORD:
    case IPP_TAG_URI:
    case IPP_TAG_URISCHEME:
    case IPP_TAG_CHARSET:
    case IPP_TAG_LANGUAGE:
    case IPP_TAG_MIMETYPE:
      for (int i = 0; i < count; ++i) {
        out.text(formatText(" \"%s\"", textOrEmpty(ippGetString(attribute, i, nullptr))));
      }
      out.text("\n");
      break;
    case IPP_TAG_BEGIN_COLLECTION:
      out.text("\n");
      for (int i = 0; i < count; ++i) {
        if (i > 0) out.text("\n");
        // The nested dump writes its own lines; ours must be out first.
        out.flush();
        dumpAttributes(ippGetCollection(attribute, i), indent + 4);
      }
      break;
    default:
      out.text(formatText("UNKNOWN (%d values)\n", count));
      break;
  }
}

}  // namespace

const char* tagName(int code) {
  if (code < 0 || code >= static_cast<int>(sizeof kTagNames / sizeof kTagNames[0])) {
    return "unknown";
  }
  return kTagNames[code];
}

void dumpAttributes(ipp_t* message, int indent) {
  LineWriter out;
  // Every call, nested ones included, starts its own group tracking.
  int currentGroup = 0;
  for (ipp_attribute_t* attribute = ippFirstAttribute(message); attribute;
       attribute = ippNextAttribute(message)) {
    const char* name = ippGetName(attribute);
    const int group = ippGetGroupTag(attribute);
    // Separators (no name) reset the group so the next attribute repeats its header.
    // Collection members read by the library carry group 0: at the first two levels they
    // print as bare empty lines.
    if ((group == 0 && indent <= 8) || !name) {
      currentGroup = 0;
      out.text("\n");
      continue;
    }
    if (group != currentGroup) {
      currentGroup = group;
      out.text(formatText("DEBUG: %*s%s:\n\n", indent - 4, "", tagName(group)));
    }
    out.text(formatText("DEBUG: %*s%s (", indent, "", name));
    if (ippGetCount(attribute) > 1) out.text("1setOf ");
    out.text(formatText("%s):", tagName(ippGetValueTag(attribute))));
    writeValues(out, attribute, indent);
  }
}

}  // namespace quorvane::notifier
