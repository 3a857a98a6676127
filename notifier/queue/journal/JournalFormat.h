#ifndef QUORVANE_NOTIFIER_JOURNALFORMAT_H_
#define QUORVANE_NOTIFIER_JOURNALFORMAT_H_

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// The journal file on disk, the layer under Journal.h: its layout, how a record and a mark are
// encoded and checked, and the reads and writes at a place in the file. Where records go in
// the ring is JournalRing.h's, which of them wait JournalScan.h's.
//
// File layout, all numbers little-endian:
//   0   "QVJOURN1"                          format and version
//   16  delivered mark, slot 0 (24 bytes)   the two slots are written in turn, so that a mark
//   40  delivered mark, slot 1 (24 bytes)   torn by a crash leaves the other one whole
//   64  records, one after another, in a ring up to the size limit
// A mark is u32 magic "QVMK", u32 CRC-32 of the rest, u64 write count (the higher whole slot
// wins), u64 sequence number of the first record not yet delivered. A record is u32 magic
// "QVRC", u32 payload length, u64 sequence number, i64 arrival (seconds since the epoch),
// u32 CRC-32 of length, sequence, arrival and payload, u32 zero, then the payload. Sequence
// numbers only grow, across truncations too, so a mark never needs to follow the file's length:
// once everything is delivered the file is cut back to its header, and a crash at any point of
// that leaves records whose numbers are all below the mark.
namespace quorvane::notifier {

class JournalFiles;

inline constexpr char kFileMagic[8] = {'Q', 'V', 'J', 'O', 'U', 'R', 'N', '1'};
inline constexpr off_t kHeaderSize = 64;
inline constexpr off_t kMarkOffsets[2] = {16, 40};
inline constexpr size_t kMarkSize = 24;
inline constexpr size_t kRecordHeader = 32;
// A notification is some hundred bytes; a length beyond this is damage, not a record.
inline constexpr uint32_t kMaxPayload = 1 << 20;
// How much of the file a scan reads at a time, and the delivering side for one record.
inline constexpr size_t kWindow = 1 << 20;
inline constexpr size_t kRecordWindow = 4096;

constexpr uint32_t magic(const char (&text)[5]) {
  return static_cast<uint32_t>(static_cast<unsigned char>(text[0])) |
         static_cast<uint32_t>(static_cast<unsigned char>(text[1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(text[2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(text[3])) << 24;
}
inline constexpr uint32_t kMarkMagic = magic("QVMK");
inline constexpr uint32_t kRecordMagic = magic("QVRC");

inline void put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void put64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline uint32_t get32(const unsigned char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
inline uint64_t get64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// All of `size` bytes at offset, through `files` (short writes are continued, EINTR retried).
// False with errno set on failure; a write that returns 0 is taken as EIO.
bool writeAll(JournalFiles& files, int fd, const void* data, size_t size, off_t offset);

// Short only at the end of the file (or on an error, errno set).
ssize_t readAll(int fd, void* data, size_t size, off_t offset);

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

// The fields of a record that passed its check.
struct RecordHead {
  uint64_t sequence = 0;
  int64_t arrival = 0;
  uint32_t length = 0;
  off_t size() const { return static_cast<off_t>(kRecordHeader + length); }
};

// A whole record at offset whose check sum holds.
bool validRecord(FileWindow& window, off_t offset, RecordHead& head);

// Lays out the record `sequence` in the kRecordHeader + payload.size() bytes at r, check sum
// included. The payload is at most kMaxPayload bytes.
void encodeRecord(unsigned char* r, uint64_t sequence, int64_t arrival, std::string_view payload);

// What a mark says: the higher whole slot of the header wins.
struct DeliveredMark {
  uint64_t writes = 0;
  uint64_t next = 0;  // first sequence number not yet delivered; 0: none written
};

// The best mark of the kHeaderSize bytes of a header; none whole: {0, 0}.
DeliveredMark readMarks(const unsigned char* header);

// Lays out the mark of write count `writes` in the kMarkSize bytes at m. It goes to the slot at
// kMarkOffsets[writes % 2], so that marks written one after another alternate.
void encodeMark(unsigned char* m, uint64_t writes, uint64_t next);

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_JOURNALFORMAT_H_
