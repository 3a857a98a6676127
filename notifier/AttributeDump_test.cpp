/*
 * Checks the exact text that dumpAttributes writes for IPP messages, and the bounds of the tagName
 * table. Most tests build a message with the library, pass it through roundTrip to get it as a
 * reader would, and compare what dump captured from stderr. Tags the library will not build are
 * encoded by hand in rawEventAttribute; both ways end in readMessage. Captures swap the
 * process-wide stderr descriptor, so two must not overlap on different threads.
 */
#include "AttributeDump.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "CupsHandles.h"

namespace quorvane::notifier {
namespace {

// Sends this process's stderr to a temp file for the lifetime of the object.
class StderrCapture {
 public:
  StderrCapture() : _file(std::tmpfile()), _saved(dup(STDERR_FILENO)) {
    // Text still buffered belongs to the old stderr and has to leave before the descriptor
    // changes.
    fflush(stderr);
    // Replacing the descriptor, not the stream, also catches output that bypasses stdio.
    dup2(fileno(_file), STDERR_FILENO);
  }
  // Puts stderr back even when text() was never called; after text() the restore does nothing.
  ~StderrCapture() {
    restore();
    std::fclose(_file);
  }
  // Ends the capture: later stderr output goes to the real stream again, and a second call reads
  // the same text. A failed seek gives an empty string.
  std::string text() {
    restore();
    std::string out;
    // The duplicated descriptor shares its file offset with _file, so after the writes the
    // position is at the end.
    if (std::fseek(_file, 0, SEEK_SET) != 0) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, _file)) > 0) out.append(buf, n);
    return out;
  }

 private:
  void restore() {
    // -1 marks stderr as already restored, which lets both text() and the destructor call this.
    if (_saved < 0) return;
    fflush(stderr);
    dup2(_saved, STDERR_FILENO);
    close(_saved);
    _saved = -1;
  }
  FILE* _file;
  int _saved;
};

struct Bytes {
  std::vector<ipp_uchar_t> data;
  size_t readPos = 0;
};

// Write callback for ippWriteIO: it takes everything offered, so no write is ever short.
ssize_t writeBytes(void* context, ipp_uchar_t* buffer, size_t bytes) {
  auto* out = static_cast<Bytes*>(context);
  out->data.insert(out->data.end(), buffer, buffer + bytes);
  return static_cast<ssize_t>(bytes);
}

ssize_t readBytes(void* context, ipp_uchar_t* buffer, size_t bytes) {
  auto* in = static_cast<Bytes*>(context);
  // Capping at what is left keeps readPos within the data; at the end n is 0, which tells the
  // library there is no more input.
  size_t n = std::min(bytes, in->data.size() - in->readPos);
  std::memcpy(buffer, in->data.data() + in->readPos, n);
  in->readPos += n;
  return static_cast<ssize_t>(n);
}

IppMessage readMessage(Bytes bytes) {
  IppMessage message(ippNew());
  ipp_state_t state;
  // ippReadIO may return before the message is complete, so it is called until the data state. An
  // error (negative) or idle state also ends the loop, and the check below then fails instead of
  // the test hanging.
  do {
    state = ippReadIO(&bytes, readBytes, 1, nullptr, message.get());
  } while (state != IPP_STATE_DATA && state > IPP_STATE_IDLE);
  EXPECT_EQ(state, IPP_STATE_DATA);
  return message;
}

// The message as the notifier sees it: written to bytes and read back, so collection
// members carry group 0 and separators appear as the library reads them.
IppMessage roundTrip(ipp_t* built) {
  Bytes bytes;
  // From the idle state ippWriteIO starts with the message header.
  ippSetState(built, IPP_STATE_IDLE);
  EXPECT_EQ(ippWriteIO(&bytes, writeBytes, 1, nullptr, built), IPP_STATE_DATA);
  return readMessage(std::move(bytes));
}

// A one-attribute event notification in raw IPP encoding, for value tags the library will
// not build.
IppMessage rawEventAttribute(int valueTag, const std::string& name,
                             const std::vector<std::string>& values) {
  Bytes bytes;
  auto put = [&](std::initializer_list<int> list) {
    for (int b : list) bytes.data.push_back(static_cast<ipp_uchar_t>(b));
  };
  auto putText = [&](const std::string& s) {
    // IPP lengths are two bytes, high byte first: "a" becomes 00 01 61.
    put({static_cast<int>(s.size() >> 8), static_cast<int>(s.size() & 0xff)});
    bytes.data.insert(bytes.data.end(), s.begin(), s.end());
  };
  // The header: version 2.0, a zero operation or status code, request id 1, then the tag that
  // opens the event group.
  put({2, 0, 0, 0, 0, 0, 0, 1, IPP_TAG_EVENT_NOTIFICATION});
  bool first = true;
  for (const std::string& value : values) {
    put({valueTag});
    // An empty name marks a further value of the same attribute. With tag 0x5F, name "a" and
    // values x and y, the second value is 5F 00 00 00 01 79, and the count becomes 2.
    putText(first ? name : "");
    putText(value);
    first = false;
  }
  put({IPP_TAG_END});
  return readMessage(std::move(bytes));
}

// The default indent of 4 puts group headers at column 0 after "DEBUG: ", since they are indented
// by indent - 4.
std::string dump(ipp_t* message, int indent = 4) {
  StderrCapture capture;
  dumpAttributes(message, indent);
  return capture.text();
}

TEST(AttributeDumpTest, GroupsAndScalars) {
  IppMessage built(ippNew());
  ippAddString(built.get(), IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr,
               "utf-8");
  ippAddString(built.get(), IPP_TAG_EVENT_NOTIFICATION, IPP_TAG_KEYWORD, "notify-subscribed-event",
               nullptr, "job-completed");
  ippAddInteger(built.get(), IPP_TAG_EVENT_NOTIFICATION, IPP_TAG_INTEGER, "notify-job-id", 42);
  ippAddInteger(built.get(), IPP_TAG_EVENT_NOTIFICATION, IPP_TAG_ENUM, "printer-state", 3);
  IppMessage message = roundTrip(built.get());
  EXPECT_EQ(dump(message.get()),
            "DEBUG: operation-attributes-tag:\n"
            "\n"
            "DEBUG:     attributes-charset (charset): \"utf-8\"\n"
            "DEBUG: event-attributes-tag:\n"
            "\n"
            "DEBUG:     notify-subscribed-event (keyword): \"job-completed\"\n"
            "DEBUG:     notify-job-id (integer): 42\n"
            "DEBUG:     printer-state (enum): 3\n");
}

TEST(AttributeDumpTest, ValueForms) {
  // Dates print in local time, so the zone is fixed: 1700000000 is 22:13:20 on 14 November 2023 in
  // UTC.
  ASSERT_EQ(setenv("TZ", "UTC", 1), 0);
  tzset();
  IppMessage built(ippNew());
  ipp_t* m = built.get();
  const ipp_tag_t g = IPP_TAG_EVENT_NOTIFICATION;
  const int ints[] = {1, 2, 3};
  ippAddIntegers(m, g, IPP_TAG_INTEGER, "ints", 3, ints);
  const char bools[] = {1, 0};
  ippAddBooleans(m, g, "flags", 2, bools);
  ippAddResolution(m, g, "dpi", IPP_RES_PER_INCH, 600, 300);
  ippAddResolution(m, g, "dpc", IPP_RES_PER_CM, 600, 600);
  ippAddRange(m, g, "range", 1, 100);
  ippAddDate(m, g, "when", ippTimeToDate(1700000000));
  ippAddString(m, g, IPP_TAG_NAMELANG, "with-lang", "de", "Auftrag");
  const char* uris[] = {"ipp://a/", "ipp://b/"};
  ippAddStrings(m, g, IPP_TAG_URI, "uris", 2, nullptr, uris);
  // The library returns no string for an octetString, so the value prints as empty quotes. The
  // no-value attribute after it takes the default branch, which puts no blank after the colon.
  ippAddOctetString(m, g, "octets", "abc", 3);
  ippAddOutOfBand(m, g, IPP_TAG_NOVALUE, "nothing");
  IppMessage message = roundTrip(built.get());
  EXPECT_EQ(dump(message.get()),
            "DEBUG: event-attributes-tag:\n"
            "\n"
            "DEBUG:     ints (1setOf integer): 1 2 3\n"
            "DEBUG:     flags (1setOf boolean): true false\n"
            "DEBUG:     dpi (resolution): 600x300dpi\n"
            "DEBUG:     dpc (resolution): 600x600dpc\n"
            "DEBUG:     range (rangeOfInteger): 1-100\n"
            "DEBUG:     when (dateTime): (Tue Nov 14 22:13:20 2023)\n"
            "DEBUG:     with-lang (nameWithLanguage): \"Auftrag\"\n"
            "DEBUG:     uris (1setOf uri): \"ipp://a/\" \"ipp://b/\"\n"
            "DEBUG:     octets (octetString): \"\"\n"
            "DEBUG:     nothing (no-value):UNKNOWN (1 values)\n");
}

TEST(AttributeDumpTest, TagsWithoutValueFormat) {
  struct Case {
    int tag;
    std::vector<std::string> values;
    const char* line;
  } cases[] = {
      {0x43, {"x"}, "DEBUG:     a (reserved-43):UNKNOWN (1 values)\n"},
      {0x43, {"x", "y", "z"}, "DEBUG:     a (1setOf reserved-43):UNKNOWN (3 values)\n"},
      // Above the table: named without reading past its end.
      {0x4B, {"x"}, "DEBUG:     a (unknown):UNKNOWN (1 values)\n"},
      {0x5F, {"x", "y"}, "DEBUG:     a (1setOf unknown):UNKNOWN (2 values)\n"},
  };
  for (const Case& c : cases) {
    IppMessage message = rawEventAttribute(c.tag, "a", c.values);
    EXPECT_EQ(dump(message.get()), std::string("DEBUG: event-attributes-tag:\n\n") + c.line)
        << c.tag;
  }
}

TEST(AttributeDumpTest, SeparatorRepeatsGroupHeader) {
  IppMessage built(ippNew());
  ippAddInteger(built.get(), IPP_TAG_EVENT_NOTIFICATION, IPP_TAG_INTEGER, "a", 1);
  // Ends the group, so the same group tag is written twice. Reading that back gives a nameless
  // separator, which prints the empty line and makes the header appear again.
  ippAddSeparator(built.get());
  ippAddInteger(built.get(), IPP_TAG_EVENT_NOTIFICATION, IPP_TAG_INTEGER, "b", 2);
  IppMessage message = roundTrip(built.get());
  EXPECT_EQ(dump(message.get()),
            "DEBUG: event-attributes-tag:\n\nDEBUG:     a (integer): 1\n"
            "\n"
            "DEBUG: event-attributes-tag:\n\nDEBUG:     b (integer): 2\n");
}

TEST(AttributeDumpTest, CollectionsAtTopLevelPrintOneEmptyLinePerMember) {
  IppMessage built(ippNew());
  IppMessage member(ippNew());
  ippAddInteger(member.get(), IPP_TAG_ZERO, IPP_TAG_INTEGER, "x-dimension", 21000);
  ippAddInteger(member.get(), IPP_TAG_ZERO, IPP_TAG_INTEGER, "y-dimension", 29700);
  ippAddCollection(built.get(), IPP_TAG_EVENT_NOTIFICATION, "one", member.get());
  ipp_attribute_t* two =
      ippAddCollection(built.get(), IPP_TAG_EVENT_NOTIFICATION, "two", member.get());
  // Appends a second value at index 1. In the dump, "two" then ends in six newlines: one closes
  // its own line, two stand for the first value's members, one separates the values and two stand
  // for the second's.
  ippSetCollection(built.get(), &two, 1, member.get());
  IppMessage message = roundTrip(built.get());
  EXPECT_EQ(dump(message.get()),
            "DEBUG: event-attributes-tag:\n\n"
            "DEBUG:     one (begCollection):\n\n\n"
            "DEBUG:     two (1setOf begCollection):\n\n\n\n\n\n");

  // From indentation 12 on, group-0 members print in full and without a group header.
  const ipp_t* col = ippGetCollection(ippFindAttribute(message.get(), "one", IPP_TAG_ZERO), 0);
  // Group 0 equals the initial currentGroup, hence no header. The cast is needed because iterating
  // moves the message's own cursor; message still owns the collection.
  EXPECT_EQ(dump(const_cast<ipp_t*>(col), 12),
            "DEBUG:             x-dimension (integer): 21000\n"
            "DEBUG:             y-dimension (integer): 29700\n");
}

// 0x4A is the last entry and 0x4B the first code past it. The probes between would show a shifted
// row, and they pin the hex digits: capitals up to 0x1F, small letters from 0x2a.
TEST(AttributeDumpTest, TagNameTableBounds) {
  EXPECT_STREQ(tagName(0x00), "reserved-00");
  EXPECT_STREQ(tagName(0x07), "event-attributes-tag");
  EXPECT_STREQ(tagName(0x0A), "reserved-0A");
  EXPECT_STREQ(tagName(0x16), "delete-attr");
  EXPECT_STREQ(tagName(0x1F), "reserved-1F");
  EXPECT_STREQ(tagName(0x2a), "reserved-2a");
  EXPECT_STREQ(tagName(0x37), "endCollection");
  EXPECT_STREQ(tagName(0x4A), "memberName");
  EXPECT_STREQ(tagName(0x4B), "unknown");
  EXPECT_STREQ(tagName(0x7FFFFFFF), "unknown");
  EXPECT_STREQ(tagName(-1), "unknown");
}

}  // namespace
}  // namespace quorvane::notifier
