#include "IppFraming.h"

#include <cstdint>

namespace quorvane::notifier {

namespace {

constexpr size_t kHeader = 8;
constexpr size_t kMaxLength = 32767;  // the IPP reader's limit for a value, below its name limit

enum : unsigned {
  kOperationGroup = 0x01,
  kEndOfAttributes = 0x03,
  kFirstValueTag = 0x10,  // below: group delimiters
};

// The length a value of `tag` must have; kAnyLength for the string types and octetString;
// kRefused for the tags left to the IPP reader.
constexpr long kAnyLength = -1;
constexpr long kRefused = -2;

long requiredLength(unsigned tag) {
  switch (tag) {
    case 0x10:  // unsupported
    case 0x11:  // default
    case 0x12:  // unknown
    case 0x13:  // no-value
    case 0x15:  // not-settable
    case 0x16:  // delete-attribute
    case 0x17:  // admin-define
      return 0;
    case 0x21:  // integer
    case 0x23:  // enum
      return 4;
    case 0x22:  // boolean
      return 1;
    case 0x31:  // dateTime
      return 11;
    case 0x32:  // resolution
      return 9;
    case 0x33:  // rangeOfInteger
      return 8;
    case 0x30:  // octetString
    case 0x41:  // textWithoutLanguage
    case 0x42:  // nameWithoutLanguage
    case 0x43:  // reserved for future string types
    case 0x44:  // keyword
    case 0x45:  // uri
    case 0x46:  // uriScheme
    case 0x47:  // charset
    case 0x48:  // naturalLanguage
    case 0x49:  // mimeMediaType
      return kAnyLength;
    default:
      return kRefused;
  }
}

}  // namespace

size_t plainIppMessageLength(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t size = bytes.size();
  const auto length16 = [&](size_t at) {
    return static_cast<size_t>(data[at] << 8 | data[at + 1]);
  };

  if (size < kHeader) return 0;
  size_t at = kHeader;
  unsigned group = 0;      // none yet
  unsigned attribute = 0;  // the tag of the current attribute; 0: none in this group
  for (;;) {
    if (at >= size) return 0;
    const unsigned tag = data[at++];
    if (tag == kEndOfAttributes) return at;
    if (tag < kFirstValueTag) {
      if (tag == 0 || (tag == kOperationGroup && group != 0)) return 0;
      group = tag;
      attribute = 0;
      continue;
    }
    const long required = requiredLength(tag);
    if (required == kRefused || group == 0) return 0;

    if (size - at < 2) return 0;
    const size_t nameLength = length16(at);
    at += 2;
    if (nameLength == 0) {
      // Another value of the current attribute.
      if (attribute != tag) return 0;
    } else {
      if (nameLength > kMaxLength) return 0;
      attribute = tag;
    }
    if (size - at < nameLength) return 0;
    at += nameLength;

    if (size - at < 2) return 0;
    const size_t valueLength = length16(at);
    at += 2;
    if (required >= 0 ? valueLength != static_cast<size_t>(required) : valueLength > kMaxLength) {
      return 0;
    }
    if (size - at < valueLength) return 0;
    at += valueLength;
  }
}

}  // namespace quorvane::notifier
