#ifndef QUORVANE_PAM_CALLERCHECK_H_
#define QUORVANE_PAM_CALLERCHECK_H_

#include <sys/types.h>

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

// A program that verifies any account's password is a place to try passwords, so with
// root's rights it serves only members of `allowedGroup` (primary or supplementary) and
// root. The file mode restricts who may start it as well, but an administrator's chmod must
// not open it to everyone, so the program checks for itself. A privileged run with no group
// (empty or null: the build named none) or with a group the host does not know serves no
// one but root. Raises PamError when the caller is refused; an unprivileged run is never
// refused, as it can do nothing the caller could not do alone.
void checkCaller(const Caller& caller, const char* allowedGroup);

}  // namespace quorvane::pam

#endif  // QUORVANE_PAM_CALLERCHECK_H_
