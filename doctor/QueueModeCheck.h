#ifndef QUORVANE_DOCTOR_QUEUEMODECHECK_H_
#define QUORVANE_DOCTOR_QUEUEMODECHECK_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "CheckResult.h"
#include "NotifierConfig.h"
#include "QueueContext.h"

namespace quorvane::doctor {

// The id of checkQueueMode's result, which checkQueue also reports when it cannot run it.
inline constexpr const char* kQueueModeCheck = "queue.mode";

// Whether the running notifiers use the queue that quorvane.conf asks for.
// Only root sees which files a process holds: skip for anyone else. A notifier that holds no
// lock on its journal in `settings.spoolDir` fails, with the log's last word on it from
// `context.log`; the fix stops it, and the scheduler starts it anew with the next event.
CheckResult checkQueueMode(const QueueContext& context, const notifier::QueueSettings& settings);

// The processes running the notifier's `program` that hold the lock of `journal` now, in the
// order of their pids; only root sees them all.
std::vector<pid_t> notifiersHolding(const std::string& program, const std::string& journal);

}  // namespace quorvane::doctor

#endif  // QUORVANE_DOCTOR_QUEUEMODECHECK_H_
