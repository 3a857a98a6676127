/*
 * Checks plainIppMessageLength against hand-built bytes and against the CUPS IPP reader, which
 * serves as the reference. One sample notification, built with the CUPS functions and encoded,
 * feeds two of the tests: one takes it whole, followed by more bytes and cut short, the other
 * damages it at random. The remaining test assembles attributes byte by byte, because it needs
 * forms that must be refused. For damaged input the rule is one-sided: 0 is an acceptable answer,
 * but a non-zero length must match where the reader stops.
 */
#include "IppFraming.h"

#include <cups/ipp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "CupsHandles.h"

namespace quorvane::notifier {
namespace {

ssize_t append(void* context, ipp_uchar_t* buffer, size_t bytes) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(buffer), bytes);
  return static_cast<ssize_t>(bytes);
}

// The state goes back to idle because the writer resumes from the message's state, and idle makes
// it start with the header. In blocking mode one call then carries on to IPP_STATE_DATA, so the
// string holds the whole message.
std::string encode(ipp_t* message) {
  std::string bytes;
  ippSetState(message, IPP_STATE_IDLE);
  EXPECT_EQ(ippWriteIO(&bytes, append, 1, nullptr, message), IPP_STATE_DATA);
  return bytes;
}

// A notification as the scheduler writes one for a finished job.
std::string jobCompleted() {
  IppMessage m(ippNew());
  ippSetVersion(m.get(), 2, 0);
  ippSetOperation(m.get(), IPP_OP_CREATE_JOB_SUBSCRIPTIONS);
  ippSetRequestId(m.get(), 1);
  ippAddString(m.get(), IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr, "utf-8");
  ippAddString(m.get(), IPP_TAG_OPERATION, IPP_TAG_LANGUAGE, "attributes-natural-language", nullptr,
               "en-us");
  ippAddString(m.get(), IPP_TAG_EVENT_NOTIFICATION, IPP_TAG_URI, "notify-printer-uri", nullptr,
               "ipp://localhost/printers/office");
  ippAddInteger(m.get(), IPP_TAG_EVENT_NOTIFICATION, IPP_TAG_INTEGER, "notify-job-id", 42);
  ippAddString(m.get(), IPP_TAG_EVENT_NOTIFICATION, IPP_TAG_KEYWORD, "notify-subscribed-event",
               nullptr, "job-completed");
  ippAddString(m.get(), IPP_TAG_EVENT_NOTIFICATION, IPP_TAG_TEXT, "notify-text", nullptr,
               "Job completed.");
  ippAddInteger(m.get(), IPP_TAG_EVENT_NOTIFICATION, IPP_TAG_ENUM, "job-state",
                IPP_JSTATE_COMPLETED);
  // The second reason is encoded with an empty name, the wire form for another value of the same
  // attribute, so this covers that branch of the length walk.
  const char* reasons[] = {"job-completed-successfully", "job-printing"};
  ippAddStrings(m.get(), IPP_TAG_EVENT_NOTIFICATION, IPP_TAG_KEYWORD, "job-state-reasons", 2,
                nullptr, reasons);
  ippAddBoolean(m.get(), IPP_TAG_EVENT_NOTIFICATION, "printer-is-accepting-jobs", 1);
  // The explicit length keeps all 3 bytes, the leading NUL included, so the walk meets a zero byte
  // that is data and not a tag.
  ippAddOctetString(m.get(), IPP_TAG_EVENT_NOTIFICATION, "notify-user-data", "\0\x01x", 3);
  ippAddDate(m.get(), IPP_TAG_EVENT_NOTIFICATION, "printer-current-time",
             ippTimeToDate(1700000000));
  ippAddRange(m.get(), IPP_TAG_EVENT_NOTIFICATION, "copies-supported", 1, 99);
  ippAddResolution(m.get(), IPP_TAG_EVENT_NOTIFICATION, "printer-resolution", IPP_RES_PER_INCH, 600,
                   600);
  ippAddOutOfBand(m.get(), IPP_TAG_EVENT_NOTIFICATION, IPP_TAG_NOVALUE, "job-name");
  // The separator makes the next attribute open a second group with the same tag, so the message
  // holds two event groups before its end tag.
  ippAddSeparator(m.get());
  ippAddInteger(m.get(), IPP_TAG_EVENT_NOTIFICATION, IPP_TAG_INTEGER, "notify-job-id", 43);
  return encode(m.get());
}

// What the IPP reader makes of the bytes: whether it reads a whole message, and how many bytes
// it takes for it.
struct ReaderResult {
  bool whole = false;
  size_t consumed = 0;
};

// Repeats ippReadIO until it reaches the data state or fails, since one call may stop partway
// through a message. The source hands out no more than is asked for, so its position afterwards is
// the number of bytes the reader consumed. Once the string is used up it returns 0, which ends a
// truncated message as an error.
ReaderResult readerSees(const std::string& bytes) {
  struct Source {
    const std::string* bytes;
    size_t next = 0;
  } source{&bytes};
  const auto read = [](void* context, ipp_uchar_t* buffer, size_t n) -> ssize_t {
    auto* s = static_cast<Source*>(context);
    n = std::min(n, s->bytes->size() - s->next);
    std::memcpy(buffer, s->bytes->data() + s->next, n);
    s->next += n;
    return static_cast<ssize_t>(n);
  };
  IppMessage m(ippNew());
  ipp_state_t state;
  do {
    state = ippReadIO(&source, read, 1, nullptr, m.get());
  } while (state != IPP_STATE_DATA && state > IPP_STATE_IDLE);
  return {state == IPP_STATE_DATA, source.next};
}

TEST(IppFramingTest, FindsTheEndOfAWholeNotificationAndNothingInAPart) {
  const std::string one = jobCompleted();
  ASSERT_TRUE(readerSees(one).whole);
  EXPECT_EQ(plainIppMessageLength(one), one.size());
  // The next notification (or anything) after it is not part of it.
  EXPECT_EQ(plainIppMessageLength(one + one), one.size());
  EXPECT_EQ(plainIppMessageLength(one + "\x02"), one.size());
  // Every proper prefix lacks at least the last byte, the end-of-attributes tag, so none of them
  // may yield a length.
  for (size_t cut = 0; cut < one.size(); ++cut) {
    EXPECT_EQ(plainIppMessageLength(one.substr(0, cut)), 0u) << "cut at " << cut;
  }
}

TEST(IppFramingTest, LeavesToTheIppReaderWhatItHandlesInAWayOfItsOwn) {
  const std::string header("\x02\x00\x00\x05\x00\x00\x00\x01", 8);
  // Encodes one value as a tag byte, a two-byte big-endian name length, the name, a two-byte value
  // length and the value. Tag 0x21 with name "n" and a 4-byte value takes 1 + 2 + 1 + 2 + 4 = 10
  // bytes; an empty name gives length 0, the mark of an additional value.
  const auto attribute = [](int tag, const std::string& name, const std::string& value) {
    std::string a(1, static_cast<char>(tag));
    a += static_cast<char>(name.size() >> 8);
    a += static_cast<char>(name.size() & 0xff);
    a += name;
    a += static_cast<char>(value.size() >> 8);
    a += static_cast<char>(value.size() & 0xff);
    return a + value;
  };
  const std::string four("\0\0\0\x2a", 4);
  struct Case {
    const char* what;
    std::string body;
  };
  // The loop below adds the end tag to each body, so a 0 comes from the form the case names and
  // not from a message cut short.
  const Case cases[] = {
      {"a value before any group", attribute(0x21, "n", four)},
      {"an integer of 3 bytes", "\x07" + attribute(0x21, "n", four.substr(1))},
      {"a boolean of 2 bytes", "\x07" + attribute(0x22, "b", "\x01\x01")},
      {"a value without a name first in its group", "\x07" + attribute(0x21, "", four)},
      {"another value of a different type",
       "\x07" + attribute(0x21, "n", four) + attribute(0x44, "", "k")},
      {"an operation group after another group",
       "\x07" + attribute(0x21, "n", four) + "\x01" + attribute(0x21, "m", four)},
      {"a zero tag", std::string("\x07\x00", 2)},
      {"an out-of-band value with data", "\x07" + attribute(0x13, "v", "x")},
      {"a collection", "\x07" + attribute(0x34, "c", "") + attribute(0x37, "", "")},
      {"an end of collection", "\x07" + attribute(0x37, "", "")},
      {"text with language", "\x07" + attribute(0x35, "t",
                                                std::string("\0\x02"
                                                            "en\0\x01x",
                                                            7))},
      {"an extension tag", std::string("\x07\x7f\x00\x00\x00\x21", 6)},
      {"a value longer than 32,767 bytes", "\x07" + attribute(0x30, "o", std::string(32768, 'x'))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plainIppMessageLength(header + c.body + "\x03"), 0u) << c.what;
  }
  // The same framing with a plain attribute is taken.
  EXPECT_EQ(plainIppMessageLength(header + "\x07" + attribute(0x21, "n", four) + "\x03"),
            header.size() + 1 + 1 + 2 + 1 + 2 + 4 + 1);
}

// Whatever it takes, the IPP reader reads as one whole message ending at the same byte:
// checked on damaged copies of a notification (bytes changed, dropped or repeated).
TEST(IppFramingTest, AgreesWithTheIppReaderOnDamagedNotifications) {
  const std::string original = jobCompleted();
  // The fixed seed repeats the same damage on every run, so a reported round can be reproduced.
  std::mt19937 random(20261214);
  int taken = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string bytes = original;
    const int changes = 1 + static_cast<int>(random() % 3);
    for (int c = 0; c < changes; ++c) {
      const size_t at = random() % bytes.size();
      switch (random() % 4) {
        case 0:
          bytes[at] = static_cast<char>(random());
          break;
        case 1:
          bytes[at] = static_cast<char>(random() % 0x50);  // tags and small lengths
          break;
        case 2:
          bytes.erase(at, 1 + random() % 4);
          break;
        default:
          bytes.insert(at, bytes.substr(at, 1 + random() % 8));
          break;
      }
      // Keeps the next change from taking a remainder by a size of 0.
      if (bytes.empty()) bytes = original;
    }
    const size_t length = plainIppMessageLength(bytes);
    // A 0 makes no claim about the bytes, so only accepted copies are compared.
    if (length == 0) continue;
    ++taken;
    const ReaderResult reader = readerSees(bytes);
    ASSERT_TRUE(reader.whole) << "round " << round;
    ASSERT_EQ(reader.consumed, length) << "round " << round;
  }
  // Enough of them were taken for the comparison to mean something.
  EXPECT_GT(taken, 1000);
}

}  // namespace
}  // namespace quorvane::notifier
