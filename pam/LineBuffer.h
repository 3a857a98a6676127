#ifndef QUORVANE_PAM_LINEBUFFER_H_
#define QUORVANE_PAM_LINEBUFFER_H_

#include <string.h>

#include <array>
#include <cstddef>

namespace quorvane::pam {

// One input line of at most 1023 bytes plus its terminator. It may hold the password, so its
// bytes are wiped on every way out of the owning scope; explicit_bzero is used because a plain
// memset of a dying object is a dead store the compiler may remove.
class LineBuffer {
 public:
  static constexpr int kSize = 1024;

  LineBuffer() = default;
  ~LineBuffer() { explicit_bzero(_bytes.data(), _bytes.size()); }
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  char* data() { return _bytes.data(); }
  const char* c_str() const { return _bytes.data(); }
  int size() const { return kSize; }
  bool empty() const { return _bytes[0] == '\0'; }

 private:
  std::array<char, kSize> _bytes{};
};

}  // namespace quorvane::pam

#endif  // QUORVANE_PAM_LINEBUFFER_H_
