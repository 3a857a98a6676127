/*
 * Keeps the events that delivery gave up on in a dead letter journal beside the main one, and
 * hands them out again when a request file asks for it. The box is opened once, through letters(),
 * which also indexes what it holds so that put() can tell a repeat. checkRequest() starts a round
 * by fixing the last number it covers; frontRequeued() then yields the letters up to that number
 * and ends the round by removing the request file.
 */
#include "SetAsideBox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "DeadLetters.h"
#include "EventFacts.h"
#include "NotifierLog.h"

namespace quorvane::notifier {

SetAsideBox::SetAsideBox(const Journal& journal, const QueueSettings& settings, std::string server)
    : _path(deadLetterPath(journal.path())),
      _requestPath(requeueRequestPath(journal.path())),
      _server(std::move(server)),
      _sizeLimit(settings.deadLetterLimit()) {
  struct stat st = {};
  const std::vector<KeptAsideFile> kept = keptAsideFiles(_path);
  const bool toCarry =
      std::any_of(kept.begin(), kept.end(), [](const KeptAsideFile& k) { return !k.copied; });
  // With nothing set aside before and nothing to carry over, opening waits until the first put()
  // or request.
  if (::lstat(_path.c_str(), &st) == 0 || toCarry) letters();
}

Journal* SetAsideBox::letters() {
  if (_letters) return _letters.get();
  bool busy = false;
  // What is set aside goes back to the server one day: only this user may have written it.
  JournalOptions options;
  options.sizeLimit = _sizeLimit;
  options.owner = ::geteuid();
  options.onDamage = [](const JournalNote& note) { logMessage("ERROR", "%s", note.text.c_str()); };
  _letters = openDeadLetters(_path, options, _failure, busy);
  if (!_letters) {
    logMessage("ERROR", "dead letters %s: %s", _path.c_str(), _failure.c_str());
    return nullptr;
  }
  std::string unread;
  // Index the letters already in the file, so that a repeat is recognised after a restart too.
  // Number 0 stands for no journal event and is left out.
  inspectJournal(_path, unread, [&](const JournalRecord& r) {
    const DeadLetter letter = decodeDeadLetter(r.payload);
    if (letter.journalSequence != 0) {
      _fromJournal.emplace(letter.journalSequence, eventCrc(letter.notification));
    }
  });
  return _letters.get();
}

bool SetAsideBox::put(const DeadLetter& letter, int64_t arrival, bool fromJournal) {
  Journal* box = letters();
  if (!box) {
    if (_failure.empty()) _failure = "the file cannot be opened";
    return false;
  }
  const std::pair<uint64_t, uint32_t> key{letter.journalSequence, eventCrc(letter.notification)};
  // The event is already in the box, so this counts as success without a second copy. The CRC-32
  // in the key keeps another event with the same number from being taken for it.
  if (fromJournal && letter.journalSequence != 0 && _fromJournal.count(key) != 0) return true;
  switch (box->append(encodeDeadLetter(letter), arrival)) {
    case Journal::AppendResult::Appended:
      break;
    case Journal::AppendResult::Full:
      _failure = "it is full (SpoolLimit reached)";
      return false;
    case Journal::AppendResult::Failed:
      _failure = std::strerror(errno);
      return false;
  }
  if (!box->commit()) {
    _failure = std::string("it cannot be synced: ") + std::strerror(errno);
    return false;
  }
  // Remembered only once synced: after a failure the next put() must write the letter again.
  if (letter.journalSequence != 0) _fromJournal.insert(key);
  _failure.clear();
  return true;
}

void SetAsideBox::checkRequest(Clock::time_point now, std::chrono::seconds interval) {
  // No new request is looked for during a round, whose bound must not move.
  if (_requeueUpTo || now - _requestChecked < interval) return;
  _requestChecked = now;
  if (::access(_requestPath.c_str(), F_OK) != 0) return;
  uint64_t last = 0;
  if (Journal* box = letters()) {
    carryOverKeptAside(*box, ::geteuid());
    // Every letter is committed as it is put: the last one has the number before the next.
    if (box->waiting() > 0) last = box->nextSequence() - 1;
  }
  // The bound keeps the round finite: with 7 as the last number, a letter set aside again
  // meanwhile gets 8 or more and waits for another request.
  if (last > 0) {
    _requeueUpTo = last;
    logMessage("INFO", "%s: delivering the %llu events set aside again, ahead of the queue",
               _server.c_str(), static_cast<unsigned long long>(_letters->waiting()));
  } else {
    ::unlink(_requestPath.c_str());
  }
}

bool SetAsideBox::frontRequeued(JournalRecord& record, DeadLetter& letter) {
  if (!_requeueUpTo) return false;
  // The bound is set only after letters() succeeded, so _letters is not null here. The letter
  // stays at the front of the box; nothing is popped here.
  if (_letters->front(record) && record.sequence <= *_requeueUpTo) {
    letter = decodeDeadLetter(record.payload);
    record.payload = letter.notification;
    return true;
  }
  _requeueUpTo.reset();
  ::unlink(_requestPath.c_str());
  logMessage("INFO", "%s: the events set aside have been tried again", _server.c_str());
  return false;
}

}  // namespace quorvane::notifier
