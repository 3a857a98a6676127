/*
 * Judges for each subscribed server whether it takes the notifier's calls, and works out when its
 * earlier troubles ended. The check and the horizon walk the same status files, found beside the
 * journals of each spelling of a server, and only read them. In the check, refusesCalls decides
 * and refusalsFound words the result, so the latter expects a status for which the former said
 * yes. The error log's counts in the context are the second source, for a server without a status
 * or with a refusal logged after its last accepted call.
 */
#include "ServerCallsCheck.h"

#include <algorithm>
#include <optional>
#include <string>

#include "ErrorLogCheck.h"
#include "Fixes.h"
#include "Journal.h"
#include "NotifierConfig.h"
#include "Report.h"
#include "SchedulerCheck.h"
#include "ServerJournals.h"
#include "StatusFile.h"

namespace quorvane::doctor {

namespace {

constexpr const char* kCallsCheck = "server.calls";

// The path has to end in ".journal": that many characters are cut from its end without a look at
// them, so "a.journal" with ".status" gives "a.status".
std::string withExtension(const std::string& journal, const std::string& extension) {
  return journal.substr(0, journal.size() - std::string(".journal").size()) + extension;
}

// Each status file of the server's notifiers, by any of its spellings.
template <typename Each>
void eachStatusFile(const notifier::QueueSettings& settings, const SubscribedServer& server,
                    const Each& each) {
  for (const notifier::RecipientAddress& spelling : server.spellings) {
    for (const notifier::NumberedJournal& journal : notifier::serverJournals(
             notifier::journalPath(settings.spoolDir, spelling.host, spelling.port))) {
      const std::string path = withExtension(journal.path, ".status");
      std::string error;
      const std::optional<notifier::DeliveryStatus> read =
          notifier::readDeliveryStatus(path, error);
      // A file that yields no status is passed over and its error dropped, so to the callers it
      // looks the same as no file at all.
      if (read) each(path, *read);
    }
  }
}

}  // namespace

bool refusesCalls(const notifier::DeliveryStatus& status) {
  // Where the file has the count, it decides alone: with 20 failures, a count of 0 and a failure
  // later than the last accepted call, the answer is still no.
  if (status.refusedSinceAccepted) return *status.refusedSinceAccepted > 0;
  // Without the count the times decide, and a failure at the same time as the last accepted call
  // does not count as a refusal.
  return status.failed > 0 && status.lastFailure > status.lastAccepted;
}

std::string refusalsFound(const std::string& server, const notifier::DeliveryStatus& status) {
  if (!status.refusedSinceAccepted) {
    return server + " refuses the notifier's calls: " + std::to_string(status.failed) +
           " refused since the notifier started, the last at " + localTime(status.lastFailure) +
           " (" + status.lastFailureReason + "); last accepted: " + localTime(status.lastAccepted);
  }
  // A lastAccepted of 0 means that no call was accepted yet, so no time is printed for it.
  const std::string since = status.lastAccepted > 0
                                ? "the last accepted call, at " + localTime(status.lastAccepted)
                                : "the notifier started, none accepted";
  return server + " refuses the notifier's calls: " + std::to_string(*status.refusedSinceAccepted) +
         " refused since " + since + "; the last at " + localTime(status.lastRefused) + " (" +
         status.lastRefusedReason + ")";
}

LogHorizon logHorizon(const HostSetup& setup, const std::vector<SubscribedServer>& servers) {
  LogHorizon horizon;
  const notifier::ConfigReading reading = notifier::readNotifierConfig(setup.notifierConfig);
  if (!reading.settings.enabled()) return horizon;
  bool first = true;
  bool everyServer = true;
  for (const SubscribedServer& server : servers) {
    LogHorizon::Mark mark;
    bool found = false;
    eachStatusFile(
        reading.settings, server, [&](const std::string&, const notifier::DeliveryStatus& status) {
          found = true;
          // The server's files are merged into one mark, which keeps the latest accepted call
          // among them.
          mark.accepted = std::max(mark.accepted, status.lastAccepted);
          // A process started after the file was written is not the one that wrote
          // it, but one that got its pid since.
          const std::optional<int64_t> started = processStarted(static_cast<pid_t>(status.pid));
          // With a file updated at 1000, a process started at 900 may be its writer and counts;
          // one started at 1100 merely has the same pid and is ignored.
          if (started && *started <= status.updated) {
            mark.started = std::max(mark.started, *started);
          }
        });
    everyServer = everyServer && found;
    for (const notifier::RecipientAddress& spelling : server.spellings) {
      // Log lines may name the server by any of its spellings, so each one leads to the same mark.
      horizon.servers[serverName(spelling)] = mark;
    }
    const auto over = [](const LogHorizon::Mark& m) { return std::max(m.accepted, m.started); };
    // A line that names no server may be about any of them, so it is over only when the slowest
    // one is: of servers over at 500 and at 800, the mark of 500 is kept. The first server sets
    // the mark without a comparison.
    if (first || over(mark) < over(horizon.all)) horizon.all = mark;
    first = false;
  }
  if (!everyServer) horizon.all = {};
  return horizon;
}

CheckResults checkServerCalls(const QueueContext& context) {
  CheckResults results;
  if (context.servers.empty()) {
    results.push_back({Verdict::Skip, kCallsCheck, "no subscribed server to judge", "", {}, ""});
    return results;
  }
  const notifier::ConfigReading reading =
      notifier::readNotifierConfig(context.setup.notifierConfig);
  const std::string keyNote =
      "a refused API key means the notifier was built with another key than the server expects "
      "(-DQUORVANE_API_KEY): install a package built with the server's key";
  for (const SubscribedServer& server : context.servers) {
    CheckResult result{Verdict::Ok, kCallsCheck, "", "", {}, server.name};
    std::optional<notifier::DeliveryStatus> status;
    std::string statusPath;
    if (reading.settings.enabled()) {
      // Each notifier of the server keeps its own: the first read, unless another shows
      // refusals.
      eachStatusFile(reading.settings, server,
                     [&](const std::string& path, const notifier::DeliveryStatus& read) {
                       // When several notifiers show refusals, the last one read is reported, and
                       // statusPath always goes with the status kept.
                       if (!status || refusesCalls(read)) {
                         status = read;
                         statusPath = path;
                       }
                     });
    }
    // The status file is rewritten at most once a second and may lag the last calls; the
    // error log's newest line about the server may be newer.
    const ErrorLogCounts::ServerLine* newest = nullptr;
    if (context.log) {
      for (const notifier::RecipientAddress& spelling : server.spellings) {
        const auto it = context.log->servers.find(serverName(spelling));
        if (it != context.log->servers.end() &&
            (newest == nullptr || it->second.when > newest->when)) {
          newest = &it->second;
        }
      }
    }
    const bool statusRefused = status && refusesCalls(*status);
    // A logged refusal older than the last accepted call is settled: a line at 1000 does not count
    // against a call accepted at 1005. Without a status there is nothing to weigh it against, and
    // the line decides.
    const bool logRefused =
        newest != nullptr && newest->refused && (!status || newest->when > status->lastAccepted);
    if (statusRefused || logRefused) {
      result.verdict = Verdict::Fail;
      if (statusRefused) {
        result.found = refusalsFound(server.name, *status);
      } else {
        result.found = server.name +
                       " refuses the notifier's calls: " + std::to_string(newest->refusals) +
                       " refused in the error log's last 24 h, the last: " + newest->line;
      }
      // With the queue, refused events wait in the dead letters; without it they are gone.
      result.found += statusRefused ? "; those events wait set aside, not accounted yet (see "
                                      "Set-aside events)"
                                    : "; those jobs are not accounted";
      result.notes.push_back(keyNote);
      if (status) result.notes.push_back("the notifier's account: " + statusPath);
    } else if (status) {
      // This verdict says only that no refusal stands; a server that hangs after its last accepted
      // call ends up here too.
      result.found = server.name + ": last call accepted " + localTime(status->lastAccepted) +
                     ", " + std::to_string(status->accepted) + " since the notifier started (" +
                     statusPath + ")";
    } else if (!context.log) {
      // With neither source there is no ground for Ok or Fail, so the server is skipped.
      result.verdict = Verdict::Skip;
      result.found = server.name +
                     ": no status file of the notifier, and the error log was not read: not known";
    } else {
      result.found = server.name + ": no refused call in the error log's last 24 h";
    }
    results.push_back(result);
  }
  return results;
}

}  // namespace quorvane::doctor
