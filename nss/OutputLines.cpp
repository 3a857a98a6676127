#include "OutputLines.h"

namespace quorvane::nss {

// Single-threaded: the unlocked stdio calls avoid a lock round trip per piece of a line.

void printDetailLine(std::FILE* out, const char* name, const char* details) {
  fputs_unlocked(name, out);
  putc_unlocked('\t', out);
  if (details != nullptr) fputs_unlocked(details, out);
  putc_unlocked('\n', out);
  fflush_unlocked(out);
}

void printNameLine(std::FILE* out, const char* name) {
  fputs_unlocked(name, out);
  putc_unlocked('\n', out);
  fflush_unlocked(out);
}

void printYesNo(std::FILE* out, bool yes) {
  fputs_unlocked(yes ? "Y\n" : "N\n", out);
  fflush_unlocked(out);
}

}  // namespace quorvane::nss
