#include "ServerJournals.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "EventFacts.h"

namespace quorvane::notifier {

namespace {

constexpr std::string_view kJournal = ".journal";

bool endsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

bool allDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::string numberedJournalPath(const std::string& journalPath, unsigned number) {
  if (number <= 1 || !endsWith(journalPath, kJournal)) return journalPath;
  return journalPath.substr(0, journalPath.size() - kJournal.size()) + "." +
         std::to_string(number) + std::string(kJournal);
}

unsigned journalNumber(const std::string& fileName, std::string* ownName) {
  const std::string_view name = fileName;
  if (!endsWith(name, kJournal)) return 0;
  // HOST-PORT or HOST-PORT.N: the port follows the last '-' and is digits only, so a '.' after
  // it can only start the number.
  const std::string_view stem = name.substr(0, name.size() - kJournal.size());
  const size_t dash = stem.rfind('-');
  if (dash == std::string_view::npos || dash == 0) return 0;
  const std::string_view tail = stem.substr(dash + 1);
  const size_t dot = tail.find('.');
  if (!allDigits(tail.substr(0, dot))) return 0;
  unsigned number = 1;
  if (dot != std::string_view::npos) {
    const std::string_view digits = tail.substr(dot + 1);
    // "HOST-PORT.2" exactly as numberedJournalPath writes it: no leading zero, no sign.
    if (!allDigits(digits) || digits[0] == '0' || digits.size() > 2) return 0;
    number = static_cast<unsigned>(std::stoul(std::string(digits)));
    if (number < 2 || number > kMaxJournals) return 0;
  }
  if (ownName) {
    *ownName = std::string(
                   stem.substr(0, dash + 1 + (dot == std::string_view::npos ? tail.size() : dot))) +
               std::string(kJournal);
  }
  return number;
}

std::vector<NumberedJournal> serverJournals(const std::string& journalPath) {
  std::vector<NumberedJournal> journals{{1, journalPath}};
  for (unsigned number = 2; number <= kMaxJournals; ++number) {
    std::string path = numberedJournalPath(journalPath, number);
    if (::access(path.c_str(), F_OK) == 0) journals.push_back({number, std::move(path)});
  }
  return journals;
}

uint64_t moveWaitingEvents(Journal& from, Journal& to, std::string& error, Journal* fromFacts,
                           Journal* toFacts) {
  uint64_t appended = 0;
  uint64_t lastMoved = 0;
  bool stopped = false;
  std::string readError;
  // The stored answers, read in step with the events: both are in event order.
  std::unique_ptr<JournalBacklog> answers;
  if (fromFacts && toFacts) answers = std::make_unique<JournalBacklog>(*fromFacts);
  std::optional<EventFacts> stored;
  uint64_t answersKept = 0;
  const auto answersFor = [&](const JournalRecord& record) -> std::optional<EventFacts> {
    if (!answers) return std::nullopt;
    JournalRecord fact;
    off_t at = 0;
    while (!stored || stored->sequence < record.sequence) {
      if (!answers->next(fact, at)) {
        answers.reset();
        return std::nullopt;
      }
      stored = decodeFacts(fact.payload);
    }
    if (!stored || stored->sequence != record.sequence ||
        stored->eventCrc != eventCrc(record.payload)) {
      return std::nullopt;
    }
    return stored;
  };
  const auto each = [&](const JournalRecord& record) {
    if (stopped) return;
    if (std::optional<EventFacts> facts = answersFor(record)) {
      facts->sequence = to.nextSequence();
      if (toFacts->append(encodeFacts(*facts), record.arrival) == Journal::AppendResult::Appended) {
        ++answersKept;
      }
    }
    const Journal::AppendResult result = to.append(record.payload, record.arrival);
    if (result == Journal::AppendResult::Appended) {
      ++appended;
      lastMoved = record.sequence;
      return;
    }
    stopped = true;
    error = result == Journal::AppendResult::Full
                ? "journal " + to.path() + " is full (SpoolLimit reached)"
                : "cannot write journal " + to.path() + ": " + std::strerror(errno);
  };
  if (!inspectJournal(from.path(), readError, each)) {
    error = "journal " + from.path() + ": " + readError;
    return 0;
  }
  if (appended == 0) return 0;
  // Answers that could not be synced are answers for numbers no event may take: they are
  // only ever used with the event whose CRC-32 they carry.
  if (answersKept > 0) toFacts->commit();
  if (!to.commit()) {
    // They are in the file, their durability in doubt: they stay in `from` as well, and may
    // come twice, but not never.
    error = "journal " + to.path() + ": cannot sync: " + std::strerror(errno);
    return appended;
  }
  JournalRecord record;
  for (uint64_t i = 0; i < appended && from.front(record); ++i) {
    if (!from.pop()) break;
  }
  if (fromFacts) {
    // The answers of the events moved leave with them.
    JournalRecord fact;
    while (fromFacts->front(fact)) {
      const std::optional<EventFacts> f = decodeFacts(fact.payload);
      if ((f && f->sequence > lastMoved) || !fromFacts->pop()) break;
    }
    fromFacts->sync();
  }
  return appended;
}

}  // namespace quorvane::notifier
