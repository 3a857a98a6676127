#ifndef QUORVANE_NSS_OUTPUTLINES_H_
#define QUORVANE_NSS_OUTPUTLINES_H_

#include <cstdio>

namespace quorvane::nss {

// The three kinds of answer line. Each is flushed as soon as it is complete, so that a
// reader sees whole lines and every line reaches the pipe in a single write.

// name TAB details LF; with `details` null (an absent field) the name and the TAB alone.
void printDetailLine(std::FILE* out, const char* name, const char* details);

// name LF.
void printNameLine(std::FILE* out, const char* name);

// "Y" or "N", then LF.
void printYesNo(std::FILE* out, bool yes);

}  // namespace quorvane::nss

#endif  // QUORVANE_NSS_OUTPUTLINES_H_
