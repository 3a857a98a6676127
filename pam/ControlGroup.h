#ifndef QUORVANE_PAM_CONTROLGROUP_H_
#define QUORVANE_PAM_CONTROLGROUP_H_

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "CallerCheck.h"

namespace quorvane::pam {

// Whoever may write a file of a control group the process runs in, or of one above it, can
// freeze the process (cgroup.freeze), kill it (cgroup.kill), starve it of CPU time or memory,
// or move it within that part of the tree. A user session of systemd gets such a group of its
// own. A privileged run therefore leaves a group its caller may write before it reads its
// input, for the group of the system's own service manager: the one process 1 runs in
// (init.scope under systemd, the root of the tree elsewhere), a group that only root may
// write on every system set up as intended. Only the unified hierarchy (cgroup v2) is looked
// at: it is the one that systemd delegates to users; the v1 hierarchies are root's.
//
// Does nothing when no group of the process's ancestry is writable by `caller`, or when the
// unified hierarchy is neither in use nor mounted. Raises PamError ("Failed to leave the
// caller's control group.") when the process must move but cannot: process 1's group is one
// the caller may write too, cannot be found, or refuses the process.
void leaveCallerControlGroup(const Caller& caller);

// The parts of it that read text, for the tests.

// The unified hierarchy's path in /proc/PID/cgroup text (the "0::" line), if any.
std::optional<std::string> unifiedGroupPath(std::string_view procCgroup);

struct GroupMount {
  std::string root;        // the part of the hierarchy the mount shows
  std::string mountPoint;  // where it shows it
};
// The first cgroup2 mount in /proc/self/mountinfo text, with octal escapes decoded.
std::optional<GroupMount> unifiedMount(std::string_view mountInfo);

// The directory of group `path` under `mount`; nothing when the mount does not show it.
std::optional<std::string> groupDirectory(const GroupMount& mount, const std::string& path);

// True when `caller` may write a file with these owner and mode bits, or owns it (and so may
// change its mode).
bool writableBy(const Caller& caller, const struct stat& st);

}  // namespace quorvane::pam

#endif  // QUORVANE_PAM_CONTROLGROUP_H_
