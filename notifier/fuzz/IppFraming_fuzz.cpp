// Arbitrary bytes to the framing scanner and to the IPP reader: whatever the scanner takes as a
// whole message, the reader must read whole, ending at the same byte.

#include <cups/ipp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "CupsHandles.h"
#include "IppFraming.h"

namespace {

struct Source {
  const uint8_t* data;
  size_t size;
  size_t next = 0;
};

ssize_t readSource(void* context, ipp_uchar_t* buffer, size_t bytes) {
  auto* s = static_cast<Source*>(context);
  const size_t n = std::min(bytes, s->size - s->next);
  std::memcpy(buffer, s->data + s->next, n);
  s->next += n;
  return static_cast<ssize_t>(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t length = quorvane::notifier::plainIppMessageLength(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (length == 0) return 0;
  if (length > size) std::abort();
  Source source{data, size};
  quorvane::notifier::IppMessage message(ippNew());
  ipp_state_t state;
  do {
    state = ippReadIO(&source, readSource, 1, nullptr, message.get());
  } while (state != IPP_STATE_DATA && state > IPP_STATE_IDLE);
  if (state != IPP_STATE_DATA || source.next != length) std::abort();
  return 0;
}
