#include "ResultBoard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::doctor {
namespace {

using Clock = Deadline::Clock;

std::vector<std::string> idsOf(const CheckResults& results) {
  std::vector<std::string> ids;
  for (const CheckResult& r : results) ids.push_back(r.id);
  return ids;
}

// Work that ends in time gives all it made, and says whether it ran every check.
TEST(ResultBoard, AFinishedRunGivesEveryResultAndWhetherItWasComplete) {
  for (const bool complete : {true, false}) {
    SCOPED_TRACE(complete);
    const auto work = [complete](ResultBoard& board) {
      board.add({Verdict::Ok, "doctor.privileges", "root", "", {}, ""});
      board.add(CheckResults{{Verdict::Fail, "scheduler.answers", "no", "", {}, ""},
                             {Verdict::Warn, "pam.service", "none", "", {}, ""}});
      return complete;
    };
    const BoundedRun run = runWithin(Deadline::after(std::chrono::minutes{10}), work);
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.complete, complete);
    EXPECT_EQ(idsOf(run.results),
              (std::vector<std::string>{"doctor.privileges", "scheduler.answers", "pam.service"}));
  }
}

// A check blocked for good does not hold the run: at the deadline it returns what was made
// before the block, unfinished. The deadline's clock passes only once the first result is on
// the board, so what the run sees does not depend on the machine's speed.
TEST(ResultBoard, ADeadlineEndsTheWaitForABlockedCheckWithWhatWasMade) {
  struct Shared {
    std::atomic<bool> published{false};
    std::promise<void> release;
    std::promise<void> end;
  };
  const auto shared = std::make_shared<Shared>();
  std::shared_future<void> released = shared->release.get_future().share();
  std::future<void> ended = shared->end.get_future();
  const Clock::time_point at = Clock::time_point{} + std::chrono::hours{1};
  const Deadline deadline(at,
                          [shared, at] { return shared->published ? at : Clock::time_point{}; });
  const auto work = [shared, released](ResultBoard& board) {
    board.add({Verdict::Ok, "doctor.privileges", "root", "", {}, ""});
    shared->published = true;
    released.wait();
    board.add({Verdict::Ok, "scheduler.answers", "late", "", {}, ""});
    shared->end.set_value();
    return true;
  };
  const BoundedRun run = runWithin(deadline, work);
  EXPECT_FALSE(run.finished);
  EXPECT_FALSE(run.complete);
  EXPECT_EQ(idsOf(run.results), std::vector<std::string>{"doctor.privileges"});

  // The thread was left running; let it end before the test does.
  shared->release.set_value();
  EXPECT_EQ(ended.wait_for(std::chrono::minutes{1}), std::future_status::ready);
}

TEST(Deadline, CapsALimitToWhatIsLeft) {
  const Clock::time_point start = Clock::time_point{} + std::chrono::hours{1};
  Clock::time_point now = start;
  const Deadline deadline(start + std::chrono::seconds{3}, [&now] { return now; });
  const struct {
    Clock::duration elapsed;
    std::chrono::milliseconds limit;
    std::chrono::milliseconds capped;
    bool passed;
  } cases[] = {
      {std::chrono::seconds{0}, std::chrono::milliseconds{10000}, std::chrono::milliseconds{3000},
       false},
      {std::chrono::seconds{0}, std::chrono::milliseconds{2000}, std::chrono::milliseconds{2000},
       false},
      {std::chrono::milliseconds{2500}, std::chrono::milliseconds{2000},
       std::chrono::milliseconds{500}, false},
      // Never zero, which some calls take for "no limit".
      {std::chrono::seconds{3}, std::chrono::milliseconds{2000}, std::chrono::milliseconds{1},
       true},
      {std::chrono::seconds{9}, std::chrono::milliseconds{2000}, std::chrono::milliseconds{1},
       true},
  };
  for (const auto& c : cases) {
    now = start + c.elapsed;
    SCOPED_TRACE(std::chrono::duration<double>(c.elapsed).count());
    EXPECT_EQ(deadline.cap(c.limit), c.capped);
    EXPECT_EQ(deadline.passed(), c.passed);
  }
  EXPECT_FALSE(Deadline::never().passed());
  EXPECT_EQ(Deadline::never().cap(std::chrono::milliseconds{5000}),
            std::chrono::milliseconds{5000});
}

TEST(Deadline, WritesSecondsWholeOrInTenths) {
  EXPECT_EQ(secondsText(std::chrono::seconds{8}), "8 s");
  EXPECT_EQ(secondsText(std::chrono::milliseconds{2500}), "2.5 s");
  EXPECT_EQ(secondsText(std::chrono::milliseconds{6996}), "7 s");
  EXPECT_EQ(secondsText(std::chrono::milliseconds{1}), "0 s");
}

}  // namespace
}  // namespace quorvane::doctor
