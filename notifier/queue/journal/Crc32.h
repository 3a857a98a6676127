#ifndef QUORVANE_NOTIFIER_CRC32_H_
#define QUORVANE_NOTIFIER_CRC32_H_

#include <cstddef>
#include <cstdint>

namespace quorvane::notifier {

// CRC-32 as zlib and gzip compute it (reflected polynomial 0xEDB88320). Pass the previous result
// as `crc` to continue over more bytes; start with 0.
uint32_t crc32(uint32_t crc, const void* data, size_t size);

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_CRC32_H_
