#ifndef QUORVANE_NOTIFIER_EVENTFACTS_H_
#define QUORVANE_NOTIFIER_EVENTFACTS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "EventForwarder.h"

// What the look-ups found for one queued event, as a record of the recipient's facts file
// (HOST-PORT.facts beside HOST-PORT.journal, a Journal of its own). The payload is one line of
// text:
//   F1 SEQUENCE CRC OWN CREATED COMPLETED PRINTER
// SEQUENCE is the event's sequence number in the recipient's journal, CRC the CRC-32 of the
// event's record payload (hexadecimal), so that facts are never taken for another event that
// came to carry the same number; OWN is 1 for one of the system's own printers, else 0;
// CREATED and COMPLETED are the job's times (0 for a printer event); PRINTER is the job's
// destination as the job list named it, to the end of the line (empty for a printer event).
namespace quorvane::notifier {

struct EventFacts {
  uint64_t sequence = 0;
  uint32_t eventCrc = 0;
  LookedUp answers;
};

uint32_t eventCrc(std::string_view payload);

std::string encodeFacts(const EventFacts& facts);
// nullopt for a payload that is not a facts record of this format.
std::optional<EventFacts> decodeFacts(std::string_view payload);

// The facts file beside a journal: its name with ".journal" replaced by ".facts" (appended
// when the name has no such ending).
std::string factsPath(const std::string& journalPath);

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_EVENTFACTS_H_
