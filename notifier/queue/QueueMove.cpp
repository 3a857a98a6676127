#include "QueueMove.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "DeadLetters.h"
#include "EventFacts.h"
#include "Journal.h"
#include "JournalSalvage.h"
#include "NotifierLog.h"
#include "QueueCommand.h"

namespace quorvane::notifier {

namespace {

// Appends are synced at least this often, so that a large journal does not wait in memory.
constexpr size_t kCommitBytes = 4 << 20;

bool exists(const std::string& path) {
  struct stat st = {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The prints of the last `count` waiting records of the journal at `path`.
std::vector<RecordPrint> lastPrints(const std::string& path, size_t count) {
  std::deque<RecordPrint> last;
  std::string error;
  inspectJournal(path, error, [&](const JournalRecord& r) {
    last.push_back(printOf(r));
    if (last.size() > count) last.pop_front();
  });
  return {last.begin(), last.end()};
}

// One side of the move: a server's journal and the files beside it, opened and locked.
struct QueueFiles {
  QueueFiles(const QueueSettings& settings, const RecipientAddress& address, JournalFiles* files)
      : server(hostAndPort(address.host, address.port)),
        journalPath(notifier::journalPath(settings.spoolDir, address.host, address.port)),
        deadPath(deadLetterPath(journalPath)),
        limits(settings) {
    options.owner = ::geteuid();
    options.files = files;
    options.onDamage = [](const JournalNote& note) {
      logMessage("ERROR", "%s", note.text.c_str());
    };
  }

  // Whether anything of this server's is in the spool: its journal, or dead letters.
  bool found() const {
    const std::vector<KeptAsideFile> kept = keptAsideFiles(deadPath);
    return exists(journalPath) || exists(deadPath) ||
           std::any_of(kept.begin(), kept.end(), [](const KeptAsideFile& k) { return !k.copied; });
  }
  // The journal, locked; false with `error` set.
  bool lock(std::string& error) {
    journal = open(journalPath, limits.journalLimit(), error);
    return journal != nullptr;
  }
  // The dead-letter file, when it exists or letters wait to be carried over into it, or
  // `create`. False with `error` set.
  bool openDeadLetters(bool create, std::string& error) {
    const std::vector<KeptAsideFile> kept = keptAsideFiles(deadPath);
    const bool toCarry =
        std::any_of(kept.begin(), kept.end(), [](const KeptAsideFile& k) { return !k.copied; });
    if (!create && !exists(deadPath) && !toCarry) return true;
    bool busy = false;
    JournalOptions letterOptions = options;
    letterOptions.sizeLimit = limits.deadLetterLimit();
    dead = notifier::openDeadLetters(deadPath, letterOptions, error, busy);
    if (!dead) error = deadPath + ": " + (busy ? "in use by another process" : error);
    return dead != nullptr;
  }
  // The facts file; without it the events go on their own, looked up again when they leave.
  void openFacts(bool create) {
    const std::string path = factsPath(journalPath);
    if (!create && !exists(path)) return;
    std::string error;
    facts = open(path, limits.factsLimit(), error);
    if (!facts) {
      logMessage("WARNING", "%s; the look-ups of the events moved are made again as they leave",
                 error.c_str());
    }
  }

  std::unique_ptr<Journal> open(const std::string& path, uint64_t sizeLimit,
                                std::string& error) const {
    bool busy = false;
    std::vector<JournalNote> notes;
    JournalOptions sized = options;
    sized.sizeLimit = sizeLimit;
    std::unique_ptr<Journal> opened = Journal::open(path, sized, error, busy, notes);
    for (const JournalNote& note : notes) {
      logMessage(note.eventsLost ? "ERROR" : "WARNING", "%s", note.text.c_str());
    }
    if (!opened) {
      error = busy ? "the journal of " + server + ", " + path +
                         ", is held by a running notifier: stop the scheduler, run the move "
                         "again, then start the scheduler"
                   : path + ": " + error;
    }
    return opened;
  }

  std::string server;
  std::string journalPath;
  std::string deadPath;
  QueueSettings limits;  // each file's share of SpoolLimit
  JournalOptions options;
  std::unique_ptr<Journal> journal;
  std::unique_ptr<Journal> dead;
  std::unique_ptr<Journal> facts;
};

// Appends the waiting records of the journal at `fromPath`, but for the first `skip`, to `to`,
// synced; how many went in. Stops at the first that does not fit, or on a failure (`failed`,
// `error`).
uint64_t appendAll(Journal& to, const std::string& fromPath, uint64_t skip, bool& failed,
                   std::string& error) {
  uint64_t index = 0;
  uint64_t appended = 0;
  size_t unsynced = 0;
  bool stopped = false;
  std::string readError;
  inspectJournal(fromPath, readError, [&](const JournalRecord& r) {
    if (stopped || index++ < skip) return;
    const Journal::AppendResult result = to.append(r.payload, r.arrival);
    if (result != Journal::AppendResult::Appended) {
      stopped = true;
      if (result == Journal::AppendResult::Failed) {
        failed = true;
        error = to.path() + ": " + std::strerror(errno);
      }
      return;
    }
    ++appended;
    unsynced += r.payload.size();
    if (unsynced >= kCommitBytes) {
      unsynced = 0;
      if (!to.commit()) {
        stopped = failed = true;
        error = to.path() + ": cannot sync: " + std::strerror(errno);
      }
    }
  });
  if (!failed && !to.commit()) {
    failed = true;
    error = to.path() + ": cannot sync: " + std::strerror(errno);
  }
  return appended;
}

// Marks the first `count` waiting records of `journal` delivered, and syncs the mark.
bool markMoved(Journal& journal, uint64_t count, std::string& error) {
  JournalRecord record;
  for (uint64_t i = 0; i < count; ++i) {
    if (!journal.front(record) || !journal.pop()) {
      error = journal.path() + ": cannot mark the events moved: " + std::strerror(errno);
      return false;
    }
  }
  if (!journal.sync()) {
    error = journal.path() + ": cannot sync: " + std::strerror(errno);
    return false;
  }
  return true;
}

// What waits in the old journal: each event's print and the look-ups made for it, if any.
struct Waiting {
  std::vector<RecordPrint> prints;
  std::vector<std::optional<EventFacts>> facts;
  uint64_t bytes = 0;  // as the records take them in a journal
};

bool readWaiting(const QueueFiles& old, Waiting& waiting, std::string& error) {
  std::map<uint64_t, EventFacts> answers;
  std::string readError;
  if (old.facts) {
    inspectJournal(old.facts->path(), readError, [&](const JournalRecord& r) {
      if (std::optional<EventFacts> f = decodeFacts(r.payload)) answers[f->sequence] = *f;
    });
  }
  const bool read =
      inspectJournal(old.journalPath, readError, [&](const JournalRecord& r) {
        waiting.prints.push_back(printOf(r));
        // A record takes a header of 32 bytes beside its payload.
        waiting.bytes += 32 + r.payload.size();
        const auto it = answers.find(r.sequence);
        const bool own = it != answers.end() && it->second.eventCrc == eventCrc(r.payload);
        waiting.facts.push_back(own ? std::optional<EventFacts>(it->second) : std::nullopt);
      }).has_value();
  if (!read) error = old.journalPath + ": " + readError;
  return read;
}

// The look-ups of the events from `held` on, under the numbers they are about to take in the
// new journal; how many were stored. They go first, so that an event never arrives there
// without them. Facts left by a run cut short name numbers that the same events take again, or
// none does; they are only ever used with an event whose CRC-32 they carry.
uint64_t writeFacts(QueueFiles& fresh, const Waiting& waiting, uint64_t held) {
  if (!fresh.facts) return 0;
  const uint64_t next = fresh.journal->nextSequence();
  const auto now = static_cast<int64_t>(std::time(nullptr));
  uint64_t stored = 0;
  for (size_t i = held; i < waiting.facts.size(); ++i) {
    const std::optional<EventFacts>& looked = waiting.facts[i];
    if (!looked) continue;
    EventFacts f = *looked;
    f.sequence = next + (i - held);
    if (fresh.facts->append(encodeFacts(f), now) != Journal::AppendResult::Appended) break;
    ++stored;
  }
  if (!fresh.facts->commit()) {
    logMessage("WARNING",
               "facts file %s: cannot sync (%s); the look-ups of the events moved are made again "
               "as they leave",
               fresh.facts->path().c_str(), std::strerror(errno));
    return 0;
  }
  return stored;
}

// The old dead letters into the new dead-letter file, after what a run cut short left there;
// how many are in it now. Nullopt when they cannot be written (`error`).
std::optional<uint64_t> copyDeadLetters(QueueFiles& old, QueueFiles& fresh, uint64_t& left,
                                        std::string& error) {
  std::vector<RecordPrint> prints;
  std::string readError;
  inspectJournal(old.deadPath, readError,
                 [&](const JournalRecord& r) { prints.push_back(printOf(r)); });
  const uint64_t held = heldAtEnd(lastPrints(fresh.deadPath, prints.size()), prints);
  bool failed = false;
  const uint64_t moved = held + appendAll(*fresh.dead, old.deadPath, held, failed, error);
  if (failed) return std::nullopt;
  left = prints.size() - moved;
  return moved;
}

// The look-ups of the events gone from the old journal go, those moved by a run cut short
// included; those of events left stay.
void dropMovedFacts(QueueFiles& old) {
  if (!old.facts) return;
  JournalRecord first;
  const bool anyLeft = old.journal->front(first);
  JournalRecord record;
  while (old.facts->front(record)) {
    const std::optional<EventFacts> f = decodeFacts(record.payload);
    if ((anyLeft && f && f->sequence >= first.sequence) || !old.facts->pop()) break;
  }
  old.facts->sync();
}

}  // namespace

std::optional<MoveCounts> moveQueue(const QueueSettings& settings, const RecipientAddress& from,
                                    const RecipientAddress& to, JournalFiles* files,
                                    std::string& error) {
  QueueFiles old(settings, from, files);
  QueueFiles fresh(settings, to, files);
  if (old.journalPath == fresh.journalPath) {
    error = old.server + " and " + fresh.server + " share one journal, " + old.journalPath;
    return std::nullopt;
  }
  if (!old.found()) {
    // A mistyped address would otherwise leave an empty journal behind.
    error =
        "nothing of " + old.server + "'s in " + settings.spoolDir + " (no " + old.journalPath + ")";
    return std::nullopt;
  }
  // Both locks first: from here on no notifier delivers or takes an event for either.
  if (!old.lock(error) || !fresh.lock(error) || !old.openDeadLetters(false, error)) {
    return std::nullopt;
  }
  const bool letters = old.dead && old.dead->waiting() > 0;
  if (!fresh.openDeadLetters(letters, error)) return std::nullopt;
  old.openFacts(false);
  fresh.openFacts(old.journal->waiting() > 0);

  Waiting waiting;
  if (!readWaiting(old, waiting, error)) return std::nullopt;
  std::string readError;
  const std::optional<JournalSummary> there = inspectJournal(fresh.journalPath, readError);
  if (!there) {
    error = fresh.journalPath + ": " + readError;
    return std::nullopt;
  }
  if (there->waitingBytes + waiting.bytes > settings.journalLimit()) {
    error = fresh.journalPath + " has no room for them under SpoolLimit (" +
            std::to_string(waiting.bytes) + " bytes to move, " +
            std::to_string(there->waitingBytes) + " waiting there, of " +
            std::to_string(settings.journalLimit()) + ", the journal's share)";
    return std::nullopt;
  }

  MoveCounts counts;
  const std::vector<RecordPrint>& events = waiting.prints;
  // A run cut short left the first of these at the new journal's end already.
  const uint64_t held = heldAtEnd(lastPrints(fresh.journalPath, events.size()), events);
  counts.alreadyThere = fresh.journal->waiting() - held;
  counts.lookedUp = writeFacts(fresh, waiting, held);
  for (size_t i = 0; i < held; ++i) counts.lookedUp += waiting.facts[i] ? 1 : 0;
  bool failed = false;
  counts.events = held + appendAll(*fresh.journal, old.journalPath, held, failed, error);
  if (failed) return std::nullopt;
  counts.eventsLeft = events.size() - counts.events;
  if (letters) {
    const std::optional<uint64_t> moved =
        copyDeadLetters(old, fresh, counts.deadLettersLeft, error);
    if (!moved) return std::nullopt;
    counts.deadLetters = *moved;
  }

  // All of it is in the new files, synced: only now does it leave the old ones.
  if (!markMoved(*old.journal, counts.events, error) ||
      (old.dead && !markMoved(*old.dead, counts.deadLetters, error))) {
    return std::nullopt;
  }
  dropMovedFacts(old);
  return counts;
}

int moveQueueCommand(const std::string& fromText, const std::string& toText) {
  const std::optional<RecipientAddress> from = serverArgument("--move", fromText);
  if (!from) return 1;
  const std::optional<RecipientAddress> to = serverArgument("--move", toText);
  if (!to) return 1;
  const std::optional<QueueSettings> settings = commandSettings();
  if (!settings || !runsAsSpoolOwner(settings->spoolDir, {"--move", fromText, toText})) return 1;
  std::string error;
  const std::optional<MoveCounts> moved = moveQueue(*settings, *from, *to, nullptr, error);
  const std::string oldServer = hostAndPort(from->host, from->port);
  const std::string newServer = hostAndPort(to->host, to->port);
  if (!moved) {
    std::fprintf(stderr, "quorvane-notifier: nothing moved from %s to %s: %s\n", oldServer.c_str(),
                 newServer.c_str(), error.c_str());
    return 1;
  }
  std::string line = "moved " + std::to_string(moved->events) + " events and " +
                     std::to_string(moved->deadLetters) + " dead letters from " + oldServer +
                     " to " + newServer;
  if (moved->events > 0) {
    line += ", after the " + std::to_string(moved->alreadyThere) + " waiting there";
    if (moved->lookedUp < moved->events) {
      line += " (" + std::to_string(moved->events - moved->lookedUp) +
              " of them are looked up again as they leave)";
    }
  }
  if (moved->deadLetters > 0) {
    line += "; the dead letters stay set aside (quorvane-notifier --requeue " + newServer +
            " tries them again)";
  }
  if (moved->eventsLeft > 0 || moved->deadLettersLeft > 0) {
    line += "; " + std::to_string(moved->eventsLeft) + " events and " +
            std::to_string(moved->deadLettersLeft) + " dead letters did not fit under SpoolLimit " +
            "and wait for " + oldServer + ": run the move again once " + newServer +
            " has delivered some";
  }
  std::printf("%s\n", line.c_str());
  return moved->eventsLeft > 0 || moved->deadLettersLeft > 0 ? 1 : 0;
}

}  // namespace quorvane::notifier
