#include "Authenticator.h"

// The group the build was made for, which the package gives the program file when it installs
// it setuid root; empty when the build named none, which leaves a privileged run to root alone.
#ifndef QUORVANE_PAM_GROUP
#define QUORVANE_PAM_GROUP ""
#endif

int main(int argc, char** argv) {
  quorvane::pam::Limits limits;
  // Shorter bounds for a test build only; an installed program keeps the defaults.
#ifdef QUORVANE_PAM_TEST_INPUT_TIME_MS
  limits.inputTime = std::chrono::milliseconds(QUORVANE_PAM_TEST_INPUT_TIME_MS);
#endif
#ifdef QUORVANE_PAM_TEST_ACCOUNT_WAIT_MS
  limits.accountWait = std::chrono::milliseconds(QUORVANE_PAM_TEST_ACCOUNT_WAIT_MS);
#endif
  return quorvane::pam::runAuthenticator(argc, argv, QUORVANE_PAM_GROUP, limits);
}
