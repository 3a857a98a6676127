#include "JournalRing.h"

#include <algorithm>
#include <cstdint>

#include "JournalFormat.h"

namespace quorvane::notifier {

// The records form a ring over the file after its header: the taking side writes on after the
// last one and wraps around to the start once it reaches the limit, into what delivery has
// freed.
RingPlace placeInRing(off_t size, off_t end, uint64_t writerLaps, RingPosition durable,
                      uint64_t sizeLimit) {
  const auto limit = static_cast<off_t>(std::min<uint64_t>(sizeLimit, INT64_MAX));
  if (writerLaps == durable.laps) {
    if (end + size <= limit) return {end, false};
    if (kHeaderSize + size <= durable.offset) return {kHeaderSize, true};
    return {-1, false};
  }
  // A lap ahead of the synced mark: up to it.
  return {end + size <= durable.offset ? end : -1, false};
}

}  // namespace quorvane::notifier
