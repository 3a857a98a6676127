#include "Journal.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Crc32.h"
#include "JournalFiles.h"
#include "JournalFormat.h"
#include "JournalRing.h"
#include "JournalScan.h"
#include "SpoolPermissions.h"

namespace quorvane::notifier {

namespace {

// Bytes appended but not known to be on disk that the taking side keeps to write again after a
// failed sync; past them, appends fail until a sync succeeds.
constexpr size_t kMaxUnsynced = 16 << 20;

std::string errorText(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

}  // namespace

Journal::Journal(int fd, std::string path, const JournalOptions& options)
    : _fd(fd),
      _path(std::move(path)),
      _sizeLimit(options.sizeLimit),
      _files(options.files ? *options.files : JournalFiles::system()),
      _onDamage(options.onDamage) {}

Journal::~Journal() {
  {
    std::lock_guard<std::mutex> lock(_markMutex);
    _stopSyncer = true;
  }
  _markChanged.notify_all();
  if (_syncer.joinable()) _syncer.join();
  sync();
  ::close(_fd);
}

std::unique_ptr<Journal> Journal::open(const std::string& path, const JournalOptions& options,
                                       std::string& error, bool& busy,
                                       std::vector<JournalNote>& notes) {
  busy = false;
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) {
    error = errorText("cannot open its directory", errno);
    return nullptr;
  }
  const auto fail = [&](std::string why, int fd = -1) -> std::unique_ptr<Journal> {
    error = std::move(why);
    if (fd >= 0) ::close(fd);
    ::close(dirFd);
    return nullptr;
  };
  struct stat st = {};
  if (options.owner) {
    if (::fstat(dirFd, &st) != 0) return fail(errorText("cannot open its directory", errno));
    if (std::string fault = spoolDirectoryFault(st, *options.owner); !fault.empty()) {
      return fail("spool directory " + dir + ": " + fault);
    }
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(errorText("cannot open", errno));
  if (options.owner) {
    std::string fault = ::fstat(fd, &st) != 0 ? errorText("cannot read", errno)
                                              : journalFileFault(st, *options.owner);
    if (!fault.empty()) return fail(fault + "; not used", fd);
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    busy = errno == EWOULDBLOCK;
    return fail(busy ? "in use by another notifier process" : errorText("cannot lock", errno), fd);
  }
  std::unique_ptr<Journal> journal(new Journal(fd, path, options));
  if (!journal->load(dirFd, notes)) {
    error = journal->_loadError;
    ::close(dirFd);
    return nullptr;
  }
  ::close(dirFd);
  // The thread takes no signal: whoever uses the journal decides which thread gets which.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  journal->_syncer = std::thread([j = journal.get()] { j->runSyncer(); });
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return journal;
}

bool Journal::load(int dirFd, std::vector<JournalNote>& notes) {
  struct stat st = {};
  if (::fstat(_fd, &st) != 0) {
    _loadError = errorText("cannot read", errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    _loadError = "not a regular file";
    return false;
  }
  unsigned char header[kHeaderSize] = {};
  const ssize_t got = readAll(_fd, header, kHeaderSize, 0);
  if (got < 0) {
    _loadError = errorText("cannot read", errno);
    return false;
  }
  const size_t magicBytes = std::min(static_cast<size_t>(got), sizeof kFileMagic);
  // A crash while the header of a new journal was written can leave its length without its
  // bytes: zeros, where no record can be yet.
  const bool blank = st.st_size <= kHeaderSize &&
                     std::all_of(header, header + got, [](unsigned char c) { return c == 0; });
  if (!blank && std::memcmp(header, kFileMagic, magicBytes) != 0) {
    _loadError = "not a journal file (unknown header); move it away to start a new journal";
    return false;
  }
  if (got < kHeaderSize || blank) {
    // New, or cut short while it was being created: no record can be in it yet. Its name in
    // the directory is synced too, or a crash could take the file, and every record synced
    // into it, away with it.
    std::memset(header, 0, sizeof header);
    std::memcpy(header, kFileMagic, sizeof kFileMagic);
    if (!writeAll(_files, _fd, header, sizeof header, 0) || _files.fdatasync(_fd) != 0 ||
        _files.syncDirectory(dirFd) != 0) {
      _loadError = errorText("cannot write", errno);
      return false;
    }
    st.st_size = kHeaderSize;
    _created = true;
  }

  const DeliveredMark mark = readMarks(header);
  _markWrites = mark.writes;
  const JournalScan scan = scanRecords(_fd, st.st_size, mark.next, {});

  if (scan.tornBytes > 0) {
    if (_files.ftruncate(_fd, scan.validEnd) != 0) {
      _loadError = errorText("cannot cut off a torn record", errno);
      return false;
    }
    notes.push_back({0, "journal " + _path + ": dropped an incomplete record at its end (" +
                            std::to_string(scan.tornBytes) +
                            " bytes), written when the notifier stopped mid-write"});
  }
  if (scan.damagedBytes > 0) {
    const bool lost = scan.lostEvents > 0;
    _eventsLost += scan.lostEvents;
    notes.push_back({scan.lostEvents, "journal " + _path + ": skipped " +
                                          std::to_string(scan.damagedBytes) + " damaged bytes; " +
                                          (lost ? std::to_string(scan.lostEvents) +
                                                      " waiting events in them are lost"
                                                : std::string("they held no waiting event"))});
  }

  _end = _committedEnd = scan.end;
  _nextSequence = _committedNext = std::max({mark.next, scan.lastSequence + 1, uint64_t{1}});
  _frontOffset = scan.front >= 0 ? scan.front : _end;
  _frontSequence = scan.front >= 0 ? scan.firstSequence : _nextSequence;
  _readerWrap = scan.readerWrap;
  _writerLaps = scan.readerWrap != 0 ? 1 : 0;
  _readerLaps = 0;
  _durable = _head = Position{_frontOffset, 0};
  _skips = scan.skips;
  _waiting = scan.waiting;
  _openedSpans = scan.spans;
  _openedSize = scan.validEnd;
  _openedMark = mark.next;
  _openedEnd = _nextSequence;
  return true;
}

// Where a record of `size` bytes can go now (see placeInRing); -1: nowhere.
off_t Journal::placeFor(off_t size, bool& wraps) const {
  const RingPlace place = placeInRing(size, _end, _writerLaps, _durable, _sizeLimit);
  wraps = place.wraps;
  return place.offset;
}

Journal::AppendResult Journal::append(std::string_view payload, int64_t arrival) {
  if (payload.size() > kMaxPayload) {
    errno = EFBIG;
    return AppendResult::Failed;
  }
  const size_t size = kRecordHeader + payload.size();
  std::unique_lock<std::mutex> lock(_mutex);
  if (_rewriteRecords && _unsyncedData.size() > kMaxUnsynced) {
    // Syncs keep failing: what is not known to be on disk already is as much as the journal
    // keeps in memory to write again.
    errno = _lastSyncError;
    return AppendResult::Failed;
  }
  bool wraps = false;
  off_t at = placeFor(static_cast<off_t>(size), wraps);
  if (at < 0 && !(_head == _durable)) {
    // Delivery has freed room that its mark, not synced yet, does not show: sync it now
    // rather than turn the event away.
    lock.unlock();
    sync();
    lock.lock();
    at = placeFor(static_cast<off_t>(size), wraps);
  }
  if (at < 0) return AppendResult::Full;
  const size_t start = _unsyncedData.size();
  _unsyncedData.resize(start + size);
  auto* r = reinterpret_cast<unsigned char*>(_unsyncedData.data() + start);
  encodeRecord(r, _nextSequence, arrival, payload);
  if (!writeAll(_files, _fd, r, size, at)) {
    const int error = errno;
    _unsyncedData.resize(start);
    // Whatever part of it reached the file must not pass for a record later: it fails its
    // check, and the next record is written over it. At the end of the file it is cut off.
    if (!wraps && _writerLaps == _durable.laps && _files.ftruncate(_fd, at) != 0) {
      // The next open drops it as an incomplete record.
    }
    errno = error;
    return AppendResult::Failed;
  }
  if (wraps) {
    _readerWrap = _end;
    ++_writerLaps;
  }
  _lastAppendedAt = at;
  _end = at + static_cast<off_t>(size);
  _unsynced.push_back({at, size});
  ++_nextSequence;
  ++_appended;
  return AppendResult::Appended;
}

bool Journal::commit() {
  // One sync at a time in the whole process: an error that the kernel reports to one of them
  // may stand for pages that another had written (see syncFile).
  std::lock_guard<std::mutex> syncLock(_syncMutex);
  uint64_t appended = 0;
  off_t end = 0;
  uint64_t next = 0;
  bool rewrite = false;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    appended = _appended;
    end = _end;
    next = _nextSequence;
    rewrite = _rewriteRecords;
    _rewriteRecords = false;
  }
  if (appended == 0 && !rewrite) return true;
  const size_t count = _unsynced.size();
  bool synced = true;
  if (rewrite) {
    // A sync failed since these were written: the kernel may have dropped their pages, and a
    // later sync that succeeds says nothing of them. They are written again from memory.
    size_t from = 0;
    for (size_t i = 0; i < count && synced; ++i) {
      const UnsyncedRecord& record = _unsynced[i];
      synced = writeAll(_files, _fd, _unsyncedData.data() + from, record.size, record.offset);
      from += record.size;
    }
  }
  synced = synced && syncFile();
  const int error = errno;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _committedEnd = end;
    _committedNext = next;
    _waiting += appended;
    _appended -= appended;
    if (!synced) _rewriteRecords = true;
  }
  if (synced) {
    size_t done = 0;
    for (size_t i = 0; i < count; ++i) done += _unsynced[i].size;
    _unsynced.erase(_unsynced.begin(), _unsynced.begin() + static_cast<ptrdiff_t>(count));
    _unsyncedData.erase(0, done);
  }
  errno = error;
  return synced;
}

bool Journal::syncFile() {
  if (_files.fdatasync(_fd) == 0) return true;
  const int error = errno;
  // Linux reports a failed write-back once, to the first sync that asks, then marks the pages
  // clean: nothing written before this call is known to be on disk, whoever wrote it.
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _rewriteRecords = true;
    _lastSyncError = error;
  }
  {
    std::lock_guard<std::mutex> lock(_markMutex);
    _rewriteMark = true;
  }
  errno = error;
  return false;
}

bool Journal::recordAt(off_t offset, uint64_t sequence, JournalRecord& record) const {
  FileWindow window(_fd, offset + static_cast<off_t>(kRecordHeader + kMaxPayload), kRecordWindow);
  RecordHead head;
  if (!validRecord(window, offset, head) || head.sequence != sequence) return false;
  record.sequence = head.sequence;
  record.arrival = head.arrival;
  const unsigned char* r = window.at(offset, static_cast<size_t>(head.size()));
  record.payload.assign(reinterpret_cast<const char*>(r + kRecordHeader), head.length);
  return true;
}

JournalBacklog::JournalBacklog(const Journal& journal)
    : _walk(std::make_unique<RecordWalk>(journal._fd, journal._openedSize)),
      _spans(journal._openedSpans),
      _mark(journal._openedMark),
      _end(journal._openedEnd) {}

JournalBacklog::~JournalBacklog() = default;

bool JournalBacklog::next(JournalRecord& record, off_t& offset) {
  while (_span < _spans.size()) {
    if (!_started) {
      _walk->start(_spans[_span].from, _spans[_span].to);
      _started = true;
    }
    RecordHead head;
    while (_walk->next(offset, head)) {
      // Delivered before the open, or taken since into room that delivery freed.
      if (head.sequence < _mark || head.sequence >= _end) continue;
      record.sequence = head.sequence;
      record.arrival = head.arrival;
      record.payload = _walk->payload(offset, head);
      // The last of them: nothing after it is.
      if (head.sequence + 1 == _end) _span = _spans.size();
      return true;
    }
    if (_walk->failed()) {
      _failed = true;
      _span = _spans.size();
      return false;
    }
    ++_span;
    _started = false;
  }
  return false;
}

bool Journal::front(JournalRecord& record) {
  uint64_t committedNext = 0;
  off_t bound = 0;  // the end of what may be read in the lap delivery is in
  while (!_skips.empty() && _frontOffset == _skips.front().from) {
    _frontOffset = _skips.front().to;
    _frontSequence = _skips.front().nextSequence;
    _skips.erase(_skips.begin());
  }
  {
    std::lock_guard<std::mutex> lock(_mutex);
    committedNext = _committedNext;
    if (_readerWrap != 0 && _frontOffset >= _readerWrap) {
      _frontOffset = kHeaderSize;
      _readerWrap = 0;
      ++_readerLaps;
    }
    bound = _readerWrap != 0 ? _readerWrap : _readerLaps == _writerLaps ? _committedEnd : _end;
  }
  while (!_skips.empty() && _frontOffset == _skips.front().from) {
    _frontOffset = _skips.front().to;
    _frontSequence = _skips.front().nextSequence;
    _skips.erase(_skips.begin());
  }
  record = JournalRecord{};
  _frontLength = 0;
  if (_frontSequence >= committedNext) return false;

  FileWindow window(_fd, bound, kRecordWindow);
  RecordHead head;
  if (validRecord(window, _frontOffset, head) && head.sequence == _frontSequence) {
    _frontLength = head.size();
    record.sequence = head.sequence;
    record.arrival = head.arrival;
    const unsigned char* r = window.at(_frontOffset, static_cast<size_t>(head.size()));
    record.payload.assign(reinterpret_cast<const char*>(r + kRecordHeader), head.length);
    return true;
  }
  if (window.failed()) return false;  // the disk did not give the bytes back: errno says why
  // Damage in what was written and synced in this very run: nothing of it is trusted, not even
  // its length. The next whole record that carries a number still to come is where delivery
  // goes on, as when the journal is opened; the numbers that the journal gave out in between
  // are the events lost.
  off_t next = bound;
  uint64_t nextSequence = committedNext;
  bool found = false;
  for (off_t at = _frontOffset; at + static_cast<off_t>(kRecordHeader) <= bound; ++at) {
    const unsigned char* p = window.at(at, 4);
    if (!p) break;
    RecordHead later;
    if (get32(p) == kRecordMagic && validRecord(window, at, later) &&
        later.sequence >= _frontSequence && later.sequence < committedNext) {
      next = at;
      nextSequence = later.sequence;
      found = true;
      break;
    }
  }
  if (!found) {
    // Nothing whole up to the end of this lap: the rest of it is passed over, and the records
    // after the wrap, if any, tell how many were lost.
    std::lock_guard<std::mutex> lock(_mutex);
    if (_readerWrap != 0) {
      _skips.insert(_skips.begin(), JournalSkip{_frontOffset, _readerWrap, _frontSequence});
      return front(record);
    }
  }
  const uint64_t lost = nextSequence - _frontSequence;
  _eventsLost += lost;
  if (_onDamage) {
    _onDamage(JournalNote{
        lost, "journal " + _path + ": damaged record met while delivering: skipped " +
                  std::to_string(next - _frontOffset) + " bytes; " + std::to_string(lost) +
                  " waiting events in them are lost (events " + std::to_string(_frontSequence) +
                  " to " + std::to_string(nextSequence - 1) + ")"});
  }
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _waiting -= std::min(_waiting, lost);
  }
  _frontOffset = next;
  _frontSequence = nextSequence;
  if (!writeMark(_frontSequence, Position{_frontOffset, _readerLaps})) return false;
  return front(record);
}

bool Journal::pop() {
  if (_frontLength == 0) return true;
  _frontOffset += _frontLength;
  _frontLength = 0;
  ++_frontSequence;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_waiting > 0) --_waiting;
    if (_frontSequence < _nextSequence) {
      _head = Position{_frontOffset, _readerLaps};
    }
  }
  if (_frontSequence < _nextSequence) {
    return writeMark(_frontSequence, Position{_frontOffset, _readerLaps});
  }

  // Nothing after it, committed or not: the file goes back to its header. The mark goes first,
  // so that whatever of the cut a crash leaves counts as delivered; the cut is synced at once,
  // before the taking side may write over what it freed.
  std::lock_guard<std::mutex> syncLock(_syncMutex);
  std::lock_guard<std::mutex> lock(_mutex);
  if (_frontSequence < _nextSequence) {
    // The taking side appended meanwhile.
    _head = Position{_frontOffset, _readerLaps};
    return writeMark(_frontSequence, _head);
  }
  if (!writeMark(_nextSequence, Position{kHeaderSize, _writerLaps + 1})) return false;
  if (_files.ftruncate(_fd, kHeaderSize) != 0) return false;
  const bool synced = _files.fdatasync(_fd) == 0;
  _end = _committedEnd = _frontOffset = kHeaderSize;
  _readerWrap = 0;
  _writerLaps = _readerLaps = _writerLaps + 1;
  _skips.clear();
  _head = Position{kHeaderSize, _readerLaps};
  if (synced) {
    _durable = _head;
    std::lock_guard<std::mutex> markLock(_markMutex);
    _markDirty = false;
    return true;
  }
  // The taking side stays behind the old mark until a later sync (see syncFile).
  _rewriteRecords = true;
  _lastSyncError = errno;
  std::lock_guard<std::mutex> markLock(_markMutex);
  _rewriteMark = true;
  return false;
}

uint64_t Journal::waiting() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _waiting;
}

uint64_t Journal::nextSequence() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _nextSequence;
}

std::string journalPath(const std::string& spoolDir, const std::string& host, uint16_t port) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string name;
  for (char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' ||
        c == '_' || (c == '.' && !name.empty())) {
      name += c;
    } else {
      name += '%';
      name += kHex[u >> 4];
      name += kHex[u & 0xF];
    }
  }
  // A file name has room for 255 bytes; a longer host keeps its start and a check sum of all.
  constexpr size_t kMaxHost = 200;
  if (name.size() > kMaxHost) {
    char sum[16];
    std::snprintf(sum, sizeof sum, "~%08x", crc32(0, host.data(), host.size()));
    name = name.substr(0, kMaxHost) + sum;
  }
  std::string path = spoolDir;
  if (path.empty() || path.back() != '/') path += '/';
  return path + name + "-" + std::to_string(port) + ".journal";
}

std::optional<JournalSummary> inspectJournal(
    const std::string& path, std::string& error,
    const std::function<void(const JournalRecord&)>& each) {
  JournalSummary summary;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return summary;
    error = errorText("cannot open", errno);
    return std::nullopt;
  }
  struct stat st = {};
  unsigned char header[kHeaderSize] = {};
  ssize_t got = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) got = readAll(fd, header, kHeaderSize, 0);
  if (got < 0) {
    error = S_ISREG(st.st_mode) ? errorText("cannot read", errno) : "not a regular file";
    ::close(fd);
    return std::nullopt;
  }
  summary.exists = true;
  summary.fileSize = static_cast<uint64_t>(st.st_size);
  if (std::memcmp(header, kFileMagic, std::min(static_cast<size_t>(got), sizeof kFileMagic)) != 0) {
    error = "not a journal file";
    ::close(fd);
    return std::nullopt;
  }
  if (got == kHeaderSize) {
    const JournalScan scan = scanRecords(fd, st.st_size, readMarks(header).next, each);
    summary.waiting = scan.waiting;
    summary.waitingBytes = scan.waitingBytes;
    summary.oldestArrival = scan.oldestArrival;
  }
  ::close(fd);
  return summary;
}

}  // namespace quorvane::notifier