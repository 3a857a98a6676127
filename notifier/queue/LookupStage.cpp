#include "LookupStage.h"

#include <cups/cups.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>

#include "CupsHandles.h"
#include "NotificationReader.h"
#include "NotifierLog.h"
#include "SchedulerQueries.h"

namespace quorvane::notifier {

namespace {

// Used twice: an event listed here drops a cache entry, and a subscription must bring it before
// the cache may be lifelong. Adding a keyword therefore tightens both rules.
constexpr std::array<std::string_view, 4> kDroppingEvents = {
    "printer-added", "printer-config-changed", "printer-deleted", "printer-modified"};

// Answers looked up before one sync of the facts file.
constexpr size_t kBatch = 256;
// How far past its batch the stage reads the waiting events when it is behind, to ask about
// their jobs before the scheduler's history lets them go: the finished jobs the scheduler
// purges first are those of the job-completed events, which come last.
constexpr size_t kAhead = 4096;
// The widest run of job ids one question covers: the scheduler reads each job of the printer
// in it, asked about or not.
constexpr int kWidestQuestion = 512;

// The scheduler's comparison of printer names: ASCII letters without regard to case.
std::string cacheKey(const std::string& printer) {
  // An explicit A to Z range keeps the locale out of it and leaves bytes above ASCII as they are:
  // "Office-2" and "OFFICE-2" both become "office-2".
  std::string key = printer;
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

}  // namespace

bool dropsCachedModel(std::string_view keyword) {
  return std::find(kDroppingEvents.begin(), kDroppingEvents.end(), keyword) !=
         kDroppingEvents.end();
}

std::optional<std::string> PrinterModelCache::find(const std::string& printer,
                                                   Clock::time_point now) const {
  const auto it = _entries.find(cacheKey(printer));
  if (it == _entries.end()) return std::nullopt;
  // The limit itself counts as expired: an entry stored at 10 s is found at 14.9 s but not at 15
  // s. An expired entry stays in the map until it is replaced, dropped or evicted.
  if (!_lifelong && now - it->second.stored >= kShortLife) return std::nullopt;
  return it->second.makeAndModel;
}

void PrinterModelCache::store(const std::string& printer, std::string makeAndModel,
                              Clock::time_point now) {
  std::string key = cacheKey(printer);
  // Replacing an entry needs no room, so only a new key evicts. The linear scan is bounded by
  // kCapacity, and the map is not empty here, so there is an oldest entry to erase.
  if (_entries.size() >= kCapacity && _entries.find(key) == _entries.end()) {
    const auto oldest = std::min_element(
        _entries.begin(), _entries.end(),
        [](const auto& a, const auto& b) { return a.second.stored < b.second.stored; });
    _entries.erase(oldest);
  }
  _entries[std::move(key)] = Entry{std::move(makeAndModel), now};
}

void PrinterModelCache::drop(const std::string& printer) { _entries.erase(cacheKey(printer)); }

LookupStage::LookupStage(Journal& journal, std::unique_ptr<Journal> facts,
                         std::chrono::seconds retryInterval)
    : _journal(journal),
      _facts(std::move(facts)),
      _retryInterval(retryInterval),
      _backlog(std::make_unique<JournalBacklog>(journal)) {
  // What a previous process looked up is read back beside its events, not looked up again.
  if (_facts) _storedFacts = std::make_unique<JournalBacklog>(*_facts);
  _backlogEnd = _backlog->end();
  _backlogDone = journal.waiting() == 0;
  if (!_backlogDone) {
    logMessage("DEBUG", "%llu events waiting since before this start: looked up unless stored",
               static_cast<unsigned long long>(journal.waiting()));
  }
  _thread = std::thread([this] { run(); });
}

LookupStage::~LookupStage() { stop(); }

void LookupStage::stop() {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _stopping = true;
    _changed.notify_all();
  }
  // The lock must be released before joining, since the thread needs it to see _stopping. The
  // joinable test lets the destructor call stop again after an explicit call.
  if (_thread.joinable()) _thread.join();
  sync();
}

void LookupStage::taken(const std::vector<Taken>& events) {
  if (events.empty()) return;
  std::lock_guard<std::mutex> lock(_mutex);
  _queue.insert(_queue.end(), events.begin(), events.end());
  _changed.notify_all();
}

uint64_t LookupStage::firstUnanswered() const {
  if (!_backlogDone && _backlogNext < _backlogEnd) return _backlogNext;
  return _queue.empty() ? 0 : _queue.front().sequence;
}

void LookupStage::markAnswered(const Work& event) {
  if (event.backlog) {
    _backlogNext = std::max(_backlogNext, event.sequence + 1);
  } else if (!_queue.empty() && _queue.front().sequence == event.sequence) {
    _queue.pop_front();
  }
}

std::optional<Delivery> LookupStage::forward(const JournalRecord& record, ipp_t* message) {
  const NotifiedEvent event = readNotification(message);
  if (!event.needsLookups()) return forwardLookedUp(event, {});
  std::optional<LookedUp> answers;
  bool onItsWay = false;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    const auto it = _answers.find(record.sequence);
    if (it != _answers.end() && it->second.eventCrc == eventCrc(record.payload)) {
      answers = it->second.answers;
    } else {
      const uint64_t first = firstUnanswered();
      onItsWay = first != 0 && first <= record.sequence && !_silent;
    }
  }
  if (!answers) answers = storedAnswers(record);
  if (answers) return forwardLookedUp(event, *answers);
  if (onItsWay) return std::nullopt;
  // Not answered and never will be in this process, or the scheduler does not answer the stage:
  // looked up now, as without the stage, which waits and tells why as ever.
  return processEvent(message);
}

std::optional<LookedUp> LookupStage::answersFor(const JournalRecord& record) {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    const auto it = _answers.find(record.sequence);
    if (it != _answers.end() && it->second.eventCrc == eventCrc(record.payload))
      return it->second.answers;
  }
  return storedAnswers(record);
}

std::optional<LookedUp> LookupStage::storedAnswers(const JournalRecord& record) {
  if (!_facts) return std::nullopt;
  const uint32_t crc = eventCrc(record.payload);
  JournalRecord stored;
  while (_facts->front(stored)) {
    const auto f = decodeFacts(stored.payload);
    if (f && f->sequence == record.sequence && f->eventCrc == crc) return f->answers;
    // Those of a later event wait for it. What else comes first is never to be used: the
    // answers of events delivered before, or of another event under this number, or of a
    // journal that numbered further than this one.
    if (f && f->sequence > record.sequence && f->sequence < _journal.nextSequence()) break;
    if (!_facts->pop()) {
      logMessage("ERROR", "facts file %s: cannot mark answers delivered (%s)",
                 _facts->path().c_str(), std::strerror(errno));
      break;
    }
  }
  return std::nullopt;
}

void LookupStage::waitForAnswers(uint64_t sequence, Clock::time_point until) const {
  std::unique_lock<std::mutex> lock(_mutex);
  _changed.wait_until(lock, until, [&] {
    const uint64_t first = firstUnanswered();
    return _silent || _stopping || first == 0 || first > sequence;
  });
}

void LookupStage::delivered(uint64_t sequence) {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _deliveredThrough = std::max(_deliveredThrough, sequence);
    _answers.erase(_answers.begin(), _answers.upper_bound(sequence));
    // Those the stage has not reached went out looked up as they left, or were set aside.
    _backlogNext = std::max(_backlogNext, sequence + 1);
    while (!_queue.empty() && _queue.front().sequence <= sequence) _queue.pop_front();
    _changed.notify_all();
  }
  popDelivered();
}

void LookupStage::sync() {
  if (!_facts) return;
  popDelivered();
  _facts->sync();
}

void LookupStage::popDelivered() {
  if (!_facts) return;
  uint64_t through;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    through = _deliveredThrough;
  }
  JournalRecord record;
  while (_facts->front(record)) {
    const auto f = decodeFacts(record.payload);
    // Facts are in event order, so the first one past the mark ends the loop: with the mark at 20
    // and records 18, 20 and 23, two are popped. A record that does not decode is popped as well;
    // otherwise it would hold up all those behind it.
    if (f && f->sequence > through) break;
    if (!_facts->pop()) {
      logMessage("ERROR", "facts file %s: cannot mark answers delivered (%s)",
                 _facts->path().c_str(), std::strerror(errno));
      break;
    }
  }
}

bool LookupStage::answersStored(const JournalRecord& record) {
  // Both files hold their records in event order: the stored answers are read along.
  while (_storedFacts && _nextStored.sequence < record.sequence) {
    JournalRecord stored;
    off_t at = 0;
    if (!_storedFacts->next(stored, at)) {
      _storedFacts.reset();
      break;
    }
    if (auto f = decodeFacts(stored.payload)) _nextStored = std::move(*f);
  }
  return _nextStored.sequence == record.sequence &&
         _nextStored.eventCrc == eventCrc(record.payload);
}

std::vector<LookupStage::Work> LookupStage::readBacklog() {
  std::vector<Work> batch;
  while (!_backlogLeft.empty() && batch.size() < kBatch) {
    batch.push_back(_backlogLeft.front());
    _backlogLeft.pop_front();
  }
  JournalRecord record;
  off_t offset = 0;
  while (_backlog && batch.size() < kBatch) {
    if (!_backlog->next(record, offset)) {
      if (_backlog->failed()) {
        logMessage("ERROR",
                   "journal %s: cannot read its waiting events back (%s); they are "
                   "looked up as they leave",
                   _journal.path().c_str(), std::strerror(errno));
      }
      _backlog.reset();
      _storedFacts.reset();
      break;
    }
    batch.push_back({record.sequence, offset, true, answersStored(record)});
  }
  return batch;
}

void LookupStage::run() {
  for (;;) {
    std::vector<Work> batch;
    std::vector<Work> ahead;  // waiting after the batch
    bool backlog = false;
    {
      std::unique_lock<std::mutex> lock(_mutex);
      _changed.wait(lock, [&] {
        return _stopping || (!_backlogDone && _backlogNext < _backlogEnd) || !_queue.empty();
      });
      if (_stopping) return;
      backlog = !_backlogDone && _backlogNext < _backlogEnd;
      // Copies: the events stay queued, and so count as on their way, until answered.
      for (size_t i = 0; !backlog && i < _queue.size() && i < kBatch; ++i) {
        batch.push_back({_queue[i].sequence, _queue[i].offset, false, false});
      }
      for (size_t i = batch.size(); !backlog && i < _queue.size() && i < kAhead; ++i) {
        ahead.push_back({_queue[i].sequence, _queue[i].offset, false, false});
      }
    }
    if (backlog) {
      batch = readBacklog();
      if (batch.empty()) {
        std::lock_guard<std::mutex> lock(_mutex);
        _backlogDone = true;
        _changed.notify_all();
        continue;
      }
    } else {
      _backlog.reset();
      _storedFacts.reset();
      _backlogLeft.clear();
    }
    // Where it fails, the scheduler is not answering: the batch's own look-ups find that out
    // and wait as ever.
    ahead.insert(ahead.begin(), batch.begin(), batch.end());
    askAhead(ahead);
    bool silent = false;
    uint64_t stuck = 0;
    size_t answered = 0;
    std::vector<uint64_t> inFile;  // answers appended to the facts file by this batch
    size_t done = 0;
    for (; done < batch.size(); ++done) {
      const Work& event = batch[done];
      {
        std::lock_guard<std::mutex> lock(_mutex);
        // Stopping ends the thread after the look-up under way, not after the whole batch.
        if (_stopping) break;
        if (event.backlog) {
          // Delivered meanwhile, looked up as it left: nothing to do.
          if (event.sequence < _backlogNext) continue;
          _backlogNext = event.sequence;
          if (event.stored) {
            markAnswered(event);
            _changed.notify_all();
            continue;
          }
        } else if (_queue.empty() || _queue.front().sequence != event.sequence) {
          continue;
        }
      }
      JournalRecord record;
      if (!_journal.recordAt(event.offset, event.sequence, record)) {
        // Not there to read: delivery looks it up as it leaves, if it has not left already.
        std::lock_guard<std::mutex> lock(_mutex);
        markAnswered(event);
        _changed.notify_all();
        continue;
      }
      EventFacts facts;
      if (!lookUp(event.sequence, record.payload, facts)) {
        silent = true;
        stuck = event.sequence;
        break;
      }
      const bool stored = facts.sequence != 0 && store(facts);
      std::lock_guard<std::mutex> lock(_mutex);
      if (facts.sequence != 0) _answers[facts.sequence] = facts;
      if (stored) inFile.push_back(facts.sequence);
      markAnswered(event);
      _silent = false;
      _changed.notify_all();
      ++answered;
    }
    if (backlog) {
      _backlogLeft.insert(_backlogLeft.begin(), batch.begin() + static_cast<ptrdiff_t>(done),
                          batch.end());
    }
    if (_facts && answered > 0 && !_facts->commit()) {
      logMessage("ERROR", "facts file %s: cannot sync %zu answers to disk (%s)",
                 _facts->path().c_str(), answered, std::strerror(errno));
    }
    if (!inFile.empty()) {
      // Committed, synced or not, they are the facts file's to show to delivery.
      std::lock_guard<std::mutex> lock(_mutex);
      for (uint64_t sequence : inFile) _answers.erase(sequence);
    }
    if (silent) {
      std::unique_lock<std::mutex> lock(_mutex);
      _silent = true;
      _changed.notify_all();
      _changed.wait_for(lock, _retryInterval,
                        [&] { return _stopping || firstUnanswered() != stuck; });
      if (_stopping) return;
    }
  }
}

bool LookupStage::lookUp(uint64_t sequence, const std::string& payload, EventFacts& facts) {
  IppMessage message = parseIppMessage(payload);
  if (!message) return true;  // delivery drops it as unreadable
  NotifiedEvent event = readNotification(message.get());
  if (!event.needsLookups()) return true;

  const auto now = Clock::now();
  schedulerUnanswered();
  if (event.subscriptionId != 0 && event.subscriptionId != _judgedSubscription) {
    judgeSubscription(event.subscriptionId);
  }

  const std::string& printer = event.isJob ? event.job.printerName : event.printer.printerName;
  const bool deleted = event.isPrinter && event.keyword == "printer-deleted";
  if (event.isPrinter && dropsCachedModel(event.keyword) && !deleted) _cache.drop(printer);
  std::optional<std::string> makeAndModel = _cache.find(printer, now);
  if (deleted) _cache.drop(printer);
  if (!makeAndModel) {
    makeAndModel = listedMakeAndModel(printer);
    if (schedulerUnanswered()) return false;
    if (makeAndModel && !deleted) {
      _cache.store(printer, *makeAndModel, now);
    } else {
      _cache.drop(printer);
    }
  }

  facts.sequence = sequence;
  facts.eventCrc = eventCrc(payload);
  facts.answers.ownPrinter = isOwnMakeAndModel(makeAndModel.value_or(""));
  if (event.isJob && !facts.answers.ownPrinter) {
    const JobEvent& job = event.job;
    std::optional<JobAnswer> answer = _jobs.find(printer, job.jobId, sequence, job.jobState);
    if (!answer) {
      if (!askJobs(printer, {job.jobId}, sequence)) return false;
      answer = _jobs.find(printer, job.jobId, sequence, job.jobState);
    }
    // As lookupJob leaves them: a job the list does not hold keeps the notification's printer.
    facts.answers.jobPrinter = job.printerName;
    if (answer && answer->found) {
      facts.answers.creationTime = answer->job.creationTime;
      facts.answers.completedTime = answer->job.completedTime;
      facts.answers.jobPrinter = answer->job.dest;
    }
  }
  return true;
}

bool LookupStage::askAhead(const std::vector<Work>& window) {
  std::vector<std::pair<std::string, int32_t>> wanted;
  uint64_t last = 0;
  const auto now = Clock::now();
  for (const Work& event : window) {
    last = std::max(last, event.sequence);
    if (event.sequence <= _askedThrough || (event.backlog && event.stored)) continue;
    JournalRecord record;
    if (!_journal.recordAt(event.offset, event.sequence, record)) continue;
    IppMessage message = parseIppMessage(record.payload);
    if (!message) continue;
    const NotifiedEvent notified = readNotification(message.get());
    if (!notified.isJob) continue;
    const JobEvent& job = notified.job;
    // An own printer's jobs are not looked up; one not known yet is asked about all the same.
    if (const auto model = _cache.find(job.printerName, now); model && isOwnMakeAndModel(*model)) {
      continue;
    }
    if (!_jobs.find(job.printerName, job.jobId, event.sequence, job.jobState)) {
      wanted.emplace_back(job.printerName, job.jobId);
    }
  }
  _askedThrough = std::max(_askedThrough, last);
  for (const JobQuestion& question : planJobQuestions(wanted, kWidestQuestion)) {
    std::vector<int32_t> ids;
    for (const auto& [printer, id] : wanted) {
      if (printer == question.printer && id >= question.firstJobId &&
          id < question.firstJobId + question.limit) {
        ids.push_back(id);
      }
    }
    if (!askJobs(question.printer, std::move(ids), last)) return false;
  }
  return true;
}

bool LookupStage::askJobs(const std::string& printer, std::vector<int32_t> ids, uint64_t asOf) {
  if (ids.empty()) return true;
  std::sort(ids.begin(), ids.end());
  const std::optional<std::vector<ListedJob>> listed =
      listJobs(printer, ids.front(), ids.back() - ids.front() + 1);
  if (!listed) return false;
  _jobs.learn(printer, ids, *listed, asOf);
  return true;
}

void LookupStage::judgeSubscription(int32_t subscriptionId) {
  // Whether the events that drop entries reach this process: only the scheduler can tell, and
  // only when its policy shows the subscription's events to the notifier's user.
  ipp_t* request = ippNewRequest(IPP_OP_GET_SUBSCRIPTION_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id",
                subscriptionId);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
               "notify-events");
  // cupsDoRequest frees the request, so only the response needs an owner. On failure the cache
  // keeps its current setting, which is the short life at first.
  IppMessage response(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/"));
  if (!response) return;  // asked again at the next event
  _judgedSubscription = subscriptionId;
  // The transparent comparator lets count take a string_view. A response without notify-events
  // leaves the set empty, which selects the short life.
  std::set<std::string, std::less<>> events;
  if (ipp_attribute_t* attribute =
          ippFindAttribute(response.get(), "notify-events", IPP_TAG_KEYWORD)) {
    for (int i = 0; i < ippGetCount(attribute); ++i) {
      if (const char* name = ippGetString(attribute, i, nullptr)) events.insert(name);
    }
  }
  const bool all = events.count("all") > 0;
  // One missing event is enough to refuse: a subscription with the other three but not
  // printer-config-changed gives entries 5 s, since that change would go unnoticed.
  const bool lifelong = std::all_of(kDroppingEvents.begin(), kDroppingEvents.end(),
                                    [&](std::string_view e) { return all || events.count(e) > 0; });
  _cache.setLifelong(lifelong);
  const std::string life =
      lifelong ? std::string("for the life of the process")
               : "for " + std::to_string(PrinterModelCache::kShortLife.count()) + " s at most";
  logMessage("DEBUG", "printer make-and-model cached %s: subscription %d %s", life.c_str(),
             static_cast<int>(subscriptionId),
             lifelong ? "brings the events that change it" : "may not bring all that change it");
}

bool LookupStage::store(const EventFacts& facts) {
  if (!_facts) return false;
  const std::string payload = encodeFacts(facts);
  const Journal::AppendResult result =
      _facts->append(payload, static_cast<int64_t>(std::time(nullptr)));
  if (result == Journal::AppendResult::Appended) {
    _unstored = 0;
    return true;
  }
  if (_unstored++ == 0) {
    logMessage("ERROR",
               "facts file %s: cannot store the look-ups (%s); kept in memory until delivered",
               _facts->path().c_str(),
               result == Journal::AppendResult::Full ? "SpoolLimit reached" : std::strerror(errno));
  }
  return false;
}

}  // namespace quorvane::notifier
