#ifndef QUORVANE_NOTIFIER_EVENTS_H_
#define QUORVANE_NOTIFIER_EVENTS_H_

#include <cstdint>
#include <string>

namespace quorvane::notifier {

// The details of one job event, from the notification and the scheduler's job list.
struct JobEvent {
  std::string eventName;
  int32_t jobId = 0;
  int32_t jobState = 0;  // IPP enum value as received
  std::string jobName;
  std::string printerName;  // the job's destination once the job list has been asked
  int32_t printerState = 0;
  int32_t creationTime = 0;   // seconds since the epoch; 0 when the job is not listed
  int32_t completedTime = 0;  // seconds since the epoch; 0 when not listed or not complete
};

struct PrinterEvent {
  std::string eventName;
  std::string printerName;
  int32_t printerState = 0;
};

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_EVENTS_H_
