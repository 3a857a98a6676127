#include "DoctorMain.h"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

#include "BaseName.h"
#include "CheckResult.h"
#include "DoctorError.h"
#include "ErrorLogCheck.h"
#include "HostSetup.h"
#include "InstallCheck.h"
#include "NameServiceCheck.h"
#include "PamCheck.h"
#include "PolicyCheck.h"
#include "QueueCheck.h"
#include "ReachabilityCheck.h"
#include "Report.h"
#include "SchedulerCheck.h"
#include "SchedulerQuery.h"
#include "Usage.h"

namespace quorvane::doctor {

namespace {

// Bounds on anything that may hang: a spinning scheduler, a silent firewall, a slow directory.
constexpr std::chrono::seconds kSchedulerLimit{10};
constexpr std::chrono::milliseconds kConnectLimit{5000};
constexpr std::chrono::milliseconds kHelperLimit{10000};

struct Options {
  bool help = false;
  bool json = false;
  std::string pamService;
  std::string helperDir;
};

Options readOptions(int argc, const char* const* argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw DoctorError(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "-h" || arg == "--help") {
      options.help = true;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--pam-service") {
      options.pamService = value();
    } else if (arg == "--helper-dir") {
      options.helperDir = value();
    } else {
      throw DoctorError("unknown argument: " + std::string(arg));
    }
  }
  return options;
}

void append(CheckResults& results, CheckResults more) {
  for (CheckResult& r : more) results.push_back(std::move(r));
}

CheckResults runChecks(const Options& options) {
  const int64_t now = std::time(nullptr);
  const HostSetup setup = readHostSetup(options.pamService, options.helperDir);
  CheckResults results;
  if (geteuid() != 0) {
    results.push_back({Verdict::Warn, "Running as root",
                       "no: other users' subscriptions and the scheduler's files may be hidden",
                       "sudo quorvane-doctor"});
  }
  results.push_back(checkNotifierInstalled(setup));
  SchedulerState scheduler = askScheduler(kSchedulerLimit);
  addSavedLeaseExpirations(scheduler, setup.serverRoot + "/subscriptions.conf");
  results.push_back(checkScheduler(scheduler));
  append(results, checkSubscriptions(scheduler, now));
  const auto servers = subscribedServers(scheduler);
  append(results, checkReachable(servers, kConnectLimit));
  append(results, checkQueue(setup, servers, now));
  append(results, checkErrorLog(setup, now));
  results.push_back(checkSubscriptionPolicy(setup.cupsdConf));
  append(results, checkPamHelper(setup));
  results.push_back(checkNameService(setup, kHelperLimit));
  return results;
}

}  // namespace

int doctorMain(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
  const std::string programName = common::baseName(argc > 0 && argv[0] != nullptr ? argv[0] : "");
  Options options;
  try {
    options = readOptions(argc, argv);
  } catch (const DoctorError& error) {
    std::fprintf(err, "%s: %s\nTry '%s --help'.\n", programName.c_str(), error.what(),
                 programName.c_str());
    return 2;
  }
  if (options.help) {
    printUsage(out, programName);
    return 0;
  }
  const CheckResults results = runChecks(options);
  const std::string report =
      options.json ? renderJson(results) : renderText(results, useColour(fileno(out)));
  std::fputs(report.c_str(), out);
  std::fflush(out);
  return exitStatusFor(results);
}

}  // namespace quorvane::doctor
