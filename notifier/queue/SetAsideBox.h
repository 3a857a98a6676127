#ifndef QUORVANE_NOTIFIER_SETASIDEBOX_H_
#define QUORVANE_NOTIFIER_SETASIDEBOX_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "DeadLetterRecord.h"
#include "Journal.h"
#include "NotifierConfig.h"

// The delivering side's end of the dead letters (DeadLetters.h): the dead-letter journal beside
// the recipient's journal, which events are set aside into, and the re-queue request that sends
// them out again ahead of the journal. The file is opened once there is a first letter to put
// in it, or at the start when it exists or kept-aside letters wait to be carried over into it
// (openDeadLetters: a file that cannot serve is kept aside and a new one started).
namespace quorvane::notifier {

class SetAsideBox {
 public:
  using Clock = std::chrono::steady_clock;

  // The box of the recipient whose journal is `journal`; `server` ("host:port") names it in the
  // log lines.
  SetAsideBox(const Journal& journal, const QueueSettings& settings, std::string server);

  const std::string& path() const { return _path; }
  // Events waiting in the dead-letter file.
  uint64_t waiting() const { return _letters ? _letters->waiting() : 0; }
  // Dead letters that damage in the file took, each with its ERROR line.
  uint64_t eventsLost() const { return _letters ? _letters->eventsLost() : 0; }

  // Keeps `letter` with its arrival as a dead letter, committed. An event of the journal that is
  // among the letters already (`fromJournal`, by its journal sequence number and its
  // notification) is not kept twice: a handover cut short by a crash is being repeated. False
  // when the file cannot be opened or take it; failure() says why.
  bool put(const DeadLetter& letter, int64_t arrival, bool fromJournal);
  // Why the last put failed, as a phrase for the log; empty after one that did not.
  const std::string& failure() const { return _failure; }

  // Looks for a re-queue request, at most once every `interval` and not while one is under way.
  // The letters of kept-aside files that pass the rules now are carried over first. A request
  // with nothing to deliver is removed; else, with one INFO line, the letters up to the last one
  // there now are delivered again, ahead of the queue.
  void checkRequest(Clock::time_point now, std::chrono::seconds interval);
  // While a re-queue is under way: its next letter, `record` holding its notification. False
  // once it is through, which ends it, removes the request and says so.
  bool frontRequeued(JournalRecord& record, DeadLetter& letter);
  // That letter has been dealt with.
  bool popRequeued() { return _letters->pop(); }

 private:
  // The dead-letter journal, opened on first use; null, with an ERROR line, when it cannot be.
  Journal* letters();

  std::string _path;
  std::string _requestPath;
  std::string _server;
  uint64_t _sizeLimit;
  std::string _failure;
  std::unique_ptr<Journal> _letters;
  // The letters that came from a journal, by its number and the notification's CRC-32: letters
  // moved in from another journal of the server, or kept from a journal made anew, may carry
  // the same number for another event.
  std::set<std::pair<uint64_t, uint32_t>> _fromJournal;
  // While set: the dead letters up to this sequence number go first, as asked for.
  std::optional<uint64_t> _requeueUpTo;
  Clock::time_point _requestChecked;
};

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_SETASIDEBOX_H_
