#ifndef QUORVANE_TESTS_NOTIFIER_NOTIFIERRUNNER_H_
#define QUORVANE_TESTS_NOTIFIER_NOTIFIERRUNNER_H_

// Runs the built notifier the way the scheduler does: under the scheme name `quorvane`, with
// the recipient URI and user data as arguments and event notifications on stdin.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Process.h"
#include "TempDir.h"

namespace quorvane::testsupport {

class NotifierRunner {
 public:
  NotifierRunner();

  // argv[0] as the program sees it: a path ending in "quorvane".
  const std::string& program() const { return _program; }
  // By default CUPS_SERVER names a socket where no scheduler listens, so no destination or
  // job is found and every job and printer event counts as another system's.
  Environment& environment() { return _env; }

  RunResult runWith(const std::vector<std::string>& args, const std::string& input = "",
                    const std::vector<std::string>& wrapper = {}) const;
  RunResult run(const std::string& recipient, const std::string& input) const {
    return runWith({recipient, ""}, input);
  }

  // The DEBUG lines of a start-up with these two arguments.
  std::string startLines(const std::string& recipient, const std::string& userData = "") const;

 private:
  TempDir _dir;
  std::string _program;
  Environment _env;
};

// The notifier with its input held open: events go in whenever the test writes them, and the
// input ends when the test closes it, as when the scheduler stops. Its stderr goes to a file
// beside the runner's program.
class RunningNotifier {
 public:
  // `shellPrefix` runs in the shell before the notifier is started in it.
  RunningNotifier(NotifierRunner& runner, const std::string& recipient,
                  const std::string& shellPrefix = "");
  ~RunningNotifier();
  RunningNotifier(const RunningNotifier&) = delete;
  RunningNotifier& operator=(const RunningNotifier&) = delete;

  void write(const std::string& bytes);
  void closeInput();
  std::string err() const;
  // Waits until stderr holds `text`.
  bool logs(const std::string& text,
            std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) const;
  bool exits(std::chrono::milliseconds limit);
  void signal(int sig);

 private:
  std::string _fifo;
  std::string _err;
  std::unique_ptr<BackgroundProcess> _process;
  int _input = -1;
};

// The lines written when the input ends.
inline constexpr const char* kEndLines =
    "DEBUG: state=-1\nDEBUG: ippReadFile() returned IPP_ERROR!\n";

// The stderr lines that begin with "ERROR: ", in order.
std::vector<std::string> errorLines(const std::string& err);

}  // namespace quorvane::testsupport

#endif  // QUORVANE_TESTS_NOTIFIER_NOTIFIERRUNNER_H_
