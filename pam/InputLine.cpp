#include "InputLine.h"

#include <cstring>

#include "PamError.h"

namespace quorvane::pam {

void readInputLine(char* buffer, int size, std::FILE* in) {
  if (std::fgets(buffer, size, in) == nullptr) throw PamError("No input detected");
  // A last line without LF counts as too long too: the caller cannot tell a value cut at the
  // buffer's end from one cut by the end of input.
  char* lineFeed = std::strchr(buffer, '\n');
  if (lineFeed == nullptr) throw PamError("Input limit exceeded");
  *lineFeed = '\0';
  if (char* carriageReturn = std::strchr(buffer, '\r'); carriageReturn != nullptr) {
    *carriageReturn = '\0';
  }
}

}  // namespace quorvane::pam
