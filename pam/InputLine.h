#ifndef QUORVANE_PAM_INPUTLINE_H_
#define QUORVANE_PAM_INPUTLINE_H_

#include <chrono>

namespace quorvane::pam {

// What a line may hold besides its line end.
enum class LineContent {
  kName,    // no control byte at all (below 0x20, and DEL)
  kSecret,  // any byte but NUL and CR
};

// Reads one LF-terminated line from descriptor `fd` into `buffer` (at most size - 1 bytes, LF
// included), one byte at a time so that nothing after the line is consumed, and ends the value
// at the LF. A CR right before the LF is dropped, so that CR LF line ends work; a CR anywhere
// else, a NUL, and in a name any other control byte, make the line unusable: a value cut there
// would not be the one the caller sent, and whoever reads the reply may believe that a
// different name was checked. Raises PamError "No input detected" when the input ends or
// `deadline` passes before the first byte of the line, and "Input limit exceeded" when no LF
// arrives within the buffer, before the end of input or before the deadline, or when the line
// holds a byte it may not.
void readInputLine(char* buffer, int size, int fd, LineContent content,
                   std::chrono::steady_clock::time_point deadline);

}  // namespace quorvane::pam

#endif  // QUORVANE_PAM_INPUTLINE_H_
