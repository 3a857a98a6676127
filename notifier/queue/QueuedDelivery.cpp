#include "QueuedDelivery.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "DeadLetters.h"
#include "DeliveryLoop.h"
#include "EventFacts.h"
#include "HoldingIntake.h"
#include "Intake.h"
#include "NotifierLog.h"
#include "ServerJournals.h"
#include "Settings.h"
#include "SpoolPermissions.h"

namespace quorvane::notifier {

namespace {

using Clock = Intake::Clock;

// A notifier that the scheduler started anew while its predecessor still delivers (a restart
// of the scheduler) waits this long for the server's journal: the predecessor lets it go within
// kInputAfterStop and kShutdownSeconds of its SIGTERM. One that still finds it held after that
// runs beside another notifier for the same server, a second subscription to it.
constexpr auto kLockWait =
    Intake::kInputAfterStop + Intake::kShutdownSeconds + std::chrono::seconds(5);
constexpr auto kLockPoll = std::chrono::milliseconds(100);

constexpr const char* kWithoutQueue = "forwarding without the delivery queue";

unsigned long long asCount(uint64_t n) { return static_cast<unsigned long long>(n); }

class JournalOpener {
 public:
  explicit JournalOpener(const QueueSettings& settings)
      : _deadLetterLimit(settings.deadLetterLimit()), _factsLimit(settings.factsLimit()) {
    // Only the notifier's own user may have written what the journal holds.
    _options.sizeLimit = settings.journalLimit();
    _options.owner = ::geteuid();
    _options.onDamage = [](const JournalNote& note) {
      logMessage("ERROR", "%s", note.text.c_str());
    };
  }

  // The journal at `path`, locked, with what opening it mended logged; null with `error` set,
  // and `busy` when another process holds it.
  std::unique_ptr<Journal> open(const std::string& path) { return open(path, _options); }
  // A dead-letter file, within its share of SpoolLimit.
  std::unique_ptr<Journal> openLetters(const std::string& path) {
    JournalOptions options = _options;
    options.sizeLimit = _deadLetterLimit;
    return open(path, options);
  }
  // A facts file, within its share.
  std::unique_ptr<Journal> openFacts(const std::string& path) {
    JournalOptions options = _options;
    options.sizeLimit = _factsLimit;
    return open(path, options);
  }

  std::string error;
  bool busy = false;

 private:
  std::unique_ptr<Journal> open(const std::string& path, const JournalOptions& options) {
    std::vector<JournalNote> notes;
    error.clear();
    std::unique_ptr<Journal> journal = Journal::open(path, options, error, busy, notes);
    for (const JournalNote& note : notes) {
      logMessage(note.eventsLost ? "ERROR" : "WARNING", "%s", note.text.c_str());
    }
    return journal;
  }

  JournalOptions _options;
  uint64_t _deadLetterLimit;
  uint64_t _factsLimit;
};

// The server's own journal delivers what the notifiers of its other journals left in them
// when they ended (a second subscription cancelled, a notifier killed): of every one of those
// that no process holds, the events waiting, and the events set aside go to its own dead
// letters, a re-queue asked for them with them.
void takeOverLeftEvents(Journal& own, JournalOpener& opener) {
  for (const NumberedJournal& other : serverJournals(own.path())) {
    if (other.number == 1) continue;
    std::unique_ptr<Journal> left = opener.open(other.path);
    if (!left) continue;
    std::string error;
    if (left->waiting() > 0) {
      // The answers looked up for them go with them, where both facts files can be used.
      std::unique_ptr<Journal> leftFacts;
      std::unique_ptr<Journal> ownFacts;
      if (::access(factsPath(other.path).c_str(), F_OK) == 0) {
        leftFacts = opener.openFacts(factsPath(other.path));
        if (leftFacts) ownFacts = opener.openFacts(factsPath(own.path()));
      }
      const uint64_t moved = moveWaitingEvents(*left, own, error, leftFacts.get(), ownFacts.get());
      if (moved > 0) {
        logMessage("INFO", "%llu events left in %s by an earlier notifier process moved into %s",
                   asCount(moved), other.path.c_str(), own.path().c_str());
      }
      if (!error.empty()) {
        logMessage("WARNING", "%llu events stay in %s: %s", asCount(left->waiting()),
                   other.path.c_str(), error.c_str());
      }
    }
    const std::string leftDead = deadLetterPath(other.path);
    if (::access(leftDead.c_str(), F_OK) != 0) continue;
    std::unique_ptr<Journal> letters = opener.openLetters(leftDead);
    if (!letters || letters->waiting() == 0) continue;
    const std::string ownDead = deadLetterPath(own.path());
    std::unique_ptr<Journal> ownLetters = opener.openLetters(ownDead);
    if (!ownLetters) continue;
    error.clear();
    const uint64_t moved = moveWaitingEvents(*letters, *ownLetters, error);
    if (moved > 0) {
      logMessage("INFO", "%llu events set aside in %s moved into %s", asCount(moved),
                 leftDead.c_str(), ownDead.c_str());
      const std::string request = requeueRequestPath(other.path);
      if (::access(request.c_str(), F_OK) == 0) {
        const int fd = ::open(requeueRequestPath(own.path()).c_str(),
                              O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
        if (letters->waiting() == 0) ::unlink(request.c_str());
      }
    }
    if (!error.empty()) {
      logMessage("WARNING", "%llu events stay set aside in %s: %s", asCount(letters->waiting()),
                 leftDead.c_str(), error.c_str());
    }
  }
}

// What waits in `holding`, taken while the journal was awaited, goes after what `journal`
// holds. Returns the events moved.
uint64_t moveHeldEvents(Journal& holding, Journal& journal) {
  std::string error;
  const uint64_t moved = moveWaitingEvents(holding, journal, error);
  if (!error.empty()) {
    logMessage("WARNING", "%llu events stay in %s until a notifier takes it again: %s",
               asCount(holding.waiting()), holding.path().c_str(), error.c_str());
  }
  return moved;
}

class BlockedTerm {
 public:
  // SIGTERM stays pending for the intake of the delivering loop; see DeliveryLoop.h.
  BlockedTerm() {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, &_before);
  }
  // Without the queue, SIGTERM ends the process as ever, one that came meanwhile too.
  void restore() { pthread_sigmask(SIG_SETMASK, &_before, nullptr); }

 private:
  sigset_t _before;
};

}  // namespace

std::unique_ptr<Journal> openDeliveryJournal(const QueueSettings& settings, int fd) {
  const uid_t owner = ::geteuid();
  if (const std::string fault = spoolDirectoryFault(settings.spoolDir, owner); !fault.empty()) {
    logMessage("ERROR", "spool directory %s: %s; %s", settings.spoolDir.c_str(), fault.c_str(),
               kWithoutQueue);
    return nullptr;
  }
  const std::string path = journalPath(settings.spoolDir, serverHost, serverPort);
  JournalOpener opener(settings);
  std::unique_ptr<Journal> journal = opener.open(path);
  const auto ready = [&opener, &path](std::unique_ptr<Journal> chosen) {
    if (chosen->path() == path) takeOverLeftEvents(*chosen, opener);
    logMessage("DEBUG", "delivery queue %s: %llu events waiting", chosen->path().c_str(),
               asCount(chosen->waiting()));
    return chosen;
  };
  if (journal) return ready(std::move(journal));
  if (!opener.busy) {
    logMessage("ERROR", "journal %s: %s; %s", path.c_str(), opener.error.c_str(), kWithoutQueue);
    return nullptr;
  }

  // Another notifier process holds the server's journal. The input is taken at once into the
  // first of the server's other journals that no process holds, while the server's own is
  // awaited.
  BlockedTerm blocked;
  std::unique_ptr<Journal> holding;
  unsigned holdingNumber = 0;
  for (unsigned number = 2; number <= kMaxJournals && !holding; ++number) {
    holding = opener.open(numberedJournalPath(path, number));
    if (holding) {
      holdingNumber = number;
    } else if (!opener.busy) {
      logMessage("ERROR", "journal %s: %s", numberedJournalPath(path, number).c_str(),
                 opener.error.c_str());
      break;
    }
  }
  const auto giveUp = Clock::now() + kLockWait;
  if (!holding) {
    // Nowhere to take the input: it waits in the pipe meanwhile.
    for (;;) {
      std::this_thread::sleep_for(kLockPoll);
      journal = opener.open(path);
      if (journal) return ready(std::move(journal));
      if (!opener.busy || Clock::now() >= giveUp) {
        logMessage("ERROR", "journal %s: %s; %s", path.c_str(), opener.error.c_str(),
                   kWithoutQueue);
        blocked.restore();
        return nullptr;
      }
    }
  }
  logMessage(
      "INFO",
      "journal %s is in use by another notifier process: taking events into %s while "
      "waiting up to %lld s for it",
      path.c_str(), holding->path().c_str(),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kLockWait).count()));
  bool ownBusy = true;
  {
    HoldingIntake intake(fd, *holding);
    while (!journal && ownBusy && Clock::now() < giveUp) {
      std::this_thread::sleep_for(kLockPoll);
      journal = opener.open(path);
      if (!journal && !opener.busy) {
        logMessage("ERROR", "journal %s: %s", path.c_str(), opener.error.c_str());
        ownBusy = false;
      }
    }
    if (!journal) {
      // Held still: a notifier for another subscription to the same server. Of the journals
      // its other notifiers held when this one started, the first that they let go since is
      // this one's, so that none is left behind with nobody to deliver it.
      for (unsigned number = 2; number < holdingNumber && !journal; ++number) {
        journal = opener.open(numberedJournalPath(path, number));
      }
    }
    intake.stop();
  }
  if (journal && journal->path() == path) {
    const uint64_t moved = moveHeldEvents(*holding, *journal);
    logMessage("INFO",
               "journal %s taken over from the notifier process before; %llu events moved into "
               "it from %s, which took the input meanwhile",
               path.c_str(), asCount(moved), holding->path().c_str());
    holding.reset();
    return ready(std::move(journal));
  }
  if (journal) {
    moveHeldEvents(*holding, *journal);
    holding = std::move(journal);
  }
  if (ownBusy) {
    logMessage("WARNING",
               "journal %s stays in use by another notifier process, for another subscription "
               "to %s: this one delivers its events from %s",
               path.c_str(), serverName().c_str(), holding->path().c_str());
  } else {
    logMessage("WARNING", "this notifier delivers its events from %s", holding->path().c_str());
  }
  return ready(std::move(holding));
}

int runQueuedEventLoop(int fd, cups_lang_t* language, Journal& journal,
                       const QueueSettings& settings) {
  DeliveryLoop loop(fd, language, journal, settings);
  return loop.run();
}

}  // namespace quorvane::notifier
