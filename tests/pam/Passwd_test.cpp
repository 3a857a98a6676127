// The passwd consistency test after PAM has accepted the credentials: an entry that the
// lookup returns under a different name fails, a difference in letter case does not.

#include <gtest/gtest.h>

#include <string>

#include "PamHarness.h"

namespace {

using quorvane::testsupport::failureReply;
using quorvane::testsupport::PamHarness;
using quorvane::testsupport::validReply;
using quorvane::testsupport::writeFile;

struct PasswdCase {
  const char* name;
  const char* user;
  const char* error;  // "" when the credentials are valid
};

TEST(PamPasswdTest, EntryMustCarryTheAskedName) {
  // Users only the test NSS module knows: getpwnam("bob") answers "robert"; "ERIN" finds
  // "erin" because the module ignores case; "frank" comes back without a name.
  const char* const records =
      "ignorecase\n"
      "passwd:bob:robert:x:1001:100:Robert:/home/robert:/bin/sh\n"
      "passwd::erin:x:1004:100:Erin:/home/erin:/bin/sh\n"
      "passwd:frank:(null):x:1005:100:Frank:/home/frank:/bin/sh\n";
  const PasswdCase cases[] = {
      {"answered under another name", "bob", "Username not found in database."},
      {"name differs in letter case only", "ERIN", ""},
      {"entry without a name", "frank", ""},
      {"no entry at all", "grace", ""},
      {"exact match from the passwd file", "alice", ""},
  };

  PamHarness pam;
  pam.setNssModuleData(records);
  std::string passdb;
  for (const auto& c : cases) passdb += std::string(c.user) + ":pw-" + c.user + ":quorvane\n";
  writeFile(pam.path("passdb"), passdb);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = pam.runAuthenticator(std::string(c.user) + "\npw-" + c.user + "\n");
    EXPECT_TRUE(result.exitedWith(0)) << result;
    EXPECT_EQ(result.out, *c.error == '\0' ? validReply() : failureReply(c.error));
    EXPECT_EQ(result.err, "");
  }
}

// The debug echo carries this failure like any other.
TEST(PamPasswdTest, DebugEchoesTheMismatch) {
  PamHarness pam;
  pam.setNssModuleData("passwd:bob:robert:x:1001:100:Robert:/home/robert:/bin/sh\n");
  writeFile(pam.path("passdb"), "bob:pw-of-bob:quorvane\n");
  const auto result = pam.runAuthenticator("bob\npw-of-bob\n", {"--debug"});
  EXPECT_TRUE(result.exitedWith(0)) << result;
  EXPECT_EQ(result.out, failureReply("Username not found in database."));
  EXPECT_EQ(result.err, "Username not found in database.\n");
}

}  // namespace
