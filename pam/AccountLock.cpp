#include "AccountLock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "PamError.h"

namespace quorvane::pam {

std::uint64_t accountSlot(bool known, uid_t uid, std::string_view name) {
  if (known) return uid;
  // FNV-1a: any spread will do, the slots only keep unknown names apart from each other.
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return (std::uint64_t{1} << 32) + (hash & 0xffff);
}

AccountLock::AccountLock(const char* path, std::uint64_t slot, std::chrono::milliseconds wait) {
  _fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  struct stat st = {};
  if (_fd < 0 || fstat(_fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & 022) != 0) {
    if (_fd >= 0) close(_fd);
    throw PamError("Failed to lock the account.");
  }
  struct flock range = {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = static_cast<off_t>(slot);
  range.l_len = 1;
  // A blocking request cannot be given a time limit, so the wait polls: from 5 ms up to
  // 100 ms between tries, which is short next to the seconds a failed check takes.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    if (fcntl(_fd, F_OFD_SETLK, &range) == 0) return;
    const bool busy = errno == EAGAIN || errno == EACCES || errno == EINTR;
    const auto now = std::chrono::steady_clock::now();
    if (!busy || now >= deadline) {
      close(_fd);
      throw PamError(busy ? "Another check of this account is in progress."
                          : "Failed to lock the account.");
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

AccountLock::~AccountLock() { close(_fd); }

}  // namespace quorvane::pam
