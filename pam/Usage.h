#ifndef QUORVANE_PAM_USAGE_H_
#define QUORVANE_PAM_USAGE_H_

#include <cstdio>
#include <string>

namespace quorvane::pam {

// The usage banner, written to `out`.
void printUsage(std::FILE* out, const std::string& programName, const std::string& version);

}  // namespace quorvane::pam

#endif  // QUORVANE_PAM_USAGE_H_
