#include "DoctorMain.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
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
#include "MonitoringOutput.h"
#include "NameServiceCheck.h"
#include "PamCheck.h"
#include "PolicyCheck.h"
#include "QueueCheck.h"
#include "QueueMetrics.h"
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
  bool prometheus = false;
  std::string output;  // a file to write the report to instead, atomically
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
    } else if (arg == "--prometheus") {
      options.prometheus = true;
    } else if (arg == "--output") {
      options.output = value();
    } else if (arg == "--pam-service") {
      options.pamService = value();
    } else if (arg == "--helper-dir") {
      options.helperDir = value();
    } else {
      throw DoctorError("unknown argument: " + std::string(arg));
    }
  }
  if (options.json && options.prometheus)
    throw DoctorError("--json and --prometheus exclude each other");
  return options;
}

// Whoever reads the file (node_exporter's textfile collector, say) sees the last report whole,
// never one being written: the new one goes to a temporary file beside it, renamed over it.
bool writeAtomically(const std::string& path, const std::string& text, std::string& error) {
  const std::string temporary = path + ".tmp." + std::to_string(::getpid());
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  bool written = true;
  for (size_t at = 0; written && at < text.size();) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    written = n > 0;
    if (written) at += static_cast<size_t>(n);
  }
  if (!written || ::fsync(fd) != 0) {
    error = std::strerror(errno);
    ::close(fd);
    ::unlink(temporary.c_str());
    return false;
  }
  ::close(fd);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    error = std::strerror(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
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
  const bool colour = options.output.empty() && useColour(fileno(out));
  std::string report;
  if (options.json) {
    report = renderJson(results, kVersion);
  } else {
    const std::vector<ServerMetrics> metrics =
        queueMetrics(readHostSetup(options.pamService, options.helperDir), std::time(nullptr));
    report = options.prometheus ? renderPrometheus(results, metrics)
                                : pluginLine(results, metrics) + renderText(results, colour);
  }
  if (!options.output.empty()) {
    std::string error;
    if (!writeAtomically(options.output, report, error)) {
      std::fprintf(err, "%s: %s: %s\n", programName.c_str(), options.output.c_str(), error.c_str());
      // Not a verdict of the checks: a service that writes the file must see it fail.
      return 4;
    }
  } else {
    std::fputs(report.c_str(), out);
    std::fflush(out);
  }
  return exitStatusFor(results);
}

}  // namespace quorvane::doctor
