#include "ServerCallsCheck.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "StatusFile.h"

namespace quorvane::doctor {
namespace {

// The status file says whether the server refuses the calls now: old refusals that a later
// accepted call mended, or that a hang followed, are not what the server does now.
TEST(ServerCallsCheck, CountsOnlyTheRefusalsSinceTheLastAcceptedCall) {
  constexpr int64_t kThen = 1765729000;
  const struct Case {
    const char* what;
    uint64_t failed;
    std::optional<uint64_t> sinceAccepted;  // nullopt: a file of an older notifier
    int64_t lastAccepted, lastFailure;
    bool refuses;
    const char* found;  // a phrase of the finding when it refuses
  } cases[] = {
      {"20 old faults, then a hang", 20, 0, kThen + 10, kThen + 500, false, ""},
      {"3 refusals since the last accepted call", 20, 3, kThen + 10, kThen + 20, true,
       ": 3 refused since the last accepted call, at "},
      {"refusals and none accepted", 2, 2, 0, kThen, true,
       ": 2 refused since the notifier started, none accepted; the last at "},
      {"an older notifier's file, a refusal last", 4, std::nullopt, kThen, kThen + 5, true,
       ": 4 refused since the notifier started, the last at "},
      {"an older notifier's file, an accepted call last", 4, std::nullopt, kThen + 5, kThen, false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    notifier::DeliveryStatus status;
    status.failed = c.failed;
    status.refusedSinceAccepted = c.sinceAccepted;
    status.lastAccepted = c.lastAccepted;
    status.lastFailure = c.lastFailure;
    status.lastRefused = c.lastFailure;
    status.lastRefusedReason = "fault response";
    status.lastFailureReason = "fault response";
    EXPECT_EQ(refusesCalls(status), c.refuses);
    if (!c.refuses) continue;
    const std::string found = refusalsFound("h:1", status);
    EXPECT_EQ(found.rfind("h:1 refuses the notifier's calls", 0), 0u) << found;
    EXPECT_NE(found.find(c.found), std::string::npos) << found;
    EXPECT_NE(found.find("(fault response)"), std::string::npos) << found;
  }
}

}  // namespace
}  // namespace quorvane::doctor
