/*
 * Checks two things the PAM helper depends on: that its service file exists, and that the program
 * has the owner, group and mode the build asked for. Each check returns at the first problem it
 * meets, with a command that mends it where one can be given and a note otherwise. The repair of
 * the setuid program takes dpkg into account, so dpkg-statoverride is run through runHelper to
 * learn what dpkg already records for the path.
 */
#include "PamCheck.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "BuildDefaults.h"
#include "Fixes.h"
#include "InstallCheck.h"
#include "NameServiceCheck.h"

namespace quorvane::doctor {

namespace {

constexpr const char* kServiceCheck = "pam.service";
constexpr const char* kHelperCheck = "pam.helper";
// dpkg's own tool, asked rather than its database read: the database's layout is dpkg's.
constexpr const char* kStatOverrideTool = "/usr/bin/dpkg-statoverride";
const char* const kInstallNote =
    "install the package (dpkg -i quorvane-host-helpers_*.deb), or from the build tree: "
    "cmake --install build";

// dpkg's override for `path` ("root quorvane 4750"), when dpkg keeps one.
std::optional<std::string> statOverride(const std::string& path) {
  const HelperRun listed =
      runHelper({kStatOverrideTool, "--list", path}, std::chrono::milliseconds(10000));
  // A failed run, a timeout and a path without an override all look the same to the caller: no
  // override is known.
  if (!listed.finished || listed.exitStatus != 0) return std::nullopt;
  // "USER GROUP MODE PATH"
  std::istringstream fields(listed.out);
  std::string user, group, mode, file;
  // --list takes a pattern, so the path in the answer is compared with the one asked for before
  // its fields are used.
  if (fields >> user >> group >> mode >> file && file == path) {
    user.append(" ").append(group).append(" ").append(mode);
    return user;
  }
  return std::nullopt;
}

bool isFile(const std::string& path) {
  struct stat st = {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Gives `path` owner root, group `group` and mode 4750 for good: through dpkg where dpkg
// manages the file's mode (where an override for it exists, it is replaced, as --add refuses
// to add a second), else directly.
std::string setuidCommand(const std::string& path, const std::string& group) {
  const std::string quoted = shellWord(path);
  // chown comes first because changing the owner can clear the setuid bit, which chmod then sets.
  std::string direct = "chown root:" + shellWord(group) + " " + quoted + " && chmod 4750 " + quoted;
  if (!isFile(kStatOverrideTool)) return direct;
  const std::optional<std::string> existing = statOverride(path);
  std::string add = "dpkg-statoverride --update --add root " + shellWord(group) + " 4750 " + quoted;
  if (!existing) return add;
  // When dpkg already records the wanted values, only the file itself has drifted and the direct
  // command is enough. An override of "root quorvane 4755" for group quorvane differs, so it is
  // removed and 4750 added.
  if (*existing == "root " + group + " 4750") return direct;
  return "dpkg-statoverride --remove " + quoted + " && " + add;
}

std::string groupName(gid_t gid) {
  const group* gr = getgrgid(gid);
  return gr != nullptr ? gr->gr_name : std::to_string(gid);
}

// Members listed in the group, then the accounts whose primary group it is.
std::vector<std::string> groupMembers(const group& gr) {
  std::vector<std::string> members;
  for (char** member = gr.gr_mem; member != nullptr && *member != nullptr; ++member) {
    members.emplace_back(*member);
  }
  // Copied before the walk through the accounts, as is each name found there: the records belong
  // to the C library, which may reuse them on a later call.
  const gid_t gid = gr.gr_gid;
  // Rewinds, so the walk starts at the first account even if the database was read before.
  setpwent();
  // The whole passwd database, once; a directory of many users costs a moment here.
  for (const passwd* pw = getpwent(); pw != nullptr; pw = getpwent()) {
    // An account that is listed in the group and also has it as primary group is named once.
    if (pw->pw_gid == gid &&
        std::find(members.begin(), members.end(), pw->pw_name) == members.end()) {
      members.emplace_back(pw->pw_name);
    }
  }
  endpwent();
  return members;
}

CheckResult checkService(const HostSetup& setup) {
  struct stat st = {};
  // Only the file's presence counts here; its contents are not read.
  if (stat(setup.pamService.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    return {Verdict::Ok, kServiceCheck, setup.pamService + " is there", "", {}, ""};
  }
  CheckResult result{Verdict::Warn,
                     kServiceCheck,
                     setup.pamService +
                         " is missing: PAM checks quorvane-pam's passwords with its "
                         "\"other\" service",
                     "",
                     {},
                     ""};
  // A fix is offered only when there is an example to copy. Otherwise the administrator has to
  // write the file, and the result carries a note instead of a command.
  if (isFile(kPamExample)) {
    result.fix = "install -m 0644 " + shellWord(canonicalPath(kPamExample)) + " " +
                 shellWord(setup.pamService);
    result.notes.emplace_back("then adapt it to how the host checks passwords (pam.d(5))");
  } else {
    result.notes.push_back("write " + setup.pamService +
                           " for how the host checks passwords (pam.d(5)), for example "
                           "\"@include common-auth\" and \"@include common-account\"");
  }
  return result;
}

// The tests build on each other: the program must exist, its group must exist before the ids can
// be compared, and the members matter only once owner and mode are right.
CheckResult checkProgram(const HostSetup& setup) {
  const std::string path = setup.pamHelperPath();
  struct stat st = {};
  if (stat(path.c_str(), &st) != 0) {
    const int error = errno;
    return {
        Verdict::Warn, kHelperCheck, path + ": " + std::strerror(error), "", {kInstallNote}, ""};
  }
  // Reads like "root:quorvane 4750"; a number stands in for an owner or group that has no name.
  const std::string has =
      ownerName(st.st_uid) + ":" + groupName(st.st_gid) + " " + octalMode(st.st_mode);
  if (setup.pamGroup.empty()) {
    // The mask keeps the setuid bit in the comparison, so 4755 does not pass for 0755.
    if (st.st_uid == 0 && (st.st_mode & 07777) == 0755) {
      return {Verdict::Ok,
              kHelperCheck,
              path + ": " + has +
                  ", built without a group: it checks passwords of local "
                  "accounts only when the server runs as root",
              "",
              {},
              ""};
    }
    return {Verdict::Warn,
            kHelperCheck,
            path + ": " + has + ", the build asked for root 0755",
            "chown root:root " + shellWord(path) + " && chmod 0755 " + shellWord(path),
            {},
            ""};
  }
  const group* gr = getgrnam(setup.pamGroup.c_str());
  if (gr == nullptr) {
    // The group is created first in the fix, because the commands after it refer to it by name.
    return {Verdict::Warn,
            kHelperCheck,
            path + ": " + has + "; its group " + setup.pamGroup + " does not exist",
            "addgroup --system " + shellWord(setup.pamGroup) + " && " +
                setuidCommand(path, setup.pamGroup),
            {},
            ""};
  }
  // Group ids are compared, not names, and the mode must match exactly: 4755 would let every
  // account run the program as root, 0750 would run it without root's rights.
  if (st.st_uid != 0 || st.st_gid != gr->gr_gid || (st.st_mode & 07777) != 04750) {
    return {Verdict::Warn,
            kHelperCheck,
            path + ": " + has + ", the build asked for root:" + setup.pamGroup + " 4750",
            setuidCommand(path, setup.pamGroup),
            {},
            ""};
  }
  std::string members;
  for (const std::string& member : groupMembers(*gr)) {
    if (!members.empty()) members += ", ";
    members += member;
  }
  // Mode 4750 gives other accounts no access, so with an empty group nobody but root can start the
  // program, however correct its mode is. Which account to add depends on the host, hence a note
  // and no fix.
  if (members.empty()) {
    return {
        Verdict::Warn,
        kHelperCheck,
        path + ": " + has + "; group " + setup.pamGroup + " has no member, so only root may run it",
        "",
        {"add the print-management server's account to the group (adduser ACCOUNT " +
         setup.pamGroup + "), then restart the server"},
        ""};
  }
  return {
      Verdict::Ok, kHelperCheck, path + ": " + has + "; group " + setup.pamGroup + ": " + members,
      "",          {},           ""};
}

}  // namespace

// The service file's result comes first, then the program's; both are reported even when the first
// one warns.
CheckResults checkPamHelper(const HostSetup& setup) {
  return {checkService(setup), checkProgram(setup)};
}

}  // namespace quorvane::doctor
