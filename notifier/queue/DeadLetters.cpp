#include "DeadLetters.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "NotifierConfig.h"
#include "Recipient.h"
#include "ServerJournals.h"

namespace quorvane::notifier {

namespace {

std::string beside(const std::string& journalPath, const char* suffix) {
  constexpr std::string_view kJournal = ".journal";
  std::string path = journalPath;
  if (path.size() >= kJournal.size() &&
      path.compare(path.size() - kJournal.size(), kJournal.size(), kJournal) == 0) {
    path.resize(path.size() - kJournal.size());
  }
  return path + suffix;
}

}  // namespace

std::string deadLetterPath(const std::string& journalPath) { return beside(journalPath, ".dead"); }

std::string requeueRequestPath(const std::string& journalPath) {
  return beside(journalPath, ".requeue");
}

std::optional<DeadLetterSummary> inspectDeadLetters(
    const std::string& journalPath, std::string& error,
    const std::function<void(const JournalRecord&)>& each) {
  DeadLetterSummary summary;
  std::optional<JournalSummary> letters = inspectJournal(deadLetterPath(journalPath), error, each);
  if (!letters) return std::nullopt;
  summary.letters = *letters;
  summary.requeueRequested = ::access(requeueRequestPath(journalPath).c_str(), F_OK) == 0;
  return summary;
}

int requeueDeadLetters(const std::string& recipient) {
  const std::string uri =
      recipient.compare(0, 8, "quorvane") == 0 ? recipient : "quorvane://" + recipient;
  const RecipientAddress address = parseRecipientAddress(uri);
  if (address.host.empty() || address.port == 0) {
    std::fprintf(stderr, "quorvane-notifier: --requeue wants the server as HOST:PORT, not \"%s\"\n",
                 recipient.c_str());
    return 1;
  }
  const std::string& host = address.host;
  const ConfigReading config = readNotifierConfig(notifierConfigPath());
  if (config.problem || !config.settings.enabled()) {
    std::fprintf(stderr, "quorvane-notifier: %s\n",
                 config.problem
                     ? config.problem->describe().c_str()
                     : (notifierConfigPath() + ": no SpoolDir, no delivery queue").c_str());
    return 1;
  }
  // Each notifier of the server (ServerJournals.h) keeps the letters of its own journal.
  const std::string own = journalPath(config.settings.spoolDir, host, address.port);
  std::vector<std::string> requests;
  uint64_t waiting = 0;
  for (unsigned number = 1; number <= kMaxJournals; ++number) {
    const std::string journal = numberedJournalPath(own, number);
    std::string error;
    const std::optional<DeadLetterSummary> dead = inspectDeadLetters(journal, error);
    if (!dead) {
      std::fprintf(stderr, "quorvane-notifier: %s: %s\n", deadLetterPath(journal).c_str(),
                   error.c_str());
      return 1;
    }
    if (dead->letters.waiting == 0) continue;
    waiting += dead->letters.waiting;
    requests.push_back(requeueRequestPath(journal));
  }
  const std::string server = hostAndPort(host, address.port);
  if (waiting == 0) {
    std::printf("no events set aside for %s\n", server.c_str());
    return 0;
  }
  for (const std::string& request : requests) {
    const int fd = ::open(request.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      std::fprintf(stderr, "quorvane-notifier: %s: %s\n", request.c_str(), std::strerror(errno));
      return 1;
    }
    ::close(fd);
  }
  std::printf(
      "%llu events set aside for %s will be delivered again, ahead of the queue: within a "
      "second while the notifier runs, else when the scheduler next starts it\n",
      static_cast<unsigned long long>(waiting), server.c_str());
  return 0;
}

}  // namespace quorvane::notifier
