#include "QueuedDelivery.h"

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "DeliveryLoop.h"
#include "Intake.h"
#include "NotifierLog.h"
#include "Settings.h"
#include "SpoolPermissions.h"

namespace quorvane::notifier {

namespace {

using Clock = Intake::Clock;

// A notifier that the scheduler started anew while its predecessor still delivers (a restart
// of the scheduler) waits this long for the journal; the input pipe holds what comes meanwhile.
constexpr auto kLockWait =
    Intake::kInputAfterStop + Intake::kShutdownSeconds + std::chrono::seconds(5);

constexpr const char* kWithoutQueue = "forwarding without the delivery queue";

unsigned long long asCount(uint64_t n) { return static_cast<unsigned long long>(n); }

}  // namespace

std::unique_ptr<Journal> openDeliveryJournal(const QueueSettings& settings) {
  // Only the notifier's own user may have written what the journal holds.
  const uid_t owner = ::geteuid();
  if (const std::string fault = spoolDirectoryFault(settings.spoolDir, owner); !fault.empty()) {
    logMessage("ERROR", "spool directory %s: %s; %s", settings.spoolDir.c_str(), fault.c_str(),
               kWithoutQueue);
    return nullptr;
  }
  const std::string path = journalPath(settings.spoolDir, serverHost, serverPort);
  JournalOptions options;
  options.sizeLimit = settings.journalLimit();
  options.owner = owner;
  options.onDamage = [](const JournalNote& note) { logMessage("ERROR", "%s", note.text.c_str()); };
  const auto giveUp = Clock::now() + kLockWait;
  for (;;) {
    std::string error;
    bool busy = false;
    std::vector<JournalNote> notes;
    std::unique_ptr<Journal> journal = Journal::open(path, options, error, busy, notes);
    if (journal) {
      for (const JournalNote& note : notes) {
        logMessage(note.eventsLost ? "ERROR" : "WARNING", "%s", note.text.c_str());
      }
      logMessage("DEBUG", "delivery queue %s: %llu events waiting", path.c_str(),
                 asCount(journal->waiting()));
      return journal;
    }
    if (!busy || Clock::now() >= giveUp) {
      logMessage("ERROR", "journal %s: %s; %s", path.c_str(), error.c_str(), kWithoutQueue);
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

int runQueuedEventLoop(int fd, cups_lang_t* language, Journal& journal,
                       const QueueSettings& settings) {
  DeliveryLoop loop(fd, language, journal, settings);
  return loop.run();
}

}  // namespace quorvane::notifier
