#ifndef QUORVANE_TESTS_NOTIFIER_IPPEVENTS_H_
#define QUORVANE_TESTS_NOTIFIER_IPPEVENTS_H_

// IPP event notifications as the CUPS scheduler writes them to a notifier: one
// event-notification group holding the subscription's attributes, then those of the printer
// and, for job events, of the job.

#include <cups/cups.h>

#include <memory>
#include <string>
#include <vector>

namespace quorvane::testsupport {

struct IppDelete {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using Ipp = std::unique_ptr<ipp_t, IppDelete>;

// Subscription attributes only: charset, language, ids, the keyword, up-time and text.
Ipp baseEvent(const std::string& keyword, const std::string& text = "Event text.");

// A printer event for `printer` in the given IPP printer state (3 idle, 4 processing, 5
// stopped).
Ipp printerEvent(const std::string& keyword, const std::string& printer, int printerState = 3);

// A job event: the printer's attributes, then notify-job-id, job-state and job-name.
Ipp jobEvent(const std::string& keyword, const std::string& printer, int jobId,
             const std::string& jobName, int jobState, int printerState = 3);

// Removes every attribute of that name.
void removeAttribute(ipp_t* event, const std::string& name);

// The bytes ippWriteFile writes for the events, one message after the other.
std::string encode(const std::vector<Ipp>& events);
std::string encode(ipp_t* event);

}  // namespace quorvane::testsupport

#endif  // QUORVANE_TESTS_NOTIFIER_IPPEVENTS_H_
