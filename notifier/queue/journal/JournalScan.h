#ifndef QUORVANE_NOTIFIER_JOURNALSCAN_H_
#define QUORVANE_NOTIFIER_JOURNALSCAN_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "Journal.h"
#include "JournalFormat.h"

// The walk over a journal file's records that finds, from the delivered mark alone, the records
// still waiting and where the ring stands: what Journal::open starts from and what
// inspectJournal reports. It only reads the file: mending what it found (cutting off a torn
// tail, the notes) is the caller's. Whatever the file holds, a walk keeps only a window of it
// and a few numbers in memory (and one entry per damaged span), so that opening a full journal
// costs no more memory than opening an empty one.
namespace quorvane::notifier {

// What a walk over the records found.
struct JournalScan {
  off_t validEnd = kHeaderSize;  // end of the last whole record in the file
  off_t tornBytes = 0;           // dropped at the end
  off_t damagedBytes = 0;        // skipped between whole records
  uint64_t lostEvents = 0;       // waiting events that the skipped bytes held
  uint64_t lastSequence = 0;     // the highest number of a whole record
  uint64_t waiting = 0;
  uint64_t waitingBytes = 0;
  std::optional<int64_t> oldestArrival;
  // Where delivery starts (-1: nothing waits) and with which number; where the next record
  // goes; where the older lap of a journal that wrapped ends (0: it did not wrap).
  off_t front = -1;
  uint64_t firstSequence = 0;
  off_t end = kHeaderSize;
  off_t readerWrap = 0;
  std::vector<JournalSkip> skips;  // damaged spans among the waiting records, in their order
  std::vector<JournalSpan> spans;  // where the waiting records lie, in their order
};

// Walks the records of the `size` bytes of the file at fd after its header. Those numbered from
// `mark` (the delivered mark's next) on are the waiting ones: in one run, or, in a journal that
// wrapped around, in two, the newer lap at the front of the file and then the older one. Where a
// record fails its check the walk goes on at the next whole one: no whole record after it is a
// torn tail (tornBytes, from validEnd on); else the bytes passed over are a damaged span, unless
// the numbers fall back after them (where the newer lap ends). The damaged spans among the
// waiting records become `skips`, in the order of delivery. `each`, when given, sees every
// waiting record in that order, read in a second walk over `spans`.
JournalScan scanRecords(int fd, off_t size, uint64_t mark,
                        const std::function<void(const JournalRecord&)>& each);

// The whole records of a file one after another through a window of its own, from one offset
// up to another, passing over what fails its check to the next whole record, as the scan does.
class RecordWalk {
 public:
  // Reads no further than `size` bytes into the file at fd.
  RecordWalk(int fd, off_t size) : _window(fd, size), _size(size) {}

  // Starts over at `from` (where a whole record begins, or the header's end), up to `to`.
  void start(off_t from, off_t to);
  // The next whole record that begins before `to`: where, and its fields. False past it, at the
  // end of the file, or when a read failed (failed() then, errno tells why).
  bool next(off_t& offset, RecordHead& head);
  // The bytes of the record next() gave last: its payload.
  std::string_view payload(off_t offset, const RecordHead& head);
  bool failed() const { return _window.failed(); }

 private:
  FileWindow _window;
  off_t _size;
  off_t _at = kHeaderSize;
  off_t _to = kHeaderSize;
};

// Where the first whole record after `from` begins (its fields in `head`), looking no further
// than `size`; -1 when there is none.
off_t nextWholeRecord(FileWindow& window, off_t from, off_t size, RecordHead& head);

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_JOURNALSCAN_H_
