#ifndef QUORVANE_DOCTOR_DOCTORMAIN_H_
#define QUORVANE_DOCTOR_DOCTORMAIN_H_

#include <cstdio>

namespace quorvane::doctor {

// The whole program: reads the options, runs every check in order and writes the report to
// `out`. Returns the exit status of exitStatusFor, or 3 on wrong usage (one line on `err`).
// The run is bounded by --timeout: when a check has not finished by then, the report says so
// and the process ends there with that status (std::_Exit), leaving the check's thread to its
// blocked call.
int doctorMain(int argc, const char* const* argv, std::FILE* out, std::FILE* err);

}  // namespace quorvane::doctor

#endif  // QUORVANE_DOCTOR_DOCTORMAIN_H_
