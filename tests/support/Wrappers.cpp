/*
 * Prepares a child's Environment for nss_wrapper and pam_wrapper, and orders pam_wrapper runs
 * through a file lock. The use functions only set variables, so they must run before the child is
 * started. usePamWrapper does not take the lock; the caller holds a PamWrapperLock around the run.
 */
#include "Wrappers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quorvane::testsupport {

// The sanitizer runtime, in sanitizer builds only: it must be loaded before any wrapper library.
constexpr const char* kAsanRuntime = QUORVANE_ASAN_RUNTIME;

std::string preloadValue(const std::vector<std::string>& libraries) {
  std::string value = kAsanRuntime;
  for (const auto& lib : libraries) {
    // With an empty runtime, {"a.so", "b.so"} gives "a.so b.so", with no leading space.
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
  // Covers nss_wrapper too, so useNssWrapper need not be called first.
  env.set("LD_PRELOAD", preloadValue({QUORVANE_PAM_WRAPPER_LIB, QUORVANE_NSS_WRAPPER_LIB}));
  env.set("NSS_WRAPPER_PASSWD", passwdFile);
  env.set("NSS_WRAPPER_GROUP", groupFile);
  env.set("NSS_WRAPPER_DISABLE_DEEPBIND", "1");
  env.set("PAM_WRAPPER", "1");
  env.set("PAM_WRAPPER_SERVICE_DIR", serviceDir);
  env.set("PAM_WRAPPER_USE_SYSLOG", "1");
  env.set("PAM_WRAPPER_DISABLE_DEEPBIND", "1");
}

PamWrapperLock::PamWrapperLock(std::chrono::milliseconds limit) {
  // Anyone may take it: tests run as root and as other users share the wrapper's /tmp.
  _fd = open("/tmp/quorvane-pam-wrapper.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (_fd < 0) {
    throw std::runtime_error(std::string("pam_wrapper lock: ") + std::strerror(errno));
  }
  // The umask can cut the 0666 given to open, which would keep other users from opening the file
  // for writing.
  fchmod(_fd, 0666);
  // Non-blocking attempts let the limit apply; a blocking flock could wait forever.
  const bool locked = waitFor([this] { return flock(_fd, LOCK_EX | LOCK_NB) == 0; }, limit,
                              std::chrono::milliseconds(2));
  // The destructor does not run when the constructor throws, so the descriptor is closed here.
  if (!locked) {
    ::close(_fd);
    throw std::runtime_error("pam_wrapper lock: another wrapped run held it too long");
  }
}

PamWrapperLock::~PamWrapperLock() {
  // Closing the descriptor releases the lock; the file itself stays for the next holder.
  if (_fd >= 0) ::close(_fd);
}

}  // namespace quorvane::testsupport
