#ifndef QUORVANE_NSS_USAGE_H_
#define QUORVANE_NSS_USAGE_H_

#include <cstdio>
#include <string>

namespace quorvane::nss {

// The banner and command list, in the layout all Quorvane programs share.
void printUsage(std::FILE* out, const std::string& programName, const std::string& version);

}  // namespace quorvane::nss

#endif  // QUORVANE_NSS_USAGE_H_
