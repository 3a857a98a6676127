#ifndef QUORVANE_NOTIFIER_ATTRIBUTEDUMP_H_
#define QUORVANE_NOTIFIER_ATTRIBUTEDUMP_H_

#include <cups/ipp.h>

namespace quorvane::notifier {

// The name of an IPP group or value tag code; "unknown" for codes the table does not cover
// (above 0x4A, as extension tags can be, or negative).
const char* tagName(int code);

// Writes every attribute of message to stderr, one "DEBUG: " line per attribute, names
// indented by indent blanks; collections recurse with indent + 4. Each line goes out in a
// single write.
void dumpAttributes(ipp_t* message, int indent);

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_ATTRIBUTEDUMP_H_
