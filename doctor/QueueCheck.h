#ifndef QUORVANE_DOCTOR_QUEUECHECK_H_
#define QUORVANE_DOCTOR_QUEUECHECK_H_

#include <cstdint>
#include <vector>

#include "CheckResult.h"
#include "HostSetup.h"
#include "Recipient.h"

namespace quorvane::doctor {

// The notifier's delivery queue, read with the notifier's own code: quorvane.conf parses;
// SpoolDir exists, belongs to the scheduler's run user and is mode 0700; for each server, how
// many events wait in its journal and for how long (warn when any wait, FAIL past an hour);
// and the room left under SpoolLimit and on the file system. Journals are only looked at,
// never locked, so a running notifier is not disturbed. `now` is seconds since the epoch.
CheckResults checkQueue(const HostSetup& setup,
                        const std::vector<notifier::RecipientAddress>& servers, int64_t now);

// "0 B", "512 B", "3.5 KiB", "256.0 MiB", ...
std::string byteSize(uint64_t bytes);

// "45 s", "12 min", "3 h 5 min", "2 d 4 h".
std::string duration(int64_t seconds);

}  // namespace quorvane::doctor

#endif  // QUORVANE_DOCTOR_QUEUECHECK_H_
