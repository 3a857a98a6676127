#ifndef QUORVANE_TESTS_PAM_SETUIDWORLD_H_
#define QUORVANE_TESTS_PAM_SETUIDWORLD_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "Process.h"
#include "TempDir.h"

namespace quorvane::testsupport {

// quorvane-pam as the package installs it (a build for group quorvane, setuid root, 4750
// root:quorvane), run by accounts other than root against the real PAM modules and the real
// /etc. No test wrapper reaches a setuid program (the loader ignores LD_PRELOAD paths there),
// so each run gets a private mount namespace instead, in which this world's passwd, group,
// shadow and pam.d lie over the host's. The pam.d is a copy of the host's without a
// "quorvane" service, so the host's "other" is what PAM falls back to.
//
// Accounts: qvserver (the print-management server: own primary group, member of quorvane),
// qvoutsider (in no group of ours), qvuser (password PamHarness::kDavePassword), qvempty (an
// empty password field), qvsystem (uid 999, a system account, password kDavePassword).
//
// The world's own directory "run" lies over /run, so that lock and tally files the program
// and the modules keep there stay in it.
class SetuidWorld {
 public:
  struct Account {
    const char* name;
    uid_t uid;
    gid_t gid;
    gid_t supplementary;  // 0: none
  };
  static constexpr Account kServer = {"qvserver", 4242, 4243, 4244};
  static constexpr Account kOutsider = {"qvoutsider", 4250, 4250, 0};
  static constexpr gid_t kQuorvaneGid = 4244;

  // Why a world cannot be made here ("" when it can): only root makes setuid files and mount
  // namespaces, a temp dir mounted nosuid would ignore the bit, and a namespace whose mounts
  // cannot be made private would pass the bind mounts on to the host.
  static std::string unavailable();

  // `build` is the program file to install: the build a package makes by default, or one with
  // shorter limits (QUORVANE_PAM_QUICK_PROGRAM).
  explicit SetuidWorld(const std::string& build = QUORVANE_PAM_GROUPED_PROGRAM);

  // Writes the "quorvane" service; {tally} stands for a directory for pam_faillock's tally
  // files (tallyDir()), {scripted} for the test module.
  void setService(const std::string& lines);
  // The example the package installs as /etc/pam.d/quorvane.
  void useShippedService();
  void removeService();

  std::string tallyDir() const { return _dir / "tally"; }
  std::string path(const std::string& name) const { return _dir / name; }

  // The program as `account`, with its own groups only, started through `wrappers` (commands
  // that exec the rest of their arguments, such as {"prlimit", "--fsize=0"}) so that it
  // inherits whatever they set. Also checks that the password (the second input line) shows
  // up in neither output stream.
  RunResult runAs(const Account& account, const std::string& input,
                  const std::vector<std::string>& wrappers = {}, const std::string& arg = "") const;

  // Runs from here on start in a PID namespace whose process 1 sits in control group directory
  // `manager`, and the program in `program` (both directories of the unified hierarchy).
  void useControlGroups(const std::string& manager, const std::string& program) {
    _managerGroup = manager;
    _programGroup = program;
  }

  // What a server hands its child: little, and the program replaces it anyway.
  static Environment environment();

  // The command line of such a run, for a BackgroundProcess (with environment()): standard input
  // comes from `stdinPath`, and descriptor 7 is left open on this world's passwd file.
  std::vector<std::string> commandAs(const Account& account,
                                     const std::vector<std::string>& wrappers,
                                     const std::string& stdinPath) const;

 private:
  TempDir _dir{"quorvane-pam-setuid"};
  std::string _managerGroup;
  std::string _programGroup;
};

}  // namespace quorvane::testsupport

#endif  // QUORVANE_TESTS_PAM_SETUIDWORLD_H_
