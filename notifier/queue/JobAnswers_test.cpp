/*
 * Checks the reuse rule, the planning of questions and the store of answers on plain values,
 * without a scheduler. The first two tests run tables of cases through one free function each and
 * print the case's text on a mismatch. The third works on a single JobAnswers whose contents build
 * up from step to step, so its order matters.
 */
#include "JobAnswers.h"

#include <gtest/gtest.h>

namespace quorvane::notifier {
namespace {

constexpr int32_t kPending = 3;
constexpr int32_t kProcessing = 5;
constexpr int32_t kStopped = 6;
constexpr int32_t kCanceled = 7;
constexpr int32_t kCompleted = 9;

// Only what answerHolds reads of an answer varies here; a `completed` of 0 makes the job
// unfinished.
JobAnswer answer(bool found, int32_t completed, uint64_t asOf) {
  JobAnswer a;
  a.found = found;
  a.job = {42, "office", 1700000000, completed};
  a.asOf = asOf;
  return a;
}

TEST(JobAnswers, AnAnswerHoldsWhereALookUpForTheEventWouldHaveFoundTheSame) {
  // Most cases sit on either side of asOf 10: event 10 is still covered, even when it completes
  // the job, while event 11 has to pass the later checks.
  struct Case {
    const char* what;
    JobAnswer answer;
    uint64_t sequence;
    int32_t jobState;
    bool holds;
  } cases[] = {
      {"asked after the event", answer(true, 0, 10), 10, kCompleted, true},
      {"not listed, asked after the event", answer(false, 0, 10), 7, kPending, true},
      {"not listed, a later event", answer(false, 0, 10), 11, kPending, false},
      {"finished: never changes again", answer(true, 1700000060, 10), 99, kCompleted, true},
      {"unfinished, a later event that does not finish it", answer(true, 0, 10), 11, kProcessing,
       true},
      {"unfinished, stopped", answer(true, 0, 10), 11, kStopped, true},
      {"unfinished, a later event that finishes it", answer(true, 0, 10), 11, kCompleted, false},
      {"unfinished, a later cancel", answer(true, 0, 10), 11, kCanceled, false},
      {"unfinished, a later event without a job-state", answer(true, 0, 10), 11, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(answerHolds(c.answer, c.sequence, c.jobState), c.holds) << c.what;
  }
}

TEST(JobAnswers, QuestionsCoverEachPrintersRunsOfIds) {
  using Wanted = std::vector<std::pair<std::string, int32_t>>;
  // In the last case 4 - 1 = 3 is below the width of 4, so ids 1 and 4 share a question; 5 - 1 = 4
  // is not, so 5 starts the next one, and 9 is again 4 away.
  struct Case {
    const char* what;
    Wanted wanted;
    int widest;
    std::vector<JobQuestion> questions;
  } cases[] = {
      {"nothing", {}, 512, {}},
      {"one job", {{"office", 7}}, 512, {{"office", 7, 1}}},
      {"a run, asked twice over, out of order",
       {{"office", 9}, {"office", 7}, {"office", 9}, {"office", 8}},
       512,
       {{"office", 7, 3}}},
      {"two printers, in the order first wanted",
       {{"lab", 20}, {"office", 7}, {"lab", 21}},
       512,
       {{"lab", 20, 2}, {"office", 7, 1}}},
      {"a run wider than one question",
       {{"office", 1}, {"office", 4}, {"office", 5}, {"office", 9}},
       4,
       {{"office", 1, 4}, {"office", 5, 1}, {"office", 9, 1}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(planJobQuestions(c.wanted, c.widest), c.questions) << c.what;
  }
}

TEST(JobAnswers, LearntAnswersAreFoundPerPrinterAndTheOldestGoFirst) {
  JobAnswers answers;
  // Job 8 is asked about but not listed, so it is stored as not found.
  answers.learn("office", {7, 8}, {{7, "office", 1700000000, 1700000060}}, 20);
  const auto listed = answers.find("office", 7, 99, kCompleted);
  // FAIL returns from the test, so the optional is not dereferenced when empty.
  if (!listed) FAIL() << "a listed job's answer is kept";
  EXPECT_TRUE(listed->found);
  EXPECT_EQ(listed->job.completedTime, 1700000060);
  const auto unlisted = answers.find("office", 8, 20, kCompleted);
  if (!unlisted) FAIL() << "an unlisted job's answer holds for the events before it";
  EXPECT_FALSE(unlisted->found);
  EXPECT_FALSE(answers.find("office", 8, 21, kCompleted)) << "asked again for a later event";
  EXPECT_FALSE(answers.find("lab", 7, 1, kCompleted)) << "another printer's name";

  // Each pass adds one new key, so the loop stops exactly at the capacity, and 7 stays the lowest
  // id in the map.
  for (int32_t id = 100; answers.size() < JobAnswers::kCapacity; ++id) {
    answers.learn("office", {id}, {}, 20);
  }
  answers.learn("office", {90000}, {}, 20);
  EXPECT_EQ(answers.size(), JobAnswers::kCapacity);
  // Event 1 lies before asOf 20, so a kept answer would hold: a miss here means the entry is gone.
  EXPECT_FALSE(answers.find("office", 7, 1, kCompleted)) << "the oldest job is forgotten";
  EXPECT_TRUE(answers.find("office", 90000, 1, kCompleted));
}

}  // namespace
}  // namespace quorvane::notifier
