#ifndef QUORVANE_NOTIFIER_DEADLETTERRECORD_H_
#define QUORVANE_NOTIFIER_DEADLETTERRECORD_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "EventForwarder.h"

// A record of the dead-letter file (DeadLetters.h): the notification set aside and what it had
// in the queue, so that it goes out again as it would have then. Its payload is
//   "QVDL1 " ORIGIN " " FACTS "\n" NOTIFICATION
// ORIGIN is the event's sequence number in the recipient's journal, 0 for one that was never
// in it (an event the journal could not take); a handover to the dead letters cut short by a
// crash is repeated, and the number tells that the event is there already. FACTS is the line
// EventFacts.h writes for the answers the look-ups had stored for it, or "-" for none: it is
// then looked up as it leaves. A payload without the first line is a bare notification, as
// letters were written before.
namespace quorvane::notifier {

struct DeadLetter {
  std::string notification;
  uint64_t journalSequence = 0;
  std::optional<LookedUp> answers;
};

std::string encodeDeadLetter(const DeadLetter& letter);
DeadLetter decodeDeadLetter(std::string_view payload);

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_DEADLETTERRECORD_H_
