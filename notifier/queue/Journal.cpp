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
#include "SpoolPermissions.h"

namespace quorvane::notifier {

namespace {

constexpr char kFileMagic[8] = {'Q', 'V', 'J', 'O', 'U', 'R', 'N', '1'};
constexpr off_t kHeaderSize = 64;
constexpr off_t kMarkOffsets[2] = {16, 40};
constexpr size_t kMarkSize = 24;
constexpr size_t kRecordHeader = 32;
// A notification is some hundred bytes; a length beyond this is damage, not a record.
constexpr uint32_t kMaxPayload = 1 << 20;
// How much of the file a scan reads at a time, and the delivering side for one record.
constexpr size_t kWindow = 1 << 20;
constexpr size_t kRecordWindow = 4096;
// Bytes appended but not known to be on disk that the taking side keeps to write again after a
// failed sync; past them, appends fail until a sync succeeds.
constexpr size_t kMaxUnsynced = 16 << 20;

constexpr uint32_t magic(const char (&text)[5]) {
  return static_cast<uint32_t>(static_cast<unsigned char>(text[0])) |
         static_cast<uint32_t>(static_cast<unsigned char>(text[1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(text[2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(text[3])) << 24;
}
constexpr uint32_t kMarkMagic = magic("QVMK");
constexpr uint32_t kRecordMagic = magic("QVRC");

void put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint32_t get32(const unsigned char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
uint64_t get64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

std::string errorText(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

bool writeAll(JournalFiles& files, int fd, const void* data, size_t size, off_t offset) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = files.pwrite(fd, p, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

// Short only at the end of the file (or on an error, errno set).
ssize_t readAll(int fd, void* data, size_t size, off_t offset) {
  auto* p = static_cast<unsigned char*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, p + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Reads a file front to back through a buffer of its own, so that a scan costs a few large
// reads whatever the records' sizes. A file that shrinks under it reads as ending there.
class FileWindow {
 public:
  FileWindow(int fd, off_t size, size_t chunk = kWindow) : _fd(fd), _size(size), _chunk(chunk) {}

  // A read failed (errno tells why), as opposed to the file ending.
  bool failed() const { return _failed; }

  // The n bytes at offset, or null when the file does not hold them all.
  const unsigned char* at(off_t offset, size_t n) {
    if (offset >= _start && offset + static_cast<off_t>(n) <= _start + static_cast<off_t>(_got)) {
      return _buffer.data() + (offset - _start);
    }
    if (offset < 0 || offset + static_cast<off_t>(n) > _size) return nullptr;
    const size_t want = std::min(std::max(n, _chunk), static_cast<size_t>(_size - offset));
    if (_buffer.size() < want) _buffer.resize(want);
    const ssize_t got = readAll(_fd, _buffer.data(), want, offset);
    _start = offset;
    _got = got < 0 ? 0 : static_cast<size_t>(got);
    if (got < 0) _failed = true;
    if (_got < n) return nullptr;
    return _buffer.data();
  }

 private:
  int _fd;
  off_t _size;
  size_t _chunk;
  off_t _start = 0;
  size_t _got = 0;
  bool _failed = false;
  std::vector<unsigned char> _buffer;
};

struct RecordHead {
  uint64_t sequence = 0;
  int64_t arrival = 0;
  uint32_t length = 0;
  off_t size() const { return static_cast<off_t>(kRecordHeader + length); }
};

// A whole record at offset whose check sum holds.
bool validRecord(FileWindow& window, off_t offset, RecordHead& head) {
  const unsigned char* h = window.at(offset, kRecordHeader);
  if (!h || get32(h) != kRecordMagic) return false;
  const uint32_t length = get32(h + 4);
  if (length > kMaxPayload) return false;
  const unsigned char* r = window.at(offset, kRecordHeader + length);
  if (!r || get32(r + 28) != 0) return false;
  uint32_t crc = crc32(0, r + 4, 20);
  crc = crc32(crc, r + kRecordHeader, length);
  if (crc != get32(r + 24)) return false;
  head.length = length;
  head.sequence = get64(r + 8);
  head.arrival = static_cast<int64_t>(get64(r + 16));
  return true;
}

struct Mark {
  uint64_t writes = 0;
  uint64_t next = 0;  // first sequence number not yet delivered; 0: none written
};

Mark readMarks(const unsigned char* header) {
  Mark best;
  for (off_t slot : kMarkOffsets) {
    const unsigned char* m = header + slot;
    if (get32(m) != kMarkMagic || get32(m + 4) != crc32(0, m + 8, 16)) continue;
    const uint64_t writes = get64(m + 8);
    if (writes >= best.writes) best = Mark{writes, get64(m + 16)};
  }
  return best;
}

// What a walk over the records found.
struct Scan {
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
};

Scan scanRecords(int fd, off_t size, uint64_t mark,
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
  Scan scan;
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
  }

  const Mark mark = readMarks(header);
  _markWrites = mark.writes;
  const Scan scan = scanRecords(_fd, st.st_size, mark.next, {});

  if (scan.tornBytes > 0) {
    if (_files.ftruncate(_fd, scan.validEnd) != 0) {
      _loadError = errorText("cannot cut off a torn record", errno);
      return false;
    }
    notes.push_back({false, "journal " + _path + ": dropped an incomplete record at its end (" +
                                std::to_string(scan.tornBytes) +
                                " bytes), written when the notifier stopped mid-write"});
  }
  if (scan.damagedBytes > 0) {
    const bool lost = scan.lostEvents > 0;
    notes.push_back(
        {lost, "journal " + _path + ": skipped " + std::to_string(scan.damagedBytes) +
                   " damaged bytes; " +
                   (lost ? std::to_string(scan.lostEvents) + " waiting events in them are lost"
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
  return true;
}

// Where a record of `size` bytes can go without passing the size limit or overwriting a record
// that a synced mark does not show delivered; -1: nowhere. The records form a ring over the file
// after its header: the taking side writes on after the last one and wraps around to the start
// once it reaches the limit, into what delivery has freed.
off_t Journal::placeFor(off_t size, bool& wraps) const {
  wraps = false;
  const auto limit = static_cast<off_t>(std::min<uint64_t>(_sizeLimit, INT64_MAX));
  if (_writerLaps == _durable.laps) {
    if (_end + size <= limit) return _end;
    if (kHeaderSize + size <= _durable.offset) {
      wraps = true;
      return kHeaderSize;
    }
    return -1;
  }
  // A lap ahead of the synced mark: up to it.
  return _end + size <= _durable.offset ? _end : -1;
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
  put32(r, kRecordMagic);
  put32(r + 4, static_cast<uint32_t>(payload.size()));
  put64(r + 8, _nextSequence);
  put64(r + 16, static_cast<uint64_t>(arrival));
  std::memcpy(r + kRecordHeader, payload.data(), payload.size());
  uint32_t crc = crc32(0, r + 4, 20);
  crc = crc32(crc, r + kRecordHeader, payload.size());
  put32(r + 24, crc);
  put32(r + 28, 0);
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
  if (_onDamage) {
    _onDamage(JournalNote{
        true, "journal " + _path + ": damaged record met while delivering: skipped " +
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
  put32(m, kMarkMagic);
  put64(m + 8, _markWrites);
  put64(m + 16, _markNext);
  put32(m + 4, crc32(0, m + 8, 16));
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
    const Scan scan = scanRecords(fd, st.st_size, readMarks(header).next, each);
    summary.waiting = scan.waiting;
    summary.waitingBytes = scan.waitingBytes;
    summary.oldestArrival = scan.oldestArrival;
  }
  ::close(fd);
  return summary;
}

}  // namespace quorvane::notifier
