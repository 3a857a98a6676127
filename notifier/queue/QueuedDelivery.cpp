#include "QueuedDelivery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include "AttributeDump.h"
#include "CupsHandles.h"
#include "EventForwarder.h"
#include "Intake.h"
#include "NotificationReader.h"
#include "NotifierLog.h"
#include "ServerCall.h"
#include "Settings.h"
#include "SpoolPermissions.h"

namespace quorvane::notifier {

namespace {

using Clock = Intake::Clock;

// A notifier that the scheduler started anew while its predecessor still delivers (a restart
// of the scheduler) waits this long for the journal; the input pipe holds what comes meanwhile.
constexpr auto kLockWait = Intake::kShutdownSeconds + std::chrono::seconds(5);

constexpr const char* kWithoutQueue = "forwarding without the delivery queue";

unsigned long long asCount(uint64_t n) { return static_cast<unsigned long long>(n); }

std::string serverName() { return serverHost + ":" + std::to_string(serverPort); }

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
  options.sizeLimit = settings.spoolLimit;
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
  // Only the intake receives SIGTERM: a signal in the middle of a call would break it off.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);

  CallPolicy& policy = callPolicy();
  policy.holdUnreachable = true;
  const std::chrono::seconds retryInterval(settings.retryInterval);

  Intake intake(fd, journal);
  uint64_t checkedSequence = 0;
  // While delivery waits: for whom (the server, or the scheduler for the look-ups), and since
  // when.
  Delivery waitingOn = Delivery::Done;
  Clock::time_point waitingSince;

  for (;;) {
    const Intake::Progress progress = intake.progress();
    JournalRecord record;
    if (!journal.front(record)) {
      if (progress.ended) break;
      journal.sync();
      intake.waitForRecords(progress.commits, Clock::time_point::max());
      continue;
    }
    const Clock::time_point now = Clock::now();
    if (progress.ended && now >= progress.deadline) break;

    IppMessage message = parseIppMessage(record.payload);
    if (!message) {
      logMessage("ERROR", "journal %s: event %llu cannot be read back and is lost",
                 journal.path().c_str(), asCount(record.sequence));
      journal.pop();
      continue;
    }

    policy.timeout = settings.callTimeout;
    if (progress.ended) {
      const double left = std::chrono::duration<double>(progress.deadline - now).count();
      policy.timeout = std::min(policy.timeout, left);
    }
    const bool firstTry = record.sequence != checkedSequence;
    CupsText subject(firstTry ? cupsNotifySubject(language, message.get()) : nullptr);
    CupsText text(firstTry ? cupsNotifyText(language, message.get()) : nullptr);
    const Delivery delivery = processEvent(message.get());
    if (firstTry) {
      checkedSequence = record.sequence;
      if (!subject || !text) {
        printStderr("ERROR: Missing attributes in event notification!\n");
        dumpAttributes(message.get(), 4);
      }
    }

    if (delivery == Delivery::Done) {
      if (waitingOn != Delivery::Done) {
        const auto waited =
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - waitingSince);
        logMessage(
            "WARNING", "%s: %s again after %lld s, %llu events queued", serverName().c_str(),
            waitingOn == Delivery::ServerUnreachable ? "server reachable" : "scheduler answering",
            static_cast<long long>(waited.count()), asCount(journal.waiting()));
        waitingOn = Delivery::Done;
      }
      if (!journal.pop()) {
        logMessage("ERROR", "journal %s: cannot mark an event delivered (%s); it may be sent again",
                   journal.path().c_str(), std::strerror(errno));
      }
      continue;
    }

    if (waitingOn != delivery) {
      // Why, once: the retries say nothing.
      if (delivery == Delivery::ServerUnreachable) {
        if (!unreachableReason().empty()) writeStderr(unreachableReason() + "\n");
        logMessage("WARNING", "%s: server unreachable, %llu events queued, next try in %d s",
                   serverName().c_str(), asCount(journal.waiting()), settings.retryInterval);
      } else {
        logMessage("WARNING",
                   "%s: the scheduler does not answer the look-ups, %llu events queued, next "
                   "try in %d s",
                   serverName().c_str(), asCount(journal.waiting()), settings.retryInterval);
      }
      if (waitingOn == Delivery::Done) waitingSince = Clock::now();
      waitingOn = delivery;
    }
    if (progress.ended) break;
    journal.sync();
    intake.waitForEnd(Clock::now() + retryInterval);
  }

  journal.sync();
  intake.deliveryFinished();
  if (const uint64_t left = journal.waiting(); left > 0) {
    logMessage("INFO", "stopping with %llu events queued in %s for the next start", asCount(left),
               journal.path().c_str());
  }
  return 0;
}

}  // namespace quorvane::notifier
