#ifndef QUORVANE_DOCTOR_DOCTORMAIN_H_
#define QUORVANE_DOCTOR_DOCTORMAIN_H_

#include <cstdio>

namespace quorvane::doctor {

// The whole program: reads the options, runs every check in order and writes the report to
// `out`. Returns the exit status: 0 when nothing FAILs, 1 when something does, 2 on wrong
// usage (one line on `err`).
int doctorMain(int argc, const char* const* argv, std::FILE* out, std::FILE* err);

}  // namespace quorvane::doctor

#endif  // QUORVANE_DOCTOR_DOCTORMAIN_H_
