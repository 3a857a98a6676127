#ifndef QUORVANE_NOTIFIER_CUPSHANDLES_H_
#define QUORVANE_NOTIFIER_CUPSHANDLES_H_

#include <cups/cups.h>

#include <cstdlib>
#include <memory>

// Owners for what the CUPS library hands out, each released the way the library prescribes.
namespace quorvane::notifier {

struct IppDeleter {
  void operator()(ipp_t* message) const { ippDelete(message); }
};
using IppMessage = std::unique_ptr<ipp_t, IppDeleter>;

// Texts from cupsNotifySubject/cupsNotifyText are malloc'ed.
struct FreeDeleter {
  void operator()(char* text) const { std::free(text); }
};
using CupsText = std::unique_ptr<char, FreeDeleter>;

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_CUPSHANDLES_H_
