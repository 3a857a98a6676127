#ifndef QUORVANE_NOTIFIER_DELIVERYLOOP_H_
#define QUORVANE_NOTIFIER_DELIVERYLOOP_H_

#include <cups/ipp.h>
#include <cups/language.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "DeliveryTrouble.h"
#include "EventForwarder.h"
#include "EventSources.h"
#include "Intake.h"
#include "Journal.h"
#include "LookupStage.h"
#include "NotifierConfig.h"
#include "SetAsideBox.h"
#include "StatusPublisher.h"
#include "WaitingLog.h"

// The delivering side of the durable queue, on the main thread: it takes the first event still
// to deal with (EventSources.h) and forwards it exactly as the plain event loop would, from
// the answers looked up when it was taken (LookupStage.h). An event leaves once the server has
// answered its call, whatever the answer, or once it needs no call. When a try fails, the retry
// policy (RetryPolicy.h) says whether to wait, and how long, or to set the event aside
// (SetAsideBox.h) so that the events behind it go on; while it waits, the event stays first.
// What it does is shown in the status file (StatusPublisher.h) and, when it starts and stops
// waiting, in the log (WaitingLog.h).
namespace quorvane::notifier {

class DeliveryLoop {
 public:
  // Starts the look-up stage and the intake, which reads the notifications on `fd`; from here
  // on only the intake receives SIGTERM.
  DeliveryLoop(int fd, cups_lang_t* language, Journal& journal, const QueueSettings& settings);
  DeliveryLoop(const DeliveryLoop&) = delete;
  DeliveryLoop& operator=(const DeliveryLoop&) = delete;

  // Runs until the input ends, or SIGTERM arrives and what could be delivered within a few
  // seconds after that is. Returns the exit status, 0.
  int run();

 private:
  using Clock = Intake::Clock;

  // What the process must be before the threads of the queue start.
  struct ProcessSetup {
    ProcessSetup();
  };

  // One try of an event: its outcome (nullopt while its answers are still being looked up)
  // and how long it took.
  struct Try {
    std::optional<Delivery> delivery;
    Clock::duration took{};
  };

  // The tries in a row of the first event that failed the same way.
  class TryCount {
   public:
    int add(EventId event, Trouble trouble);
    void reset() { _count = 0; }

   private:
    EventId _event;
    Trouble _trouble = Trouble::None;
    int _count = 0;
  };

  // Nothing waits: the status shows it, what delivery did is synced, and the loop sleeps until
  // the intake commits more or the status is due.
  void waitForEvents(const Intake::Progress& progress);
  // The event's payload is not a notification: lost, with an ERROR line.
  void loseUnreadable(const NextEvent& event);
  Try forward(const NextEvent& event, ipp_t* message, const Intake::Progress& progress,
              Clock::time_point now);
  // The event was dealt with: it leaves, counted as the call's answer says; one the server
  // refused goes to the dead letters, and while they cannot take it delivery waits. False when
  // delivery is to stop.
  bool answered(const NextEvent& event, ipp_t* message, Clock::duration callTime,
                const Intake::Progress& progress);
  // The try failed: what the retry policy says is done. False when delivery is to stop.
  bool failed(const NextEvent& event, ipp_t* message, Delivery delivery,
              const Intake::Progress& progress);
  // Into the dead letters, with the answers it had and its journal number, and off its source,
  // with one ERROR line; `tries` of it failed. False, with one ERROR line per spell, when the
  // dead letters cannot take it: it stays first.
  bool setAside(const NextEvent& event, ipp_t* message, const std::string& reason, int tries);
  // Waits `wait` before the next try, unless the input ends first, keeping the status fresh.
  void pause(std::chrono::seconds wait);
  // What the look-up stage holds for a journaled event that left goes with it.
  void forgetFacts(const NextEvent& event);
  int finish();

  uint64_t backlog() const;
  // What the status file shows of the taking side, read on the publisher's thread.
  StatusPublisher::TakingSide takingSide() const;
  // Events lost on the delivering side, each with its ERROR line: unreadable, held in memory at
  // the stop, or taken by damage in the journal or the dead-letter file.
  uint64_t lost() const;
  void publish(bool now);

  ProcessSetup _setup;
  cups_lang_t* _language;
  Journal& _journal;
  int _callTimeout;
  std::chrono::seconds _retryInterval;
  std::string _server;
  SetAsideBox _box;
  LookupStage _lookups;
  Intake _intake;
  EventSources _sources;
  StatusPublisher _status;
  WaitingLog _waitingLog;

  uint64_t _lostHere = 0;           // events lost on the delivering side, damage aside
  std::optional<EventId> _checked;  // the event whose notification was checked whole
  TryCount _tries;
  // The server let a call go unanswered: calls wait longer for their answers.
  bool _slowServer = false;
  bool _setAsideFailing = false;  // the dead letters took nothing at the last try
};

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_DELIVERYLOOP_H_
