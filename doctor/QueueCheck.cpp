/*
 * Settles from the configuration file whether there is a queue at all, and looks at the queue only
 * when there is one. The file is tried for permission, then parsed, then asked for a spool.
 * Whichever of these steps ends the run adds one result for the configuration and one for each id
 * in `rest`, so no id drops out of the report. Otherwise the settings just read go to the mode,
 * directory and journal checks, and their results are appended in that order.
 */
#include "QueueCheck.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "NotifierConfig.h"
#include "QueueDirectoryCheck.h"
#include "QueueJournalsCheck.h"
#include "QueueModeCheck.h"
#include "Report.h"

namespace quorvane::doctor {

namespace {

constexpr const char* kConfigCheck = "queue.config";

// Fix, notes and server stay empty: the reason is the same for all the ids and stands in `found`.
void appendAll(CheckResults& results, const std::vector<const char*>& ids, Verdict verdict,
               const std::string& found) {
  for (const char* id : ids) results.push_back({verdict, id, found, "", {}, ""});
}

}  // namespace

CheckResults checkQueue(const QueueContext& context) {
  const HostSetup& setup = context.setup;
  // The checks that need quorvane.conf's queue, each reported whatever stops them.
  const std::vector<const char*> rest = {kQueueModeCheck,     kQueueDirectoryCheck,
                                         kQueueJournalsCheck, kQueueWaitingCheck,
                                         kQueueSetAsideCheck, kQueueSpaceCheck};
  CheckResults results;
  // Only a permission error ends here. A file that does not exist goes on to the reader, whose
  // `found` tells it apart further down.
  if (access(setup.notifierConfig.c_str(), R_OK) != 0 && errno == EACCES) {
    results.push_back({Verdict::Skip,
                       kConfigCheck,
                       setup.notifierConfig + ": " + std::strerror(EACCES) + ": not read",
                       "",
                       {"run quorvane-doctor as root"},
                       ""});
    appendAll(results, rest, Verdict::Skip, "not known: " + setup.notifierConfig + " not read");
    return results;
  }
  const notifier::ConfigReading reading = notifier::readNotifierConfig(setup.notifierConfig);
  // Tested before `found` and `enabled()`, so that settings from a file that does not parse are
  // not acted on.
  if (reading.problem) {
    results.push_back({Verdict::Fail,
                       kConfigCheck,
                       reading.problem->describe() + "; the notifier runs without its queue",
                       "",
                       {"correct that line of " + setup.notifierConfig +
                        " (quorvane-notifier(8) lists the directives)"},
                       ""});
    appendAll(results, rest, Verdict::Skip, "not checked: " + setup.notifierConfig + " is wrong");
    return results;
  }
  const notifier::QueueSettings& settings = reading.settings;
  // Running without a queue is a valid setup, so the remaining checks are reported as Ok, not as
  // skipped.
  if (!reading.found || !settings.enabled()) {
    const std::string none =
        !reading.found ? "no " + setup.notifierConfig : setup.notifierConfig + " sets no SpoolDir";
    results.push_back({Verdict::Ok,
                       kConfigCheck,
                       none + ": no queue, each event is sent as it comes",
                       "",
                       {},
                       ""});
    appendAll(results, rest, Verdict::Ok, "no queue configured");
    return results;
  }
  results.push_back({Verdict::Ok,
                     kConfigCheck,
                     setup.notifierConfig + ": SpoolDir " + settings.spoolDir + ", SpoolLimit " +
                         byteSize(settings.spoolLimit) + " per server, all its files together",
                     "",
                     {},
                     ""});
  results.push_back(checkQueueMode(context, settings));
  results.push_back(checkQueueDirectory(setup, settings.spoolDir));
  const CheckResults journals = checkQueueJournals(context, settings);
  results.insert(results.end(), journals.begin(), journals.end());
  return results;
}

}  // namespace quorvane::doctor
