// The program as it runs installed setuid root, started by an account other than root. No
// test wrapper can follow it there (the loader ignores LD_PRELOAD paths in a setuid start),
// so only what happens before PAM is checked: this build names no allowed group, so the
// program serves no one but root, and says so without reading its input.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>

#include "PamHarness.h"

namespace {

using quorvane::testsupport::Environment;
using quorvane::testsupport::failureReply;
using quorvane::testsupport::PamHarness;
using quorvane::testsupport::run;
using quorvane::testsupport::RunOptions;
using quorvane::testsupport::TempDir;

TEST(SetuidTest, WithoutAGroupTheProgramServesNoOneButRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "making a setuid-root copy needs root";
  TempDir dir("quorvane-pam-setuid");
  struct statvfs fs;
  ASSERT_EQ(statvfs(dir.path().c_str(), &fs), 0);
  if ((fs.f_flag & ST_NOSUID) != 0) GTEST_SKIP() << "the temp dir ignores setuid bits";

  const std::string program = dir / "quorvane-pam";
  std::filesystem::copy_file(QUORVANE_PAM_PROGRAM, program);
  ASSERT_EQ(chown(program.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(program.c_str(), 04755), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);

  Environment env;
  // A sanitizer's leak check cannot stop the threads of a process it may not trace.
  env.set("ASAN_OPTIONS", "detect_leaks=0");
  RunOptions options;
  options.input = std::string("alice\n") + PamHarness::kAlicePassword + "\n";
  options.timeout = std::chrono::seconds(20);
  const auto result =
      run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", program}, env, options);
  EXPECT_TRUE(result.exitedWith(0)) << result;
  EXPECT_EQ(result.out, failureReply("Permission denied: no allowed group built in."));
  EXPECT_EQ(result.err, "");
}

}  // namespace
