#ifndef QUORVANE_DOCTOR_SERVERCALLSCHECK_H_
#define QUORVANE_DOCTOR_SERVERCALLSCHECK_H_

#include "CheckResult.h"
#include "QueueContext.h"

namespace quorvane::doctor {

// Per subscribed server, whether it accepts the notifier's calls: from the notifier's status
// file beside the journal, else from the error log's recent lines about it (server.calls).
CheckResults checkServerCalls(const QueueContext& context);

}  // namespace quorvane::doctor

#endif  // QUORVANE_DOCTOR_SERVERCALLSCHECK_H_
