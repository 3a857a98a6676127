#include "CallerCheck.h"

#include <grp.h>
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
    caller.groups.resize(filled > 0 ? filled : 0);
  }
  return caller;
}

void checkCaller(const Caller& caller, const char* allowedGroup) {
  if (!caller.privileged || caller.realUid == 0) return;
  if (allowedGroup == nullptr || *allowedGroup == '\0') {
    throw PamError("Permission denied: no allowed group built in.");
  }
  const struct group* entry = getgrnam(allowedGroup);
  if (entry == nullptr) throw PamError("Permission denied: allowed group not found.");
  const gid_t allowed = entry->gr_gid;
  if (caller.realGid == allowed ||
      std::find(caller.groups.begin(), caller.groups.end(), allowed) != caller.groups.end()) {
    return;
  }
  throw PamError("Permission denied: caller not in the allowed group.");
}

}  // namespace quorvane::pam
