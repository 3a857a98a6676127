#include "SchedulerQueries.h"

#include <cctype>
#include <cstring>

#include "CupsHandles.h"

namespace notifier {

void upperCase(std::string& text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

std::string printerMakeAndModel(const std::string& printerName) {
  DestinationList dests;
  const cups_dest_t* dest = dests.find(printerName.c_str());
  if (!dest) return {};
  const char* makeAndModel =
      cupsGetOption("printer-make-and-model", dest->num_options, dest->options);
  return makeAndModel ? makeAndModel : "";
}

bool isOwnPrinter(const std::string& printerName) {
  std::string makeAndModel = printerMakeAndModel(printerName);
  upperCase(makeAndModel);
  return std::strncmp(makeAndModel.c_str(), "QUORVANE", 8) == 0;
}

void lookupJob(JobEvent& event) {
  // All users' jobs (myjobs 0), completed ones included (whichjobs -1).
  JobList jobs(event.printerName.c_str(), 0, CUPS_WHICHJOBS_ALL);
  event.creationTime = 0;
  event.completedTime = 0;
  for (int i = jobs.count() - 1; i >= 0; --i) {
    const cups_job_t& job = jobs[i];
    if (job.id != event.jobId) continue;
    event.printerName = job.dest ? job.dest : "";
    event.creationTime = static_cast<int32_t>(job.creation_time);
    event.completedTime = static_cast<int32_t>(job.completed_time);
    break;
  }
}

}  // namespace notifier
