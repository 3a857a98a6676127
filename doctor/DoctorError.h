#ifndef QUORVANE_DOCTOR_DOCTORERROR_H_
#define QUORVANE_DOCTOR_DOCTORERROR_H_

#include <stdexcept>

namespace quorvane::doctor {

// Wrong usage: only its message, which the main sequence writes to standard error before
// exiting with status 2. Trouble found on the host is never an error: it is a result.
class DoctorError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace quorvane::doctor

#endif  // QUORVANE_DOCTOR_DOCTORERROR_H_
