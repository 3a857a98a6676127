#ifndef QUORVANE_NOTIFIER_JOURNALFILES_H_
#define QUORVANE_NOTIFIER_JOURNALFILES_H_

#include <sys/types.h>

#include <cstddef>

// The calls by which the journal changes its file and makes the change durable, and nothing
// else: reads go to the file directly. The real ones are the system calls; a test puts its own
// in their place to record what reached the file, and in which order, or to fail a call.
namespace quorvane::notifier {

class JournalFiles {
 public:
  virtual ~JournalFiles() = default;
  // As the system calls of the same names: -1 with errno set on failure.
  virtual ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) = 0;
  virtual int ftruncate(int fd, off_t length) = 0;
  virtual int fdatasync(int fd) = 0;
  // fsync of a directory, after an entry in it was made.
  virtual int syncDirectory(int dirFd) = 0;

  // The system's own.
  static JournalFiles& system();
};

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_JOURNALFILES_H_
