/*
 * Keeps one ordered table of check ids with their titles, and turns verdicts into words and an
 * exit status. The id list and the title lookup both read that table, so a new row reaches both.
 * The exit status reduces a whole result list to one number, which statusName then puts into a
 * word.
 */
#include "CheckResult.h"

#include <algorithm>
#include <utility>

namespace quorvane::doctor {

namespace {

// Row order is the report's order. doctorMain copies only results whose id is listed here, so a
// result with an unlisted id would vanish from the report.
const std::vector<std::pair<std::string, std::string>>& titles() {
  static const std::vector<std::pair<std::string, std::string>> kTitles = {
      {"doctor.privileges", "Privileges"},
      {"notifier.installed", "Notifier installed"},
      {"scheduler.answers", "Scheduler"},
      {"subscriptions.list", "Subscriptions"},
      {"subscriptions.owner", "Subscription owners"},
      {"server.xmlrpc", "Server answers"},
      {"server.tls", "Server TLS"},
      {"server.calls", "Server accepts calls"},
      {"queue.config", "Queue configuration"},
      {"queue.mode", "Notifier mode"},
      {"queue.directory", "Queue directory"},
      {"queue.journals", "Queue journals"},
      {"queue.waiting", "Queue waiting"},
      {"queue.set-aside", "Set-aside events"},
      {"queue.space", "Queue space"},
      {"log.errors", "Notifier errors, 24 h"},
      {"log.dropped", "Dropped events, 24 h"},
      {"log.crashes", "Notifier crashes, 24 h"},
      {"policy.subscriptions", "Subscription policy"},
      {"pam.service", "PAM service"},
      {"pam.helper", "PAM helper"},
      {"nss.helper", "Name service"},
  };
  return kTitles;
}

}  // namespace

const std::vector<std::string>& checkIds() {
  static const std::vector<std::string> kIds = [] {
    std::vector<std::string> ids;
    for (const auto& [id, title] : titles()) ids.push_back(id);
    return ids;
  }();
  return kIds;
}

std::string checkTitle(std::string_view id) {
  for (const auto& [known, title] : titles()) {
    if (known == id) return title;
  }
  // An id without a row serves as its own title.
  return std::string(id);
}

std::string_view verdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::Ok:
      return "ok";
    case Verdict::Warn:
      return "warn";
    case Verdict::Fail:
      return "FAIL";
    case Verdict::Skip:
      return "skip";
  }
  // Reached only by a value outside the enum, which then reads as a failure.
  return "FAIL";
}

int exitStatusFor(const CheckResults& results) {
  const auto any = [&](Verdict verdict) {
    return std::any_of(results.begin(), results.end(),
                       [verdict](const CheckResult& r) { return r.verdict == verdict; });
  };
  // Tested by gravity, not by number: Skip beside Warn gives 3, and a Fail beside both gives 2. An
  // empty list gives 0.
  if (any(Verdict::Fail)) return 2;
  if (any(Verdict::Skip)) return 3;
  if (any(Verdict::Warn)) return 1;
  return 0;
}

std::string_view statusName(int exitStatus) {
  switch (exitStatus) {
    case 0:
      return "ok";
    case 1:
      return "warn";
    case 2:
      return "FAIL";
    // Status 3 lands here.
    default:
      return "unknown";
  }
}

}  // namespace quorvane::doctor
