#ifndef QUORVANE_PAM_PAMERROR_H_
#define QUORVANE_PAM_PAMERROR_H_

#include <stdexcept>

namespace quorvane::pam {

// Every failure of the authenticator, from reading the input to the passwd test. It carries
// the text of the reply and nothing else: the caller only ever reports it. No text built
// from the password may go into one, since the reply and the debug line repeat it.
class PamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace quorvane::pam

#endif  // QUORVANE_PAM_PAMERROR_H_
