#include "NotifierRunner.h"

#include <filesystem>
#include <sstream>

namespace notifiertest {

NotifierRunner::NotifierRunner() : dir_("quorvane-notifier-test") {
  program_ = dir_ / "quorvane";
  std::filesystem::create_symlink(QUORVANE_NOTIFIER_BINARY, program_);
  env_.set("CUPS_SERVER", dir_ / "no-scheduler.sock")
      .set("CUPS_SERVERROOT", dir_.path().string())
      .set("HOME", dir_.path().string())
      .set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus"))
      .unset("LANG")
      .unset("LC_ALL")
      .unset("LC_MESSAGES");
}

quorvane::testsupport::RunResult NotifierRunner::runWith(const std::vector<std::string>& args,
                                               const std::string& input,
                                               const std::vector<std::string>& wrapper) const {
  std::vector<std::string> argv = wrapper;
  argv.push_back(program_);
  argv.insert(argv.end(), args.begin(), args.end());
  quorvane::testsupport::RunOptions options;
  options.input = input;
  options.timeout = std::chrono::seconds(60);
  return quorvane::testsupport::run(argv, env_, options);
}

std::string NotifierRunner::startLines(const std::string& recipient,
                                       const std::string& userData) const {
  return "DEBUG: argc=3\n"
         "DEBUG: argv[0]=\"" +
         program_ +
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
    if (line.rfind("ERROR: ", 0) == 0) lines.push_back(line);
  }
  return lines;
}

}  // namespace notifiertest
