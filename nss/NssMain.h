#ifndef QUORVANE_NSS_NSSMAIN_H_
#define QUORVANE_NSS_NSSMAIN_H_

#include <cstdio>

namespace quorvane::nss {

// The whole run of quorvane-nss: picks the command from argv[1], checks its argument count,
// answers on `out`, reports a failure as one line on `err`. Returns the exit status: 0 when
// the command or the help completed, 1 without arguments (after the usage text) and after
// every error.
int nssMain(int argc, const char* const* argv, std::FILE* out, std::FILE* err);

}  // namespace quorvane::nss

#endif  // QUORVANE_NSS_NSSMAIN_H_
