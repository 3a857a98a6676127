/*
 * Walks the spool directory the configuration names and folds every journal it can attribute to a
 * server into a map keyed by server name. Each journal's figures come from its status file when
 * that reads, else from the journal and its dead letters. The map then becomes the returned list,
 * which is how the servers come out sorted.
 */
#include "QueueMetrics.h"

#include <dirent.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "DeadLetters.h"
#include "Journal.h"
#include "NotifierConfig.h"
#include "QueueJournalsCheck.h"
#include "StatusFile.h"

namespace quorvane::doctor {

namespace {

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// What one journal adds to its server's figures.
void addJournal(const std::string& path, int64_t now, ServerMetrics& m) {
  std::string error;
  if (const auto status = notifier::readDeliveryStatus(notifier::statusFilePath(path), error)) {
    m.backlog += status->backlog;
    if (status->backlog > 0 && status->oldestWaiting > 0) {
      // Waits of several journals are not added: the longest one counts. With now at 1000, an
      // oldest arrival of 940 gives 60, and one of 1010, from a clock set back, gives 0.
      m.oldestWait = std::max(m.oldestWait, std::max<int64_t>(0, now - status->oldestWaiting));
    }
    m.deadLetters += status->deadLetters;
    m.accepted += status->acceptedTotal;
    m.refused += status->failedTotal;
    m.setAside += status->setAsideTotal;
    m.lost += status->lostTotal;
    // Stops here, as reading the journal too would count the same waiting events twice.
    return;
  }
  if (const auto summary = notifier::inspectJournal(path, error)) {
    m.backlog += summary->waiting;
    if (const std::optional<int64_t> oldest = summary->oldestArrival;
        summary->waiting > 0 && oldest && *oldest > 0) {
      m.oldestWait = std::max(m.oldestWait, std::max<int64_t>(0, now - *oldest));
    }
  }
  if (const auto dead = notifier::inspectDeadLetters(path, error)) {
    m.deadLetters += dead->letters.waiting;
  }
}

}  // namespace

std::vector<ServerMetrics> queueMetrics(const HostSetup& setup, int64_t now) {
  std::vector<ServerMetrics> metrics;
  const notifier::ConfigReading reading = notifier::readNotifierConfig(setup.notifierConfig);
  if (!reading.found || !reading.settings.enabled()) return metrics;
  const std::string& dir = reading.settings.spoolDir;
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return metrics;
  std::map<std::string, ServerMetrics> servers;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name[0] == '.' || !endsWith(name, ".journal")) continue;
    const std::string server = journalServer(name);
    if (server.empty()) continue;
    // Made at first sight, so a server whose journal cannot be read is still listed, with zeros.
    ServerMetrics& m = servers[server];
    m.server = server;
    std::string path = dir;
    path += '/';
    path += name;
    addJournal(path, now, m);
  }
  closedir(listing);
  for (const auto& entry : servers) metrics.push_back(entry.second);
  return metrics;
}

}  // namespace quorvane::doctor
