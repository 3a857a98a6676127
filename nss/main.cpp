/*
 * Runs nssMain on the process's standard streams and returns its result.
 */
#include <cstdio>

#include "NssMain.h"

int main(int argc, char** argv) { return quorvane::nss::nssMain(argc, argv, stdout, stderr); }
