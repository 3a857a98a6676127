#ifndef QUORVANE_NOTIFIER_SCHEDULERQUERIES_H_
#define QUORVANE_NOTIFIER_SCHEDULERQUERIES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Events.h"

// What the notifier asks the scheduler (found through CUPS_SERVER, which the scheduler sets
// for its notifiers). Nothing is cached here: every question goes to the scheduler again, and
// each one names a single printer or job, so its cost does not grow with the number of printers
// or the length of the job history. The connection and the mark of schedulerUnanswered are the
// calling thread's own.
namespace quorvane::notifier {

// True when a question since the last call could not be put to the scheduler at all (no
// connection, no answer), so that what the look-ups found means nothing; clears the mark.
bool schedulerUnanswered();

// Why the last question that could not be put was refused for good (the scheduler answered
// 403 Forbidden: asking again changes nothing), in words; empty when it was not refused so.
const std::string& schedulerRefusal();

// toupper() on every byte, read as unsigned.
void upperCase(std::string& text);

// The destination's "printer-make-and-model" as the scheduler's destination list gives it;
// empty when the list does not hold the destination (name compared without regard to case)
// or the destination has none.
std::string printerMakeAndModel(const std::string& printerName);

// As printerMakeAndModel, but nullopt when the list does not hold the destination or the
// scheduler could not be asked (schedulerUnanswered tells which).
std::optional<std::string> listedMakeAndModel(const std::string& printerName);

// True for a make-and-model beginning with "QUORVANE" in any mix of case.
bool isOwnMakeAndModel(std::string makeAndModel);

// True for the print-management system's own printers: make-and-model beginning with
// "QUORVANE" in any mix of case.
bool isOwnPrinter(const std::string& printerName);

// A job of a printer's job list, as the look-ups read it.
struct ListedJob {
  int32_t id = 0;
  std::string dest;  // the last segment of its printer URI
  int32_t creationTime = 0;
  int32_t completedTime = 0;
};
// The jobs of `printerName`'s job list (as lookupJob matches the printer) from `firstJobId`
// on, `limit` at most, in the order of their ids: one question for many jobs. Jobs the list
// would leave out (no id or no destination) are not among them; an empty list when the
// scheduler answers with an error. Nullopt when it could not be asked (schedulerUnanswered).
std::optional<std::vector<ListedJob>> listJobs(const std::string& printerName, int32_t firstJobId,
                                               int limit);

// Fills creationTime and completedTime from the event's job as the job list of the event's
// printer holds it, and takes the job's destination (the last segment of its printer URI) as
// printerName; a job that list does not hold gets both times 0 and keeps the printer name.
void lookupJob(JobEvent& event);

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_SCHEDULERQUERIES_H_
