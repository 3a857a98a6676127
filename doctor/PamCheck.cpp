#include "PamCheck.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "BuildDefaults.h"
#include "InstallCheck.h"

namespace quorvane::doctor {

namespace {

constexpr const char* kServiceCheck = "PAM service";
constexpr const char* kHelperCheck = "PAM helper";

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
  const gid_t gid = gr.gr_gid;
  setpwent();
  // The whole passwd database, once; a directory of many users costs a moment here.
  for (const passwd* pw = getpwent(); pw != nullptr; pw = getpwent()) {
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
  if (stat(setup.pamService.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    return {Verdict::Ok, kServiceCheck, setup.pamService + " is there", ""};
  }
  return {Verdict::Warn, kServiceCheck,
          setup.pamService +
              " is missing: PAM checks quorvane-pam's passwords with its "
              "\"other\" service",
          std::string("cp ") + kPamExample + " " + setup.pamService + ", then adapt it"};
}

CheckResult checkProgram(const HostSetup& setup) {
  const std::string path = setup.pamHelperPath();
  struct stat st = {};
  if (stat(path.c_str(), &st) != 0) {
    const int error = errno;
    return {Verdict::Warn, kHelperCheck, path + ": " + std::strerror(error),
            "install the package (dpkg -i quorvane-host-helpers_*.deb), or from the build tree: "
            "cmake --install build"};
  }
  const std::string has =
      ownerName(st.st_uid) + ":" + groupName(st.st_gid) + " " + octalMode(st.st_mode);
  if (setup.pamGroup.empty()) {
    if (st.st_uid == 0 && (st.st_mode & 07777) == 0755) {
      return {Verdict::Ok, kHelperCheck,
              path + ": " + has +
                  ", built without a group: it checks passwords of local "
                  "accounts only when the server runs as root",
              ""};
    }
    return {Verdict::Warn, kHelperCheck, path + ": " + has + ", the build asked for root 0755",
            "chown root:root " + path + " && chmod 0755 " + path};
  }
  const group* gr = getgrnam(setup.pamGroup.c_str());
  if (gr == nullptr) {
    return {Verdict::Warn, kHelperCheck,
            path + ": " + has + "; its group " + setup.pamGroup + " does not exist",
            "addgroup --system " + setup.pamGroup + " && chown root:" + setup.pamGroup + " " +
                path + " && chmod 4750 " + path};
  }
  const std::string fix = "dpkg-statoverride --update --add root " + setup.pamGroup + " 4750 " +
                          path + "   (or: chown root:" + setup.pamGroup + " " + path +
                          " && chmod 4750 " + path + ")";
  if (st.st_uid != 0 || st.st_gid != gr->gr_gid || (st.st_mode & 07777) != 04750) {
    return {Verdict::Warn, kHelperCheck,
            path + ": " + has + ", the build asked for root:" + setup.pamGroup + " 4750", fix};
  }
  std::string members;
  for (const std::string& member : groupMembers(*gr)) {
    if (!members.empty()) members += ", ";
    members += member;
  }
  if (members.empty()) {
    return {
        Verdict::Warn, kHelperCheck,
        path + ": " + has + "; group " + setup.pamGroup + " has no member, so only root may run it",
        "adduser SERVER-ACCOUNT " + setup.pamGroup + ", then restart the server"};
  }
  return {Verdict::Ok, kHelperCheck,
          path + ": " + has + "; group " + setup.pamGroup + ": " + members, ""};
}

}  // namespace

CheckResults checkPamHelper(const HostSetup& setup) {
  return {checkService(setup), checkProgram(setup)};
}

}  // namespace quorvane::doctor
