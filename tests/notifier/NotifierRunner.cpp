/*
 * Starts the notifier binary as a child process for the tests, either once with its whole input
 * given up front or in the background with input fed through a FIFO. Both ways share the runner's
 * temporary directory, symlink and environment, so a runner has to outlive the background
 * notifiers made from it.
 */
#include "NotifierRunner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace quorvane::testsupport {

NotifierRunner::NotifierRunner() : _dir("quorvane-notifier-test") {
  _program = _dir / "quorvane";
  std::filesystem::create_symlink(QUORVANE_NOTIFIER_BINARY, _program);
  // With the locale variables unset, messages stay in the default C locale, so tests can compare
  // exact text.
  _env.set("CUPS_SERVER", _dir / "no-scheduler.sock")
      .set("CUPS_SERVERROOT", _dir.path().string())
      .set("HOME", _dir.path().string())
      .set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (_dir / "no-bus"))
      .unset("LANG")
      .unset("LC_ALL")
      .unset("LC_MESSAGES");
}

RunResult NotifierRunner::runWith(const std::vector<std::string>& args, const std::string& input,
                                  const std::vector<std::string>& wrapper) const {
  // The wrapper comes first, so it receives the program and its arguments as its own; an empty one
  // runs the program directly.
  std::vector<std::string> argv = wrapper;
  argv.push_back(_program);
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.input = input;
  options.timeout = std::chrono::seconds(60);
  return testsupport::run(argv, _env, options);
}

std::string NotifierRunner::startLines(const std::string& recipient,
                                       const std::string& userData) const {
  return "DEBUG: argc=3\n"
         "DEBUG: argv[0]=\"" +
         _program +
         "\"\n"
         "DEBUG: argv[1]=\"" +
         recipient +
         "\"\n"
         "DEBUG: argv[2]=\"" +
         userData +
         "\"\n"
         "DEBUG: quorvane-notifier [" +
         recipient + "]\n";
}

RunningNotifier::RunningNotifier(NotifierRunner& runner, const std::string& recipient,
                                 const std::string& shellPrefix)
    : _fifo(runner.program() + ".input"), _err(runner.program() + ".err") {
  ::unlink(_fifo.c_str());
  if (::mkfifo(_fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  // The shell must start before the open below, which blocks until a reader has the FIFO. Because
  // of exec, the notifier takes over the shell's process, so signal() reaches it directly.
  _process = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"/bin/sh", "-c",
                               shellPrefix + "exec \"$0\" \"$@\" < \"$QUORVANE_TEST_FIFO\"",
                               runner.program(), recipient, ""},
      Environment(runner.environment()).set("QUORVANE_TEST_FIFO", _fifo), "/dev/null", _err);
  // Close-on-exec keeps later children from inheriting the write end, which would hold back end of
  // input after closeInput().
  _input = ::open(_fifo.c_str(), O_WRONLY | O_CLOEXEC);
}

RunningNotifier::~RunningNotifier() { closeInput(); }

void RunningNotifier::write(const std::string& bytes) {
  ASSERT_EQ(::write(_input, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

void RunningNotifier::closeInput() {
  if (_input >= 0) ::close(_input);
  // Makes a second call harmless, such as the destructor's after a test's own.
  _input = -1;
}

std::string RunningNotifier::err() const { return readFile(_err); }

bool RunningNotifier::logs(const std::string& text, std::chrono::milliseconds limit) const {
  return waitFor([&] { return err().find(text) != std::string::npos; }, limit);
}

bool RunningNotifier::exits(std::chrono::milliseconds limit) {
  return waitFor([&] { return !_process->running(); }, limit);
}

void RunningNotifier::signal(int sig) { _process->signal(sig); }

std::vector<std::string> errorLines(const std::string& err) {
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    // Matches only at position 0: "DEBUG: ERROR: x" is left out.
    if (line.rfind("ERROR: ", 0) == 0) lines.push_back(line);
  }
  return lines;
}

}  // namespace quorvane::testsupport
