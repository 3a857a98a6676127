#ifndef QUORVANE_NOTIFIER_JOURNAL_H_
#define QUORVANE_NOTIFIER_JOURNAL_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The durable delivery queue of one recipient: an append-only file of event notifications in
// the order they arrived, with a mark of how far delivery has come.
//
// File layout, all numbers little-endian:
//   0   "QVJOURN1"                          format and version
//   16  delivered mark, slot 0 (24 bytes)   the two slots are written in turn, so that a mark
//   40  delivered mark, slot 1 (24 bytes)   torn by a crash leaves the other one whole
//   64  records, one after another
// A mark is u32 magic "QVMK", u32 CRC-32 of the rest, u64 write count (the higher whole slot
// wins), u64 sequence number of the first record not yet delivered. A record is u32 magic
// "QVRC", u32 payload length, u64 sequence number, i64 arrival (seconds since the epoch),
// u32 CRC-32 of length, sequence, arrival and payload, u32 zero, then the payload. Sequence
// numbers only grow, across truncations too, so a mark never needs to follow the file's length:
// once everything is delivered the file is cut back to its header, and a crash at any point of
// that leaves records whose numbers are all below the mark.
//
// A record that is not whole at the end of the file (a crash while it was written) is dropped
// when the file is opened; a damaged record elsewhere is skipped up to the next whole one.
namespace quorvane::notifier {

struct JournalRecord {
  uint64_t sequence = 0;
  int64_t arrival = 0;  // seconds since the epoch
  std::string payload;
};

// Something opening a journal found and mended; each is one line for the log.
struct JournalNote {
  bool eventsLost = false;  // damaged records were skipped (an ERROR), else a WARNING
  std::string text;
};

struct JournalOptions {
  uint64_t sizeLimit = 0;
  // When set, the journal is used only if its directory and the file (when it exists) pass the
  // checks of SpoolPermissions.h for this user. They are made on what was opened (fstat), so
  // that nothing can be swapped in between the check and the use.
  std::optional<uid_t> owner;
};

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
    return open(path, JournalOptions{sizeLimit, std::nullopt}, error, busy, notes);
  }

  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // The taking side, one thread. append writes a record after the last one; it counts only
  // once commit has made it durable (fdatasync) and shown it to the delivering side. Full:
  // the record would take the file past the size limit; Failed: errno tells why. A failed
  // commit still shows the records: they are in the file, only their durability is in doubt.
  AppendResult append(std::string_view payload, int64_t arrival);
  bool commit();

  // The delivering side, one thread, which may run while the taking side appends. front reads
  // the first committed record not yet delivered; pop marks it delivered and cuts the file back
  // to its header when nothing is left after it. The mark survives the process however it
  // ends; it is synced to disk within kMarkSyncInterval, so a crash of the machine can bring
  // back at most the events delivered in that last moment. Both return false on a read or
  // write failure (errno tells why).
  bool front(JournalRecord& record);
  bool pop();
  // Syncs a mark that pop has written but not synced yet (see writeMark); for the end.
  bool sync();

  // Committed records not yet delivered.
  uint64_t waiting() const;
  const std::string& path() const { return _path; }

 private:
  Journal(int fd, std::string path, uint64_t sizeLimit);
  bool load(std::vector<JournalNote>& notes);
  bool writeMark(uint64_t nextSequence);

  int _fd;
  std::string _path;
  uint64_t _sizeLimit;
  std::string _loadError;

  mutable std::mutex _mutex;  // guards what both sides touch, below
  off_t _end = 0;             // where the next record goes
  uint64_t _nextSequence = 1;
  uint64_t _appended = 0;  // records appended since the last commit
  off_t _committedEnd = 0;
  uint64_t _committedNext = 1;  // sequence number after the last committed record
  uint64_t _waiting = 0;

  // The delivering side's own: where the first waiting record is, how long the one front()
  // returned is and the mark that delivering it leaves, damaged spans still to pass over.
  off_t _frontOffset = 0;
  off_t _frontLength = 0;
  uint64_t _frontNext = 1;
  std::vector<std::pair<off_t, off_t>> _skips;
  uint64_t _markWrites = 0;
  bool _markDirty = false;
  std::chrono::steady_clock::time_point _lastMarkSync;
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
};
std::optional<JournalSummary> inspectJournal(
    const std::string& path, std::string& error,
    const std::function<void(const JournalRecord&)>& each = {});

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_JOURNAL_H_
