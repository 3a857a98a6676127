#ifndef QUORVANE_NOTIFIER_IPPFRAMING_H_
#define QUORVANE_NOTIFIER_IPPFRAMING_H_

#include <cstddef>
#include <string_view>

// Where an IPP message ends, found without building it. An IPP message carries no length of
// its own: only walking its attributes, as the IPP reader does, finds its end. The reader
// builds every attribute, each name and string in a pool shared by the whole process, which is
// most of the cost of taking a notification when nothing else needs it built.
namespace quorvane::notifier {

// The length of the IPP message at the start of `bytes`, when all of it is there and it is
// plainly well formed: a header, then groups of attributes whose tags are the common ones
// (integer, boolean, enum, octetString, dateTime, resolution, rangeOfInteger, the string
// types, out-of-band values without data), each value as long as its type wants and at most
// 32,767 bytes, every name at most 32,767 bytes, additional values of an attribute with the
// tag of its first, and the end-of-attributes tag. For such bytes, ippReadIO would read the
// same message and stop at the same byte.
//
// 0 for anything else: not all there yet, or anything the IPP reader handles in a way of its
// own (collections, extension tags, values with language, 1setOf of mixed types, out-of-band
// values with data) or refuses. The caller then reads it with the IPP reader itself.
size_t plainIppMessageLength(std::string_view bytes);

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_IPPFRAMING_H_
