#ifndef QUORVANE_DOCTOR_NAMESERVICECHECK_H_
#define QUORVANE_DOCTOR_NAMESERVICECHECK_H_

#include <chrono>
#include <string>
#include <vector>

#include "CheckResult.h"
#include "Deadline.h"
#include "HostSetup.h"

namespace quorvane::doctor {

// A helper's run: whether it exited 0 in time, its standard output, how long it took.
struct HelperRun {
  bool finished = false;  // exited on its own before the limit
  int exitStatus = -1;
  std::string out;
  std::chrono::duration<double, std::milli> took{0};
  std::string error;  // why it could not be started
};

// Runs argv (argv[0] a path) with no input, killing it when it outlasts `limit`.
HelperRun runHelper(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// quorvane-nss answers --users and --user-groups, as the server asks it: counts and times.
// Warn at most: the server may not use it. Each run of it is bounded by `limit`, cut to what
// is left before `deadline`.
CheckResult checkNameService(const HostSetup& setup, const Deadline& deadline,
                             std::chrono::milliseconds limit);

}  // namespace quorvane::doctor

#endif  // QUORVANE_DOCTOR_NAMESERVICECHECK_H_
