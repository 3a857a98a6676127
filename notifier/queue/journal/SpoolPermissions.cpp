#include "SpoolPermissions.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quorvane::notifier {

namespace {

std::string notOwned(const struct stat& st, uid_t uid) {
  return "owned by uid " + std::to_string(st.st_uid) + ", not by uid " + std::to_string(uid) +
         " that the notifier runs as";
}

std::string mode(const struct stat& st) {
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return octal;
}

const char* writableByOthers(const struct stat& st) {
  if ((st.st_mode & S_IWOTH) != 0) return "writable by others";
  if ((st.st_mode & S_IWGRP) != 0) return "writable by its group";
  return nullptr;
}

}  // namespace

std::string spoolDirectoryFault(const struct stat& st, uid_t uid) {
  if (!S_ISDIR(st.st_mode)) return "not a directory";
  if (st.st_uid != uid) return notOwned(st, uid);
  if (const char* open = writableByOthers(st))
    return std::string(open) + " (mode " + mode(st) + ")";
  return {};
}

std::string spoolDirectoryFault(const std::string& path, uid_t uid) {
  struct stat st = {};
  if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
  std::string fault = spoolDirectoryFault(st, uid);
  if (fault.empty() && ::access(path.c_str(), W_OK | X_OK) != 0) fault = std::strerror(errno);
  return fault;
}

std::string journalFileFault(const struct stat& st, uid_t uid) {
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != uid) return notOwned(st, uid);
  if (const char* open = writableByOthers(st))
    return std::string(open) + " (mode " + mode(st) + ")";
  if (st.st_nlink != 1) return "has " + std::to_string(st.st_nlink) + " names (hard links)";
  return {};
}

}  // namespace quorvane::notifier
