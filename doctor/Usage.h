#ifndef QUORVANE_DOCTOR_USAGE_H_
#define QUORVANE_DOCTOR_USAGE_H_

#include <cstdio>
#include <string>

namespace quorvane::doctor {

// The --help text: the options, and what each check looks at and when it warns or fails.
void printUsage(std::FILE* out, const std::string& programName);

}  // namespace quorvane::doctor

#endif  // QUORVANE_DOCTOR_USAGE_H_
