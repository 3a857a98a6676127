#ifndef QUORVANE_PAM_CALLERCHECK_H_
#define QUORVANE_PAM_CALLERCHECK_H_

#include <sys/types.h>

#include <optional>
#include <vector>

namespace quorvane::pam {

// Who started the program, as far as the group check needs to know.
struct Caller {
  bool privileged = false;  // runs with rights the caller lacks (see runsPrivileged)
  uid_t realUid = 0;
  gid_t realGid = 0;
  std::vector<gid_t> groups;  // supplementary groups
};

// The caller of this process.
Caller currentCaller();

// The group that owns the file this process runs, read through /proc/self/exe, which names
// the very file executed; nothing when it cannot be read (no /proc). The path the program was
// started by is no substitute: the caller chose it and may change what it leads to.
std::optional<gid_t> programFileGroup();

// A program that verifies any account's password is a place to try passwords, so with
// root's rights it serves only root and the members (primary or supplementary) of the group
// that owns its file, `fileGroup`: the group the package gives it, 4750 root:quorvane. The
// file mode restricts who may start it as well, but an administrator's chmod must not open it
// to everyone, so the program checks for itself. The group is taken from the file rather than
// looked up by name, because a name lookup goes through NSS, where a directory service may
// answer with a group of the same name that the administrator never meant. `allowedGroup`
// names the group the build was made for; a privileged run of a build that names none (empty
// or null), or whose file group cannot be read, serves no one but root. Raises PamError when
// the caller is refused; an unprivileged run is never refused, as it can do nothing the
// caller could not do alone.
void checkCaller(const Caller& caller, const char* allowedGroup, std::optional<gid_t> fileGroup);

}  // namespace quorvane::pam

#endif  // QUORVANE_PAM_CALLERCHECK_H_
