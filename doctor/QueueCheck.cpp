#include "QueueCheck.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "InstallCheck.h"
#include "Journal.h"
#include "NotifierConfig.h"

namespace quorvane::doctor {

namespace {

constexpr const char* kConfigCheck = "Queue configuration";
constexpr const char* kDirectoryCheck = "Queue directory";
constexpr const char* kWaitingCheck = "Queue waiting";
constexpr const char* kSpaceCheck = "Queue space";

// An event that has waited this long means the server has been out of reach for a while:
// the admin must act before the journal fills.
constexpr int64_t kStuckAfter = 3600;
// A notification is some hundreds of bytes: a journal this close to its limit refuses the
// next burst.
constexpr uint64_t kFullMargin = 4096;

CheckResult checkDirectory(const HostSetup& setup, const std::string& dir) {
  const std::string create = "install -d -o " + setup.runUser + " -m 0700 " + dir;
  struct stat st = {};
  if (stat(dir.c_str(), &st) != 0) {
    const int error = errno;
    return {Verdict::Fail, kDirectoryCheck,
            dir + ": " + std::strerror(error) + "; the notifier cannot queue events", create};
  }
  if (!S_ISDIR(st.st_mode)) {
    return {Verdict::Fail, kDirectoryCheck, dir + " is not a directory", create};
  }
  const passwd* user = getpwnam(setup.runUser.c_str());
  std::string wrong;
  std::string fix;
  if (user == nullptr) {
    wrong = "the scheduler's user " + setup.runUser + " is unknown";
    fix = "correct User in " + setup.cupsFilesConf;
  } else if (st.st_uid != user->pw_uid) {
    wrong = "owned by " + ownerName(st.st_uid) + ", not the scheduler's user " + setup.runUser;
    fix = "chown " + setup.runUser + " " + dir;
  }
  if ((st.st_mode & 07777) != 0700) {
    if (!wrong.empty()) wrong += "; ";
    wrong += "mode " + octalMode(st.st_mode) + ", not 0700";
    if (!fix.empty()) fix += " && ";
    fix += "chmod 0700 " + dir;
  }
  if (!wrong.empty()) {
    return {Verdict::Fail, kDirectoryCheck, dir + ": " + wrong, fix};
  }
  return {Verdict::Ok, kDirectoryCheck, dir + ": " + setup.runUser + ", 0700", ""};
}

}  // namespace

std::string byteSize(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string duration(int64_t seconds) {
  seconds = std::max<int64_t>(seconds, 0);
  if (seconds < 60) return std::to_string(seconds) + " s";
  if (seconds < 3600) return std::to_string(seconds / 60) + " min";
  if (seconds < 86400) {
    return std::to_string(seconds / 3600) + " h " + std::to_string(seconds % 3600 / 60) + " min";
  }
  return std::to_string(seconds / 86400) + " d " + std::to_string(seconds % 86400 / 3600) + " h";
}

CheckResults checkQueue(const HostSetup& setup,
                        const std::vector<notifier::RecipientAddress>& servers, int64_t now) {
  const notifier::ConfigReading reading = notifier::readNotifierConfig(setup.notifierConfig);
  if (reading.problem) {
    return {{Verdict::Fail, kConfigCheck,
             reading.problem->describe() + "; the notifier runs without its queue",
             "correct that line of " + setup.notifierConfig +
                 " (quorvane-notifier(8) lists the directives)"}};
  }
  if (!reading.found) {
    return {{Verdict::Ok, kConfigCheck,
             "no " + setup.notifierConfig + ": no queue, each event is sent as it comes", ""}};
  }
  const notifier::QueueSettings& settings = reading.settings;
  if (!settings.enabled()) {
    return {{Verdict::Ok, kConfigCheck,
             setup.notifierConfig + " sets no SpoolDir: no queue, each event is sent as it comes",
             ""}};
  }
  CheckResults results;
  results.push_back({Verdict::Ok, kConfigCheck,
                     setup.notifierConfig + ": SpoolDir " + settings.spoolDir + ", SpoolLimit " +
                         byteSize(settings.spoolLimit) + " per server",
                     ""});
  results.push_back(checkDirectory(setup, settings.spoolDir));

  uint64_t largest = 0;
  std::string largestName;
  for (const auto& server : servers) {
    const std::string name = server.host + ":" + std::to_string(server.port);
    const std::string path = notifier::journalPath(settings.spoolDir, server.host, server.port);
    std::string error;
    const std::optional<notifier::JournalSummary> summary = notifier::inspectJournal(path, error);
    if (!summary) {
      std::string found = path;
      found.append(": ").append(error);
      results.push_back({Verdict::Fail, kWaitingCheck, found,
                         "look at the scheduler's error log for the notifier's own account"});
      continue;
    }
    if (summary->fileSize >= largest) {
      largest = summary->fileSize;
      largestName = name;
    }
    if (summary->waiting == 0) {
      results.push_back({Verdict::Ok, kWaitingCheck, name + ": nothing waiting", ""});
      continue;
    }
    const int64_t age = summary->oldestArrival ? now - *summary->oldestArrival : 0;
    const Verdict verdict = age > kStuckAfter ? Verdict::Fail : Verdict::Warn;
    results.push_back({verdict, kWaitingCheck,
                       name + ": " + std::to_string(summary->waiting) +
                           " events waiting, the oldest for " + duration(age),
                       "make " + name +
                           " reachable (see Server reachable); the notifier sends what waits, in "
                           "order, every " +
                           std::to_string(settings.retryInterval) + " s until it answers"});
  }

  std::string found = servers.empty() ? std::string("no journal to measure")
                                      : "largest journal " + byteSize(largest) + " (" +
                                            largestName + ") of " + byteSize(settings.spoolLimit);
  Verdict verdict = Verdict::Ok;
  std::string fix;
  if (largest + kFullMargin >= settings.spoolLimit) {
    verdict = Verdict::Fail;
    found += ": full, new events are refused";
    fix = "make " + largestName + " reachable, or raise SpoolLimit in " + setup.notifierConfig;
  } else if (largest >= settings.spoolLimit / 10 * 8) {
    verdict = Verdict::Warn;
    found += ": over 80% used";
    fix = "make " + largestName + " reachable, or raise SpoolLimit in " + setup.notifierConfig;
  }
  struct statvfs fs = {};
  if (statvfs(settings.spoolDir.c_str(), &fs) == 0) {
    const uint64_t free = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    found += "; " + byteSize(free) + " free on its file system";
    if (verdict == Verdict::Ok &&
        free < settings.spoolLimit - std::min(largest, settings.spoolLimit)) {
      verdict = Verdict::Warn;
      found += ", less than SpoolLimit allows";
      fix = "free space under " + settings.spoolDir + ", or lower SpoolLimit in " +
            setup.notifierConfig;
    }
  }
  results.push_back({verdict, kSpaceCheck, found, fix});
  return results;
}

}  // namespace quorvane::doctor
