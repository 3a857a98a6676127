#ifndef QUORVANE_NOTIFIER_LOOKUPSTAGE_H_
#define QUORVANE_NOTIFIER_LOOKUPSTAGE_H_

#include <cups/ipp.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "EventFacts.h"
#include "EventForwarder.h"
#include "JobAnswers.h"
#include "Journal.h"

// The look-ups of the delivery queue, made when an event is taken rather than when it leaves,
// so that what the server gets is what the scheduler knew when the event happened, however
// long the event waits and whatever the scheduler purges or changes meanwhile.
//
// When: the intake hands the events it appends to this stage a batch at a time, by where the
// journal holds them, in the commit that shows them to delivery and before delivery sees them;
// a thread of its own reads them back and looks them up in the order they were taken, as soon
// as it can, whether or not the server can be reached. The intake never waits for it. An event
// taken but not yet looked up when the process ended (a crash, a kill, the scheduler stopping)
// is looked up first thing at the next start, before anything is delivered.
//
// What: for a job or printer event, the make-and-model of the printer the notification names,
// which decides whether it is one of the system's own printers; for a job event of any other
// printer, the job's creation and completion times and its destination from the job list.
// Server events, and events the server has no method for, need no look-up.
// The job times are asked for once per job, many jobs of a printer in one question, for up to
// 4,096 events past the batch (JobAnswers.h): a burst of more jobs than the scheduler keeps is
// then asked about before it purges them, and costs it a question per run of jobs rather than
// one per event.
//
// Stored: the answers (EventFacts.h), durably, as a record of the recipient's facts file beside
// its journal, in event order, synced once per batch. Delivery reads them back from there, so
// that memory holds only the answers of the batch not synced yet (and those the file could not
// take), however many events wait. Facts leave that file as their events are delivered, and it
// is cut back to its header once nothing is left. A look-up the scheduler
// does not answer (or refuses) is tried again every RetryInterval, and later events wait behind
// it, since facts are stored in event order; meanwhile delivery asks for the first waiting event
// itself, as without this stage, and so waits and tells why as ever.
//
// Delivered: a job or printer event goes out from its notification and its stored answers only
// (forward), with no question to the scheduler; an own printer's event is done without a call.
// An event whose answers could not be made before it was due (the scheduler was stopping and
// no longer answered, or the facts of a record were damaged) is delivered as without this
// stage, looked up as it leaves.
//
// The printer look-up is made once per printer: the make-and-model is cached (at most
// PrinterModelCache::kCapacity printers) and dropped on that printer's printer-added,
// printer-modified, printer-config-changed and printer-deleted events, and when a look-up
// finds no such printer. A printer-deleted event itself is judged on the cached entry, the
// printer as it was. The entries live as long as the process when the scheduler says the
// subscription brings all four of those events; otherwise, since a change would go unseen,
// for PrinterModelCache::kShortLife only.
namespace quorvane::notifier {

// Whether an event of this kind drops the cached make-and-model of its printer.
bool dropsCachedModel(std::string_view keyword);

class PrinterModelCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kCapacity = 1024;
  static constexpr std::chrono::seconds kShortLife{5};

  void setLifelong(bool lifelong) { _lifelong = lifelong; }
  bool lifelong() const { return _lifelong; }
  // The cached make-and-model; nullopt when none, or when it is older than kShortLife and the
  // cache is not lifelong. Printer names are compared as the scheduler does, ASCII letters
  // without regard to case.
  std::optional<std::string> find(const std::string& printer, Clock::time_point now) const;
  // A full cache makes room by dropping the entry stored longest ago.
  void store(const std::string& printer, std::string makeAndModel, Clock::time_point now);
  void drop(const std::string& printer);
  size_t size() const { return _entries.size(); }

 private:
  struct Entry {
    std::string makeAndModel;
    Clock::time_point stored;
  };
  std::map<std::string, Entry> _entries;
  bool _lifelong = false;
};

class LookupStage {
 public:
  using Clock = std::chrono::steady_clock;

  // `journal` is the recipient's, opened; `facts` its facts file, opened (null: the answers are
  // kept in memory only, and one ERROR line said so). The events waiting in the journal since
  // before this start come first, in their order: the thread reads them back a batch at a time
  // beside the answers stored for them (JournalBacklog), and looks up those without, so that
  // memory at start does not grow with what waits. Make it before the intake. SIGTERM must be
  // blocked already.
  LookupStage(Journal& journal, std::unique_ptr<Journal> facts, std::chrono::seconds retryInterval);
  // Calls stop.
  ~LookupStage();
  LookupStage(const LookupStage&) = delete;
  LookupStage& operator=(const LookupStage&) = delete;

  // An event to look up: where the journal holds it, read back when its turn comes, so that a
  // burst the look-ups lag behind costs no memory for its notification.
  struct Taken {
    uint64_t sequence = 0;
    off_t offset = -1;
  };

  // The intake: events appended to the journal, in order, handed over together (one wake of
  // the stage for a whole batch rather than one per event).
  void taken(const std::vector<Taken>& events);

  // Delivery, for the journal's first waiting record and its notification: the outcome, or
  // nullopt while its answers are on their way (see waitForAnswers). The answers are those kept
  // in memory until the facts file shows them, else the facts file's first (those of events
  // delivered before, and any not made for this journal's events, leave it on the way).
  // Without answers, while the stage waits for the scheduler, or for good, looked up and
  // forwarded as processEvent does.
  std::optional<Delivery> forward(const JournalRecord& record, ipp_t* message);
  // The answers made for the journal's first waiting record, when there are any: what an event
  // set aside keeps, to go out with them again. Delivery's, as forward.
  std::optional<LookedUp> answersFor(const JournalRecord& record);
  // Waits until the answers for `sequence` are made, the scheduler stops answering, or `until`.
  void waitForAnswers(uint64_t sequence, Clock::time_point until) const;
  // The journal's events up to `sequence` are delivered: their answers go.
  void delivered(uint64_t sequence);
  // Frees what the facts file holds for delivered events and syncs its mark.
  void sync();
  // Ends the thread once the look-up under way is done (which may take as long as the
  // scheduler takes to answer), then syncs. For the end, once delivery is done.
  void stop();

  const PrinterModelCache& cache() const { return _cache; }

 private:
  // One event of a batch: taken by the intake, or waiting since before this start (with its
  // answers stored already, or not).
  struct Work {
    uint64_t sequence = 0;
    off_t offset = -1;
    bool backlog = false;
    bool stored = false;
  };

  void run();
  // The next batch of the events waiting since before this start: those a try left over, then
  // the journal's, read back. Empty once they are through.
  std::vector<Work> readBacklog();
  // Whether the facts file held answers for `record` when it was opened.
  bool answersStored(const JournalRecord& record);
  // The first event not answered yet (0: none); the mutex held.
  uint64_t firstUnanswered() const;
  // `event` is dealt with, answered or not; the mutex held.
  void markAnswered(const Work& event);
  // Asks the scheduler ahead about the jobs of the job events in `window` (a batch, and when
  // the stage is behind, the events waiting after it) that no answer holds for yet: one
  // question per printer for a run of job ids (JobAnswers.h). Events already read once are
  // passed over. False when the scheduler could not be asked.
  bool askAhead(const std::vector<Work>& window);
  // Asks about `ids` of `printer`'s jobs; the answers hold for the events up to `asOf`.
  bool askJobs(const std::string& printer, std::vector<int32_t> ids, uint64_t asOf);
  // False when the scheduler could not be asked.
  bool lookUp(uint64_t sequence, const std::string& payload, EventFacts& facts);
  void judgeSubscription(int32_t subscriptionId);
  // True when the facts file took them.
  bool store(const EventFacts& facts);
  // The facts file's answers for the journal's first waiting record; delivery's.
  std::optional<LookedUp> storedAnswers(const JournalRecord& record);
  void popDelivered();

  Journal& _journal;
  std::unique_ptr<Journal> _facts;  // the stage appends, delivery reads and pops
  std::chrono::seconds _retryInterval;
  PrinterModelCache _cache;    // the stage thread's own
  JobAnswers _jobs;            // the stage thread's own
  uint64_t _askedThrough = 0;  // the last event askAhead read
  int32_t _judgedSubscription = 0;
  uint64_t _unstored = 0;  // answers the facts file could not take, in a row

  // The stage thread's own: what waited in the journal and in the facts file at the start,
  // read back in step, the next stored answers, and the events of a try left over.
  std::unique_ptr<JournalBacklog> _backlog;
  std::unique_ptr<JournalBacklog> _storedFacts;
  EventFacts _nextStored;  // sequence 0: none read yet
  std::deque<Work> _backlogLeft;

  mutable std::mutex _mutex;
  mutable std::condition_variable _changed;
  // The events waiting since before this start, not answered yet: from _backlogNext up to
  // _backlogEnd, until the stage has read them all back.
  bool _backlogDone = true;
  uint64_t _backlogNext = 1;
  uint64_t _backlogEnd = 1;
  std::deque<Taken> _queue;  // taken, not yet answered; the first one is under way
  // Answers that the facts file does not show yet, or could not take (or there is none).
  std::map<uint64_t, EventFacts> _answers;
  bool _silent = false;
  bool _stopping = false;
  uint64_t _deliveredThrough = 0;

  std::thread _thread;
};

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_LOOKUPSTAGE_H_
