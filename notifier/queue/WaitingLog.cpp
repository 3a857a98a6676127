/*
 * Reduces a run of failed tries to a few log lines by keeping the last trouble logged in _on.
 * waiting logs when the trouble differs from it; resumed logs when one is set, then clears it.
 */
#include "WaitingLog.h"

#include "NotifierLog.h"
#include "ServerCall.h"

namespace quorvane::notifier {

void WaitingLog::waiting(Trouble trouble, const std::string& reason, double callTimeLimit,
                         uint64_t queued, std::chrono::seconds wait) {
  // Only the kind counts: Busy with a new reason or a longer wait logs nothing.
  if (_on == trouble) return;
  std::string why;
  switch (trouble) {
    case Trouble::Unreachable:
      // The client layer's own lines, held back while the call was made, say why.
      if (!unreachableReason().empty()) writeStderr(unreachableReason() + "\n");
      why = "server unreachable";
      break;
    case Trouble::Busy:
      why = "server busy (" + reason + ")";
      break;
    case Trouble::ServerError:
      why = "server error (" + reason + ")";
      break;
    // A limit of 30 prints as 30, and 0.4 as 0.4 where no decimals would show 0.
    case Trouble::NoAnswer:
      // Once the notifier is stopping, the limit is what is left of its time, maybe a fraction.
      why = formatText("request sent, no answer within %.*f s (it may have been counted)",
                       callTimeLimit >= 1 ? 0 : 1, callTimeLimit);
      break;
    case Trouble::Dropped:
      why = "request sent, connection closed without an answer";
      break;
    default:
      why = reason;
      break;
  }
  logMessage("WARNING", "%s: %s, %llu events queued, next try in %lld s", _server.c_str(),
             why.c_str(), static_cast<unsigned long long>(queued),
             static_cast<long long>(wait.count()));
  // Set only on leaving None, before _on changes: Unreachable at 0 s, Busy at 40 s and success at
  // 60 s report 60 s, not 20.
  if (_on == Trouble::None) _since = Clock::now();
  _on = trouble;
}

void WaitingLog::resumed(uint64_t queued) {
  if (_on == Trouble::None) return;
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - _since);
  logMessage("WARNING", "%s: %s again after %lld s, %llu events queued", _server.c_str(),
             aboutTheScheduler(_on) ? "scheduler answering" : "server reachable",
             static_cast<long long>(waited.count()), static_cast<unsigned long long>(queued));
  // Cleared last, since the wording above depends on it.
  _on = Trouble::None;
}

}  // namespace quorvane::notifier
