#ifndef QUORVANE_NSS_NSSERROR_H_
#define QUORVANE_NSS_NSSERROR_H_

#include <stdexcept>

namespace quorvane::nss {

// A failure of one command: only its message, which the main sequence writes to standard
// error before exiting with status 1.
class NssError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace quorvane::nss

#endif  // QUORVANE_NSS_NSSERROR_H_
