#include "Journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Crc32.h"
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
// How much of the file a scan reads at a time.
constexpr size_t kWindow = 1 << 20;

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

bool writeAll(int fd, const void* data, size_t size, off_t offset) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, p, size, offset);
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
  FileWindow(int fd, off_t size) : _fd(fd), _size(size) {}

  // The n bytes at offset, or null when the file does not hold them all.
  const unsigned char* at(off_t offset, size_t n) {
    if (offset >= _start && offset + static_cast<off_t>(n) <= _start + static_cast<off_t>(_got)) {
      return _buffer.data() + (offset - _start);
    }
    if (offset < 0 || offset + static_cast<off_t>(n) > _size) return nullptr;
    const size_t want = std::min(std::max(n, kWindow), static_cast<size_t>(_size - offset));
    if (_buffer.size() < want) _buffer.resize(want);
    const ssize_t got = readAll(_fd, _buffer.data(), want, offset);
    _start = offset;
    _got = got < 0 ? 0 : static_cast<size_t>(got);
    if (_got < n) return nullptr;
    return _buffer.data();
  }

 private:
  int _fd;
  off_t _size;
  off_t _start = 0;
  size_t _got = 0;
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
  off_t validEnd = kHeaderSize;  // end of the last whole record
  off_t firstWaiting = -1;
  uint64_t waiting = 0;
  uint64_t lastSequence = 0;
  std::optional<int64_t> oldestArrival;
  off_t tornBytes = 0;                         // dropped at the end
  off_t damagedBytes = 0;                      // skipped between whole records
  uint64_t lostEvents = 0;                     // waiting events that the skipped bytes held
  std::vector<std::pair<off_t, off_t>> skips;  // damaged spans after the first waiting record
};

Scan scanRecords(int fd, off_t size, uint64_t mark,
                 const std::function<void(const JournalRecord&)>& each) {
  Scan scan;
  FileWindow window(fd, size);
  off_t offset = kHeaderSize;
  while (offset < size) {
    RecordHead head;
    if (validRecord(window, offset, head) && head.sequence > scan.lastSequence) {
      if (head.sequence >= mark) {
        if (scan.firstWaiting < 0) {
          scan.firstWaiting = offset;
          scan.oldestArrival = head.arrival;
        }
        ++scan.waiting;
        if (each) {
          const unsigned char* r = window.at(offset, static_cast<size_t>(head.size()));
          each(JournalRecord{
              head.sequence, head.arrival,
              std::string(reinterpret_cast<const char*>(r + kRecordHeader), head.length)});
        }
      }
      scan.lastSequence = head.sequence;
      offset += head.size();
      scan.validEnd = offset;
      continue;
    }
    // Damage, or the end of what was written: look for the next whole record.
    off_t next = -1;
    for (off_t candidate = offset + 1; candidate + static_cast<off_t>(kRecordHeader) <= size;
         ++candidate) {
      const unsigned char* p = window.at(candidate, 4);
      if (!p) break;
      RecordHead later;
      if (get32(p) == kRecordMagic && validRecord(window, candidate, later) &&
          later.sequence > scan.lastSequence) {
        next = candidate;
        // The sequence numbers that the damaged span swallowed, of those not yet delivered.
        const uint64_t from = std::max(scan.lastSequence + 1, mark);
        if (later.sequence > from) scan.lostEvents += later.sequence - from;
        break;
      }
    }
    if (next < 0) {
      scan.tornBytes = size - offset;
      break;
    }
    scan.damagedBytes += next - offset;
    if (scan.firstWaiting >= 0) scan.skips.emplace_back(offset, next);
    offset = next;
  }
  return scan;
}

}  // namespace

Journal::Journal(int fd, std::string path, uint64_t sizeLimit)
    : _fd(fd), _path(std::move(path)), _sizeLimit(sizeLimit) {}

Journal::~Journal() { ::close(_fd); }

std::unique_ptr<Journal> Journal::open(const std::string& path, const JournalOptions& options,
                                       std::string& error, bool& busy,
                                       std::vector<JournalNote>& notes) {
  busy = false;
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  if (options.owner) {
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st = {};
    if (dirFd < 0 || ::fstat(dirFd, &st) != 0) {
      error = errorText("cannot open its directory", errno);
      if (dirFd >= 0) ::close(dirFd);
      return nullptr;
    }
    ::close(dirFd);
    if (std::string fault = spoolDirectoryFault(st, *options.owner); !fault.empty()) {
      error = "spool directory " + dir + ": " + fault;
      return nullptr;
    }
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = errorText("cannot open", errno);
    return nullptr;
  }
  if (options.owner) {
    struct stat st = {};
    std::string fault = ::fstat(fd, &st) != 0 ? errorText("cannot read", errno)
                                              : journalFileFault(st, *options.owner);
    if (!fault.empty()) {
      error = fault + "; not used";
      ::close(fd);
      return nullptr;
    }
  }
  const uint64_t sizeLimit = options.sizeLimit;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    busy = errno == EWOULDBLOCK;
    error = busy ? "in use by another notifier process" : errorText("cannot lock", errno);
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<Journal> journal(new Journal(fd, path, sizeLimit));
  if (!journal->load(notes)) {
    error = journal->_loadError;
    return nullptr;
  }
  return journal;
}

bool Journal::load(std::vector<JournalNote>& notes) {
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
  if (std::memcmp(header, kFileMagic, magicBytes) != 0) {
    _loadError = "not a journal file (unknown header); move it away to start a new journal";
    return false;
  }
  if (got < kHeaderSize) {
    // New, or cut short while it was being created: no record can be in it yet.
    std::memset(header, 0, sizeof header);
    std::memcpy(header, kFileMagic, sizeof kFileMagic);
    if (!writeAll(_fd, header, sizeof header, 0) || ::ftruncate(_fd, kHeaderSize) != 0 ||
        ::fdatasync(_fd) != 0) {
      _loadError = errorText("cannot write", errno);
      return false;
    }
    st.st_size = kHeaderSize;
  }

  const Mark mark = readMarks(header);
  _markWrites = mark.writes;
  const Scan scan = scanRecords(_fd, st.st_size, mark.next, {});

  if (scan.tornBytes > 0) {
    if (::ftruncate(_fd, scan.validEnd) != 0) {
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

  _end = _committedEnd = scan.validEnd;
  _nextSequence = _committedNext = std::max({mark.next, scan.lastSequence + 1, uint64_t{1}});
  _frontOffset = scan.firstWaiting >= 0 ? scan.firstWaiting : _end;
  _skips = scan.skips;
  _waiting = scan.waiting;
  return true;
}

Journal::AppendResult Journal::append(std::string_view payload, int64_t arrival) {
  if (payload.size() > kMaxPayload) {
    errno = EFBIG;
    return AppendResult::Failed;
  }
  std::vector<unsigned char> record(kRecordHeader + payload.size());
  unsigned char* r = record.data();
  std::lock_guard<std::mutex> lock(_mutex);
  if (static_cast<uint64_t>(_end) + record.size() > _sizeLimit) return AppendResult::Full;
  put32(r, kRecordMagic);
  put32(r + 4, static_cast<uint32_t>(payload.size()));
  put64(r + 8, _nextSequence);
  put64(r + 16, static_cast<uint64_t>(arrival));
  std::memcpy(r + kRecordHeader, payload.data(), payload.size());
  uint32_t crc = crc32(0, r + 4, 20);
  crc = crc32(crc, r + kRecordHeader, payload.size());
  put32(r + 24, crc);
  put32(r + 28, 0);
  if (!writeAll(_fd, r, record.size(), _end)) {
    const int error = errno;
    // Whatever part of it reached the file must not pass for a record later.
    if (::ftruncate(_fd, _end) != 0) {
      // The next open drops it as an incomplete record.
    }
    errno = error;
    return AppendResult::Failed;
  }
  _end += static_cast<off_t>(record.size());
  ++_nextSequence;
  ++_appended;
  return AppendResult::Appended;
}

bool Journal::commit() {
  uint64_t appended = 0;
  off_t end = 0;
  uint64_t next = 0;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    appended = _appended;
    end = _end;
    next = _nextSequence;
  }
  if (appended == 0) return true;
  // Outside the lock: the delivering side goes on meanwhile. Nothing can cut the file back
  // while records wait to be committed, as those are not delivered yet.
  const bool synced = ::fdatasync(_fd) == 0;
  const int error = errno;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _committedEnd = end;
    _committedNext = next;
    _waiting += appended;
    _appended -= appended;
  }
  errno = error;
  return synced;
}

bool Journal::front(JournalRecord& record) {
  off_t committedEnd = 0;
  uint64_t committedNext = 0;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    committedEnd = _committedEnd;
    committedNext = _committedNext;
  }
  while (!_skips.empty() && _frontOffset == _skips.front().first) {
    _frontOffset = _skips.front().second;
    _skips.erase(_skips.begin());
  }
  if (_frontOffset >= committedEnd) return false;
  unsigned char h[kRecordHeader];
  record = JournalRecord{};
  // A record that cannot be read back goes out empty, and is reported by whoever cannot make
  // a notification of it; delivery must go on past it, to the end of what is committed when
  // not even its length can be trusted.
  if (readAll(_fd, h, kRecordHeader, _frontOffset) != static_cast<ssize_t>(kRecordHeader) ||
      get32(h) != kRecordMagic || get32(h + 4) > kMaxPayload ||
      _frontOffset + static_cast<off_t>(kRecordHeader + get32(h + 4)) > committedEnd) {
    _frontLength = committedEnd - _frontOffset;
    _frontNext = committedNext;
    return true;
  }
  const uint32_t length = get32(h + 4);
  _frontLength = static_cast<off_t>(kRecordHeader + length);
  record.sequence = get64(h + 8);
  _frontNext = record.sequence + 1;
  record.arrival = static_cast<int64_t>(get64(h + 16));
  record.payload.resize(length);
  if (readAll(_fd, record.payload.data(), length,
              _frontOffset + static_cast<off_t>(kRecordHeader)) != static_cast<ssize_t>(length)) {
    record.payload.clear();
    return true;
  }
  uint32_t crc = crc32(0, h + 4, 20);
  crc = crc32(crc, record.payload.data(), length);
  if (crc != get32(h + 24)) record.payload.clear();
  return true;
}

bool Journal::pop() {
  if (_frontLength == 0) return true;
  _frontOffset += _frontLength;
  _frontLength = 0;
  bool drained = false;
  uint64_t next = 0;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_waiting > 0) --_waiting;
    drained = _frontOffset >= _end;
    next = drained ? _nextSequence : _frontNext;
    if (drained) {
      // Nothing after it, committed or not: the file goes back to its header. Every record
      // that was in it is delivered, so no mark is needed for them; the sequence numbers of
      // later records go on from here.
      if (::ftruncate(_fd, kHeaderSize) != 0) return false;
      _end = _committedEnd = _frontOffset = kHeaderSize;
      _skips.clear();
    }
  }
  if (drained) return true;
  return writeMark(next);
}

bool Journal::writeMark(uint64_t nextSequence) {
  ++_markWrites;
  unsigned char m[kMarkSize];
  put32(m, kMarkMagic);
  put64(m + 8, _markWrites);
  put64(m + 16, nextSequence);
  put32(m + 4, crc32(0, m + 8, 16));
  if (!writeAll(_fd, m, sizeof m, kMarkOffsets[_markWrites % 2])) return false;
  _markDirty = true;
  // Once written, the mark outlives the process, killed or not; only a crash of the whole
  // machine can lose it, and then the events after the last synced mark are sent again. A sync
  // per event would cost more than the call that delivered it, so marks are synced at most
  // every kMarkSyncInterval, and whenever the taking side syncs its records.
  const auto now = std::chrono::steady_clock::now();
  if (now - _lastMarkSync < kMarkSyncInterval) return true;
  return sync();
}

bool Journal::sync() {
  if (!_markDirty) return true;
  _markDirty = false;
  _lastMarkSync = std::chrono::steady_clock::now();
  return ::fdatasync(_fd) == 0;
}

uint64_t Journal::waiting() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _waiting;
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
    summary.oldestArrival = scan.oldestArrival;
  }
  ::close(fd);
  return summary;
}

}  // namespace quorvane::notifier
