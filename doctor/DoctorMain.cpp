#include "DoctorMain.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "BaseName.h"
#include "BuildDefaults.h"
#include "CheckResult.h"
#include "Deadline.h"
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
#include "ResultBoard.h"
#include "SchedulerCheck.h"
#include "SchedulerQuery.h"
#include "ServerCallsCheck.h"
#include "TlsCheck.h"
#include "Usage.h"

namespace quorvane::doctor {

namespace {

// Bounds on anything that may hang: a spinning scheduler, a silent firewall, a slow directory.
// Each is cut to what is left of the run's bound.
constexpr std::chrono::milliseconds kSchedulerLimit{10000};
constexpr std::chrono::milliseconds kConnectLimit{5000};
constexpr std::chrono::milliseconds kHelperLimit{10000};
// Under NRPE's default of 10 s, with room for the plugin's start and the report.
constexpr std::chrono::duration<double> kDefaultTimeout{8};
// A day: beyond that the bound is no bound for a monitoring run, and far beyond it the
// clock's arithmetic would overflow.
constexpr std::chrono::duration<double> kLongestTimeout{86400};

struct Options {
  bool help = false;
  bool json = false;
  bool prometheus = false;
  std::string output;  // a file to write the report to instead, atomically
  std::string pamService;
  std::string helperDir;
  std::chrono::duration<double> timeout = kDefaultTimeout;
};

// Seconds as "8" or "2.5": digits with at most one point, above zero, at most a day.
std::chrono::duration<double> readTimeout(const std::string& text) {
  double seconds = 0;
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, seconds, std::chars_format::fixed);
  if (error != std::errc() || at != end || !std::isfinite(seconds) || seconds <= 0 ||
      seconds > kLongestTimeout.count()) {
    throw DoctorError("--timeout needs seconds above 0 and at most " +
                      secondsText(kLongestTimeout) + ", not '" + text + "'");
  }
  return std::chrono::duration<double>(seconds);
}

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
    } else if (arg == "--timeout") {
      options.timeout = readTimeout(value());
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
  // A new file of its own: whatever stands under that name (left by a run that was killed, or
  // put there by someone who may write the directory) is not written through.
  ::unlink(temporary.c_str());
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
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

// Runs the checks in order, each result on `board` as soon as it is made. The waits inside
// (the scheduler, the servers, the helpers, the error log) end by `deadline`, which leaves
// some of the run's bound to the checks after them; once it has passed, what would wait is
// skipped. False when the time was spent before the scheduler could be asked.
bool runChecks(const Options& options, const Deadline& deadline, ResultBoard& board) {
  const int64_t now = std::time(nullptr);
  const HostSetup setup = readHostSetup(options.pamService, options.helperDir);
  if (geteuid() != 0) {
    board.add({Verdict::Skip,
               "doctor.privileges",
               "not root: what only root may read is skipped, never taken as ok",
               "",
               {"run it as root: sudo quorvane-doctor"},
               ""});
  } else {
    board.add({Verdict::Ok, "doctor.privileges", "root", "", {}, ""});
  }
  if (deadline.passed()) return false;
  SchedulerState scheduler = askScheduler(deadline.cap(kSchedulerLimit), setup.serverRoot);
  addSavedLeaseExpirations(scheduler, setup.serverRoot + "/subscriptions.conf");
  // The scheduler runs the notifier for a quorvanes:// subscription by that scheme's name.
  const bool tlsSubscribed = std::any_of(
      scheduler.subscriptions.begin(), scheduler.subscriptions.end(), [](const Subscription& sub) {
        return isQuorvaneRecipient(sub.recipient) &&
               notifier::parseRecipientAddress(sub.recipient).tls;
      });
  board.add(checkNotifierInstalled(setup, tlsSubscribed));
  board.add(checkScheduler(scheduler));
  const std::vector<SubscribedServer> servers = subscribedServers(scheduler);
  board.add(checkSubscriptions(scheduler, servers, now));
  board.add(checkSubscriptionOwners(scheduler, setup.systemGroups));
  // From here each wait skips what the time left out, so that the local checks still run.
  board.add(
      checkServersAnswer(servers, readTlsSettings(setup.notifierConfig), deadline, kConnectLimit));

  // The error log is read first, as the checks of the calls and of the notifier's mode use
  // it; its results are reported in their place below.
  std::vector<std::string> spellings;
  for (const SubscribedServer& server : servers) {
    for (const auto& spelling : server.spellings) spellings.push_back(serverName(spelling));
  }
  std::optional<ErrorLogCounts> log;
  board.add(checkErrorLog(setup, now, spellings, deadline, log, logHorizon(setup, servers)));
  const QueueContext queue{setup, scheduler, servers, log, now};
  board.add(checkServerCalls(queue));
  board.add(checkQueue(queue));
  board.add(checkSubscriptionPolicy(setup.cupsdConf, scheduler.target));
  board.add(checkPamHelper(setup));
  if (deadline.passed()) {
    board.add({Verdict::Skip, "nss.helper", "not checked: the time bound came first", "", {}, ""});
  } else {
    board.add(checkNameService(setup, deadline, kHelperLimit));
  }
  return true;
}

// Each id in the report's order, whatever was found; `missing` for an id no result has.
CheckResults inReportOrder(const CheckResults& results, const std::string& missing) {
  CheckResults ordered;
  for (const std::string& id : checkIds()) {
    const size_t before = ordered.size();
    for (const CheckResult& r : results) {
      if (r.id == id) ordered.push_back(r);
    }
    if (ordered.size() == before) ordered.push_back({Verdict::Skip, id, missing, "", {}, ""});
  }
  return ordered;
}

// What the waits inside the run leave to the checks after them: a quarter of the bound, at most
// a second. A wait that ran to the very bound would leave its own finding unreported.
Deadline::Clock::duration reserveOf(std::chrono::duration<double> timeout) {
  const auto quarter = std::chrono::duration_cast<Deadline::Clock::duration>(timeout / 4);
  return std::min<Deadline::Clock::duration>(quarter, std::chrono::seconds{1});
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
  const Deadline bound =
      Deadline::after(std::chrono::duration_cast<Deadline::Clock::duration>(options.timeout));
  const Deadline inner = bound.earlier(reserveOf(options.timeout));
  const auto work = [options, inner](ResultBoard& board) {
    return runChecks(options, inner, board);
  };
  const BoundedRun run = runWithin(bound, work);
  const CheckResults results = inReportOrder(
      run.results,
      run.complete ? "not checked" : "not finished within " + secondsText(options.timeout));
  const bool colour = options.output.empty() && useColour(fileno(out));
  std::string report;
  if (options.json) {
    report = renderJson(results, kVersion);
  } else {
    // The status files only: a few hundred bytes each, whatever the checks left undone.
    const std::vector<ServerMetrics> metrics =
        queueMetrics(readHostSetup(options.pamService, options.helperDir), std::time(nullptr));
    report = options.prometheus ? renderPrometheus(results, metrics)
                                : pluginLine(results, metrics) + renderText(results, colour);
  }
  int status = exitStatusFor(results);
  if (!options.output.empty()) {
    std::string error;
    if (!writeAtomically(options.output, report, error)) {
      std::fprintf(err, "%s: %s: %s\n", programName.c_str(), options.output.c_str(), error.c_str());
      // Not a verdict of the checks: a service that writes the file must see it fail.
      status = 4;
    }
  } else {
    std::fputs(report.c_str(), out);
    std::fflush(out);
  }
  // The checks' thread is still blocked somewhere, and returning would run the destructors of
  // what it uses under it: end here, the report written.
  if (!run.finished) {
    std::fflush(err);
    std::_Exit(status);
  }
  return status;
}

}  // namespace quorvane::doctor
