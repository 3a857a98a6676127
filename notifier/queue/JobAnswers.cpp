/*
 * Groups the jobs that events ask about into a few list questions, and keeps what came back for
 * later events. Nothing here talks to the scheduler: the caller takes the questions from
 * planJobQuestions, gets the lists itself and hands them to learn. After that, find gives out a
 * stored answer only where answerHolds accepts it. There is no lock, so calls on one JobAnswers
 * must not overlap while one of them is learn.
 */
#include "JobAnswers.h"

#include <algorithm>
#include <map>

namespace quorvane::notifier {

bool mayFinishJob(int32_t jobState) {
  // IPP job-state: 3 pending, 4 pending-held, 5 processing, 6 processing-stopped.
  return jobState < 3 || jobState > 6;
}

bool answerHolds(const JobAnswer& answer, uint64_t sequence, int32_t jobState) {
  // Comes before the look at `found`, so that "not listed" also counts as an answer up to and
  // including asOf.
  if (sequence <= answer.asOf) return true;
  if (!answer.found) return false;
  return answer.job.completedTime != 0 || !mayFinishJob(jobState);
}

std::vector<JobQuestion> planJobQuestions(
    const std::vector<std::pair<std::string, int32_t>>& wanted, int widest) {
  std::vector<std::string> printers;  // in the order first wanted
  std::map<std::string, std::vector<int32_t>> ids;
  for (const auto& [printer, id] : wanted) {
    if (ids.find(printer) == ids.end()) printers.push_back(printer);
    ids[printer].push_back(id);
  }
  std::vector<JobQuestion> questions;
  for (const std::string& printer : printers) {
    std::vector<int32_t>& list = ids[printer];
    std::sort(list.begin(), list.end());
    // unique drops only neighbours that are equal, so the sort must come first.
    list.erase(std::unique(list.begin(), list.end()), list.end());
    for (size_t i = 0; i < list.size();) {
      const int32_t first = list[i];
      size_t j = i;
      while (j + 1 < list.size() && list[j + 1] - first < widest) ++j;
      // The limit spans the gaps too: ids 7 and 9 give 9 - 7 + 1 = 3.
      questions.push_back({printer, first, list[j] - first + 1});
      i = j + 1;
    }
  }
  return questions;
}

std::optional<JobAnswer> JobAnswers::find(const std::string& printer, int32_t jobId,
                                          uint64_t sequence, int32_t jobState) const {
  const auto it = _answers.find({jobId, printer});
  if (it == _answers.end() || !answerHolds(it->second, sequence, jobState)) return std::nullopt;
  return it->second;
}

void JobAnswers::learn(const std::string& printer, const std::vector<int32_t>& asked,
                       const std::vector<ListedJob>& listed, uint64_t asOf) {
  for (int32_t id : asked) {
    JobAnswer answer;
    answer.asOf = asOf;
    const auto job =
        std::find_if(listed.begin(), listed.end(), [&](const ListedJob& j) { return j.id == id; });
    if (job != listed.end()) {
      answer.found = true;
      answer.job = *job;
    }
    // Replaces any earlier answer for this job and printer, whatever it held.
    _answers[{id, printer}] = answer;
  }
  while (_answers.size() > kCapacity) _answers.erase(_answers.begin());
}

}  // namespace quorvane::notifier
