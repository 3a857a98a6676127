// The verdicts of the PAM stack, checked against pamtester run in the same environment: both
// must reach the same outcome with the same pam_strerror text.

#include <gtest/gtest.h>

#include "PamHarness.h"

namespace {

using quorvane::testsupport::failureReply;
using quorvane::testsupport::PamHarness;
using quorvane::testsupport::pamtesterVerdict;
using quorvane::testsupport::validReply;

// Each row is run twice, through the authenticator and through pamtester, and each result is
// compared with the text expected of that program.
struct VerdictCase {
  const char* name;
  const char* service;
  const char* user;
  const char* password;
  const char* error;           // "" when the credentials are valid
  const char* pamtesterError;  // nullptr: the same as `error`
  // Rows that leave this out get false from the default initializer.
  bool configurationBroken = false;
};

const char* const kMatrixStack = "auth required {matrix}\naccount required {matrix}\n";
// `nodelay` stops pam_unix from asking for a pause after a failed login, and pam_permit accepts
// every account, so the verdict rests on the password check alone.
const char* const kUnixStack =
    "auth required pam_unix.so nodelay\naccount required pam_permit.so\n";

// A row can fail in either stack. `status=13` runs no conversation step and just returns 13 from
// the account phase, which pam_strerror words as "User account has expired"; `status=11` does the
// same in the auth phase.
const VerdictCase kVerdicts[] = {
    {"valid login", kMatrixStack, "alice", PamHarness::kAlicePassword, "", nullptr},
    {"wrong password", kMatrixStack, "alice", "not-the-password", "Authentication failure",
     nullptr},
    {"unknown user", kMatrixStack, "mallory", "whatever-it-is", "Authentication failure", nullptr},
    {"account for another service", kMatrixStack, "carol", PamHarness::kCarolPassword,
     "Permission denied", nullptr},
    {"account stack denies", "auth required {matrix}\naccount required pam_deny.so\n", "alice",
     PamHarness::kAlicePassword, "Authentication failure", nullptr},
    {"password file missing",
     "auth required {modules}/pam_matrix.so passdb={dir}/missing\naccount required {matrix}\n",
     "alice", PamHarness::kAlicePassword,
     "Authentication service cannot retrieve authentication info", nullptr},
    {"account expired", "auth required {matrix}\naccount required {scripted} status=13\n", "alice",
     PamHarness::kAlicePassword, "User account has expired", nullptr},
    {"authentication module gives up",
     "auth required {scripted} status=11\naccount required {matrix}\n", "alice",
     PamHarness::kAlicePassword, "Have exhausted maximum number of retries for service", nullptr},
    {"pam_unix valid", kUnixStack, "dave", PamHarness::kDavePassword, "", nullptr},
    {"pam_unix wrong password", kUnixStack, "dave", "not-daves-password", "Authentication failure",
     nullptr},
    // pamtester reports the pam_start status itself; the program has its own text for it.
    {"pam_start fails", "@include nosuchfile\n", "alice", PamHarness::kAlicePassword,
     "Failed to create PAM context.", "Initialization failure", true},
};

TEST(PamVerdictTest, MatchesPamtester) {
  for (const auto& c : kVerdicts) {
    SCOPED_TRACE(c.name);
    // A new harness for each row keeps one row's service from reaching the next.
    PamHarness pam;
    pam.setService(c.service);
    if (c.configurationBroken) pam.allowLibpamLeaks();
    // A std::string, because two C strings cannot be joined with + below.
    const std::string password = c.password;

    const auto result = pam.runAuthenticator(std::string(c.user) + "\n" + password + "\n");
    // A refused login also exits with 0: the verdict is in the reply, not in the exit status.
    EXPECT_TRUE(result.exitedWith(0)) << result;
    EXPECT_EQ(result.out, *c.error == '\0' ? validReply() : failureReply(c.error));
    EXPECT_EQ(result.err, "");

    // The user goes in as an argument here, so the input holds only the password line.
    const auto reference = pam.runPamtester(c.user, password + "\n");
    EXPECT_FALSE(reference.timedOut);
    // A valid login must give an empty verdict. For the pam_start row this expects "Initialization
    // failure", while the authenticator's reply above carries "Failed to create PAM context."
    EXPECT_EQ(pamtesterVerdict(reference), c.pamtesterError ? c.pamtesterError : c.error)
        << reference;
  }
}

}  // namespace
