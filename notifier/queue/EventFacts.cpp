/*
 * Converts look-up results to and from the one-line payload of a facts record, and names the facts
 * file. The CRC ties a record to its event's bytes, since a sequence number alone could match
 * another event.
 */
#include "EventFacts.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "Crc32.h"

namespace quorvane::notifier {

uint32_t eventCrc(std::string_view payload) { return crc32(0, payload.data(), payload.size()); }

std::string encodeFacts(const EventFacts& facts) {
  char head[96];
  // The longest head is 59 characters (20-digit sequence, 8 hex digits, two 11-character times),
  // so it fits. The printer name, of any length, is appended outside the buffer.
  std::snprintf(head, sizeof head, "F1 %" PRIu64 " %08" PRIx32 " %d %" PRId32 " %" PRId32 " ",
                facts.sequence, facts.eventCrc, facts.answers.ownPrinter ? 1 : 0,
                facts.answers.creationTime, facts.answers.completedTime);
  return head + facts.answers.jobPrinter;
}

std::optional<EventFacts> decodeFacts(std::string_view payload) {
  const std::string text(payload);
  EventFacts facts;
  int own = 0;
  int consumed = 0;
  // sscanf does not count %n, hence 5. The blank before %n also matches no space at all, so the
  // character before `consumed` is checked to be one.
  if (std::sscanf(text.c_str(), "F1 %" SCNu64 " %" SCNx32 " %d %" SCNd32 " %" SCNd32 " %n",
                  &facts.sequence, &facts.eventCrc, &own, &facts.answers.creationTime,
                  &facts.answers.completedTime, &consumed) != 5 ||
      consumed == 0 || (own != 0 && own != 1) || text[static_cast<size_t>(consumed) - 1] != ' ') {
    return std::nullopt;
  }
  facts.answers.ownPrinter = own == 1;
  facts.answers.jobPrinter = text.substr(static_cast<size_t>(consumed));
  return facts;
}

std::string factsPath(const std::string& journalPath) {
  constexpr std::string_view kJournal = ".journal";
  if (journalPath.size() > kJournal.size() &&
      journalPath.compare(journalPath.size() - kJournal.size(), kJournal.size(), kJournal) == 0) {
    return journalPath.substr(0, journalPath.size() - kJournal.size()) + ".facts";
  }
  return journalPath + ".facts";
}

}  // namespace quorvane::notifier
