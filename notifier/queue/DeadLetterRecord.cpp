#include "DeadLetterRecord.h"

#include <charconv>

#include "EventFacts.h"

namespace quorvane::notifier {

namespace {

constexpr std::string_view kMagic = "QVDL1 ";

}  // namespace

std::string encodeDeadLetter(const DeadLetter& letter) {
  std::string facts = "-";
  if (letter.answers) {
    EventFacts stored;
    stored.sequence = letter.journalSequence;
    stored.eventCrc = eventCrc(letter.notification);
    stored.answers = *letter.answers;
    facts = encodeFacts(stored);
    // The line must stay one line; without it the event is looked up as it leaves.
    if (facts.find('\n') != std::string::npos) facts = "-";
  }
  std::string payload(kMagic);
  payload += std::to_string(letter.journalSequence);
  payload += ' ';
  payload += facts;
  payload += '\n';
  payload += letter.notification;
  return payload;
}

DeadLetter decodeDeadLetter(std::string_view payload) {
  DeadLetter letter;
  const size_t end = payload.find('\n');
  // An IPP message begins with its version's two bytes, never with these letters.
  if (payload.substr(0, kMagic.size()) != kMagic || end == std::string_view::npos) {
    letter.notification = payload;
    return letter;
  }
  std::string_view head = payload.substr(kMagic.size(), end - kMagic.size());
  letter.notification = payload.substr(end + 1);
  const size_t space = head.find(' ');
  const std::string_view origin = head.substr(0, space);
  uint64_t sequence = 0;
  const auto [ptr, ec] = std::from_chars(origin.data(), origin.data() + origin.size(), sequence);
  if (ec == std::errc() && ptr == origin.data() + origin.size()) letter.journalSequence = sequence;
  if (space != std::string_view::npos) {
    // Facts are only believed for the notification they were made for.
    const std::optional<EventFacts> facts = decodeFacts(head.substr(space + 1));
    if (facts && facts->eventCrc == eventCrc(letter.notification)) letter.answers = facts->answers;
  }
  return letter;
}

}  // namespace quorvane::notifier
