#include "NotifierMain.h"

int main(int argc, char* argv[]) { return notifier::notifierMain(argc, argv); }
