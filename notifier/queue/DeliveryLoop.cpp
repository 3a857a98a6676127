#include "DeliveryLoop.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <vector>

#include "AttributeDump.h"
#include "CupsHandles.h"
#include "DeadLetterRecord.h"
#include "NotificationReader.h"
#include "NotifierLog.h"
#include "RetryPolicy.h"
#include "ServerCall.h"
#include "Settings.h"

namespace quorvane::notifier {

namespace {

unsigned long long asCount(uint64_t n) { return static_cast<unsigned long long>(n); }

// The facts file beside the recipient's journal; null, with one ERROR line, when it cannot be
// opened or fails the journal's rules: the answers are then kept in memory only.
std::unique_ptr<Journal> openFactsJournal(const Journal& journal, const QueueSettings& settings) {
  const std::string path = factsPath(journal.path());
  std::string error;
  bool busy = false;
  std::vector<JournalNote> notes;
  // Its answers decide whether an event goes out at all (one of an own printer's does not):
  // only this user may have written them.
  JournalOptions options;
  options.sizeLimit = settings.factsLimit();
  options.owner = ::geteuid();
  std::unique_ptr<Journal> facts = Journal::open(path, options, error, busy, notes);
  if (!facts) {
    logMessage("ERROR", "facts file %s: %s; the look-ups are kept in memory only", path.c_str(),
               error.c_str());
    return nullptr;
  }
  for (const JournalNote& note : notes) logMessage("WARNING", "%s", note.text.c_str());
  return facts;
}

}  // namespace

DeliveryLoop::ProcessSetup::ProcessSetup() {
  // Only the intake receives SIGTERM: a signal in the middle of a call would break it off.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  // A server that cannot be reached leaves the event for a later try.
  callPolicy().holdUnreachable = true;
}

DeliveryLoop::DeliveryLoop(int fd, cups_lang_t* language, Journal& journal,
                           const QueueSettings& settings)
    : _language(language),
      _journal(journal),
      _callTimeout(settings.callTimeout),
      _retryInterval(settings.retryInterval),
      _server(serverName()),
      _box(journal, settings, _server),
      _lookups(journal, openFactsJournal(journal, settings), _retryInterval),
      _intake(fd, journal, &_lookups),
      _sources(_box, journal, _intake),
      _status(statusFilePath(journal.path()), _server, static_cast<int64_t>(::getpid()),
              journal.created(), [this] { return takingSide(); }),
      _waitingLog(_server) {}

int DeliveryLoop::run() {
  for (;;) {
    const Intake::Progress progress = _intake.progress();
    const Clock::time_point now = Clock::now();
    _box.checkRequest(now, StatusPublisher::kInterval);

    NextEvent event;
    if (!_sources.next(event)) {
      if (progress.ended) break;
      waitForEvents(progress);
      continue;
    }
    if (progress.ended && now >= progress.deadline) break;
    _status.waiting(backlog(), event.record.arrival);

    IppMessage message = parseIppMessage(event.record.payload);
    if (!message) {
      loseUnreadable(event);
      continue;
    }
    const Try tried = forward(event, message.get(), progress, now);
    if (!tried.delivery) {
      const StatusPublisher::HeldUp heldUp(_status, lost(), _box.waiting());
      _lookups.waitForAnswers(event.record.sequence,
                              progress.ended ? progress.deadline : Clock::now() + _retryInterval);
      continue;
    }
    if (*tried.delivery == Delivery::Done) {
      if (!answered(event, message.get(), tried.took, progress)) break;
      continue;
    }
    if (!failed(event, message.get(), *tried.delivery, progress)) break;
  }
  return finish();
}

void DeliveryLoop::waitForEvents(const Intake::Progress& progress) {
  _status.waiting(0, 0);
  publish(false);
  _journal.sync();
  _lookups.sync();
  _intake.waitForRecords(progress.commits, Clock::now() + StatusPublisher::kInterval);
}

void DeliveryLoop::loseUnreadable(const NextEvent& event) {
  logMessage("ERROR", "journal %s: event %llu cannot be read back and is lost",
             _sources.pathOf(event).c_str(), asCount(event.record.sequence));
  ++_lostHere;
  _sources.pop(event);
  forgetFacts(event);
}

DeliveryLoop::Try DeliveryLoop::forward(const NextEvent& event, ipp_t* message,
                                        const Intake::Progress& progress, Clock::time_point now) {
  std::optional<double> secondsLeft;
  if (progress.ended) secondsLeft = std::chrono::duration<double>(progress.deadline - now).count();
  callPolicy().timeout = callTimeLimit(_callTimeout, _slowServer, secondsLeft);
  // The notification is checked whole once, at its first try, as the plain loop checks it.
  const bool firstTry = _checked != event.id();
  CupsText subject(firstTry ? cupsNotifySubject(_language, message) : nullptr);
  CupsText text(firstTry ? cupsNotifyText(_language, message) : nullptr);
  forgetLastCall();
  const Clock::time_point start = Clock::now();
  Try tried;
  {
    const StatusPublisher::HeldUp heldUp(_status, lost(), _box.waiting());
    // A journaled event goes out from the answers looked up when it was taken, a re-queued one
    // from those it was set aside with; one without any (held in memory, or set aside before it
    // was looked up) is looked up now.
    if (event.source == EventSource::Journal) {
      tried.delivery = _lookups.forward(event.record, message);
    } else if (event.answers) {
      tried.delivery = forwardLookedUp(readNotification(message), *event.answers);
    } else {
      tried.delivery = processEvent(message);
    }
  }
  tried.took = Clock::now() - start;
  if (firstTry) {
    _checked = event.id();
    if (!subject || !text) {
      printStderr("ERROR: Missing attributes in event notification!\n");
      dumpAttributes(message, 4);
    }
  }
  return tried;
}

bool DeliveryLoop::answered(const NextEvent& event, ipp_t* message, Clock::duration callTime,
                            const Intake::Progress& progress) {
  const bool refused = lastCall().made && lastCall().result != kCallAccepted;
  if (lastCall().made) {
    if (refused) {
      _status.refused(lastCall().reason);
    } else {
      _status.accepted();
    }
    if (callTime < std::chrono::seconds(_callTimeout)) _slowServer = false;
  }
  _waitingLog.resumed(_journal.waiting());
  _tries.reset();
  if (refused) {
    // A refusal is the administrator's to mend (a key, a printer the server does not know, a
    // fault of the server's): the event waits in the dead letters for --requeue meanwhile.
    if (setAside(event, message, "refused by the server: " + lastCall().reason, 1)) return true;
    // With no room for it there, delivery waits rather than lose it.
    _status.retrying(_retryInterval, 0);
    publish(false);
    if (progress.ended) return false;
    _journal.sync();
    pause(_retryInterval);
    return true;
  }
  if (!_sources.pop(event)) {
    logMessage("ERROR", "journal %s: cannot mark an event delivered (%s); it may be sent again",
               _sources.pathOf(event).c_str(), std::strerror(errno));
  }
  forgetFacts(event);
  // The file must not show the event as accepted and still waiting at once.
  if (const uint64_t left = backlog(); left > 0) {
    _status.waiting(left);
  } else {
    _status.waiting(0, 0);
  }
  publish(false);
  return true;
}

bool DeliveryLoop::failed(const NextEvent& event, ipp_t* message, Delivery delivery,
                          const Intake::Progress& progress) {
  const Trouble trouble = troubleOf(delivery);
  std::string reason = reasonOf(trouble);
  _status.retried(reason);
  if (trouble == Trouble::NoAnswer) _slowServer = true;
  const int tries = _tries.add(event.id(), trouble);

  RetryDecision next = decideRetry(trouble, tries, _retryInterval);
  bool probeAnswered = false;
  if (next.probe) {
    const StatusPublisher::HeldUp heldUp(_status, lost(), _box.waiting());
    probeAnswered = serverAnswersProbe();
  }
  if (probeAnswered) {
    // The server takes other calls, only not this one: the event is what it has against.
    next.setAside = true;
    reason = "the server answers other calls, not this event (" + reason + ")";
  }
  if (next.setAside) {
    if (setAside(event, message, reason, tries)) return true;
    _tries.reset();
    next = decideRetry(trouble, 0, _retryInterval);
  }
  _waitingLog.waiting(trouble, reason, callPolicy().timeout, _journal.waiting(), next.wait);
  _status.retrying(next.wait, marksTheEvent(trouble) ? tries : 0);
  publish(false);
  if (progress.ended) return false;
  _journal.sync();
  pause(next.wait);
  return true;
}

bool DeliveryLoop::setAside(const NextEvent& event, ipp_t* message, const std::string& reason,
                            int tries) {
  const std::string what = summarizeNotification(message);
  DeadLetter letter;
  letter.notification = event.record.payload;
  letter.journalSequence = event.journalSequence;
  letter.answers =
      event.source == EventSource::Journal ? _lookups.answersFor(event.record) : event.answers;
  if (_box.put(letter, event.record.arrival, event.source == EventSource::Journal) &&
      _sources.pop(event)) {
    forgetFacts(event);
    const std::string after = tries > 1 ? formatText(" after %d tries", tries) : std::string();
    logMessage("ERROR",
               "%s: event set aside in %s%s: %s: %s; delivery goes on behind it "
               "(quorvane-notifier --requeue %s tries it again)",
               _server.c_str(), _box.path().c_str(), after.c_str(), what.c_str(), reason.c_str(),
               _server.c_str());
    _status.setAside();
    _tries.reset();
    _waitingLog.forget();
    _setAsideFailing = false;
    publish(false);
    return true;
  }
  // Once per spell: every try while the dead letters take nothing would say the same.
  if (!_setAsideFailing) {
    logMessage("ERROR",
               "%s: cannot set an event aside in %s (%s); it stays first, and delivery waits "
               "until it can: %s",
               _server.c_str(), _box.path().c_str(), _box.failure().c_str(), what.c_str());
    _setAsideFailing = true;
  }
  return false;
}

void DeliveryLoop::pause(std::chrono::seconds wait) {
  const Clock::time_point start = Clock::now();
  const Clock::time_point until = start + wait;
  const uint64_t fullBefore = _intake.progress().full;
  while (Clock::now() < until &&
         !_intake.waitForEnd(std::min(until, Clock::now() + StatusPublisher::kInterval)).ended) {
    _status.waiting(backlog());
    publish(false);
    // New events find the journal full: every second of waiting now loses events, so the
    // server is tried again at once, at most once a second.
    if (_intake.progress().full != fullBefore &&
        Clock::now() - start >= StatusPublisher::kInterval) {
      break;
    }
  }
}

void DeliveryLoop::forgetFacts(const NextEvent& event) {
  if (event.source == EventSource::Journal) _lookups.delivered(event.record.sequence);
}

int DeliveryLoop::finish() {
  _journal.sync();
  if (const size_t held = _intake.unjournaled(); held > 0) {
    logMessage("ERROR", "%zu events that the journal could not take are lost at the stop", held);
    _lostHere += held;
  }
  JournalRecord first;
  _status.waiting(backlog(), _journal.front(first) ? first.arrival : 0);
  publish(true);
  // The intake ends the process itself if this waits for a scheduler that does not answer.
  _lookups.stop();
  _intake.deliveryFinished();
  if (const uint64_t left = _journal.waiting(); left > 0) {
    logMessage("INFO", "stopping with %llu events queued in %s for the next start", asCount(left),
               _journal.path().c_str());
  }
  return 0;
}

uint64_t DeliveryLoop::backlog() const { return _journal.waiting() + _intake.unjournaled(); }

StatusPublisher::TakingSide DeliveryLoop::takingSide() const {
  return StatusPublisher::TakingSide{backlog(), _intake.lost()};
}

uint64_t DeliveryLoop::lost() const {
  return _lostHere + _journal.eventsLost() + _box.eventsLost();
}

void DeliveryLoop::publish(bool now) { _status.publish(now, lost(), _box.waiting()); }

int DeliveryLoop::TryCount::add(EventId event, Trouble trouble) {
  if (event == _event && trouble == _trouble) return ++_count;
  _event = event;
  _trouble = trouble;
  _count = 1;
  return _count;
}

}  // namespace quorvane::notifier
