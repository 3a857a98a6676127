/*
 * Passes the journal's writes, truncations and syncs straight to the system calls, through one
 * shared object without state.
 */
#include "JournalFiles.h"

#include <unistd.h>

namespace quorvane::notifier {

namespace {

class SystemFiles final : public JournalFiles {
 public:
  ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) override {
    // Without the leading :: the name would find this member and recurse.
    return ::pwrite(fd, data, size, offset);
  }
  int ftruncate(int fd, off_t length) override { return ::ftruncate(fd, length); }
  int fdatasync(int fd) override { return ::fdatasync(fd); }
  int syncDirectory(int dirFd) override { return ::fsync(dirFd); }
};

}  // namespace

JournalFiles& JournalFiles::system() {
  static SystemFiles files;
  return files;
}

}  // namespace quorvane::notifier
