/*
 * Fills the environment of a process under test so that wrapper libraries are preloaded and
 * pointed at the caller's account, group and service files. The PAM setup also covers the NSS
 * variables, so it needs no separate NSS call, while the test module adds settings of its own and
 * leaves the preload list alone.
 */
#include "wrappers.h"

namespace testsupport {

std::string preloadValue(const std::vector<std::string>& libraries) {
  std::string value = QUORVANE_ASAN_RUNTIME;
  for (const auto& lib : libraries) {
    // The separator goes in only after earlier text, so an empty runtime with libraries a and b
    // gives "a b".
    if (!value.empty()) value += ' ';
    value += lib;
  }
  return value;
}

void useNssWrapper(Environment& env, const std::string& passwdFile, const std::string& groupFile) {
  env.set("LD_PRELOAD", preloadValue({QUORVANE_NSS_WRAPPER_LIB}));
  env.set("NSS_WRAPPER_PASSWD", passwdFile);
  env.set("NSS_WRAPPER_GROUP", groupFile);
  env.set("NSS_WRAPPER_DISABLE_DEEPBIND", "1");
}

void useTestNssModule(Environment& env, const std::string& dataFile) {
  env.set("NSS_WRAPPER_MODULE_SO_PATH", testNssModulePath());
  env.set("NSS_WRAPPER_MODULE_FN_PREFIX", "quorvanetest");
  env.set("QUORVANE_TEST_NSS_DATA", dataFile);
}

std::string testNssModulePath() { return QUORVANE_TEST_NSS_MODULE; }

void usePamWrapper(Environment& env, const std::string& passwdFile, const std::string& groupFile,
                   const std::string& serviceDir) {
  env.set("LD_PRELOAD", preloadValue({QUORVANE_PAM_WRAPPER_LIB, QUORVANE_NSS_WRAPPER_LIB}));
  env.set("NSS_WRAPPER_PASSWD", passwdFile);
  env.set("NSS_WRAPPER_GROUP", groupFile);
  env.set("NSS_WRAPPER_DISABLE_DEEPBIND", "1");
  env.set("PAM_WRAPPER", "1");
  env.set("PAM_WRAPPER_SERVICE_DIR", serviceDir);
  env.set("PAM_WRAPPER_USE_SYSLOG", "1");
  env.set("PAM_WRAPPER_DISABLE_DEEPBIND", "1");
}

}  // namespace testsupport
