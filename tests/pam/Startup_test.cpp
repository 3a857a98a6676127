// What the program makes of the process it is started in, before PAM runs: the modules must
// not inherit a closed standard descriptor (their first file would receive the reply or the
// error lines), files they create are private, and no core file is written.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "PamHarness.h"

namespace {

using quorvane::testsupport::failureReply;
using quorvane::testsupport::PamHarness;

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string input() { return std::string("alice\n") + PamHarness::kAlicePassword + "\n"; }

TEST(StartupTest, AModuleNeverGetsAStandardDescriptor) {
  const struct {
    const char* redirections;
    bool replyVisible;
  } cases[] = {{"2>&-", true}, {"1>&-", false}, {"1>&- 2>&-", false}};
  for (const auto& c : cases) {
    PamHarness pam;
    // The module opens a file, then says something that lands on standard error.
    pam.setService(
        "auth required {scripted} open={dir}/opened text=Hello style=4\n"
        "account required {matrix}\n");
    const auto result = pam.runAuthenticatorAfter(c.redirections, input());
    EXPECT_TRUE(result.exitedWith(0)) << c.redirections << "\n" << result;
    EXPECT_EQ(result.out, c.replyVisible ? failureReply("Conversation error") : "")
        << c.redirections;
    ASSERT_TRUE(std::filesystem::exists(pam.path("opened"))) << c.redirections;
    EXPECT_EQ(contents(pam.path("opened")), "") << c.redirections;
    struct stat st;
    ASSERT_EQ(stat(pam.path("opened").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.redirections << ": created under the caller's umask";
  }
}

TEST(StartupTest, ClosedStandardInputIsNoInput) {
  PamHarness pam;
  const auto result = pam.runAuthenticatorAfter("0<&-", "");
  EXPECT_TRUE(result.exitedWith(0)) << result;
  EXPECT_EQ(result.out, failureReply("No input detected"));
  EXPECT_EQ(result.err, "");
}

// An unprivileged run keeps its caller's environment (the wrappers under test live in it);
// only a setuid run gets the fixed one.
TEST(StartupTest, ModulesRunWithPrivateFilesAndNoCoreFiles) {
  PamHarness pam;
  pam.setService("auth required {scripted} state\naccount required {matrix}\n");
  const auto result = pam.runAuthenticator(input());
  EXPECT_TRUE(result.exitedWith(0)) << result;
  EXPECT_EQ(result.out, failureReply("Conversation error"));
  EXPECT_EQ(result.err.rfind("ERROR: umask=0077 core=0 env=", 0), 0u) << result.err;
  EXPECT_NE(result.err.find("PAM_WRAPPER=1"), std::string::npos) << result.err;
}

}  // namespace
