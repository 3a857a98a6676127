/*
 * Starts the scheduler on demand: SetUp() only decides whether to skip, and a test must call
 * startScheduler() before the spool helpers, which all read through _cupsd. They pair its spool
 * directory with the receiver's port to find the notifier's files.
 */
#include "QueuedScheduler.h"

#include <unistd.h>

#include "Journal.h"

namespace quorvane::testsupport {

namespace {

// Short retry and call limits, so that an outage, a hung call and their end show within
// seconds.
constexpr const char* kQueueConfig =
    "SpoolDir @T@/quorvane-spool\n"
    "RetryInterval 1\n"
    "CallTimeout 2\n";

}  // namespace

void QueuedScheduler::SetUp() {
  if (geteuid() != 0) GTEST_SKIP() << "a private cupsd needs root";
}

PrivateCupsd& QueuedScheduler::startScheduler(PrivateCupsdOptions options) {
  options.notifier = QUORVANE_NOTIFIER_BINARY;
  options.notifierConfig = kQueueConfig;
  // On a second call the new scheduler is constructed before the assignment destroys the old one.
  _cupsd = std::make_unique<PrivateCupsd>(options);
  _cupsd->start();
  return *_cupsd;
}

std::string QueuedScheduler::spoolFile(const std::string& suffix) const {
  return _cupsd->spoolDir() + "/127.0.0.1-" + std::to_string(_receiver.port()) + suffix;
}

std::string QueuedScheduler::journal() const {
  return quorvane::notifier::journalPath(_cupsd->spoolDir(), "127.0.0.1", _receiver.port());
}

uint64_t QueuedScheduler::waiting(const std::string& suffix) const {
  std::string error;
  const auto summary = quorvane::notifier::inspectJournal(spoolFile(suffix), error);
  return summary ? summary->waiting : 0;
}

}  // namespace quorvane::testsupport
