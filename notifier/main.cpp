/*
 * Passes the command line to notifierMain, whose result becomes the exit status.
 */
#include "NotifierMain.h"

int main(int argc, char* argv[]) { return quorvane::notifier::notifierMain(argc, argv); }
