#include "DoctorMain.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "BaseName.h"
#include "BuildDefaults.h"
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
#include "Recipient.h"
#include "Report.h"
#include "SchedulerCheck.h"
#include "SchedulerQuery.h"
#include "ServerCallsCheck.h"
#include "TlsCheck.h"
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
    results.push_back({Verdict::Skip,
                       "doctor.privileges",
                       "not root: what only root may read is skipped, never taken as ok",
                       "",
                       {"run it as root: sudo quorvane-doctor"},
                       ""});
  } else {
    results.push_back({Verdict::Ok, "doctor.privileges", "root", "", {}, ""});
  }
  SchedulerState scheduler = askScheduler(kSchedulerLimit, setup.serverRoot);
  addSavedLeaseExpirations(scheduler, setup.serverRoot + "/subscriptions.conf");
  // The scheduler runs the notifier for a quorvanes:// subscription by that scheme's name.
  const bool tlsSubscribed = std::any_of(
      scheduler.subscriptions.begin(), scheduler.subscriptions.end(), [](const Subscription& sub) {
        return isQuorvaneRecipient(sub.recipient) &&
               notifier::parseRecipientAddress(sub.recipient).tls;
      });
  results.push_back(checkNotifierInstalled(setup, tlsSubscribed));
  results.push_back(checkScheduler(scheduler));
  const std::vector<SubscribedServer> servers = subscribedServers(scheduler);
  append(results, checkSubscriptions(scheduler, servers, now));
  append(results, checkSubscriptionOwners(scheduler, setup.systemGroups));
  append(results,
         checkServersAnswer(servers, readTlsSettings(setup.notifierConfig), kConnectLimit));

  // The error log is read first, as the checks of the calls and of the notifier's mode use
  // it; its results are reported in their place below.
  std::vector<std::string> spellings;
  for (const SubscribedServer& server : servers) {
    for (const auto& spelling : server.spellings) spellings.push_back(serverName(spelling));
  }
  std::optional<ErrorLogCounts> log;
  const CheckResults logResults = checkErrorLog(setup, now, spellings, log);
  const QueueContext queue{setup, scheduler, servers, log, now};
  append(results, checkServerCalls(queue));
  append(results, checkQueue(queue));
  append(results, logResults);
  results.push_back(checkSubscriptionPolicy(setup.cupsdConf, scheduler.target));
  append(results, checkPamHelper(setup));
  results.push_back(checkNameService(setup, kHelperLimit));

  // Each id in the report's order, whatever was found.
  CheckResults ordered;
  for (const std::string& id : checkIds()) {
    const size_t before = ordered.size();
    for (const CheckResult& r : results) {
      if (r.id == id) ordered.push_back(r);
    }
    if (ordered.size() == before) {
      ordered.push_back({Verdict::Skip, id, "not checked", "", {}, ""});
    }
  }
  return ordered;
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
    // As a monitoring plugin: nothing could be checked.
    return 3;
  }
  if (options.help) {
    printUsage(out, programName);
    return 0;
  }
  const CheckResults results = runChecks(options);
  const std::string report =
      options.json ? renderJson(results, kVersion) : renderText(results, useColour(fileno(out)));
  std::fputs(report.c_str(), out);
  std::fflush(out);
  return exitStatusFor(results);
}

}  // namespace quorvane::doctor
