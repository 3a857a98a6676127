/*
 * Runs child programs for the tests, either to completion with their output captured or in the
 * background with output going to files. Both ways build the argument and environment arrays
 * before fork, and the child then goes through execChild, which gives it a process group of its
 * own so that one kill also reaches the helpers it leaves in that group. run() feeds stdin and
 * drains both output pipes in one poll loop, then reaps the child, all under a single deadline.
 * BackgroundProcess keeps the pid and reaps it in running() or stop(), which polls through
 * waitFor.
 */
#include "Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

namespace quorvane::testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// The pointers lead into the given vector's strings, so that vector must outlive this object
// unchanged. This is why callers hold env.entries() in a named variable.
struct CStrings {
  explicit CStrings(const std::vector<std::string>& v) {
    for (const auto& s : v) ptrs.push_back(const_cast<char*>(s.c_str()));
    ptrs.push_back(nullptr);
  }
  std::vector<char*> ptrs;
};

// The -1 makes a second call harmless and tells run()'s loop that the stream is finished.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void execChild(const CStrings& argv, const CStrings& envp, const std::string& dir) {
  setpgid(0, 0);
  // An ignored signal stays ignored across exec, and run() ignores SIGPIPE in this process.
  signal(SIGPIPE, SIG_DFL);
  if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
  if (strchr(argv.ptrs[0], '/') != nullptr) {
    execve(argv.ptrs[0], argv.ptrs.data(), envp.ptrs.data());
  } else {
    // The search uses this process's PATH, not one set in envp.
    execvpe(argv.ptrs[0], argv.ptrs.data(), envp.ptrs.data());
  }
  // Reached only when exec fails. _exit keeps the child from flushing stdio buffers copied from
  // the parent.
  _exit(127);
}

void decodeStatus(int status, RunResult& r) {
  if (WIFEXITED(status)) {
    r.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.termSignal = WTERMSIG(status);
  }
}

}  // namespace

Environment::Environment() {
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    // Splits at the first '=', so "A=b=c" becomes A with the value "b=c".
    const char* eq = strchr(*e, '=');
    if (eq != nullptr) _vars[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
}

Environment Environment::empty() {
  Environment env;
  env._vars.clear();
  return env;
}

Environment& Environment::set(const std::string& name, const std::string& value) {
  _vars[name] = value;
  return *this;
}

Environment& Environment::unset(const std::string& name) {
  _vars.erase(name);
  return *this;
}

std::optional<std::string> Environment::get(const std::string& name) const {
  auto it = _vars.find(name);
  if (it == _vars.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Environment::entries() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : _vars) {
    std::string entry = k;
    entry += '=';
    entry += v;
    out.push_back(std::move(entry));
  }
  return out;
}

std::ostream& operator<<(std::ostream& os, const RunResult& r) {
  os << "exit=" << r.exitStatus << " signal=" << r.termSignal << (r.timedOut ? " TIMED OUT" : "")
     << "\n--- stdout ---\n"
     << r.out << "\n--- stderr ---\n"
     << r.err << "\n---";
  return os;
}

RunResult run(const std::vector<std::string>& argv, const Environment& env,
              const RunOptions& options) {
  if (argv.empty()) throw std::invalid_argument("run: empty argv");
  // A child that exits without reading all its input (a help option, an early error) must
  // make the write fail, not end the test process. Children get the default back.
  static const bool sigpipeIgnored = (signal(SIGPIPE, SIG_IGN), true);
  (void)sigpipeIgnored;
  int inPipe[2] = {-1, -1}, outPipe[2], errPipe[2];
  // With stdinFromNull, inPipe stays at -1 and later steps skip it. Close-on-exec matters for the
  // child: if it kept the write end of its own stdin, it would never see end of input.
  if ((!options.stdinFromNull && pipe2(inPipe, O_CLOEXEC) != 0) || pipe2(outPipe, O_CLOEXEC) != 0 ||
      pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + strerror(errno));
  }
  // Built before fork because allocating memory in the child is not async-signal-safe.
  CStrings cargv(argv);
  std::vector<std::string> envEntries = env.entries();
  CStrings cenv(envEntries);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + strerror(errno));
  if (pid == 0) {
    if (options.stdinFromNull) {
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
    } else {
      dup2(inPipe[0], 0);
    }
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    execChild(cargv, cenv, options.workDir);
  }
  setpgid(pid, pid);  // also done by the child; whichever runs first wins the race
  // While the parent held a write end of the output pipes, read would never report their end and
  // the loop would run to the deadline.
  closeFd(inPipe[0]);
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  int inFd = inPipe[1], outFd = outPipe[0], errFd = errPipe[0];
  // A blocking write of a large input could hang while the child itself waits for someone to drain
  // its output.
  if (inFd >= 0) fcntl(inFd, F_SETFL, O_NONBLOCK);

  RunResult r;
  size_t written = 0;
  if (inFd >= 0 && options.input.empty()) closeFd(inFd);
  const auto deadline = Clock::now() + options.timeout;
  char buf[65536];
  while (outFd >= 0 || errFd >= 0 || inFd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      r.timedOut = true;
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    int rc = poll(fds, n, static_cast<int>(left.count()));
    if (rc < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      // This may be POLLHUP or POLLERR rather than the requested event; the read or write below
      // then reports the end or the error.
      if (fds[i].revents == 0) continue;
      int fd = fds[i].fd;
      if (fd == inFd) {
        // Writes may be partial: if 65536 of 100000 bytes are taken, the next one starts at offset
        // 65536 with 34464 left.
        ssize_t w = write(inFd, options.input.data() + written, options.input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // The child no longer reads, so the rest of the input counts as written and only its
        // output is still collected.
        if (w < 0 && errno != EAGAIN && errno != EINTR) written = options.input.size();
        if (written >= options.input.size()) closeFd(inFd);
      } else {
        ssize_t got = read(fd, buf, sizeof buf);
        if (got > 0) {
          (fd == outFd ? r.out : r.err).append(buf, static_cast<size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          if (fd == outFd)
            closeFd(outFd);
          else
            closeFd(errFd);
        }
      }
    }
  }
  closeFd(inFd);
  closeFd(outFd);
  closeFd(errFd);

  int status = 0;
  if (!r.timedOut) {
    // The streams are closed, but the process may still be running (a grandchild holding
    // them would have kept them open); give it the rest of the time to exit.
    while (true) {
      // Polls instead of blocking so that the deadline still holds for a child that closed its
      // streams but keeps running.
      pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid) break;
      if (w < 0 && errno != EINTR) break;
      if (Clock::now() >= deadline) {
        r.timedOut = true;
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  } else {
    waitpid(pid, &status, 0);
  }
  // After a timeout the status may merely reflect the SIGKILL sent above, so only timedOut is
  // reported.
  if (!r.timedOut) decodeStatus(status, r);
  return r;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const Environment& env,
                                     const std::string& outFile, const std::string& errFile) {
  if (argv.empty()) throw std::invalid_argument("BackgroundProcess: empty argv");
  CStrings cargv(argv);
  std::vector<std::string> envEntries = env.entries();
  CStrings cenv(envEntries);
  int outFd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int errFd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (outFd < 0 || errFd < 0 || nullFd < 0) {
    throw std::runtime_error("BackgroundProcess: cannot open output files");
  }
  _pid = fork();
  if (_pid < 0) throw std::runtime_error(std::string("fork: ") + strerror(errno));
  if (_pid == 0) {
    dup2(nullFd, 0);
    dup2(outFd, 1);
    dup2(errFd, 2);
    execChild(cargv, cenv, "");
  }
  setpgid(_pid, _pid);
  ::close(outFd);
  ::close(errFd);
  ::close(nullFd);
}

BackgroundProcess::~BackgroundProcess() { stop(); }

// Reaps the child as a side effect. Once reaped, its pid may be reused, so _reaped stops further
// waits and signals to it.
bool BackgroundProcess::running() {
  if (_reaped) return false;
  pid_t w = waitpid(_pid, &_status, WNOHANG);
  if (w == _pid) _reaped = true;
  return !_reaped;
}

void BackgroundProcess::signal(int sig) {
  if (!_reaped) kill(_pid, sig);
}

// Returns the raw wait status: an exit with 3 comes back as 768. It is -1 without a process or
// when SIGKILL was needed; a later call returns the stored status.
int BackgroundProcess::stop(std::chrono::milliseconds grace) {
  if (_pid <= 0) return -1;
  if (!running()) return _status;
  kill(_pid, SIGTERM);
  if (waitFor([this] { return !running(); }, grace, std::chrono::milliseconds(5))) {
    kill(-_pid, SIGKILL);  // leftovers of its process group
    return _status;
  }
  kill(-_pid, SIGKILL);
  kill(_pid, SIGKILL);
  waitpid(_pid, &_status, 0);
  _reaped = true;
  return -1;
}

// Tests the condition before the deadline, so even a zero limit gets one try. With limit 30 and
// interval 20, a quick check runs at about 0, 20 and 40 ms before giving up.
bool waitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit,
             std::chrono::milliseconds interval) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    if (ready()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace quorvane::testsupport
