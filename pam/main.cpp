#include "Authenticator.h"

int main(int argc, char** argv) { return quorvane::pam::runAuthenticator(argc, argv); }
