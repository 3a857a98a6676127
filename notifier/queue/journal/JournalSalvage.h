#ifndef QUORVANE_NOTIFIER_JOURNALSALVAGE_H_
#define QUORVANE_NOTIFIER_JOURNALSALVAGE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Journal.h"

// What is left of a file that should be a journal but cannot be opened as one: its header
// written over, say, or a dead-letter file kept aside for that (DeadLetters.h). The records
// carry their own magic and check sum, so each whole one can still be told from the damage
// around it, wherever the file went wrong. Nothing is locked or changed.
namespace quorvane::notifier {

struct SalvagedRecords {
  bool journalHeader = false;  // the file begins with a journal's header, magic included
  // Nothing but zeros, and no longer than a header: what a crash while a new journal was made
  // leaves, which Journal::open takes for a new journal.
  bool blank = false;
  bool markWhole = false;  // a delivered mark in the header passed its check
  uint64_t records = 0;
  std::optional<int64_t> oldestArrival;
};

// The whole records of the regular file open at `fd`, in the order delivery would take them:
// those from the delivered mark on when a whole mark is left in the first 64 bytes, else every
// whole record (so records delivered before the mark was lost come again: at most a duplicate,
// never a loss). `each`, when given, sees each of them. Nullopt, with `error` set, when the
// file cannot be read or is not a regular file.
std::optional<SalvagedRecords> salvageRecords(
    int fd, std::string& error, const std::function<void(const JournalRecord&)>& each = {});

// Records copied from one journal into another, and a copy cut short: a record is told by its
// payload's length and CRC-32 and its arrival, which no two events share (a notification names
// its subscription and its number there).
struct RecordPrint {
  uint32_t crc = 0;
  uint32_t length = 0;
  int64_t arrival = 0;
  bool operator==(const RecordPrint&) const = default;
};
RecordPrint printOf(const JournalRecord& record);

// How many of `copy`, from its first on, the end of `tail` holds already: the largest k for
// which the last k of `tail` are the first k of `copy`. A copy that was cut short and is made
// again goes on after them, rather than adding them a second time.
size_t heldAtEnd(const std::vector<RecordPrint>& tail, const std::vector<RecordPrint>& copy);

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_JOURNALSALVAGE_H_
