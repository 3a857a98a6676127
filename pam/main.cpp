#include "Authenticator.h"

int main(int argc, char** argv) { return runAuthenticator(argc, argv); }
