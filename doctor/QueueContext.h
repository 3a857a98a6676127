#ifndef QUORVANE_DOCTOR_QUEUECONTEXT_H_
#define QUORVANE_DOCTOR_QUEUECONTEXT_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "ErrorLogCheck.h"
#include "HostSetup.h"
#include "SchedulerCheck.h"
#include "SchedulerQuery.h"

namespace quorvane::doctor {

// What the queue checks and the check of the server's answers look at.
struct QueueContext {
  const HostSetup& setup;
  const SchedulerState& scheduler;
  const std::vector<SubscribedServer>& servers;
  const std::optional<ErrorLogCounts>& log;  // none: the error log could not be read
  int64_t now;                               // seconds since the epoch
};

}  // namespace quorvane::doctor

#endif  // QUORVANE_DOCTOR_QUEUECONTEXT_H_
