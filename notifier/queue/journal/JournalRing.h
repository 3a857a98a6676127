#ifndef QUORVANE_NOTIFIER_JOURNALRING_H_
#define QUORVANE_NOTIFIER_JOURNALRING_H_

#include <sys/types.h>

#include <cstdint>

// The ring of records over the journal file after its header (JournalFormat.h): the taking side
// writes on after the last record and wraps around to the start once it reaches the size limit,
// into what delivery has freed, never past what the last synced mark shows delivered (see
// Journal.h). Values and one pure function; the Journal holds the state.
namespace quorvane::notifier {

// A place in the ring of records: an offset in the file and how often the side that is
// there has wrapped around to the start.
struct RingPosition {
  off_t offset = 0;
  uint64_t laps = 0;
  bool operator==(const RingPosition& o) const { return offset == o.offset && laps == o.laps; }
  bool operator<(const RingPosition& o) const {
    return laps != o.laps ? laps < o.laps : offset < o.offset;
  }
};

// Where the next record may go.
struct RingPlace {
  off_t offset = -1;   // -1: nowhere
  bool wraps = false;  // it goes back to just after the header, starting the writer's next lap
};

// Where a record of `size` bytes can go without passing the size limit or overwriting a record
// that a synced mark does not show delivered; -1: nowhere. `end` is where the taking side's
// last record ends, `writerLaps` how often it has wrapped, `durable` where the last synced mark
// shows delivery: a writer on another lap than that is ahead of it, and goes up to it only.
RingPlace placeInRing(off_t size, off_t end, uint64_t writerLaps, RingPosition durable,
                      uint64_t sizeLimit);

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_JOURNALRING_H_
