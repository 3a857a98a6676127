/*
 * Answers each command by calling the C library's passwd and group functions and handing the
 * fields to the line printers. Those functions return pointers into storage that a later call may
 * reuse, so whatever must outlive another lookup is copied first. The enumerations rely on running
 * once per process, from the start of the database.
 */
#include "NameServiceQueries.h"

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "NssError.h"
#include "OutputLines.h"

namespace quorvane::nss {

namespace {

// getgr* return static storage that later lookups may overwrite, so the fields a command
// needs after further lookups are copied out first.
struct GroupCopy {
  std::optional<std::string> name;
  gid_t gid = 0;
  std::vector<std::string> members;
};

// The member array ends with a null pointer; a missing name or array leaves the copy's field
// empty. No entry gives nullopt, which callers take as an unknown group.
std::optional<GroupCopy> copyGroup(const struct group* entry) {
  if (entry == nullptr) return std::nullopt;
  GroupCopy copy;
  if (entry->gr_name != nullptr) copy.name = entry->gr_name;
  copy.gid = entry->gr_gid;
  if (entry->gr_mem != nullptr) {
    for (char** member = entry->gr_mem; *member != nullptr; ++member) {
      copy.members.emplace_back(*member);
    }
  }
  return copy;
}

}  // namespace

void listUsers(std::FILE* out) {
  // Not rewound before nor closed after: each run is its own process.
  while (const struct passwd* entry = getpwent()) {
    if (entry->pw_name != nullptr && entry->pw_gecos != nullptr) {
      printDetailLine(out, entry->pw_name, entry->pw_gecos);
    }
  }
}

void listGroups(std::FILE* out) {
  while (const struct group* entry = getgrent()) {
    if (entry->gr_name != nullptr) printNameLine(out, entry->gr_name);
  }
}

void listGroupMembers(std::FILE* out, const char* group) {
  const std::optional<GroupCopy> found = copyGroup(getgrnam(group));
  if (!found) throw NssError("Group does not exist.");

  // Works on the copied names, as each pass makes another lookup. A member that passwd doesn't
  // know is still printed, with a null detail.
  for (const std::string& member : found->members) {
    const struct passwd* user = getpwnam(member.c_str());
    printDetailLine(out, member.c_str(), user != nullptr ? user->pw_gecos : nullptr);
  }
  // Primary membership is recorded only in the users' own entries, so finding it takes a walk
  // through all of passwd, comparing gids.
  while (const struct passwd* entry = getpwent()) {
    if (entry->pw_gid == found->gid && entry->pw_name != nullptr) {
      printDetailLine(out, entry->pw_name, entry->pw_gecos);
    }
  }
}

void printIsGroup(std::FILE* out, const char* group) {
  printYesNo(out, getgrnam(group) != nullptr);
}

void printIsGroupMember(std::FILE* out, const char* group, const char* user) {
  const struct passwd* entry = getpwnam(user);
  if (entry == nullptr) {
    printYesNo(out, false);
    return;
  }
  // Copied before the group lookups, after which entry is no longer used.
  const gid_t primaryGid = entry->pw_gid;
  // The primary group is compared by name, not gid: if two groups share a gid, only the name that
  // getgrgid returns matches here, and the other must list the user.
  const struct group* primary = getgrgid(primaryGid);
  if (primary != nullptr && primary->gr_name != nullptr &&
      std::strcmp(primary->gr_name, group) == 0) {
    printYesNo(out, true);
    return;
  }
  // May overwrite what primary points to, which is finished with by now. An unknown group leaves
  // listed false and so gives a plain no, not an error.
  const struct group* named = getgrnam(group);
  bool listed = false;
  if (named != nullptr && named->gr_mem != nullptr) {
    for (char** member = named->gr_mem; *member != nullptr && !listed; ++member) {
      listed = std::strcmp(*member, user) == 0;
    }
  }
  printYesNo(out, listed);
}

void printUserDetails(std::FILE* out, const char* user) {
  const struct passwd* entry = getpwnam(user);
  if (entry == nullptr) throw NssError("User does not exist.");
  if (entry->pw_gecos != nullptr) printDetailLine(out, user, entry->pw_gecos);
}

}  // namespace quorvane::nss
