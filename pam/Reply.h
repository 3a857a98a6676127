#ifndef QUORVANE_PAM_REPLY_H_
#define QUORVANE_PAM_REPLY_H_

#include <cstdio>
#include <string>
#include <string_view>

namespace quorvane::pam {

// Writes the one JSON line the server reads the verdict from, and flushes it:
// {"valid" : true} or {"valid" : false, "error" : "<message>"}. The message goes in as a JSON
// string (see jsonEscape).
void writeReply(std::FILE* out, bool valid, std::string_view message);

// `text` as the inside of a JSON string: '"' and '\' escaped, control bytes (below 0x20, and
// DEL) as \b, \f, \n, \r, \t or \u00XX. Every message this program produces is a fixed text
// today, but a PAM text of a future version or another locale must not be able to end the
// string early or break the line the server reads. Other bytes pass unchanged.
std::string jsonEscape(std::string_view text);

}  // namespace quorvane::pam

#endif  // QUORVANE_PAM_REPLY_H_
