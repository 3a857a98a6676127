#include "QueuedDelivery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <thread>

#include "AttributeDump.h"
#include "CupsHandles.h"
#include "DeadLetters.h"
#include "EventForwarder.h"
#include "Intake.h"
#include "LookupStage.h"
#include "NotificationReader.h"
#include "NotifierLog.h"
#include "SchedulerQueries.h"
#include "ServerCall.h"
#include "Settings.h"
#include "SpoolPermissions.h"
#include "StatusFile.h"

namespace quorvane::notifier {

namespace {

using Clock = Intake::Clock;

// A notifier that the scheduler started anew while its predecessor still delivers (a restart
// of the scheduler) waits this long for the journal; the input pipe holds what comes meanwhile.
constexpr auto kLockWait =
    Intake::kInputAfterStop + Intake::kShutdownSeconds + std::chrono::seconds(5);

constexpr const char* kWithoutQueue = "forwarding without the delivery queue";

unsigned long long asCount(uint64_t n) { return static_cast<unsigned long long>(n); }

std::string serverName() { return serverHost + ":" + std::to_string(serverPort); }

// The facts file beside the recipient's journal; null, with one ERROR line, when it cannot be
// opened: the answers are then kept in memory only.
std::unique_ptr<Journal> openFactsJournal(const Journal& journal, const QueueSettings& settings) {
  const std::string path = factsPath(journal.path());
  std::string error;
  bool busy = false;
  std::vector<JournalNote> notes;
  std::unique_ptr<Journal> facts = Journal::open(path, settings.spoolLimit, error, busy, notes);
  if (!facts) {
    logMessage("ERROR", "facts file %s: %s; the look-ups are kept in memory only", path.c_str(),
               error.c_str());
    return nullptr;
  }
  for (const JournalNote& note : notes) logMessage("WARNING", "%s", note.text.c_str());
  return facts;
}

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

namespace {

// Tries of one event that fail the same way, with the server reached each time, before the
// event is set aside. With the waits between them doubling from RetryInterval, the fifth
// comes 15 RetryIntervals after the first.
constexpr int kSetAsideTries = 5;
// The longest wait between the tries of an event that may have reached the server; and, once
// the server has let a call go unanswered, how long each call waits for its answer until one
// comes within CallTimeout again.
constexpr std::chrono::seconds kLongestWait{300};
// The status file is rewritten at most this often.
constexpr std::chrono::seconds kStatusInterval{1};

// Why an event was not delivered this time.
enum class Trouble {
  None,
  Unreachable,          // the server could not be reached: not delivered
  Busy,                 // the server, or a proxy before it, answered 429, 502, 503 or 504
  NoAnswer,             // sent, no answer in time: it may have been counted
  Dropped,              // sent, the connection closed without an answer
  SchedulerUnanswered,  // the look-ups could not be made
  SchedulerRefused,     // the scheduler refused the look-ups for good
};

Trouble troubleOf(Delivery delivery) {
  if (delivery == Delivery::SchedulerUnreachable) {
    return schedulerRefusal().empty() ? Trouble::SchedulerUnanswered : Trouble::SchedulerRefused;
  }
  switch (lastCall().trouble) {
    case CallTrouble::Busy:
      return Trouble::Busy;
    case CallTrouble::NoAnswer:
      return Trouble::NoAnswer;
    case CallTrouble::Dropped:
      return Trouble::Dropped;
    default:
      return Trouble::Unreachable;
  }
}

bool aboutTheScheduler(Trouble t) {
  return t == Trouble::SchedulerUnanswered || t == Trouble::SchedulerRefused;
}

// The same failure again and again, with the server or the scheduler there to fail it, marks
// the event rather than a passing outage. A call that gets no answer at all does not count:
// a hung server looks the same for every event.
bool marksTheEvent(Trouble t) { return t == Trouble::Dropped || t == Trouble::SchedulerRefused; }

// Tries of an event that may have reached the server, or that fail for good, back off.
bool backsOff(Trouble t) {
  return t == Trouble::NoAnswer || t == Trouble::Dropped || t == Trouble::SchedulerRefused;
}

std::string reasonOf(Trouble t) {
  if (aboutTheScheduler(t)) {
    return t == Trouble::SchedulerRefused ? schedulerRefusal()
                                          : "the scheduler does not answer the look-ups";
  }
  if (t == Trouble::Unreachable) {
    std::string why = "could not connect";
    if (!unreachableReason().empty()) why += ": " + oneLine(unreachableReason());
    return why;
  }
  return lastCall().reason;
}

int64_t wallClock() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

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
  const std::string server = serverName();

  // Events set aside, opened once there are any.
  const std::string deadPath = deadLetterPath(journal.path());
  const std::string requeuePath = requeueRequestPath(journal.path());
  std::unique_ptr<Journal> dead;
  const auto openDead = [&]() -> Journal* {
    if (dead) return dead.get();
    std::string error;
    bool busy = false;
    std::vector<JournalNote> notes;
    // What is set aside goes back to the server one day: only this user may have written it.
    JournalOptions options;
    options.sizeLimit = settings.spoolLimit;
    options.owner = ::geteuid();
    options.onDamage = [](const JournalNote& note) {
      logMessage("ERROR", "%s", note.text.c_str());
    };
    dead = Journal::open(deadPath, options, error, busy, notes);
    for (const JournalNote& note : notes) {
      logMessage(note.eventsLost ? "ERROR" : "WARNING", "%s", note.text.c_str());
    }
    if (!dead) logMessage("ERROR", "dead letters %s: %s", deadPath.c_str(), error.c_str());
    return dead.get();
  };
  if (::access(deadPath.c_str(), F_OK) == 0) openDead();
  // While set: the dead letters up to this sequence number go first, as asked for.
  std::optional<uint64_t> requeueUpTo;
  Clock::time_point requeueChecked;

  LookupStage lookups(journal, openFactsJournal(journal, settings), retryInterval);
  Intake intake(fd, journal, &lookups);
  uint64_t lostHere = 0;  // events lost on the delivering side

  DeliveryStatus status;
  status.server = server;
  status.pid = static_cast<int64_t>(::getpid());
  const std::string statusPath = statusFilePath(journal.path());
  std::string statusWritten;
  Clock::time_point statusWrittenAt;
  bool statusFault = false;
  // Rewrites the file when it would change, at most once a second unless `now`.
  const auto publish = [&](bool now) {
    const Clock::time_point at = Clock::now();
    if (!now && at - statusWrittenAt < kStatusInterval) return;
    status.lost = intake.lost() + lostHere;
    status.deadLetters = dead ? dead->waiting() : 0;
    DeliveryStatus shown = status;
    shown.updated = 0;
    const std::string text = formatDeliveryStatus(shown);
    if (text == statusWritten) return;
    status.updated = wallClock();
    if (writeDeliveryStatus(statusPath, status)) {
      statusWritten = text;
      statusWrittenAt = at;
      statusFault = false;
    } else if (!statusFault) {
      logMessage("WARNING", "status file %s: %s", statusPath.c_str(), std::strerror(errno));
      statusFault = true;
    }
  };

  uint64_t checkedSequence = 0;
  const Journal* checkedSource = nullptr;
  uint64_t unjournaledDone = 0;  // events held in memory that have been dealt with
  // The first event is done with: delivered, refused, unreadable or set aside.
  const auto popFront = [&](Journal* source) {
    if (source) return source->pop();
    intake.popUnjournaled();
    ++unjournaledDone;
    return true;
  };
  // While delivery waits: why, and since when.
  Trouble waitingOn = Trouble::None;
  Clock::time_point waitingSince;
  // The same failure of the first event, try after try.
  uint64_t triedSequence = 0;
  const Journal* triedSource = nullptr;
  Trouble sameWay = Trouble::None;
  int sameWayTries = 0;
  // The server let a call go unanswered: calls wait longer for their answers.
  bool slowServer = false;

  for (;;) {
    const Intake::Progress progress = intake.progress();
    const Clock::time_point now = Clock::now();

    if (!requeueUpTo && now - requeueChecked >= kStatusInterval) {
      requeueChecked = now;
      if (::access(requeuePath.c_str(), F_OK) == 0) {
        uint64_t last = 0;
        std::string error;
        if (openDead()) {
          inspectJournal(deadPath, error,
                         [&](const JournalRecord& r) { last = std::max(last, r.sequence); });
        }
        if (last > 0) {
          requeueUpTo = last;
          logMessage("INFO", "%s: delivering the %llu events set aside again, ahead of the queue",
                     server.c_str(), asCount(dead->waiting()));
        } else {
          ::unlink(requeuePath.c_str());
        }
      }
    }

    Journal* source = &journal;
    JournalRecord record;
    bool found = false;
    if (requeueUpTo) {
      if (dead->front(record) && record.sequence <= *requeueUpTo) {
        source = dead.get();
        found = true;
      } else {
        requeueUpTo.reset();
        ::unlink(requeuePath.c_str());
        logMessage("INFO", "%s: the events set aside have been tried again", server.c_str());
      }
    }
    if (!found) found = journal.front(record);
    if (!found && intake.frontUnjournaled(record)) {
      // Held in memory, as the journal could not take it: identified by its place.
      found = true;
      source = nullptr;
      record.sequence = unjournaledDone + 1;
    }
    if (!found) {
      if (progress.ended) break;
      status.backlog = 0;
      status.oldestWaiting = 0;
      publish(false);
      journal.sync();
      lookups.sync();
      intake.waitForRecords(progress.commits, Clock::now() + kStatusInterval);
      continue;
    }
    if (progress.ended && now >= progress.deadline) break;
    status.backlog = journal.waiting() + intake.unjournaled();
    status.oldestWaiting = record.arrival;

    IppMessage message = parseIppMessage(record.payload);
    if (!message) {
      logMessage("ERROR", "journal %s: event %llu cannot be read back and is lost",
                 (source ? source : &journal)->path().c_str(), asCount(record.sequence));
      ++lostHere;
      popFront(source);
      if (source == &journal) lookups.delivered(record.sequence);
      continue;
    }

    policy.timeout = slowServer ? std::max<double>(settings.callTimeout, kLongestWait.count())
                                : settings.callTimeout;
    if (progress.ended) {
      const double left = std::chrono::duration<double>(progress.deadline - now).count();
      policy.timeout = std::min(policy.timeout, left);
    }
    const bool firstTry = record.sequence != checkedSequence || source != checkedSource;
    CupsText subject(firstTry ? cupsNotifySubject(language, message.get()) : nullptr);
    CupsText text(firstTry ? cupsNotifyText(language, message.get()) : nullptr);
    forgetLastCall();
    const Clock::time_point callStart = Clock::now();
    // A journaled event goes out from the answers looked up when it was taken; one set aside or
    // held in memory is looked up now.
    const std::optional<Delivery> forwarded =
        source == &journal ? lookups.forward(record, message.get()) : processEvent(message.get());
    const Clock::duration callTime = Clock::now() - callStart;
    if (firstTry) {
      checkedSequence = record.sequence;
      checkedSource = source;
      if (!subject || !text) {
        printStderr("ERROR: Missing attributes in event notification!\n");
        dumpAttributes(message.get(), 4);
      }
    }
    if (!forwarded) {
      lookups.waitForAnswers(record.sequence,
                             progress.ended ? progress.deadline : Clock::now() + retryInterval);
      continue;
    }
    const Delivery delivery = *forwarded;

    if (delivery == Delivery::Done) {
      if (lastCall().made) {
        if (lastCall().result == kCallAccepted) {
          ++status.accepted;
          status.lastAccepted = wallClock();
        } else {
          ++status.failed;
          status.lastFailure = wallClock();
          status.lastFailureReason = lastCall().reason;
        }
        if (callTime < std::chrono::seconds(settings.callTimeout)) slowServer = false;
      }
      if (waitingOn != Trouble::None) {
        const auto waited =
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - waitingSince);
        logMessage("WARNING", "%s: %s again after %lld s, %llu events queued", server.c_str(),
                   aboutTheScheduler(waitingOn) ? "scheduler answering" : "server reachable",
                   static_cast<long long>(waited.count()), asCount(journal.waiting()));
        waitingOn = Trouble::None;
      }
      sameWayTries = 0;
      if (!popFront(source)) {
        logMessage("ERROR", "journal %s: cannot mark an event delivered (%s); it may be sent again",
                   source->path().c_str(), std::strerror(errno));
      }
      if (source == &journal) lookups.delivered(record.sequence);
      // The file must not show the event as accepted and still waiting at once.
      status.backlog = journal.waiting() + intake.unjournaled();
      if (status.backlog == 0) status.oldestWaiting = 0;
      publish(false);
      continue;
    }

    const Trouble trouble = troubleOf(delivery);
    const std::string reason = reasonOf(trouble);
    ++status.retried;
    status.lastFailure = wallClock();
    status.lastFailureReason = reason;
    if (trouble == Trouble::NoAnswer) slowServer = true;
    if (record.sequence == triedSequence && source == triedSource && trouble == sameWay) {
      ++sameWayTries;
    } else {
      triedSequence = record.sequence;
      triedSource = source;
      sameWay = trouble;
      sameWayTries = 1;
    }

    if (marksTheEvent(trouble) && sameWayTries >= kSetAsideTries) {
      const std::string what = summarizeNotification(message.get());
      Journal* letters = openDead();
      if (letters &&
          letters->append(record.payload, record.arrival) == Journal::AppendResult::Appended &&
          letters->commit() && popFront(source)) {
        if (source == &journal) lookups.delivered(record.sequence);
        logMessage("ERROR",
                   "%s: event set aside in %s after %d tries: %s: %s; delivery goes on behind "
                   "it (quorvane-notifier --requeue %s tries it again)",
                   server.c_str(), deadPath.c_str(), sameWayTries, what.c_str(), reason.c_str(),
                   server.c_str());
        ++status.setAside;
        sameWayTries = 0;
        waitingOn = Trouble::None;
        publish(false);
        continue;
      }
      logMessage("ERROR", "%s: cannot set an event aside in %s (%s); it stays first: %s",
                 server.c_str(), deadPath.c_str(), std::strerror(errno), what.c_str());
      sameWayTries = 0;
    }

    std::chrono::seconds wait = retryInterval;
    if (backsOff(trouble)) {
      for (int i = 1; i < sameWayTries && wait < kLongestWait; ++i) wait *= 2;
      wait = std::min(wait, std::max(kLongestWait, retryInterval));
    }
    if (waitingOn != trouble) {
      // Why, once: the retries say nothing.
      std::string why;
      switch (trouble) {
        case Trouble::Unreachable:
          if (!unreachableReason().empty()) writeStderr(unreachableReason() + "\n");
          why = "server unreachable";
          break;
        case Trouble::Busy:
          why = "server busy (" + reason + ")";
          break;
        case Trouble::NoAnswer:
          why = formatText("request sent, no answer within %d s (it may have been counted)",
                           static_cast<int>(policy.timeout));
          break;
        case Trouble::Dropped:
          why = "request sent, connection closed without an answer";
          break;
        default:
          why = reason;
          break;
      }
      logMessage("WARNING", "%s: %s, %llu events queued, next try in %lld s", server.c_str(),
                 why.c_str(), asCount(journal.waiting()), static_cast<long long>(wait.count()));
      if (waitingOn == Trouble::None) waitingSince = Clock::now();
      waitingOn = trouble;
    }
    publish(false);
    if (progress.ended) break;
    journal.sync();
    const Clock::time_point until = Clock::now() + wait;
    while (Clock::now() < until &&
           !intake.waitForEnd(std::min(until, Clock::now() + kStatusInterval)).ended) {
      status.backlog = journal.waiting() + intake.unjournaled();
      publish(false);
    }
  }

  journal.sync();
  if (const size_t held = intake.unjournaled(); held > 0) {
    logMessage("ERROR", "%zu events that the journal could not take are lost at the stop", held);
    lostHere += held;
  }
  status.backlog = journal.waiting() + intake.unjournaled();
  JournalRecord first;
  status.oldestWaiting = journal.front(first) ? first.arrival : 0;
  publish(true);
  // The intake ends the process itself if this waits for a scheduler that does not answer.
  lookups.stop();
  intake.deliveryFinished();
  if (const uint64_t left = journal.waiting(); left > 0) {
    logMessage("INFO", "stopping with %llu events queued in %s for the next start", asCount(left),
               journal.path().c_str());
  }
  return 0;
}

}  // namespace quorvane::notifier
