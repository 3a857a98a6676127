/*
 * Offers the first event of three sources in a fixed order and removes it from the one it came
 * from; next() alone removes nothing, so an event stays first until pop().
 */
#include "EventSources.h"

namespace quorvane::notifier {

bool EventSources::next(NextEvent& event) {
  // Cleared first, since a held event sets neither field and a journaled one sets no answers.
  event.journalSequence = 0;
  event.answers.reset();
  DeadLetter letter;
  if (_box.frontRequeued(event.record, letter)) {
    event.source = EventSource::Requeued;
    event.journalSequence = letter.journalSequence;
    event.answers = letter.answers;
    return true;
  }
  if (_journal.front(event.record)) {
    event.source = EventSource::Journal;
    event.journalSequence = event.record.sequence;
    return true;
  }
  if (_intake.frontUnjournaled(event.record)) {
    event.source = EventSource::Held;
    // After two held events are done the front one is 3, and stays 3 on every try until pop().
    event.record.sequence = _heldDone + 1;
    return true;
  }
  return false;
}

bool EventSources::pop(const NextEvent& event) {
  switch (event.source) {
    case EventSource::Requeued:
      return _box.popRequeued();
    case EventSource::Journal:
      return _journal.pop();
    case EventSource::Held:
      break;
  }
  _intake.popUnjournaled();
  ++_heldDone;
  return true;
}

const std::string& EventSources::pathOf(const NextEvent& event) const {
  return event.source == EventSource::Requeued ? _box.path() : _journal.path();
}

}  // namespace quorvane::notifier
