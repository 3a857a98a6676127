#include "RetryPolicy.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace quorvane::notifier {
namespace {

using std::chrono::seconds;

struct RetryCase {
  Trouble trouble;
  int sameWayTries;
  seconds retryInterval;
  RetryDecision expected;
};

constexpr RetryDecision waitFor(int s) { return {false, false, seconds(s)}; }
// The probe first; the wait when the server does not answer it either.
constexpr RetryDecision probeThenWait(int s) { return {false, true, seconds(s)}; }
constexpr RetryDecision kSetAside{true, false, seconds(0)};

TEST(RetryPolicyTest, WaitsBacksOffOrSetsAsideByTroubleAndTries) {
  const std::vector<RetryCase> cases = {
      // An outage of the server or the scheduler: the same wait however long it lasts, and the
      // event is never blamed for it.
      {Trouble::Unreachable, 1, seconds(30), waitFor(30)},
      {Trouble::Unreachable, 100, seconds(30), waitFor(30)},
      {Trouble::SchedulerUnanswered, 9, seconds(30), waitFor(30)},
      // "Not now": the same wait; from the third try the probe asks whether the server takes
      // other calls.
      {Trouble::Busy, 2, seconds(30), waitFor(30)},
      {Trouble::Busy, 3, seconds(30), probeThenWait(30)},
      {Trouble::Busy, 7, seconds(30), probeThenWait(30)},
      // No answer: the call may have been counted, so the waits double up to the longest wait;
      // a hung server looks the same for every event, so only the probe can blame the event.
      {Trouble::NoAnswer, 1, seconds(30), waitFor(30)},
      {Trouble::NoAnswer, 2, seconds(30), waitFor(60)},
      {Trouble::NoAnswer, 4, seconds(30), probeThenWait(240)},
      {Trouble::NoAnswer, 5, seconds(30), probeThenWait(300)},
      {Trouble::NoAnswer, 50, seconds(30), probeThenWait(300)},
      {Trouble::NoAnswer, 20, seconds(1), probeThenWait(300)},
      // A RetryInterval above the longest wait is kept as it is.
      {Trouble::NoAnswer, 3, seconds(600), probeThenWait(600)},
      // The server fails at the call (HTTP 500): back off, then set it aside.
      {Trouble::ServerError, 1, seconds(30), waitFor(30)},
      {Trouble::ServerError, 3, seconds(30), waitFor(120)},
      {Trouble::ServerError, 5, seconds(30), kSetAside},
      // The event itself fails the same way, server or scheduler there: back off, then set it
      // aside at the fifth try.
      {Trouble::Dropped, 1, seconds(30), waitFor(30)},
      {Trouble::Dropped, 4, seconds(30), waitFor(240)},
      {Trouble::Dropped, 5, seconds(30), kSetAside},
      {Trouble::Dropped, 6, seconds(30), kSetAside},
      {Trouble::SchedulerRefused, 3, seconds(2), waitFor(8)},
      {Trouble::SchedulerRefused, 5, seconds(2), kSetAside},
      // A set-aside that failed starts the count again.
      {Trouble::Dropped, 0, seconds(30), waitFor(30)},
  };
  for (const RetryCase& c : cases) {
    const RetryDecision got = decideRetry(c.trouble, c.sameWayTries, c.retryInterval);
    EXPECT_EQ(got, c.expected) << "trouble " << static_cast<int>(c.trouble) << ", try "
                               << c.sameWayTries << ", interval " << c.retryInterval.count()
                               << " s: set aside " << got.setAside << ", probe " << got.probe
                               << ", wait " << got.wait.count() << " s";
  }
}

TEST(RetryPolicyTest, CallTimeLimitWaitsLongerForASlowServerButNotPastTheStop) {
  struct Case {
    int callTimeout;
    bool slowServer;
    std::optional<double> secondsLeft;
    double expected;
  };
  const std::vector<Case> cases = {
      {60, false, std::nullopt, 60.0},  {60, true, std::nullopt, 300.0},
      {600, true, std::nullopt, 600.0}, {60, true, 12.5, 12.5},
      {60, false, 100.0, 60.0},         {5, false, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(callTimeLimit(c.callTimeout, c.slowServer, c.secondsLeft), c.expected)
        << c.callTimeout << " s, slow " << c.slowServer;
  }
}

}  // namespace
}  // namespace quorvane::notifier
