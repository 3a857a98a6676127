#ifndef QUORVANE_TESTS_PAM_PAMHARNESS_H_
#define QUORVANE_TESTS_PAM_PAMHARNESS_H_

#include <string>
#include <vector>

#include "Process.h"
#include "TempDir.h"

namespace quorvane::testsupport {

// A private PAM world for one test: a service directory for pam_wrapper, a pam_matrix
// password file and passwd/group files for nss_wrapper, all in a temp dir.
//
// Accounts: alice (pam_matrix, allowed for "quorvane"), carol (pam_matrix, allowed only for
// another service), dave (pam_unix, SHA-512 hash in passwd).
class PamHarness {
 public:
  static constexpr const char* kAlicePassword = "s3cr3t-Pa55";
  static constexpr const char* kCarolPassword = "pw-of-carol";
  static constexpr const char* kDavePassword = "dave-Pa55word";
  // kDavePassword, hashed as crypt(3) does with SHA-512.
  static constexpr const char* kDaveHash =
      "$6$quorvanesalt$4JOu9aqElB5x/Q5ZFcv0wK14SnQD.0DGQkl4FLWCLG3ipZCZDR3cNny6qzipbSJ3sD9izWAK9ZR/"
      "1y5aU0JnI0";

  PamHarness();

  // Writes the "quorvane" service file. In `lines`, {matrix} stands for pam_matrix with the
  // harness's password file, {modules} for pam_wrapper's module directory, {scripted} for the
  // test module and {dir} for the temp dir.
  void setService(const std::string& lines);
  std::string expand(const std::string& text) const;
  std::string path(const std::string& name) const { return _dir / name; }

  Environment environment() const;

  // Puts the test NSS module behind nss_wrapper, with `records` as its data (see
  // tests/support/nss_module for the format).
  void setNssModuleData(const std::string& records);

  // libpam itself leaks part of a configuration it failed to load; in sanitizer builds that
  // would end the run with a leak report that is not the program's.
  void allowLibpamLeaks() { _allowLibpamLeaks = true; }

  // quorvane-pam with the given input and arguments, under the wrappers and a time limit. Also
  // checks that the password (the second input line) shows up in neither output stream.
  RunResult runAuthenticator(const std::string& input,
                             const std::vector<std::string>& args = {}) const;
  // The same, started by a shell that first applies `redirections` (such as "2>&-", which
  // closes standard error), so that the program starts with what a careless parent leaves it.
  RunResult runAuthenticatorAfter(const std::string& redirections, const std::string& input) const;
  // pamtester authenticate + acct_mgmt for `user`, fed `input` for its prompts.
  RunResult runPamtester(const std::string& user, const std::string& input) const;

 private:
  RunResult runWrapped(const std::vector<std::string>& argv, const Environment& env,
                       const std::string& input) const;

  TempDir _dir{"quorvane-pam-test"};
  bool _allowLibpamLeaks = false;
  bool _useNssModule = false;
};

// The reply lines of quorvane-pam.
std::string validReply();
std::string failureReply(const std::string& message);

// pamtester's verdict: "" when both steps passed, else the PAM text it reported last.
std::string pamtesterVerdict(const RunResult& result);

}  // namespace quorvane::testsupport

#endif  // QUORVANE_TESTS_PAM_PAMHARNESS_H_
