#include "Authenticator.h"

// The group the build was made for, which the package gives the program file when it installs
// it setuid root; empty when the build named none, which leaves a privileged run to root alone.
#ifndef QUORVANE_PAM_GROUP
#define QUORVANE_PAM_GROUP ""
#endif

int main(int argc, char** argv) {
  return quorvane::pam::runAuthenticator(argc, argv, QUORVANE_PAM_GROUP);
}
