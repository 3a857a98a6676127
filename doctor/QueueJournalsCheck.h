#ifndef QUORVANE_DOCTOR_QUEUEJOURNALSCHECK_H_
#define QUORVANE_DOCTOR_QUEUEJOURNALSCHECK_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "CheckResult.h"
#include "NotifierConfig.h"
#include "QueueContext.h"
#include "StatusFile.h"

namespace quorvane::doctor {

// The ids of checkQueueJournals's results, in the report's order; checkQueue also reports them
// when it cannot run it.
inline constexpr const char* kQueueJournalsCheck = "queue.journals";
inline constexpr const char* kQueueWaitingCheck = "queue.waiting";
inline constexpr const char* kQueueSetAsideCheck = "queue.set-aside";
inline constexpr const char* kQueueSpaceCheck = "queue.space";

// Every journal in `settings.spoolDir`, whichever server it is for, read with the notifier's
// own code and only looked at, never locked: its owner and mode and those of the facts file
// beside it (queue.journals), what waits in it (queue.waiting), the events set aside beside it
// (queue.set-aside), and the room left to the largest under SpoolLimit and on the file system
// (queue.space). A journal whose file is gone while its set-aside events or its facts file remain
// is listed for those. When SpoolDir cannot be listed, each of the four says why: ok when it does
// not exist, as the directory check fails then.
CheckResults checkQueueJournals(const QueueContext& context,
                                const notifier::QueueSettings& settings);

// What queue.waiting knows of a subscribed server's journal in which events wait.
struct WaitingFacts {
  std::string server;                              // HOST:PORT
  std::optional<notifier::DeliveryStatus> status;  // its notifier's status file, when read
  std::string firstEvent;      // the first waiting event in a few words; "" when not read
  std::vector<pid_t> holders;  // the notifiers that hold the journal now
  bool schedulerAnswered = true;
  int retryInterval = 0;    // quorvane.conf's RetryInterval
  std::string deadLetters;  // the dead-letter file beside the journal
  std::string requeue;      // the command that sends the dead letters again
};

// The notes of that finding: what holds the events up (the server, or one event that the
// server fails while it takes others: the status file's event_tries), how long the notifier
// waits between tries now (its retry_wait, else RetryInterval), and who sends them while the
// scheduler does not answer. The status file counts only while the notifier that wrote it holds
// the journal.
std::vector<std::string> waitingNotes(const WaitingFacts& facts);

// The server a journal's file name was made for: "print.example.com-8631.journal" is
// print.example.com:8631, and so is "print.example.com-8631.2.journal", the journal of a
// further notifier for it; the host's %XX escapes undone. Empty when the name is not one.
std::string journalServer(const std::string& fileName);

}  // namespace quorvane::doctor

#endif  // QUORVANE_DOCTOR_QUEUEJOURNALSCHECK_H_
