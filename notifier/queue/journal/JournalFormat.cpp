/*
 * Turns records and delivered marks into bytes and back, and moves bytes to and from the file at
 * given offsets. Encoding adds a check sum; reading accepts a record or mark only when its magic
 * and check sum both hold. validRecord reads through the caller's FileWindow, while readMarks
 * works on a header already in memory.
 */
#include "JournalFormat.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Crc32.h"
#include "JournalFiles.h"

namespace quorvane::notifier {

bool writeAll(JournalFiles& files, int fd, const void* data, size_t size, off_t offset) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = files.pwrite(fd, p, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno, so the caller would otherwise report a stale one.
      if (n == 0) errno = EIO;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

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

bool validRecord(FileWindow& window, off_t offset, RecordHead& head) {
  const unsigned char* h = window.at(offset, kRecordHeader);
  if (!h || get32(h) != kRecordMagic) return false;
  const uint32_t length = get32(h + 4);
  // The check sum has not vouched for the length yet, so it is bounded before it sizes a read.
  if (length > kMaxPayload) return false;
  // This call may refill or move the window's buffer: h must not be used after it, and the header
  // is read again through r.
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

void encodeRecord(unsigned char* r, uint64_t sequence, int64_t arrival, std::string_view payload) {
  put32(r, kRecordMagic);
  put32(r + 4, static_cast<uint32_t>(payload.size()));
  put64(r + 8, sequence);
  put64(r + 16, static_cast<uint64_t>(arrival));
  std::memcpy(r + kRecordHeader, payload.data(), payload.size());
  uint32_t crc = crc32(0, r + 4, 20);
  crc = crc32(crc, r + kRecordHeader, payload.size());
  put32(r + 24, crc);
  put32(r + 28, 0);
}

DeliveredMark readMarks(const unsigned char* header) {
  DeliveredMark best;
  for (off_t slot : kMarkOffsets) {
    const unsigned char* m = header + slot;
    if (get32(m) != kMarkMagic || get32(m + 4) != crc32(0, m + 8, 16)) continue;
    const uint64_t writes = get64(m + 8);
    // With both slots whole at counts 6 and 7, the mark of 7 wins.
    if (writes >= best.writes) best = DeliveredMark{writes, get64(m + 16)};
  }
  return best;
}

void encodeMark(unsigned char* m, uint64_t writes, uint64_t next) {
  put32(m, kMarkMagic);
  put64(m + 8, writes);
  put64(m + 16, next);
  // Comes last because it covers the two fields just laid out.
  put32(m + 4, crc32(0, m + 8, 16));
}

}  // namespace quorvane::notifier
