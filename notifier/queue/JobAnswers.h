#ifndef QUORVANE_NOTIFIER_JOBANSWERS_H_
#define QUORVANE_NOTIFIER_JOBANSWERS_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "SchedulerQueries.h"

// What the look-up stage learnt of jobs from the scheduler's job lists, so that it asks once
// per job rather than once per event, and about many jobs in one question (listJobs). An
// answer is kept per job and printer as the notification names it, with the last journal
// sequence number taken when it was asked for: every event up to that number happened before
// the question, so the answer is what a look-up made for that event then would have found.
// A later event may use it only where the answer cannot have changed since:
//   - a finished job (a completion time): its times and destination never change again;
//   - a job not finished then, for an event that does not finish it either (its job-state is
//     pending, held, processing or stopped): its creation time and destination stay, and its
//     completion time is still 0. A job moved to another printer is named by the new one.
// Anything else, and every job the list did not hold, is asked about again.
namespace quorvane::notifier {

struct JobAnswer {
  bool found = false;  // the printer's list held the job
  ListedJob job;
  uint64_t asOf = 0;  // the last journal sequence taken when it was asked for
};

// Whether an event in this job-state (an IPP enum value, 0 when the notification has none)
// may finish its job: canceled, aborted, completed, or not known.
bool mayFinishJob(int32_t jobState);

// Whether `answer` holds for an event of its job numbered `sequence` in `jobState`.
bool answerHolds(const JobAnswer& answer, uint64_t sequence, int32_t jobState);

// One question to the scheduler: the printer's jobs from `firstJobId` on, `limit` of them.
struct JobQuestion {
  std::string printer;
  int32_t firstJobId = 0;
  int limit = 0;
  bool operator==(const JobQuestion&) const = default;
};

// The questions that cover the jobs wanted, per printer in the order they are given, each over
// a run of ids no wider than `widest`.
std::vector<JobQuestion> planJobQuestions(
    const std::vector<std::pair<std::string, int32_t>>& wanted, int widest);

class JobAnswers {
 public:
  static constexpr size_t kCapacity = 8192;

  // The answer for an event, when one holds (answerHolds).
  std::optional<JobAnswer> find(const std::string& printer, int32_t jobId, uint64_t sequence,
                                int32_t jobState) const;
  // What a question found: `listed` are the jobs the printer's list gave for ids `asked`.
  void learn(const std::string& printer, const std::vector<int32_t>& asked,
             const std::vector<ListedJob>& listed, uint64_t asOf);
  size_t size() const { return _answers.size(); }

 private:
  // By job id first: a full map makes room by forgetting the oldest jobs.
  std::map<std::pair<int32_t, std::string>, JobAnswer> _answers;
};

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_JOBANSWERS_H_
