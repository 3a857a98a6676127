#ifndef QUORVANE_NOTIFIER_SCHEDULERQUERIES_H_
#define QUORVANE_NOTIFIER_SCHEDULERQUERIES_H_

#include <string>

#include "Events.h"

// What the notifier asks the scheduler (found through CUPS_SERVER, which the scheduler sets
// for its notifiers). Nothing is cached: every question goes to the scheduler again.
namespace notifier {

// toupper() on every byte, read as unsigned.
void upperCase(std::string& text);

// The destination's "printer-make-and-model" option; empty when the scheduler does not list
// the destination or it has no such option.
std::string printerMakeAndModel(const std::string& printerName);

// True for the print-management system's own printers: make-and-model beginning with
// "QUORVANE" in any mix of case.
bool isOwnPrinter(const std::string& printerName);

// Fills creationTime and completedTime from the job list of the event's printer and takes the
// job's destination as printerName; a job the list does not hold gets both times 0.
void lookupJob(JobEvent& event);

}  // namespace notifier

#endif  // QUORVANE_NOTIFIER_SCHEDULERQUERIES_H_
