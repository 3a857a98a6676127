// End-to-end tests of quorvane-nss: the built program runs under nss_wrapper over passwd and
// group files written here, optionally with the test NSS module behind the wrapper for
// entries the files cannot hold. Standard output, standard error and the exit status are
// compared exactly.

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "Process.h"
#include "TempDir.h"
#include "Wrappers.h"

namespace {

using quorvane::testsupport::Environment;
using quorvane::testsupport::RunResult;
using quorvane::testsupport::TempDir;
using quorvane::testsupport::useNssWrapper;
using quorvane::testsupport::useTestNssModule;
using quorvane::testsupport::writeFile;

// Written here rather than taken from the program, so a change to the banner shows up.
std::string usageText(const std::string& programName) {
  return std::string(76, '_') +
         "\n"
         "Quorvane Name Service Switch Module v1.7.0\n"
         "Copyright (C) The Quorvane developers. All rights reserved.\n"
         "\n"
         "Licensed under the Apache License, Version 2.0 (the file LICENSE, or\n"
         "         copyright in the package documentation). Distributed in the hope\n"
         "         that it will be useful, but WITHOUT ANY WARRANTY of any kind.\n"
         "\n"
         "Usage: " +
         programName +
         " [command] [option]...\n"
         "\n"
         "--users                                  Lists details of all users, one per line.\n"
         "--user-groups                            Lists names of all user groups, one per "
         "line.\n"
         "--user-group-members <group>             Lists details about group members, one per "
         "line.\n"
         "--is-user-group <group>                  Echoes 'Y' if group is present, 'N' if not.\n"
         "--is-user-group-member <group> <user>    Echoes 'Y' if user is member of group, 'N' "
         "if not.\n"
         "--user-details <user>                    Echoes user details on stdout.\n"
         "-h,--help                                Shows this help text.\n"
         "\n";
}

// alice: listed in staff twice, primary group users. bob: empty GECOS, listed in users and
// primary group users. carol: primary group staff, listed nowhere. ghost: listed in users,
// unknown to passwd.
const char kPasswd[] =
    "root:x:0:0:root:/root:/bin/bash\n"
    "alice:x:1000:100:Alice Liddell,Room 1,,:/home/alice:/bin/sh\n"
    "bob:x:1001:100::/home/bob:/bin/sh\n"
    "carol:x:1002:200:Carol:/home/carol:/bin/sh\n"
    "dave:x:1003:300:Dave D:/home/dave:/bin/sh\n";
const char kGroup[] =
    "root:x:0:\n"
    "users:x:100:bob,ghost\n"
    "staff:x:200:alice,alice\n"
    "devs:x:300:\n"
    "empty:x:400:\n";

class QuorvaneNssTest : public ::testing::Test {
 protected:
  void SetUp() override { writeDatabases(kPasswd, kGroup); }

  void writeDatabases(const std::string& passwd, const std::string& group) {
    writeFile(_dir / "passwd", passwd);
    writeFile(_dir / "group", group);
    useNssWrapper(_env, _dir / "passwd", _dir / "group");
  }

  // Puts the test NSS module behind the wrapper, answering from these records.
  void addModuleRecords(const std::string& records) {
    writeFile(_dir / "module-data", records);
    useTestNssModule(_env, _dir / "module-data");
  }

  RunResult run(std::vector<std::string> args, const std::string& program = QUORVANE_NSS_PROGRAM) {
    args.insert(args.begin(), program);
    return quorvane::testsupport::run(args, _env);
  }

  static std::string describe(const std::vector<std::string>& args) {
    std::string text;
    for (const auto& a : args) text += "[" + a + "] ";
    return text;
  }

  // Runs each case and checks its complete output; a failure names the arguments.
  struct Answer {
    std::vector<std::string> args;
    std::string out;
  };
  void expectAnswers(const std::vector<Answer>& answers) {
    for (const auto& a : answers) {
      const RunResult r = run(a.args);
      EXPECT_TRUE(r.exitedWith(0)) << describe(a.args) << r;
      EXPECT_EQ(r.out, a.out) << describe(a.args);
      EXPECT_EQ(r.err, "") << describe(a.args);
    }
  }

  TempDir _dir{"quorvane-nss"};
  Environment _env;
};

TEST_F(QuorvaneNssTest, WithoutArgumentsPrintsUsageAndFails) {
  const RunResult r = run({});
  EXPECT_TRUE(r.exitedWith(1)) << r;
  EXPECT_EQ(r.out, usageText("quorvane-nss"));
  EXPECT_EQ(r.err, "");
}

TEST_F(QuorvaneNssTest, HelpPrintsUsageAndSucceeds) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-h"}, {"--help"}, {"--help", "--users", "extra"}}) {
    const RunResult r = run(args);
    EXPECT_TRUE(r.exitedWith(0)) << describe(args) << r;
    EXPECT_EQ(r.out, usageText("quorvane-nss")) << describe(args);
    EXPECT_EQ(r.err, "") << describe(args);
  }
}

TEST_F(QuorvaneNssTest, UsageNamesTheProgramByTheLastPathComponent) {
  const std::string link = _dir / "renamed-tool";
  ASSERT_EQ(symlink(QUORVANE_NSS_PROGRAM, link.c_str()), 0);
  const RunResult r = run({"--help"}, link);
  EXPECT_TRUE(r.exitedWith(0)) << r;
  EXPECT_EQ(r.out, usageText("renamed-tool"));
}

TEST_F(QuorvaneNssTest, ErrorsGoToStandardErrorWithStatusOne) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--user-group-members"}, "Group name required.\n"},
      {{"--user-group-members", "users", "staff"}, "Group name required.\n"},
      {{"--is-user-group"}, "Group name required.\n"},
      {{"--is-user-group", "users", "extra"}, "Group name required.\n"},
      {{"--is-user-group-member", "users"}, "Group and user name required.\n"},
      {{"--is-user-group-member", "users", "bob", "extra"}, "Group and user name required.\n"},
      {{"--user-details"}, "User name required.\n"},
      {{"--user-details", "alice", "extra"}, "User name required.\n"},
      {{"--user"}, "Unknown option.\n"},
      {{"--USERS"}, "Unknown option.\n"},
      {{"-help"}, "Unknown option.\n"},
      {{""}, "Unknown option.\n"},
      {{"alice"}, "Unknown option.\n"},
      {{"--user-group-members", "nosuch"}, "Group does not exist.\n"},
      {{"--user-group-members", "USERS"}, "Group does not exist.\n"},
      {{"--user-details", "nosuch"}, "User does not exist.\n"},
      {{"--user-details", "ALICE"}, "User does not exist.\n"},
  };
  for (const auto& c : cases) {
    const RunResult r = run(c.args);
    EXPECT_TRUE(r.exitedWith(1)) << describe(c.args) << r;
    EXPECT_EQ(r.out, "") << describe(c.args);
    EXPECT_EQ(r.err, c.message) << describe(c.args);
  }
}

TEST_F(QuorvaneNssTest, ListsUsersAndGroupsInDatabaseOrder) {
  const std::string users =
      "root\troot\n"
      "alice\tAlice Liddell,Room 1,,\n"
      "bob\t\n"
      "carol\tCarol\n"
      "dave\tDave D\n";
  expectAnswers({
      {{"--users"}, users},
      {{"--users", "ignored", "arguments"}, users},
      {{"--user-groups"}, "root\nusers\nstaff\ndevs\nempty\n"},
      {{"--user-groups", "ignored"}, "root\nusers\nstaff\ndevs\nempty\n"},
  });
}

TEST_F(QuorvaneNssTest, GroupMembersAreListedThenPrimaryGroupUsers) {
  expectAnswers({
      // Listed bob (empty GECOS) and ghost (unknown to passwd), then primary users alice and
      // bob: bob appears twice.
      {{"--user-group-members", "users"}, "bob\t\nghost\t\nalice\tAlice Liddell,Room 1,,\nbob\t\n"},
      // alice is listed twice; carol only has staff as primary group.
      {{"--user-group-members", "staff"},
       "alice\tAlice Liddell,Room 1,,\nalice\tAlice Liddell,Room 1,,\ncarol\tCarol\n"},
      {{"--user-group-members", "devs"}, "dave\tDave D\n"},
      {{"--user-group-members", "empty"}, ""},
  });
}

TEST_F(QuorvaneNssTest, AnswersGroupAndMembershipQuestions) {
  expectAnswers({
      {{"--is-user-group", "users"}, "Y\n"},
      {{"--is-user-group", "empty"}, "Y\n"},
      {{"--is-user-group", "nosuch"}, "N\n"},
      {{"--is-user-group", "Users"}, "N\n"},
      {{"--is-user-group-member", "staff", "carol"}, "Y\n"},  // primary group only
      {{"--is-user-group-member", "staff", "alice"}, "Y\n"},  // listed only
      {{"--is-user-group-member", "users", "bob"}, "Y\n"},    // both
      {{"--is-user-group-member", "users", "ghost"}, "N\n"},  // listed, unknown to passwd
      {{"--is-user-group-member", "devs", "alice"}, "N\n"},
      {{"--is-user-group-member", "nosuch", "alice"}, "N\n"},
      {{"--is-user-group-member", "users", "nosuch"}, "N\n"},
      {{"--is-user-group-member", "Staff", "carol"}, "N\n"},
      {{"--is-user-group-member", "users", "BOB"}, "N\n"},
  });
}

TEST_F(QuorvaneNssTest, PrintsUserDetails) {
  expectAnswers({
      {{"--user-details", "alice"}, "alice\tAlice Liddell,Room 1,,\n"},
      {{"--user-details", "bob"}, "bob\t\n"},  // empty GECOS is present
  });
}

// Entries no passwd file can hold, from the test module behind the wrapper: a source that
// ignores letter case, an entry answered under another name, absent names and GECOS fields.
TEST_F(QuorvaneNssTest, HandlesEntriesFromOtherSources) {
  addModuleRecords(
      "ignorecase\n"
      "passwd::Mallory:x:2000:500:Mallory M::\n"
      "passwd::nogecos:x:2001:500:(null)::\n"
      "passwd:anon:(null):x:2002:500:Anonymous::\n"
      "passwd:bobby:robert:x:2003:501:Robert R::\n"
      "group::modgroup:x:500:nogecos,anon,Mallory\n"
      "group:hidden:(null):x:501:mallory\n");
  expectAnswers({
      // File entries first, then the module's; entries without name or GECOS are skipped.
      {{"--users"},
       "root\troot\nalice\tAlice Liddell,Room 1,,\nbob\t\ncarol\tCarol\ndave\tDave D\n"
       "Mallory\tMallory M\nrobert\tRobert R\n"},
      {{"--user-groups"}, "root\nusers\nstaff\ndevs\nempty\nmodgroup\n"},
      // The name as typed, not as stored.
      {{"--user-details", "MALLORY"}, "MALLORY\tMallory M\n"},
      {{"--user-details", "bobby"}, "bobby\tRobert R\n"},
      {{"--user-details", "anon"}, "anon\tAnonymous\n"},
      {{"--user-details", "nogecos"}, ""},
      // Listed members by their listed names (nogecos has no GECOS), then the primary-group
      // pass, which skips the nameless entry and gives nogecos its TAB alone.
      {{"--user-group-members", "modgroup"},
       "nogecos\t\nanon\tAnonymous\nMallory\tMallory M\nMallory\tMallory M\nnogecos\t\n"},
      {{"--user-group-members", "hidden"}, "mallory\tMallory M\nrobert\tRobert R\n"},
      {{"--is-user-group", "hidden"}, "Y\n"},
      // The primary group matches by its stored name exactly ...
      {{"--is-user-group-member", "modgroup", "MALLORY"}, "Y\n"},
      // ... the member list by the user name exactly as given.
      {{"--is-user-group-member", "MODGROUP", "mallory"}, "N\n"},
      {{"--is-user-group-member", "MODGROUP", "Mallory"}, "Y\n"},
      // A nameless primary group never matches; the member list still does.
      {{"--is-user-group-member", "hidden", "bobby"}, "N\n"},
      {{"--is-user-group-member", "hidden", "mallory"}, "Y\n"},
  });
}

// For ordinary entries the lists must agree with getent run in the same environment.
TEST_F(QuorvaneNssTest, ListsAgreeWithGetent) {
  std::ostringstream passwd, group;
  for (int i = 0; i < 60; ++i) {
    const std::string gecos =
        i % 3 == 0   ? ""
        : i % 3 == 1 ? "User " + std::to_string(i) + ",Room " + std::to_string(i) + ",,"
                     : "u" + std::to_string(i);
    passwd << "user" << i << ":x:" << 2000 + i << ":" << 3000 + i % 7 << ":" << gecos
           << ":/home/user" << i << ":/bin/sh\n";
  }
  for (int g = 0; g < 7; ++g) {
    group << "group" << g << ":x:" << 3000 + g << ":user" << g << ",user" << g + 10 << "\n";
  }
  writeDatabases(passwd.str(), group.str());

  const RunResult getentPasswd = quorvane::testsupport::run({"getent", "passwd"}, _env);
  const RunResult getentGroup = quorvane::testsupport::run({"getent", "group"}, _env);
  ASSERT_TRUE(getentPasswd.exitedWith(0)) << getentPasswd;
  ASSERT_TRUE(getentGroup.exitedWith(0)) << getentGroup;

  // getent's lines are name:passwd:uid:gid:gecos:dir:shell and name:passwd:gid:members.
  auto fields = [](const std::string& line) {
    std::vector<std::string> parts;
    std::istringstream in(line);
    for (std::string part; std::getline(in, part, ':');) parts.push_back(part);
    if (!line.empty() && line.back() == ':') parts.emplace_back();
    return parts;
  };
  std::string expectedUsers, expectedGroups;
  std::istringstream passwdLines(getentPasswd.out), groupLines(getentGroup.out);
  int userCount = 0;
  for (std::string line; std::getline(passwdLines, line); ++userCount) {
    const auto f = fields(line);
    ASSERT_EQ(f.size(), 7u) << line;
    expectedUsers += f[0] + "\t" + f[4] + "\n";
  }
  for (std::string line; std::getline(groupLines, line);) {
    expectedGroups += fields(line)[0] + "\n";
  }
  ASSERT_EQ(userCount, 60) << "nss_wrapper did not answer from the test files";

  const RunResult users = run({"--users"});
  EXPECT_TRUE(users.exitedWith(0)) << users;
  EXPECT_EQ(users.out, expectedUsers);
  const RunResult groups = run({"--user-groups"});
  EXPECT_TRUE(groups.exitedWith(0)) << groups;
  EXPECT_EQ(groups.out, expectedGroups);
}

}  // namespace
