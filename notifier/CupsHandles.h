#ifndef QUORVANE_NOTIFIER_CUPSHANDLES_H_
#define QUORVANE_NOTIFIER_CUPSHANDLES_H_

#include <cups/cups.h>

#include <cstdlib>
#include <memory>

// Owners for what the CUPS library hands out, each released the way the library prescribes.
namespace notifier {

struct IppDeleter {
  void operator()(ipp_t* message) const { ippDelete(message); }
};
using IppMessage = std::unique_ptr<ipp_t, IppDeleter>;

// Texts from cupsNotifySubject/cupsNotifyText are malloc'ed.
struct FreeDeleter {
  void operator()(char* text) const { std::free(text); }
};
using CupsText = std::unique_ptr<char, FreeDeleter>;

// The scheduler's job list, as cupsGetJobs fills it.
class JobList {
 public:
  JobList(const char* destination, int myJobs, int whichJobs)
      : _count(cupsGetJobs(&_jobs, destination, myJobs, whichJobs)) {}
  ~JobList() { cupsFreeJobs(_count, _jobs); }
  JobList(const JobList&) = delete;
  JobList& operator=(const JobList&) = delete;

  // 0 or less when there are none or the scheduler could not be asked.
  int count() const { return _count; }
  const cups_job_t& operator[](int i) const { return _jobs[i]; }

 private:
  cups_job_t* _jobs = nullptr;
  int _count;
};

// The destination list, as cupsGetDests fills it.
class DestinationList {
 public:
  DestinationList() : _count(cupsGetDests(&_dests)) {}
  ~DestinationList() { cupsFreeDests(_count, _dests); }
  DestinationList(const DestinationList&) = delete;
  DestinationList& operator=(const DestinationList&) = delete;

  // The destination of that name without an instance, or nullptr.
  cups_dest_t* find(const char* name) const { return cupsGetDest(name, nullptr, _count, _dests); }

 private:
  cups_dest_t* _dests = nullptr;
  int _count;
};

}  // namespace notifier

#endif  // QUORVANE_NOTIFIER_CUPSHANDLES_H_
