// The postinst configuring a package installed into another root (DPKG_ROOT): the group that
// gets the setuid program comes from that root's own group file, never from the host's.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "Process.h"
#include "TempDir.h"

namespace {

using quorvane::testsupport::Environment;
using quorvane::testsupport::readFile;
using quorvane::testsupport::run;
using quorvane::testsupport::RunResult;
using quorvane::testsupport::TempDir;
using quorvane::testsupport::writeFile;

// The path as the target's own system sees it, without the DPKG_ROOT prefix. It fills the template
// and also ends the expected override lines, so both sides of each check use the same string.
const std::string kProgram = "/usr/libexec/quorvane/quorvane-pam";

// The postinst of a package built for group "qvtestgrp", with dpkg-statoverride, getent and
// addgroup replaced by scripts that log their arguments: nothing may reach the host's groups.
class Postinst {
 public:
  // Lays out one temp dir: the filled-in script, the fakes in bin and the target in root. No group
  // file is written here, so a case has to write root/etc/group before it calls configure().
  Postinst() {
    std::string script = readFile(QUORVANE_POSTINST_TEMPLATE);
    for (const auto& [token, value] :
         {std::pair<std::string, std::string>{"@QUORVANE_PAM_PROGRAM_PATH@", kProgram},
          {"@QUORVANE_PAM_GROUP@", "qvtestgrp"},
          {"@QUORVANE_SPOOL_DIR@", "/var/spool/quorvane"},
          {"@QUORVANE_CUPS_USER@", "lp"}}) {
      // The search starts again at the front after each replacement, so the loop ends only because
      // no value contains its own token.
      for (auto at = script.find(token); at != std::string::npos; at = script.find(token)) {
        script.replace(at, token.size(), value);
      }
    }
    writeFile(path("postinst"), script, 0755);
    std::filesystem::create_directories(path("bin"));
    // The log path is fixed when the fake is written, while $* expands when it runs, giving one
    // line per call: the tool's name, a space and its arguments.
    for (const char* tool : {"dpkg-statoverride", "getent", "addgroup"}) {
      // --list finds no override; getent finds nothing on the "host".
      writeFile(path("bin/") + tool,
                std::string("#!/bin/sh\necho \"") + tool + " $*\" >>\"" + path("log") +
                    "\"\n[ \"$1\" = --list ] && exit 1\n[ " + tool + " = getent ] && exit 2\n" +
                    "exit 0\n",
                0755);
    }
    std::filesystem::create_directories(path("root/etc"));
    std::filesystem::create_directories(path("root/var/spool/quorvane"));
  }

  std::string path(const std::string& name) const { return _dir / name; }

  RunResult configure() const {
    Environment env;
    // The fakes come first and so shadow the real tools; the system directories stay for
    // everything else, including groupadd, which the constructor does not fake.
    env.set("PATH", path("bin") + ":/usr/sbin:/usr/bin:/sbin:/bin");
    env.set("DPKG_ROOT", path("root"));
    return run({path("postinst"), "configure"}, env);
  }

  // The log appears with the first call of a fake, so a run that called none reads as empty
  // instead of failing on a file that isn't there.
  std::string log() const {
    return std::filesystem::exists(path("log")) ? readFile(path("log")) : "";
  }

 private:
  TempDir _dir{"quorvane-postinst"};
};

TEST(PostinstTest, UnderDpkgRootTheTargetsGroupFileCounts) {
  if (geteuid() != 0) GTEST_SKIP() << "groupadd writes the target's group file as root only";
  // The # marks a numeric id for dpkg-statoverride. A group name would be looked up on the host,
  // which need not have the group.
  const std::string override = "dpkg-statoverride --update --add root #";
  {
    SCOPED_TRACE("the target has the group");
    Postinst postinst;
    writeFile(postinst.path("root/etc/group"), "root:x:0:\nqvtestgrp:x:777:\n");
    const auto result = postinst.configure();
    EXPECT_TRUE(result.exitedWith(0)) << result;
    // The fake getent finds no group, so 777 can only have come from the target's file.
    EXPECT_NE(postinst.log().find(override + "777 4750 " + kProgram + "\n"), std::string::npos)
        << postinst.log();
  }
  {
    SCOPED_TRACE("the target lacks the group: made there");
    Postinst postinst;
    writeFile(postinst.path("root/etc/group"), "root:x:0:\n");
    const auto result = postinst.configure();
    EXPECT_TRUE(result.exitedWith(0)) << result;
    const std::string group = readFile(postinst.path("root/etc/group"));
    const auto at = group.find("\nqvtestgrp:x:");
    ASSERT_NE(at, std::string::npos) << group;
    // The id is whatever groupadd picked, so it is read back. 13 is the length of "\nqvtestgrp:x:"
    // (1 + 9 + 3), and the id runs from there to the next colon.
    const std::string gid = group.substr(at + 13, group.find(':', at + 13) - at - 13);
    EXPECT_NE(postinst.log().find(override + gid + " 4750 " + kProgram + "\n"), std::string::npos)
        << postinst.log();
    // The fake addgroup exits 0 without making a group, so a call to it would show only in the
    // log.
    EXPECT_EQ(postinst.log().find("addgroup"), std::string::npos) << postinst.log();
  }
  {
    SCOPED_TRACE("no group can be made in the target: no override, and a message");
    Postinst postinst;
    writeFile(postinst.path("root/etc/group"), "root:x:0:\n");
    // Found before the system's groupadd through PATH, this one fails and leaves the group file as
    // it was.
    writeFile(postinst.path("bin/groupadd"), "#!/bin/sh\nexit 10\n", 0755);
    const auto result = postinst.configure();
    EXPECT_TRUE(result.exitedWith(0)) << result;
    // Only --add is ruled out, since a --list query may well be in the log.
    EXPECT_EQ(postinst.log().find("--add"), std::string::npos) << postinst.log();
    EXPECT_NE(result.err.find("stays 0755"), std::string::npos) << result;
  }
}

}  // namespace
