#include <chrono>
#include <mutex>

#include "Journal.h"  // the members defined here
#include "JournalFiles.h"
#include "JournalFormat.h"

// The delivered mark: its two slots in the header, written in turn, and the thread that syncs
// it at most Journal::kMarkSyncInterval after it was written. After a failed sync the mark is
// written afresh before the next sync may count (see Journal::syncFile).
namespace quorvane::notifier {

bool Journal::writeMark(uint64_t nextSequence, Position head) {
  std::lock_guard<std::mutex> lock(_markMutex);
  _markNext = nextSequence;
  _markHead = head;
  if (!writeMarkLocked()) return false;
  if (!_markDirty) {
    _markDirty = true;
    _markDirtySince = std::chrono::steady_clock::now();
    _markChanged.notify_all();
  }
  return true;
}

bool Journal::writeMarkLocked() {
  ++_markWrites;
  unsigned char m[kMarkSize];
  encodeMark(m, _markWrites, _markNext);
  return writeAll(_files, _fd, m, sizeof m, kMarkOffsets[_markWrites % 2]);
}

bool Journal::sync() {
  std::lock_guard<std::mutex> syncLock(_syncMutex);
  Position head;
  {
    std::lock_guard<std::mutex> lock(_markMutex);
    if (!_markDirty && !_rewriteMark) return true;
    // After a failed sync the mark on disk is in doubt: it is written afresh, to the other slot.
    if (_rewriteMark && _markNext != 0 && !writeMarkLocked()) return false;
    _rewriteMark = false;
    _markDirty = false;
    head = _markHead;
  }
  if (syncFile()) {
    // What the mark shows delivered may now be written over.
    std::lock_guard<std::mutex> lock(_mutex);
    if (_durable < head) _durable = head;
    return true;
  }
  std::lock_guard<std::mutex> lock(_markMutex);
  _markDirty = true;
  return false;
}

void Journal::runSyncer() {
  // Once written, the mark outlives the process, killed or not; only a crash of the whole
  // machine can lose it, and then the events after the last synced mark are sent again. A sync
  // per event would cost more than the call that delivered it, so a mark is synced here, at
  // most kMarkSyncInterval after it was written, whatever the delivering side is doing.
  std::unique_lock<std::mutex> lock(_markMutex);
  while (!_stopSyncer) {
    if (!_markDirty) {
      _markChanged.wait(lock);
      continue;
    }
    const auto due = _markDirtySince + kMarkSyncInterval;
    if (std::chrono::steady_clock::now() < due) {
      _markChanged.wait_until(lock, due);
      continue;
    }
    lock.unlock();
    if (!sync()) {
      // Tried again at the next interval; the delivering side learns of it from pop.
      std::lock_guard<std::mutex> again(_markMutex);
      _markDirtySince = std::chrono::steady_clock::now();
    }
    lock.lock();
  }
}

}  // namespace quorvane::notifier
