/*
 * Works on the input descriptor with Linux's fcntl pipe-size calls and a zero-timeout poll.
 */
#include "InputPipe.h"

#include <fcntl.h>
#include <poll.h>

#include <climits>
#include <cstdio>

namespace quorvane::notifier {

void enlargeInputPipe(int fd) {
  std::FILE* limitFile = std::fopen("/proc/sys/fs/pipe-max-size", "re");
  if (!limitFile) return;
  long limit = 0;
  const bool read = std::fscanf(limitFile, "%ld", &limit) == 1;
  std::fclose(limitFile);
  if (!read || limit <= 0) return;
  if (limit > INT_MAX) limit = INT_MAX;
  const int current = fcntl(fd, F_GETPIPE_SZ);
  if (current < 0 || current >= limit) return;
  fcntl(fd, F_SETPIPE_SZ, static_cast<int>(limit));
}

bool inputWaiting(int fd) {
  pollfd p = {fd, POLLIN, 0};
  // A hang-up or error counts as waiting too, since poll reports both unasked and a read then
  // returns at once.
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace quorvane::notifier
