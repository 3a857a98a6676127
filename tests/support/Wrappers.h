#ifndef QUORVANE_TESTS_SUPPORT_WRAPPERS_H_
#define QUORVANE_TESTS_SUPPORT_WRAPPERS_H_

#include <string>
#include <vector>

#include "Process.h"

namespace quorvane::testsupport {

// The LD_PRELOAD value for the given libraries; in a sanitizer build the sanitizer runtime
// goes first, as it must be the first library loaded.
std::string preloadValue(const std::vector<std::string>& libraries);

// Sets LD_PRELOAD and the wrapper variables so that the child's NSS lookups read the given
// passwd and group files (both are needed, or nss_wrapper stays silently off).
void useNssWrapper(Environment& env, const std::string& passwdFile, const std::string& groupFile);

// Adds the test NSS module (tests/support/nss_module) behind nss_wrapper, reading its records
// from `dataFile`; call after useNssWrapper or usePamWrapper. The wrapper asks its passwd and
// group files first, then the module; enumeration yields file entries, then module entries.
void useTestNssModule(Environment& env, const std::string& dataFile);

// Path of the test NSS module library.
std::string testNssModulePath();

// Adds pam_wrapper on top of nss_wrapper, with the given service directory (which must hold
// the service file and an empty "other").
void usePamWrapper(Environment& env, const std::string& passwdFile, const std::string& groupFile,
                   const std::string& serviceDir);

// Held around every run of a program under pam_wrapper. The wrapper copies the service files
// into /tmp/pam.X, X one of ten letters picked from the process id, and nothing stops two
// processes that start together from picking the same free letter: both then use, and the
// first to exit removes, one directory, and the other fails ("Initialization failure", or exit
// 1 with nothing said). On a loaded machine, with tests run side by side, that happens. The
// lock is a file in /tmp, so it orders wrapped runs of every test process on the machine.
class PamWrapperLock {
 public:
  // Waits for the lock (at most `limit`, then throws).
  explicit PamWrapperLock(std::chrono::milliseconds limit = std::chrono::minutes(5));
  ~PamWrapperLock();
  PamWrapperLock(const PamWrapperLock&) = delete;
  PamWrapperLock& operator=(const PamWrapperLock&) = delete;

 private:
  int _fd = -1;
};

}  // namespace quorvane::testsupport

#endif  // QUORVANE_TESTS_SUPPORT_WRAPPERS_H_
