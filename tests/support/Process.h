#ifndef QUORVANE_TESTS_SUPPORT_PROCESS_H_
#define QUORVANE_TESTS_SUPPORT_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quorvane::testsupport {

// An environment for a child process: starts as a copy of this process's environment.
class Environment {
 public:
  Environment();
  static Environment empty();

  Environment& set(const std::string& name, const std::string& value);
  Environment& unset(const std::string& name);
  std::optional<std::string> get(const std::string& name) const;
  std::vector<std::string> entries() const;

 private:
  std::map<std::string, std::string> _vars;
};

struct RunResult {
  int exitStatus = -1;  // exit code, or -1 when the process did not exit normally
  int termSignal = 0;   // the signal that ended it, 0 when it exited
  bool timedOut = false;
  std::string out;
  std::string err;

  bool exitedWith(int code) const { return !timedOut && termSignal == 0 && exitStatus == code; }
};

std::ostream& operator<<(std::ostream& os, const RunResult& r);

struct RunOptions {
  std::string input;           // written to the child's stdin, which is then closed
  bool stdinFromNull = false;  // when true, stdin is /dev/null instead of a pipe
  // A bound for a hung child, not a measure of speed: a loaded machine is slow.
  std::chrono::milliseconds timeout{60000};
  std::string workDir;  // empty: the current directory
};

// Runs argv[0] (looked up in PATH when it has no '/') to completion or until the timeout,
// when the whole process group is killed. Never throws for child failures.
RunResult run(const std::vector<std::string>& argv, const Environment& env,
              const RunOptions& options = {});

// A long-running child (a scheduler, a receiver) in its own process group whose stdout and
// stderr go to files; stop() sends SIGTERM, waits, then SIGKILL. The destructor stops it.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const Environment& env,
                    const std::string& outFile = "/dev/null",
                    const std::string& errFile = "/dev/null");
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return _pid; }
  bool running();
  // Returns the wait status, or -1 when it had to be killed.
  int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(10000));
  void signal(int sig);

 private:
  pid_t _pid = -1;
  bool _reaped = false;
  int _status = 0;
};

// Polls `ready` every `interval` until it returns true or `limit` passes.
bool waitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit,
             std::chrono::milliseconds interval = std::chrono::milliseconds(10));

}  // namespace quorvane::testsupport

#endif  // QUORVANE_TESTS_SUPPORT_PROCESS_H_
