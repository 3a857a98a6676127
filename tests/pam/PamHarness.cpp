/*
 * Builds a private PAM setup for one test in a temp dir and runs programs against it. The
 * constructor writes the account files and a default service, which a test may replace before a
 * run. Each run method calls environment() afresh, so the flags set by setNssModuleData and
 * allowLibpamLeaks take effect from the next run. wrapperReady then has to accept that
 * environment; otherwise the test gets a failed expectation and an empty RunResult, and nothing is
 * started. The free functions at the end give the texts that tests compare results with.
 */
#include "PamHarness.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "Wrappers.h"

namespace quorvane::testsupport {

namespace {

// The search resumes behind the inserted value, so a value that contains the token is not expanded
// again. The token must not be empty: find would then match at every position and the loop would
// not end.
void replaceAll(std::string& text, const std::string& token, const std::string& value) {
  for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at)) {
    text.replace(at, token.size(), value);
    at += value.size();
  }
}

// pam_wrapper spins forever in pam_start when it is preloaded but not fully enabled, and a
// missing service directory ends every process at start; refuse to run in either state.
::testing::AssertionResult wrapperReady(const Environment& env) {
  std::map<std::string, std::string> values;
  for (const char* name : {"LD_PRELOAD", "PAM_WRAPPER", "PAM_WRAPPER_SERVICE_DIR",
                           "PAM_WRAPPER_USE_SYSLOG", "NSS_WRAPPER_PASSWD", "NSS_WRAPPER_GROUP"}) {
    const auto value = env.get(name);
    if (!value || value->empty()) return ::testing::AssertionFailure() << name << " is not set";
    values[name] = *value;
  }
  if (values["PAM_WRAPPER"] != "1") return ::testing::AssertionFailure() << "PAM_WRAPPER != 1";
  if (values["LD_PRELOAD"].find("pam_wrapper") == std::string::npos) {
    return ::testing::AssertionFailure() << "pam_wrapper is not preloaded";
  }
  const std::filesystem::path serviceDir = values["PAM_WRAPPER_SERVICE_DIR"];
  // The order matters: file_size throws for a missing file, so it is reached only once "other" is
  // known to exist.
  if (!std::filesystem::is_regular_file(serviceDir / "quorvane") ||
      !std::filesystem::is_regular_file(serviceDir / "other") ||
      std::filesystem::file_size(serviceDir / "other") != 0) {
    return ::testing::AssertionFailure() << serviceDir << " lacks quorvane or an empty other";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

PamHarness::PamHarness() {
  // Comes first, because "other" and the service file written by setService below both go into
  // this directory.
  std::filesystem::create_directory(path("services"));
  writeFile(path("services/other"), "");
  writeFile(path("passdb"), std::string("alice:") + kAlicePassword +
                                ":quorvane\ncarol:" + kCarolPassword + ":other\n");
  // Dave's hash stands in the password field itself, where the others have only "x".
  writeFile(path("passwd"),
            "alice:x:1000:1000:Alice:/home/alice:/bin/sh\n"
            "carol:x:1002:1002:Carol:/home/carol:/bin/sh\n"
            "dave:" +
                std::string(kDaveHash) + ":1003:1003:Dave:/home/dave:/bin/sh\n");
  writeFile(path("group"), "users:x:100:alice,carol,dave\n");
  setService("auth required {matrix}\naccount required {matrix}\n");
}

std::string PamHarness::expand(const std::string& text) const {
  std::string result = text;
  // The passes run one after another over the same text, so a token inside an inserted value would
  // be expanded by a later pass.
  replaceAll(result, "{matrix}",
             std::string(QUORVANE_PAM_WRAPPER_MODULES) + "/pam_matrix.so passdb=" + path("passdb"));
  replaceAll(result, "{modules}", QUORVANE_PAM_WRAPPER_MODULES);
  replaceAll(result, "{scripted}", QUORVANE_PAM_SCRIPTED_MODULE);
  replaceAll(result, "{dir}", _dir.path().string());
  return result;
}

void PamHarness::setService(const std::string& lines) {
  writeFile(path("services/quorvane"), expand(lines));
}

void PamHarness::setNssModuleData(const std::string& records) {
  writeFile(path("nss-module-data"), records);
  _useNssModule = true;
}

Environment PamHarness::environment() const {
  Environment env;
  usePamWrapper(env, path("passwd"), path("group"), path("services"));
  if (QUORVANE_SANITIZED) {
    // The sanitizer runtime binds its crypt() interceptor at start-up; when pam_unix brings in
    // libcrypt only later, the interceptor calls a null pointer. Load libcrypt up front, right
    // after the runtime.
    std::string preload = *env.get("LD_PRELOAD");
    // Inserts behind the first entry: "rt.so pam.so" becomes "rt.so crypt.so pam.so". The list
    // must contain a space; without one find returns npos and insert throws.
    preload.insert(preload.find(' '), std::string(" ") + QUORVANE_LIBCRYPT);
    env.set("LD_PRELOAD", preload);
  }
  if (_useNssModule) useTestNssModule(env, path("nss-module-data"));
  // PAM's texts are compared byte for byte; they are the untranslated ones only in C.
  env.unset("LANGUAGE").set("LC_ALL", "C");
  if (_allowLibpamLeaks) {
    writeFile(path("lsan.supp"), "leak:libpam.so\n");
    // print_suppressions=0 keeps the list of matched suppressions out of the output that tests
    // compare.
    env.set("LSAN_OPTIONS", "print_suppressions=0:suppressions=" + path("lsan.supp"));
  }
  return env;
}

RunResult PamHarness::runWrapped(const std::vector<std::string>& argv, const Environment& env,
                                 const std::string& input) const {
  const auto ready = wrapperReady(env);
  EXPECT_TRUE(ready);
  // EXPECT_TRUE only records the failure and goes on, so the return is what prevents the run.
  if (!ready) return RunResult{};
  RunOptions options;
  options.input = input;
  options.timeout = std::chrono::seconds(60);
  // Held until run() has returned, so the lock spans the whole life of the child.
  PamWrapperLock oneWrappedRunAtATime;
  return run(argv, env, options);
}

RunResult PamHarness::runAuthenticator(const std::string& input,
                                       const std::vector<std::string>& args) const {
  std::vector<std::string> argv{QUORVANE_PAM_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult result = runWrapped(argv, environment(), input);

  const auto lineEnd = input.find('\n');
  if (lineEnd != std::string::npos) {
    // For "alice\ns3cr3t-Pa55\n" lineEnd is 5 and the next line end 17, which gives 17 - 5 - 1 =
    // 11 characters from position 6. Without a second line end the length is huge and substr stops
    // at the end of the input.
    const std::string password =
        input.substr(lineEnd + 1, input.find_first_of("\r\n", lineEnd + 1) - lineEnd - 1);
    // A short password could match by chance: "error" is part of every failure reply.
    if (password.size() >= 6) {
      EXPECT_EQ(result.out.find(password), std::string::npos) << "password on stdout";
      EXPECT_EQ(result.err.find(password), std::string::npos) << "password on stderr";
    }
  }
  return result;
}

RunResult PamHarness::runAuthenticatorAfter(const std::string& redirections,
                                            const std::string& input) const {
  Environment env = environment();
  // Must precede the removal of LD_PRELOAD below, which wrapperReady would report as not set.
  const auto ready = wrapperReady(env);
  EXPECT_TRUE(ready);
  if (!ready) return RunResult{};
  // The shell itself runs unwrapped; only the program gets the wrappers.
  env.set("QUORVANE_TEST_PRELOAD", env.get("LD_PRELOAD").value_or("")).unset("LD_PRELOAD");
  RunOptions options;
  options.input = input;
  options.timeout = std::chrono::seconds(20);
  // The argument after the script becomes $0, the program to start. The redirections are pasted in
  // unquoted so that the shell parses them as syntax, and exec then replaces the shell with the
  // program.
  return run(
      {"/bin/sh", "-c", "export LD_PRELOAD=\"$QUORVANE_TEST_PRELOAD\"; exec \"$0\" " + redirections,
       QUORVANE_PAM_PROGRAM},
      env, options);
}

RunResult PamHarness::runPamtester(const std::string& user, const std::string& input) const {
  Environment env = environment();
  // pamtester is not built with the sanitizers; its own leaks are none of our business.
  env.set("ASAN_OPTIONS", "detect_leaks=0");
  return runWrapped({QUORVANE_PAMTESTER, "quorvane", user, "authenticate", "acct_mgmt"}, env,
                    input);
}

std::string validReply() { return "{\"valid\" : true}\n"; }

// The message goes in as it is, so any character that JSON escapes must already be escaped by the
// caller.
std::string failureReply(const std::string& message) {
  return "{\"valid\" : false, \"error\" : \"" + message + "\"}\n";
}

std::string pamtesterVerdict(const RunResult& result) {
  if (result.exitedWith(0)) return "";
  const std::string marker = "pamtester: ";
  // Searches from the end, so of "pamtester: A\npamtester: B\n" the result is "B".
  const auto at = result.err.rfind(marker);
  // The prefix keeps this result from being empty, which would read as success.
  if (at == std::string::npos) return "(no verdict) " + result.err;
  const auto start = at + marker.size();
  return result.err.substr(start, result.err.find('\n', start) - start);
}

}  // namespace quorvane::testsupport
