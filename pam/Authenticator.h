#ifndef QUORVANE_PAM_AUTHENTICATOR_H_
#define QUORVANE_PAM_AUTHENTICATOR_H_

namespace quorvane::pam {

// The whole program: reads the user name and password from standard input, checks them with
// the PAM service "quorvane" and the passwd database, and writes one JSON reply line to
// standard output. Returns the exit status, which is 0 whatever the verdict. `allowedGroup` is
// the group the build was made for (see checkCaller), empty for none.
int runAuthenticator(int argc, char** argv, const char* allowedGroup);

}  // namespace quorvane::pam

#endif  // QUORVANE_PAM_AUTHENTICATOR_H_
