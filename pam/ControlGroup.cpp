/*
 * Moves the process out of a cgroup v2 group its caller could write, into the group of process 1.
 * The process's own path and the mount table are read from /proc, and groupDirectory joins them
 * into directories. Each directory from the group up to the mount's root is then checked for write
 * access. The target must pass the same check before the move, and the path is read again
 * afterwards to confirm it.
 */
#include "ControlGroup.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "PamError.h"

namespace quorvane::pam {

namespace {

constexpr char kCannotLeave[] = "Failed to leave the caller's control group.";

// A file that cannot be opened gives empty text, in which the parsers find nothing.
std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// mountinfo(5) writes space, tab, newline and backslash in paths as \ooo.
std::string decodeOctal(std::string_view field) {
  // For example, \040 becomes 0*64 + 4*8 + 0 = 32, a space. A backslash without three octal digits
  // after it is kept as it is.
  std::string decoded;
  for (std::size_t at = 0; at < field.size(); ++at) {
    if (field[at] == '\\' && at + 3 < field.size()) {
      const std::string_view digits = field.substr(at + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        decoded +=
            static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        // Skips the three digits; the loop's own step passes the backslash.
        at += 3;
        continue;
      }
    }
    decoded += field[at];
  }
  return decoded;
}

// True when `caller` may write the directory or any file directly in it.
bool directoryWritableBy(const Caller& caller, const std::string& directory) {
  struct stat st = {};
  if (stat(directory.c_str(), &st) != 0) return true;  // what cannot be checked counts as open
  if (writableBy(caller, st)) return true;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return true;
  bool writable = false;
  while (const struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat file = {};
    // Only regular files matter here: subdirectories are child groups, which do not contain this
    // process. An entry that cannot be examined counts as writable.
    if (fstatat(dirfd(dir), entry->d_name, &file, AT_SYMLINK_NOFOLLOW) != 0 ||
        (S_ISREG(file.st_mode) && writableBy(caller, file))) {
      writable = true;
      break;
    }
  }
  closedir(dir);
  return writable;
}

// True when `caller` may write the group at `path` or any group above it, up to the top of
// what the mount shows.
bool groupWritableBy(const Caller& caller, const GroupMount& mount, std::string path) {
  for (;;) {
    const auto directory = groupDirectory(mount, path);
    // A group the mount does not show cannot be checked, so it counts as writable.
    if (!directory || directoryWritableBy(caller, *directory)) return true;
    if (path.size() <= mount.root.size() || path == "/") return false;
    // Drops the last component: "/a/b" becomes "/a", and then "/", where the minimum of 1 keeps
    // the slash.
    path.erase(std::max<std::size_t>(path.rfind('/'), 1));
  }
}

}  // namespace

std::optional<std::string> unifiedGroupPath(std::string_view procCgroup) {
  std::istringstream lines{std::string(procCgroup)};
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  }
  return std::nullopt;
}

std::optional<GroupMount> unifiedMount(std::string_view mountInfo) {
  std::istringstream lines{std::string(mountInfo)};
  for (std::string line; std::getline(lines, line);) {
    // ID PARENT MAJOR:MINOR ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPER
    const auto separator = line.find(" - ");
    // The number of optional fields varies, so the type is found from the separator, not by
    // position.
    if (separator == std::string::npos) continue;
    std::istringstream after(line.substr(separator + 3));
    std::string type;
    after >> type;
    if (type != "cgroup2") continue;
    std::istringstream before(line.substr(0, separator));
    std::string id, parent, device, root, mountPoint;
    if (!(before >> id >> parent >> device >> root >> mountPoint)) continue;
    return GroupMount{decodeOctal(root), decodeOctal(mountPoint)};
  }
  return std::nullopt;
}

std::optional<std::string> groupDirectory(const GroupMount& mount, const std::string& path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  if (mount.root == "/") return mount.mountPoint + (path == "/" ? "" : path);
  if (path == mount.root) return mount.mountPoint;
  // The added slash keeps root "/sub" from matching "/subway".
  if (path.rfind(mount.root + "/", 0) != 0) return std::nullopt;
  return mount.mountPoint + path.substr(mount.root.size());
}

bool writableBy(const Caller& caller, const struct stat& st) {
  // Ownership is enough whatever the mode says, since an owner can change it.
  if (st.st_uid == caller.realUid) return true;
  if ((st.st_mode & S_IWOTH) != 0) return true;
  const bool inGroup =
      st.st_gid == caller.realGid ||
      std::find(caller.groups.begin(), caller.groups.end(), st.st_gid) != caller.groups.end();
  return inGroup && (st.st_mode & S_IWGRP) != 0;
}

void leaveCallerControlGroup(const Caller& caller) {
  const auto own = unifiedGroupPath(readText("/proc/self/cgroup"));
  const auto mount = unifiedMount(readText("/proc/self/mountinfo"));
  if (!own || !mount) return;
  if (!groupWritableBy(caller, *mount, *own)) return;

  const auto target = unifiedGroupPath(readText("/proc/1/cgroup"));
  if (!target || groupWritableBy(caller, *mount, *target)) throw PamError(kCannotLeave);
  const auto directory = groupDirectory(*mount, *target);
  if (!directory) throw PamError(kCannotLeave);
  // "0" stands for the writing process itself.
  const int procs = open((*directory + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
  const bool written = procs >= 0 && write(procs, "0\n", 2) == 2;
  if (procs >= 0) close(procs);
  // A complete write is not taken as proof: the process must now be listed in the target group.
  if (!written || unifiedGroupPath(readText("/proc/self/cgroup")) != target) {
    throw PamError(kCannotLeave);
  }
}

}  // namespace quorvane::pam
