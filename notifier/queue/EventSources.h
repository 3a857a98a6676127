#ifndef QUORVANE_NOTIFIER_EVENTSOURCES_H_
#define QUORVANE_NOTIFIER_EVENTSOURCES_H_

#include <cstdint>
#include <optional>

#include "Intake.h"
#include "Journal.h"
#include "SetAsideBox.h"

// Which event the delivering loop takes next, and from where: the letters of a re-queue under
// way first (the administrator asked for them), then the journal in the order it took its
// events, then the events that the journal could not take and the intake holds in memory,
// which arrived after everything the journal holds.
namespace quorvane::notifier {

enum class EventSource { Requeued, Journal, Held };

// One event, the same on every try: its source and its number there. An event held in memory
// has no number of the journal's; it is numbered by its place among those held.
struct EventId {
  EventSource source = EventSource::Journal;
  uint64_t sequence = 0;
  bool operator==(const EventId&) const = default;
};

struct NextEvent {
  EventSource source = EventSource::Journal;
  JournalRecord record;  // its payload is the notification
  // A re-queued letter's: its number in the journal it came from (0: none), and the answers
  // the look-ups had stored for it, which it goes out with.
  uint64_t journalSequence = 0;
  std::optional<LookedUp> answers;
  EventId id() const { return {source, record.sequence}; }
};

class EventSources {
 public:
  EventSources(SetAsideBox& box, Journal& journal, Intake& intake)
      : _box(box), _journal(journal), _intake(intake) {}

  // The first event still to deal with; false when none waits.
  bool next(NextEvent& event);
  // `event`, which next gave, is done with (delivered, refused, unreadable or set aside): the
  // one after it comes next. False, errno set, when its source cannot record that.
  bool pop(const NextEvent& event);

  // The journal the event lies in, for the log lines about it: the dead letters' for a
  // re-queued letter, else the recipient's.
  const std::string& pathOf(const NextEvent& event) const;

 private:
  SetAsideBox& _box;
  Journal& _journal;
  Intake& _intake;
  uint64_t _heldDone = 0;  // events held in memory that have been dealt with
};

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_EVENTSOURCES_H_
