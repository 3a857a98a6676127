#include "Process.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using quorvane::testsupport::Environment;
using quorvane::testsupport::run;
using quorvane::testsupport::RunOptions;

// A child that exits without reading its input used to end the test process with SIGPIPE
// when it was gone before the input was written.
TEST(RunTest, ChildThatIgnoresItsInputDoesNotKillTheCaller) {
  RunOptions options;
  options.input = std::string(1 << 20, 'x');  // more than a pipe holds
  const auto result = run({"true"}, Environment(), options);
  EXPECT_TRUE(result.exitedWith(0)) << result;
}

TEST(RunTest, CapturesBothStreamsAndTheStatus) {
  RunOptions options;
  options.input = "in\n";
  const auto result = run({"sh", "-c", "cat; echo err >&2; exit 3"}, Environment(), options);
  EXPECT_TRUE(result.exitedWith(3)) << result;
  EXPECT_EQ(result.out, "in\n");
  EXPECT_EQ(result.err, "err\n");
}

TEST(RunTest, KillsAChildThatOutlivesItsTimeout) {
  RunOptions options;
  options.timeout = std::chrono::milliseconds(200);
  const auto result = run({"sleep", "30"}, Environment(), options);
  EXPECT_TRUE(result.timedOut);
}

}  // namespace
