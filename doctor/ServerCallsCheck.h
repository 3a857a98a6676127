#ifndef QUORVANE_DOCTOR_SERVERCALLSCHECK_H_
#define QUORVANE_DOCTOR_SERVERCALLSCHECK_H_

#include <optional>
#include <string>
#include <vector>

#include "CheckResult.h"
#include "ErrorLogCheck.h"
#include "HostSetup.h"
#include "QueueContext.h"
#include "SchedulerCheck.h"
#include "StatusFile.h"

namespace quorvane::doctor {

// Per subscribed server, whether it accepts the notifier's calls: from the notifier's status
// file beside the journal, else from the error log's recent lines about it (server.calls).
CheckResults checkServerCalls(const QueueContext& context);

// Whether the server refuses the calls now, as its notifier's status file tells: a refusal
// since the last accepted call. A file of an older notifier, without that count, is judged by
// its last failure, which may have been a try that got no answer.
bool refusesCalls(const notifier::DeliveryStatus& status);
// The finding for `server` when refusesCalls(status): what was refused, since when, and why.
std::string refusalsFound(const std::string& server, const notifier::DeliveryStatus& status);
// Per subscribed server, from its status files, when its trouble ended: its last accepted call,
// or the start of the notifier that wrote the file, when that one still runs. A server without
// a status file leaves nothing over for the lines that name no server.
LogHorizon logHorizon(const HostSetup& setup, const std::vector<SubscribedServer>& servers);

}  // namespace quorvane::doctor

#endif  // QUORVANE_DOCTOR_SERVERCALLSCHECK_H_
