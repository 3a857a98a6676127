/*
 * Stats the notifier's file and the directory that holds it, and turns each broken owner or mode
 * rule into a phrase for the report and a shell command that mends it. The stages of
 * checkNotifierInstalled run in order: the file can be seen, it is a regular file, its directory
 * can be seen, the rules hold, and the quorvanes name leads to the same file. A stage that fails
 * returns at once, so the link is judged only for a notifier that passed everything before it. All
 * stages fill one shared result.
 */
#include "InstallCheck.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Fixes.h"

namespace quorvane::doctor {

namespace {

constexpr const char* kCheck = "notifier.installed";
// The notifier's file, and the name the scheduler runs it by for quorvanes://.
constexpr const char* kNotifierName = "quorvane";
constexpr const char* kTlsName = "quorvanes";

// The separator goes in once `out` holds text: "a" and "b" with "; " give "a; b", and a single
// part stays as it is.
std::string joined(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// What breaks the scheduler's rule for one path, each as a phrase; the commands that mend it
// are added to `fixes`.
std::vector<std::string> ruleBreaks(const std::string& what, const std::string& path,
                                    const struct stat& st, std::vector<std::string>& fixes) {
  // Owner and mode are tested independently, so one path can yield two phrases. Commands are
  // appended to `fixes`, never cleared, which lets the file and its directory share one list.
  std::vector<std::string> breaks;
  if (st.st_uid != 0) {
    breaks.push_back(what + " is owned by " + ownerName(st.st_uid));
    fixes.push_back("chown root:root " + shellWord(path));
  }
  // Mode 0775 leaves 0020 here and reads "group"; 0777 leaves 0022 and reads "group and others".
  // The one command go-w clears both bits.
  const mode_t writable = st.st_mode & (S_IWGRP | S_IWOTH);
  if (writable != 0) {
    const char* by = writable == (S_IWGRP | S_IWOTH) ? "group and others"
                     : (writable & S_IWGRP) != 0     ? "group"
                                                     : "others";
    breaks.push_back(what + " is writable by " + by + " (" + octalMode(st.st_mode) + ")");
    fixes.push_back("chmod go-w " + shellWord(path));
  }
  return breaks;
}

}  // namespace

// The mask drops the file type but keeps setuid, setgid and sticky: 0100755 gives "0755", 0104750
// gives "4750". Four octal digits at most fit the buffer.
std::string octalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// getpwuid returns storage that a later call may overwrite, so the name is copied into the
// returned string.
std::string ownerName(uid_t uid) {
  const passwd* pw = getpwuid(uid);
  return pw != nullptr ? pw->pw_name : std::to_string(uid);
}

CheckResult checkNotifierInstalled(const HostSetup& setup, bool tlsSubscribed) {
  CheckResult result{Verdict::Ok, kCheck, "", "", {}, ""};
  const std::string dir = canonicalPath(setup.serverBin + "/notifier");
  const std::string path = dir + "/" + kNotifierName;
  const std::string installNote =
      "install the package (dpkg -i quorvane-host-helpers_*.deb), or from the build tree: "
      "cmake --install build";
  // Takes the error number as an argument and writes into the shared `result`. EACCES proves
  // nothing about the notifier, so it becomes a skip; another error, such as ENOENT, is a failure.
  const auto unseen = [&](const std::string& what, int error) {
    result.verdict = error == EACCES ? Verdict::Skip : Verdict::Fail;
    result.found = what + ": " + std::strerror(error) +
                   (error == EACCES ? ": not checked" : "; the scheduler can forward nothing");
    result.notes.push_back(error == EACCES ? "run quorvane-doctor as root" : installNote);
    return result;
  };

  struct stat file = {};
  // stat follows symbolic links, so type, owner and mode are those of the file finally reached.
  if (stat(path.c_str(), &file) != 0) return unseen(path, errno);
  if (!S_ISREG(file.st_mode)) {
    result.verdict = Verdict::Fail;
    result.found = path + " is not a regular file";
    result.notes.push_back(installNote);
    return result;
  }
  struct stat folder = {};
  if (stat(dir.c_str(), &folder) != 0) return unseen(dir, errno);

  // File and directory are both examined before returning, so that one report and one command line
  // cover every break.
  std::vector<std::string> fixes;
  std::vector<std::string> breaks = ruleBreaks("the file", path, file, fixes);
  for (auto& phrase : ruleBreaks("its directory " + dir, dir, folder, fixes)) {
    breaks.push_back(std::move(phrase));
  }
  // The scheduler starts notifiers as its run user, who is neither owner nor (usually) group.
  if ((file.st_mode & S_IXOTH) == 0) {
    breaks.push_back("the file is not executable by " + setup.runUser + " (" +
                     octalMode(file.st_mode) + ")");
    fixes.push_back("chmod 0755 " + shellWord(path));
  }
  if (!breaks.empty()) {
    result.verdict = Verdict::Fail;
    result.found = path + ": " + joined(breaks, "; ") + "; the scheduler will not run it";
    // A root-owned file of mode 0770 breaks two rules, giving "chmod go-w FILE && chmod 0755 FILE"
    // when the directory is in order. With && a failed command stops the rest.
    result.fix = joined(fixes, " && ");
    return result;
  }
  result.found = path + ": " + ownerName(file.st_uid) + ", " + octalMode(file.st_mode) +
                 "; directory " + ownerName(folder.st_uid) + ", " + octalMode(folder.st_mode);

  // The file itself passed the scheduler's test above: the link leads to it.
  const std::string link = dir + "/" + kTlsName;
  // The target is a bare name, so it resolves in the link's own directory. -f replaces what is
  // there, and -n keeps ln from following an existing link to a directory.
  const std::string relink = "ln -sfn " + std::string(kNotifierName) + " " + shellWord(link);
  struct stat linked = {};
  // lstat looks at the link itself, so a dangling link does not count as missing; it goes on to
  // the comparison below, where stat fails.
  if (lstat(link.c_str(), &linked) != 0) {
    if (errno != ENOENT) return unseen(link, errno);
    if (!tlsSubscribed) {
      result.found += "; no " + link + ", which only quorvanes:// subscriptions need";
      return result;
    }
    result.verdict = Verdict::Fail;
    result.found = link +
                   " is missing: the scheduler starts no notifier for the quorvanes:// "
                   "subscriptions, and takes no new one";
    result.fix = relink;
    return result;
  }
  struct stat target = {};
  // Device and inode together identify a file, so a hard link passes as well as a symbolic one.
  const bool same = stat(link.c_str(), &target) == 0 && target.st_dev == file.st_dev &&
                    target.st_ino == file.st_ino;
  if (same) {
    result.found += "; " + link + " is the same file";
    return result;
  }
  std::string what = "is another file";
  if (S_ISLNK(linked.st_mode)) {
    std::string to(4096, '\0');
    const ssize_t n = readlink(link.c_str(), to.data(), to.size() - 1);
    // readlink adds no terminator and returns the length, so the string is cut to it; a failure
    // leaves it empty.
    to.resize(n > 0 ? static_cast<size_t>(n) : 0);
    what = "links to " + to;
  }
  result.verdict = tlsSubscribed ? Verdict::Fail : Verdict::Warn;
  result.found = link + " " + what + ", not to the notifier " + path +
                 ": the scheduler runs that for quorvanes:// subscriptions";
  result.fix = relink;
  return result;
}

}  // namespace quorvane::doctor
