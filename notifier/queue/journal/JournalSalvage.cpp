#include "JournalSalvage.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "Crc32.h"
#include "JournalFormat.h"
#include "JournalScan.h"

namespace quorvane::notifier {

std::optional<SalvagedRecords> salvageRecords(
    int fd, std::string& error, const std::function<void(const JournalRecord&)>& each) {
  struct stat st = {};
  if (::fstat(fd, &st) != 0) {
    error = std::string("cannot read: ") + std::strerror(errno);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    error = "not a regular file";
    return std::nullopt;
  }
  unsigned char header[kHeaderSize] = {};
  const ssize_t got = readAll(fd, header, kHeaderSize, 0);
  if (got < 0) {
    error = std::string("cannot read: ") + std::strerror(errno);
    return std::nullopt;
  }
  SalvagedRecords salvaged;
  salvaged.journalHeader =
      got == kHeaderSize && std::memcmp(header, kFileMagic, sizeof kFileMagic) == 0;
  salvaged.blank = st.st_size <= kHeaderSize &&
                   std::all_of(header, header + got, [](unsigned char c) { return c == 0; });
  // Each slot has its own magic and check sum: one that passes is what a notifier wrote, even
  // with the bytes around it gone.
  const DeliveredMark mark = got == kHeaderSize ? readMarks(header) : DeliveredMark{};
  salvaged.markWhole = mark.writes != 0;
  const JournalScan scan = scanRecords(fd, st.st_size, mark.next, each);
  salvaged.records = scan.waiting;
  salvaged.oldestArrival = scan.oldestArrival;
  return salvaged;
}

RecordPrint printOf(const JournalRecord& record) {
  return {crc32(0, record.payload.data(), record.payload.size()),
          static_cast<uint32_t>(record.payload.size()), record.arrival};
}

size_t heldAtEnd(const std::vector<RecordPrint>& tail, const std::vector<RecordPrint>& copy) {
  if (copy.empty()) return 0;
  const size_t n = tail.size();
  // From the earliest place the copy could start at on: the first that holds gives the most.
  for (size_t at = n > copy.size() ? n - copy.size() : 0; at < n; ++at) {
    if (tail[at] == copy[0] &&
        std::equal(tail.begin() + static_cast<ptrdiff_t>(at), tail.end(), copy.begin())) {
      return n - at;
    }
  }
  return 0;
}

}  // namespace quorvane::notifier
