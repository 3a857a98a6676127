#ifndef QUORVANE_PAM_REPLY_H_
#define QUORVANE_PAM_REPLY_H_

#include <cstdio>
#include <string_view>

namespace quorvane::pam {

// Writes the one JSON line the server reads the verdict from, and flushes it:
// {"valid" : true} or {"valid" : false, "error" : "<message>"}. The message is copied byte
// for byte; every message this program produces is a fixed text without quotes or controls.
void writeReply(std::FILE* out, bool valid, std::string_view message);

}  // namespace quorvane::pam

#endif  // QUORVANE_PAM_REPLY_H_
