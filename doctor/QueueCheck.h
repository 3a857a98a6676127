#ifndef QUORVANE_DOCTOR_QUEUECHECK_H_
#define QUORVANE_DOCTOR_QUEUECHECK_H_

#include "CheckResult.h"
#include "QueueContext.h"

namespace quorvane::doctor {

// The notifier's delivery queue, read with the notifier's own code, journals only looked at,
// never locked: quorvane.conf parses (queue.config); the running notifiers use the queue the
// file asks for (queue.mode); SpoolDir's owner and mode, and that the scheduler's user can
// write it, tried as that user (queue.directory); every journal in SpoolDir, whichever server
// it is for, its owner and mode (queue.journals) and what waits in it (queue.waiting); events
// set aside (queue.set-aside); the room left (queue.space). Only queue.config is judged here;
// the others have their units (QueueModeCheck, QueueDirectoryCheck, QueueJournalsCheck), run
// in that order once quorvane.conf asks for a queue, and each reported, with why, when it
// cannot be run.
CheckResults checkQueue(const QueueContext& context);

}  // namespace quorvane::doctor

#endif  // QUORVANE_DOCTOR_QUEUECHECK_H_
