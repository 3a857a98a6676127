#ifndef QUORVANE_DOCTOR_SERVERCALLSCHECK_H_
#define QUORVANE_DOCTOR_SERVERCALLSCHECK_H_

#include <vector>

#include "CheckResult.h"
#include "ErrorLogCheck.h"
#include "HostSetup.h"
#include "QueueContext.h"
#include "SchedulerCheck.h"

namespace quorvane::doctor {

// Per subscribed server, whether it accepts the notifier's calls: from the notifier's status
// file beside the journal, else from the error log's recent lines about it (server.calls).
CheckResults checkServerCalls(const QueueContext& context);

// Per subscribed server, from its status files, when its trouble ended: its last accepted call,
// or the start of the notifier that wrote the file, when that one still runs. A server without
// a status file leaves nothing over for the lines that name no server.
LogHorizon logHorizon(const HostSetup& setup, const std::vector<SubscribedServer>& servers);

}  // namespace quorvane::doctor

#endif  // QUORVANE_DOCTOR_SERVERCALLSCHECK_H_
