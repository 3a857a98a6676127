#ifndef QUORVANE_PAM_INPUTLINE_H_
#define QUORVANE_PAM_INPUTLINE_H_

#include <cstdio>

namespace quorvane::pam {

// Reads one LF-terminated line from `in` into `buffer` (at most size - 1 bytes, LF included)
// and cuts the value at the LF and then at its first CR, so that CR LF line ends work.
// Raises PamError "No input detected" when nothing can be read and "Input limit exceeded"
// when no LF arrives within the buffer or before the end of input.
void readInputLine(char* buffer, int size, std::FILE* in = stdin);

}  // namespace quorvane::pam

#endif  // QUORVANE_PAM_INPUTLINE_H_
