#include "JournalScan.h"

#include <algorithm>
#include <cstddef>
#include <string>

namespace quorvane::notifier {

JournalScan scanRecords(int fd, off_t size, uint64_t mark,
                        const std::function<void(const JournalRecord&)>& each) {
  struct Found {
    off_t offset;
    off_t size;
    uint64_t sequence;
    int64_t arrival;
  };
  struct Span {
    off_t from;
    off_t to;
    uint64_t nextSequence;
  };
  JournalScan scan;
  std::vector<Found> waiting;  // in the order of the file
  std::vector<Span> spans;
  FileWindow window(fd, size);
  off_t offset = kHeaderSize;
  uint64_t previous = 0;  // number of the whole record before, 0: none
  while (offset < size) {
    RecordHead head;
    if (validRecord(window, offset, head)) {
      if (head.sequence >= mark) {
        waiting.push_back({offset, head.size(), head.sequence, head.arrival});
      }
      if (head.sequence >= scan.lastSequence) {
        scan.lastSequence = head.sequence;
        scan.end = offset + head.size();
      }
      previous = head.sequence;
      offset += head.size();
      scan.validEnd = offset;
      continue;
    }
    // Damage, or the end of what was written: look for the next whole record.
    off_t next = -1;
    RecordHead later;
    for (off_t candidate = offset + 1; candidate + static_cast<off_t>(kRecordHeader) <= size;
         ++candidate) {
      const unsigned char* p = window.at(candidate, 4);
      if (!p) break;
      if (get32(p) == kRecordMagic && validRecord(window, candidate, later)) {
        next = candidate;
        break;
      }
    }
    if (next < 0) {
      scan.tornBytes = size - offset;
      break;
    }
    if (later.sequence > previous) {
      // The numbers that the damaged span swallowed, of those not yet delivered. A span after
      // which the numbers fall back is where a journal that wrapped around goes on with its
      // older lap: what lies between is what the newer lap overwrote, delivered already.
      const uint64_t from = std::max(previous + 1, mark);
      if (later.sequence > from) scan.lostEvents += later.sequence - from;
      scan.damagedBytes += next - offset;
      spans.push_back({offset, next, later.sequence});
    }
    offset = next;
  }

  // The waiting records lie in one run, or, in a journal that wrapped around, in two: the
  // newer lap at the front of the file, then the older one, all of whose numbers are lower.
  size_t split = 0;
  size_t falls = 0;
  for (size_t i = 1; i < waiting.size(); ++i) {
    if (waiting[i].sequence < waiting[i - 1].sequence) {
      ++falls;
      split = i;
    }
  }
  std::vector<Found> order;
  if (falls == 1 && waiting.back().sequence < waiting.front().sequence) {
    order.assign(waiting.begin() + static_cast<ptrdiff_t>(split), waiting.end());
    order.insert(order.end(), waiting.begin(), waiting.begin() + static_cast<ptrdiff_t>(split));
    scan.readerWrap = waiting.back().offset + waiting.back().size;
    scan.end = waiting[split - 1].offset + waiting[split - 1].size;
  } else {
    // One run; or records out of order, which only damage can make: delivery takes them in
    // the order of the file and passes over each whose number is not the next.
    order = waiting;
  }
  scan.waiting = order.size();
  for (const Found& f : order) scan.waitingBytes += static_cast<uint64_t>(f.size);
  if (!order.empty()) {
    scan.front = order.front().offset;
    scan.firstSequence = order.front().sequence;
    scan.oldestArrival = order.front().arrival;
  }
  if (scan.front >= 0) {
    for (const Span& s : spans) {
      if (s.from >= scan.front &&
          (scan.readerWrap == 0 ? s.to <= scan.end : s.to <= scan.readerWrap))
        scan.skips.push_back({s.from, s.to, s.nextSequence});
    }
    for (const Span& s : spans) {
      if (scan.readerWrap != 0 && s.to <= scan.end)
        scan.skips.push_back({s.from, s.to, s.nextSequence});
    }
  }
  if (each) {
    for (const Found& f : order) {
      const unsigned char* r = window.at(f.offset, static_cast<size_t>(f.size));
      if (!r) continue;
      each(JournalRecord{f.sequence, f.arrival,
                         std::string(reinterpret_cast<const char*>(r + kRecordHeader),
                                     static_cast<size_t>(f.size) - kRecordHeader)});
    }
  }
  return scan;
}

}  // namespace quorvane::notifier
