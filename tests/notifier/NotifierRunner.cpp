/*
 * Gives the notifier tests a runnable program and an environment whose scheduler socket, system
 * bus and home lie in one temporary directory. The constructor prepares both, and each run builds
 * its argument list from them. The text helpers supply or filter the stderr lines to compare.
 */
#include "NotifierRunner.h"

#include <filesystem>
#include <sstream>

namespace quorvane::testsupport {

NotifierRunner::NotifierRunner() : _dir("quorvane-notifier-test") {
  _program = _dir / "quorvane";
  // This overload throws, so a link that cannot be made ends construction.
  std::filesystem::create_symlink(QUORVANE_NOTIFIER_BINARY, _program);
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
  std::vector<std::string> argv = wrapper;
  // The wrapper's words come first: {"w"} with {"r", ""} runs w, program, r, "".
  argv.push_back(_program);
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.input = input;
  options.timeout = std::chrono::seconds(60);
  return testsupport::run(argv, _env, options);
}

std::string NotifierRunner::startLines(const std::string& recipient,
                                       const std::string& userData) const {
  // argc counts the program too, so empty user data still gets its argv[2]="" line.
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

std::vector<std::string> errorLines(const std::string& err) {
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    // Position 0 anchors the match: "DEBUG: ERROR: x" is left out.
    if (line.rfind("ERROR: ", 0) == 0) lines.push_back(line);
  }
  return lines;
}

}  // namespace quorvane::testsupport
