#ifndef QUORVANE_PAM_AUTHENTICATOR_H_
#define QUORVANE_PAM_AUTHENTICATOR_H_

#include <chrono>

namespace quorvane::pam {

// The bounds of one run. They are fixed when the program is built: the caller of a privileged
// run is not trusted, so neither its environment nor its arguments may move them.
struct Limits {
  // How long the two input lines may take to arrive, together.
  std::chrono::milliseconds inputTime{30000};
  // How long a privileged run waits while another one checks the same account.
  std::chrono::milliseconds accountWait{20000};
  // The file whose byte ranges stand for the accounts (see AccountLock).
  const char* lockFile = "/run/quorvane-pam.lock";
};

// The whole program: reads the user name and password from standard input, checks them with
// the PAM service "quorvane" and the passwd database, and writes one JSON reply line to
// standard output. Returns the exit status, which is 0 whatever the verdict. `allowedGroup` is
// the group the build was made for (see checkCaller), empty for none.
int runAuthenticator(int argc, char** argv, const char* allowedGroup, const Limits& limits);

}  // namespace quorvane::pam

#endif  // QUORVANE_PAM_AUTHENTICATOR_H_
