/*
 * Passes the arguments and standard streams to doctorMain, whose result becomes the exit status.
 */
#include <cstdio>

#include "DoctorMain.h"

int main(int argc, char** argv) { return quorvane::doctor::doctorMain(argc, argv, stdout, stderr); }
