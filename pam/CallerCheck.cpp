/*
 * Gathers the real ids and groups of whoever started the process and decides whether to serve
 * them. The decision in checkCaller uses only its arguments, so it can be tried with made-up
 * callers.
 */
#include "CallerCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "PamError.h"
#include "ProcessHygiene.h"

namespace quorvane::pam {

Caller currentCaller() {
  Caller caller;
  caller.privileged = runsPrivileged();
  caller.realUid = getuid();
  caller.realGid = getgid();
  const int count = getgroups(0, nullptr);
  if (count > 0) {
    caller.groups.resize(count);
    const int filled = getgroups(count, caller.groups.data());
    // The second call may fill fewer entries or fail; the leftover zeros must go, or they would
    // pass for membership of group 0.
    caller.groups.resize(filled > 0 ? filled : 0);
  }
  return caller;
}

std::optional<gid_t> programFileGroup() {
  const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st = {};
  const bool known = fstat(fd, &st) == 0;
  close(fd);
  if (!known) return std::nullopt;
  return st.st_gid;
}

void checkCaller(const Caller& caller, const char* allowedGroup, std::optional<gid_t> fileGroup) {
  if (!caller.privileged || caller.realUid == 0) return;
  // The name is only tested for presence; membership is decided by the file's gid.
  if (allowedGroup == nullptr || *allowedGroup == '\0') {
    throw PamError("Permission denied: no allowed group built in.");
  }
  if (!fileGroup) throw PamError("Permission denied: allowed group not found.");
  const gid_t allowed = *fileGroup;
  if (caller.realGid == allowed ||
      std::find(caller.groups.begin(), caller.groups.end(), allowed) != caller.groups.end()) {
    return;
  }
  throw PamError("Permission denied: caller not in the allowed group.");
}

}  // namespace quorvane::pam
