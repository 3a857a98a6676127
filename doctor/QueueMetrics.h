#ifndef QUORVANE_DOCTOR_QUEUEMETRICS_H_
#define QUORVANE_DOCTOR_QUEUEMETRICS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "HostSetup.h"

// The figures monitoring follows per server with a delivery queue: what waits, for how long,
// what is set aside, and the counts of events since each journal was made. They come from the
// status file each notifier keeps beside its journal (StatusFile.h); a journal without one
// (no notifier has run for it yet) is read itself for what waits in it. A server with several
// journals (a notifier per subscription) is summed over them.
namespace quorvane::doctor {

struct ServerMetrics {
  std::string server;  // HOST:PORT, as the journal's name gives it
  uint64_t backlog = 0;
  int64_t oldestWait = 0;  // seconds the oldest waiting event has waited; 0: none waits
  uint64_t deadLetters = 0;
  // Totals since the journal was made: they only grow, until it is made anew.
  uint64_t accepted = 0;
  uint64_t refused = 0;
  uint64_t setAside = 0;
  uint64_t lost = 0;
};

// The servers with a journal in the SpoolDir that quorvane.conf names, by server name; none
// when the file asks for no queue or the directory cannot be listed. `now` in seconds since
// the epoch.
std::vector<ServerMetrics> queueMetrics(const HostSetup& setup, int64_t now);

}  // namespace quorvane::doctor

#endif  // QUORVANE_DOCTOR_QUEUEMETRICS_H_
