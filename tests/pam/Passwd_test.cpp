// The passwd consistency test after PAM has accepted the credentials: an entry that the
// lookup returns under a different name fails, a difference in letter case does not, and PAM
// checks the account under the database's own spelling of its name.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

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
      {"name differs in letter case only, checked as erin", "ERIN", ""},
      {"entry without a name", "frank", ""},
      {"no entry at all", "grace", ""},
      {"exact match from the passwd file", "alice", ""},
  };

  PamHarness pam;
  pam.setNssModuleData(records);
  // pam_matrix knows erin by her own name only, and ERIN's password under it.
  std::string passdb = "erin:pw-ERIN:quorvane\n";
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

// A name service that ignores letter case finds one account under every spelling; its tally
// of failures must be one as well. pam_faillock with deny=3 counts qvcase's failures under
// three spellings, then locks the account for the right password.
TEST(PamPasswdTest, EverySpellingOfANameSharesOneTally) {
  PamHarness pam;
  pam.setNssModuleData("ignorecase\npasswd::qvcase:x:1010:100:Case:/home/qvcase:/bin/sh\n");
  writeFile(pam.path("passdb"), "qvcase:pw-of-qvcase:quorvane\n");
  std::filesystem::create_directory(pam.path("tally"));
  pam.setService(
      "auth     requisite     pam_faillock.so preauth silent dir={dir}/tally deny=3\n"
      "auth     [success=1 default=bad]  {matrix}\n"
      "auth     [default=die] pam_faillock.so authfail dir={dir}/tally deny=3\n"
      "auth     sufficient    pam_faillock.so authsucc dir={dir}/tally deny=3\n"
      "auth     required      pam_deny.so\n"
      "account  required      {matrix}\n");
  for (const char* user : {"qvcase", "QVCASE", "QvCase"}) {
    EXPECT_EQ(pam.runAuthenticator(std::string(user) + "\nwrong-password\n").out,
              failureReply("Authentication failure"))
        << user;
  }
  EXPECT_EQ(pam.runAuthenticator("QVCASE\npw-of-qvcase\n").out,
            failureReply("Authentication failure"));
  std::vector<std::string> tallies;
  for (const auto& entry : std::filesystem::directory_iterator(pam.path("tally"))) {
    tallies.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(tallies, std::vector<std::string>{"qvcase"});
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
