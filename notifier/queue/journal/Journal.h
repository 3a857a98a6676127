#ifndef QUORVANE_NOTIFIER_JOURNAL_H_
#define QUORVANE_NOTIFIER_JOURNAL_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "JournalFiles.h"
#include "JournalRing.h"

// The durable delivery queue of one recipient: a file of event notifications in the order they
// arrived, with a mark of how far delivery has come.
//
// Behind this header, in layers: JournalFormat.h, the file's layout, a record's and a mark's
// bytes and their checks; JournalRing.h, where the next record may go in the ring; JournalScan.h,
// the walk that finds the waiting records when the file is opened; JournalMarks.cpp, the
// delivered mark and the thread that syncs it. Sequence numbers only grow, across truncations
// too; once everything is delivered the file is cut back to its header.
//
// Records are written one after another until the next would pass the size limit; then they
// wrap around to just after the header, over records that delivery is done with, and go on up
// to the first record that the last synced mark does not show delivered (never past it, so
// that a crash cannot take a record that a mark on disk still counts on). So a full journal
// takes events again as soon as delivery frees room, and the file never outgrows the limit.
// When opened, the waiting records (numbers from the mark on) are found wherever they lie: in
// one run, or in two, the older lap after the newer in the file, and delivered by number.
//
// A record that is not whole at the end of the file (a crash while it was written) is dropped
// when the file is opened; a damaged record elsewhere is skipped up to the next whole one.
// Damage that the delivering side meets later is handled the same way: no field of a record
// whose check fails is used, and the events lost are counted from the numbers the journal
// itself gave out (see front).
//
// Durability. A new journal's header is synced, and then its directory, so that the file's
// name survives a crash along with what is synced into it. The kernel reports a failed
// write-back once and then may drop the pages, so a sync that succeeds after one that failed
// proves nothing about what was written before: after any failed sync, the records not yet
// known to be on disk are written again from memory (the taking side keeps them until a sync
// succeeds), and so is the mark, before the next sync may count. While syncs keep failing,
// appends fail once 16 MiB wait to be written again. All writes, truncations and syncs go
// through JournalFiles, which a test replaces.
namespace quorvane::notifier {

struct JournalRecord {
  uint64_t sequence = 0;
  int64_t arrival = 0;  // seconds since the epoch
  std::string payload;
};

// Something opening a journal found and mended; each is one line for the log.
struct JournalNote {
  // The waiting events that the damage took: any, an ERROR line; none, a WARNING.
  uint64_t eventsLost = 0;
  std::string text;
};

struct JournalOptions {
  uint64_t sizeLimit = 0;
  // When set, the journal is used only if its directory and the file (when it exists) pass the
  // checks of SpoolPermissions.h for this user. They are made on what was opened (fstat), so
  // that nothing can be swapped in between the check and the use.
  std::optional<uid_t> owner;
  // Where the journal's writes and syncs go; null: the system calls.
  JournalFiles* files = nullptr;
  // Told, on the delivering side's thread, of damage that delivery met (see front).
  std::function<void(const JournalNote&)> onDamage;
};

// A damaged span that opening the journal found among the waiting records, and the number of
// the record after it.
struct JournalSkip {
  off_t from = 0;
  off_t to = 0;
  uint64_t nextSequence = 0;
};

// Where the waiting records of a journal lie, in the order of delivery: one span of the file,
// or, in a journal that wrapped around, two (the older lap, then the newer one before it).
// Other records lie among them: delivered ones, and those taken since.
struct JournalSpan {
  off_t from = 0;
  off_t to = 0;
};

class JournalBacklog;
class RecordWalk;

class Journal {
 public:
  enum class AppendResult { Appended, Full, Failed };

  // Opens the journal at `path`, creating it (mode 0600; a symbolic link is refused), and takes
  // an exclusive flock without waiting. On failure returns null with `error` set; `busy` tells
  // that another process holds the lock. `notes` receives what reading the file mended.
  static constexpr std::chrono::milliseconds kMarkSyncInterval{100};

  static std::unique_ptr<Journal> open(const std::string& path, const JournalOptions& options,
                                       std::string& error, bool& busy,
                                       std::vector<JournalNote>& notes);
  static std::unique_ptr<Journal> open(const std::string& path, uint64_t sizeLimit,
                                       std::string& error, bool& busy,
                                       std::vector<JournalNote>& notes) {
    JournalOptions options;
    options.sizeLimit = sizeLimit;
    return open(path, options, error, busy, notes);
  }

  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // The taking side, one thread. append writes a record after the last one; it counts only
  // once commit has made it durable (fdatasync) and shown it to the delivering side. Full:
  // there is no room for it under the size limit, not even after syncing the mark of what was
  // delivered; Failed: errno tells why. A failed
  // commit still shows the records: they are in the file, only their durability is in doubt,
  // and the next commit writes them again before it syncs, even with nothing new to commit.
  AppendResult append(std::string_view payload, int64_t arrival);
  bool commit();
  // Where the record that append took last begins in the file; the taking side's own.
  off_t lastAppendedAt() const { return _lastAppendedAt; }

  // Another reader than delivery, any thread: the record under `sequence` at `offset` (as
  // lastAppendedAt gave it), read back from the file and checked whole. False when the place
  // no longer holds it (it was delivered and the ring has written over it) or cannot be read.
  bool recordAt(off_t offset, uint64_t sequence, JournalRecord& record) const;

  // The delivering side, one thread, which may run while the taking side appends. front reads
  // the first committed record not yet delivered; pop marks it delivered and cuts the file back
  // to its header when nothing is left after it.
  //
  // The mark survives the process however it ends. A thread of the journal's own syncs it at
  // most kMarkSyncInterval after pop wrote it (plus the time the sync itself takes), whatever
  // the delivering side does meanwhile, a call that lasts a minute included; so a crash of the
  // machine can bring back at most the events delivered in that last interval. The cut back to
  // the header is synced before pop returns, with a mark saying all is delivered written
  // before it.
  //
  // A record that fails its check when front reads it is not used: front goes on at the next
  // whole record whose number is still to come (or the end of what is committed), tells
  // JournalOptions::onDamage how many events were lost and which, from the journal's own
  // numbers, and writes the mark past them. Both return false on a read or write failure
  // (errno tells why).
  bool front(JournalRecord& record);
  bool pop();
  // Syncs a mark that pop has written but not synced yet; for the end.
  bool sync();

  // Committed records not yet delivered.
  uint64_t waiting() const;
  // The waiting events that damage took, as the notes told them: those that opening the file
  // found and those that front has met since. The delivering side's.
  uint64_t eventsLost() const { return _eventsLost; }
  // Opening made the file, or found it cut short while it was being made: it never held an
  // event before.
  bool created() const { return _created; }
  // The sequence number the next append gives its record.
  uint64_t nextSequence() const;
  const std::string& path() const { return _path; }

 private:
  friend class JournalBacklog;

  Journal(int fd, std::string path, const JournalOptions& options);
  bool load(int dirFd, std::vector<JournalNote>& notes);
  bool syncFile();
  using Position = RingPosition;  // a place in the ring of records (JournalRing.h)
  off_t placeFor(off_t size, bool& wraps) const;
  // The delivered mark and the thread that syncs it; these and sync() are in JournalMarks.cpp.
  bool writeMark(uint64_t nextSequence, Position head);
  bool writeMarkLocked();
  void runSyncer();

  int _fd;
  std::string _path;
  uint64_t _sizeLimit;
  JournalFiles& _files;
  std::function<void(const JournalNote&)> _onDamage;
  std::string _loadError;
  bool _created = false;
  uint64_t _eventsLost = 0;

  std::mutex _syncMutex;      // one sync at a time; taken before any other of the mutexes
  mutable std::mutex _mutex;  // guards what both sides touch, below
  off_t _end = 0;             // where the next record goes
  uint64_t _nextSequence = 1;
  uint64_t _appended = 0;  // records appended since the last commit
  off_t _committedEnd = 0;
  uint64_t _committedNext = 1;  // sequence number after the last committed record
  uint64_t _waiting = 0;
  bool _rewriteRecords = false;  // a sync failed: the records not known to be synced are rewritten
  // The ring: how often the taking side has wrapped around, where the older lap ends while
  // delivery is still in it (0: not), how often delivery has wrapped, where it is, and where
  // the last synced mark shows it: the taking side writes up to there, never past it.
  uint64_t _writerLaps = 0;
  off_t _readerWrap = 0;
  uint64_t _readerLaps = 0;
  Position _head;
  Position _durable;
  int _lastSyncError = 0;

  // The taking side's own: the records appended since the last sync that succeeded, kept to
  // write them again should a sync fail: their bytes back to back in one buffer, which keeps
  // its room from batch to batch, and where each goes in the file.
  struct UnsyncedRecord {
    off_t offset;
    size_t size;
  };
  std::vector<UnsyncedRecord> _unsynced;
  off_t _lastAppendedAt = -1;
  std::string _unsyncedData;

  // The delivering side's own: where the first waiting record is and its sequence number, how
  // long the one front() returned is, damaged spans still to pass over.
  off_t _frontOffset = 0;
  off_t _frontLength = 0;
  uint64_t _frontSequence = 1;
  std::vector<JournalSkip> _skips;

  // The records that waited when the file was opened (JournalBacklog): where they lie, how far
  // the file went, and their numbers, from the delivered mark up to the first one taken since.
  std::vector<JournalSpan> _openedSpans;
  off_t _openedSize = 0;
  uint64_t _openedMark = 0;
  uint64_t _openedEnd = 1;

  // The delivered mark, shared by the delivering side and the thread that syncs it. Taken
  // after _mutex where both are held.
  std::mutex _markMutex;
  std::condition_variable _markChanged;
  uint64_t _markWrites = 0;
  uint64_t _markNext = 0;  // what the last mark written says; 0: none written in this run
  Position _markHead;      // and where delivery was when it was written
  bool _markDirty = false;
  bool _rewriteMark = false;
  std::chrono::steady_clock::time_point _markDirtySince;
  bool _stopSyncer = false;
  std::thread _syncer;
};

// The records that waited in a journal when it was opened, read back one at a time in the order
// of delivery by a reader besides its two sides (the look-up stage, on a thread of its own),
// while the journal is in use: only a window of the file is held in memory, however many they
// are. Delivery may pass the reader meanwhile, and the taking side write over what delivery is
// done with: those places are passed over as the scan at open passes over damage, so what
// comes out is a record that was waiting at the open, whole and checked, or nothing. Records
// taken since the open are not among them.
class JournalBacklog {
 public:
  // Must not outlive `journal`.
  explicit JournalBacklog(const Journal& journal);
  ~JournalBacklog();
  JournalBacklog(const JournalBacklog&) = delete;
  JournalBacklog& operator=(const JournalBacklog&) = delete;

  // The next of those records and where it lies (as Journal::recordAt takes it). False once
  // they are through, or when the file cannot be read: failed() then, and errno says why.
  bool next(JournalRecord& record, off_t& offset);
  bool failed() const { return _failed; }
  // Their numbers are below this one, the first that the journal gave out after the open.
  uint64_t end() const { return _end; }

 private:
  std::unique_ptr<RecordWalk> _walk;
  std::vector<JournalSpan> _spans;
  size_t _span = 0;
  bool _started = false;
  uint64_t _mark;
  uint64_t _end;
  bool _failed = false;
};

// The journal file of the recipient host:port in spoolDir. The host is the recipient's text,
// which whoever subscribes chooses: every byte but letters, digits, '.', '-' and '_' is
// written %XX, so that the name stays one file in spoolDir.
std::string journalPath(const std::string& spoolDir, const std::string& host, uint16_t port);

// A look at a journal that a notifier may be writing at this moment: nothing is locked or
// changed. `each`, when given, sees every waiting record in order.
struct JournalSummary {
  bool exists = false;
  uint64_t waiting = 0;
  std::optional<int64_t> oldestArrival;
  uint64_t fileSize = 0;
  // What the waiting records take. The file wraps around at the size limit, so its size says
  // how far it once grew, and the limit less this is the room left.
  uint64_t waitingBytes = 0;
};
std::optional<JournalSummary> inspectJournal(
    const std::string& path, std::string& error,
    const std::function<void(const JournalRecord&)>& each = {});

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_JOURNAL_H_
