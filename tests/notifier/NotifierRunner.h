#ifndef QUORVANE_TESTS_NOTIFIER_NOTIFIER_RUNNER_H_
#define QUORVANE_TESTS_NOTIFIER_NOTIFIER_RUNNER_H_

// Runs the built notifier the way the scheduler does: under the scheme name `quorvane`, with
// the recipient URI and user data as arguments and event notifications on stdin.

#include <string>
#include <vector>

#include "Process.h"
#include "TempDir.h"

namespace notifiertest {

class NotifierRunner {
 public:
  NotifierRunner();

  // argv[0] as the program sees it: a path ending in "quorvane".
  const std::string& program() const { return program_; }
  // By default CUPS_SERVER names a socket where no scheduler listens, so no destination or
  // job is found and every job and printer event counts as another system's.
  quorvane::testsupport::Environment& environment() { return env_; }

  quorvane::testsupport::RunResult runWith(const std::vector<std::string>& args,
                                 const std::string& input = "",
                                 const std::vector<std::string>& wrapper = {}) const;
  quorvane::testsupport::RunResult run(const std::string& recipient, const std::string& input) const {
    return runWith({recipient, ""}, input);
  }

  // The DEBUG lines of a start-up with these two arguments.
  std::string startLines(const std::string& recipient, const std::string& userData = "") const;

 private:
  quorvane::testsupport::TempDir dir_;
  std::string program_;
  quorvane::testsupport::Environment env_;
};

// The lines written when the input ends.
inline constexpr const char* kEndLines =
    "DEBUG: state=-1\nDEBUG: ippReadFile() returned IPP_ERROR!\n";

// The stderr lines that begin with "ERROR: ", in order.
std::vector<std::string> errorLines(const std::string& err);

}  // namespace notifiertest

#endif  // QUORVANE_TESTS_NOTIFIER_NOTIFIER_RUNNER_H_
