#include "JournalScan.h"

#include <algorithm>
#include <cstddef>
#include <string>

namespace quorvane::notifier {

namespace {

// A waiting record as the walk met it.
struct Found {
  off_t offset = 0;
  off_t size = 0;
  uint64_t sequence = 0;
  int64_t arrival = 0;
  off_t end() const { return offset + size; }
};

}  // namespace

off_t nextWholeRecord(FileWindow& window, off_t from, off_t size, RecordHead& head) {
  for (off_t candidate = from + 1; candidate + static_cast<off_t>(kRecordHeader) <= size;
       ++candidate) {
    const unsigned char* p = window.at(candidate, 4);
    if (!p) break;
    if (get32(p) == kRecordMagic && validRecord(window, candidate, head)) return candidate;
  }
  return -1;
}

void RecordWalk::start(off_t from, off_t to) {
  _at = from;
  _to = std::min(to, _size);
}

bool RecordWalk::next(off_t& offset, RecordHead& head) {
  while (_at < _to) {
    if (validRecord(_window, _at, head)) {
      offset = _at;
      _at += head.size();
      return true;
    }
    const off_t later = nextWholeRecord(_window, _at, _size, head);
    if (later < 0) break;
    _at = later;
  }
  _at = _to;
  return false;
}

std::string_view RecordWalk::payload(off_t offset, const RecordHead& head) {
  const unsigned char* r = _window.at(offset, static_cast<size_t>(head.size()));
  if (!r) return {};
  return {reinterpret_cast<const char*>(r + kRecordHeader), head.length};
}

JournalScan scanRecords(int fd, off_t size, uint64_t mark,
                        const std::function<void(const JournalRecord&)>& each) {
  struct Span {
    off_t from;
    off_t to;
    uint64_t nextSequence;
  };
  JournalScan scan;
  std::vector<Span> damage;
  // The waiting records, in the order of the file, are known by the few of them that tell
  // where their runs begin and end: the first and the last, and where the numbers fall back
  // (in a journal that wrapped around, the newer lap before the older one). Kept as counts, so
  // that a journal of a million records costs what one of ten does.
  uint64_t waiting = 0;
  uint64_t falls = 0;
  Found first;
  Found last;
  Found split;        // the record after the last fall
  Found beforeSplit;  // and the one before it
  FileWindow window(fd, size);
  off_t offset = kHeaderSize;
  uint64_t previous = 0;  // number of the whole record before, 0: none
  while (offset < size) {
    RecordHead head;
    if (validRecord(window, offset, head)) {
      if (head.sequence >= mark) {
        const Found found{offset, head.size(), head.sequence, head.arrival};
        if (waiting == 0) first = found;
        if (waiting > 0 && found.sequence < last.sequence) {
          ++falls;
          split = found;
          beforeSplit = last;
        }
        last = found;
        ++waiting;
        scan.waitingBytes += static_cast<uint64_t>(found.size);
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
    RecordHead later;
    const off_t next = nextWholeRecord(window, offset, size, later);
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
      damage.push_back({offset, next, later.sequence});
    }
    offset = next;
  }

  // The waiting records lie in one run, or, in a journal that wrapped around, in two: the
  // newer lap at the front of the file, then the older one, all of whose numbers are lower.
  scan.waiting = waiting;
  if (waiting > 0) {
    if (falls == 1 && last.sequence < first.sequence) {
      scan.front = split.offset;
      scan.firstSequence = split.sequence;
      scan.oldestArrival = split.arrival;
      scan.readerWrap = last.end();
      scan.end = beforeSplit.end();
      scan.spans = {{split.offset, last.end()}, {first.offset, beforeSplit.end()}};
    } else {
      // One run; or records out of order, which only damage can make: delivery takes them in
      // the order of the file and passes over each whose number is not the next.
      scan.front = first.offset;
      scan.firstSequence = first.sequence;
      scan.oldestArrival = first.arrival;
      scan.spans = {{first.offset, last.end()}};
    }
  }
  if (scan.front >= 0) {
    for (const Span& s : damage) {
      if (s.from >= scan.front &&
          (scan.readerWrap == 0 ? s.to <= scan.end : s.to <= scan.readerWrap))
        scan.skips.push_back({s.from, s.to, s.nextSequence});
    }
    for (const Span& s : damage) {
      if (scan.readerWrap != 0 && s.to <= scan.end)
        scan.skips.push_back({s.from, s.to, s.nextSequence});
    }
  }
  if (each) {
    RecordWalk walk(fd, size);
    for (const JournalSpan& span : scan.spans) {
      walk.start(span.from, span.to);
      off_t at = 0;
      RecordHead head;
      while (walk.next(at, head)) {
        if (head.sequence < mark) continue;
        const std::string_view payload = walk.payload(at, head);
        each(JournalRecord{head.sequence, head.arrival, std::string(payload)});
      }
    }
  }
  return scan;
}

}  // namespace quorvane::notifier
