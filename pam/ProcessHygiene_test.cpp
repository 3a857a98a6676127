/*
 * Exercises the start-up steps by giving a process a bad starting state, calling one step and
 * inspecting what is left. The functions returning int are the bodies of the death tests: each
 * hands back 0 when all is right, and std::_Exit turns that into the status EXPECT_EXIT compares.
 * hideArguments and runsPrivileged are tested in the test process itself, since the first only
 * writes to the strings it is given and the second only reads ids.
 */
#include "ProcessHygiene.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>  // environ, which g++ declares through _GNU_SOURCE

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

// Each test changes the whole process (descriptors, umask, environment), so its body runs in
// a child of its own (a death test) and reports through the child's exit status: 0 is right.

namespace quorvane::pam {
namespace {

// Compares device numbers, so another node for the same device would count too. A closed
// descriptor makes fstat fail and gives false.
bool isDevNull(int fd) {
  struct stat open;
  struct stat null;
  return fstat(fd, &open) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(open.st_mode) &&
         open.st_rdev == null.st_rdev;
}

std::set<int> openDescriptorsAbove2() {
  std::set<int> open;
  for (int fd = 3; fd < 256; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) open.insert(fd);
  }
  return open;
}

// Returns the number of descriptors that are not /dev/null, plus one if the set above 2 changed.
// The snapshot is taken after the closing, so a difference can only come from the call.
int closedDescriptorsBecomeDevNull(const std::set<int>& closed) {
  for (int fd : closed) close(fd);
  const std::set<int> before = openDescriptorsAbove2();
  openStandardDescriptors();
  int wrong = 0;
  for (int fd : closed) wrong += isDevNull(fd) ? 0 : 1;
  // Nothing else is opened.
  wrong += openDescriptorsAbove2() == before ? 0 : 1;
  return wrong;
}

int anOpenDescriptorIsKept() {
  int fds[2];
  if (pipe(fds) != 0 || dup2(fds[0], 0) != 0) return 2;
  // Descriptor 0 is now a pipe; had it been replaced by /dev/null, it would be a character device
  // and not a FIFO.
  openStandardDescriptors();
  struct stat st;
  return fstat(0, &st) == 0 && S_ISFIFO(st.st_mode) ? 0 : 1;
}

int filesArePrivateAndNoCoreIsWritten() {
  umask(0);
  restrictProcess();
  // umask can be read only by setting it. Starting from 0 above proves that the 077 comes from
  // restrictProcess.
  const mode_t mask = umask(0);
  struct rlimit core;
  if (getrlimit(RLIMIT_CORE, &core) != 0) return 2;
  return mask == 077 && core.rlim_cur == 0 && core.rlim_max == 0 ? 0 : 1;
}

int theEnvironmentIsReplacedWhole() {
  setenv("LD_LIBRARY_PATH", "/tmp/elsewhere", 1);
  setenv("LANG", "de_DE.UTF-8", 1);
  setenv("LANGUAGE", "de", 1);
  setenv("PATH", "/tmp/elsewhere:/usr/bin", 1);
  replaceEnvironment();
  std::set<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.insert(*entry);
  }
  // Whole sets are compared, so a variable left over fails the test just as a missing one does.
  const std::set<std::string> expected = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
  return entries == expected ? 0 : 1;
}

TEST(ProcessHygieneDeathTest, ClosedStandardDescriptorsBecomeDevNull) {
  const struct {
    const char* name;
    std::set<int> closed;
  } cases[] = {{"stdin", {0}},
               {"stdout", {1}},
               {"stderr", {2}},
               {"all three", {0, 1, 2}},
               {"stdin and stderr", {0, 2}}};
  for (const auto& c : cases) {
    EXPECT_EXIT(std::_Exit(closedDescriptorsBecomeDevNull(c.closed)), ::testing::ExitedWithCode(0),
                "")
        << c.name;
  }
}

TEST(ProcessHygieneDeathTest, AnOpenDescriptorIsKept) {
  EXPECT_EXIT(std::_Exit(anOpenDescriptorIsKept()), ::testing::ExitedWithCode(0), "");
}

TEST(ProcessHygieneDeathTest, FilesArePrivateAndNoCoreIsWritten) {
  EXPECT_EXIT(std::_Exit(filesArePrivateAndNoCoreIsWritten()), ::testing::ExitedWithCode(0), "");
}

TEST(ProcessHygieneDeathTest, TheEnvironmentIsReplacedWhole) {
  EXPECT_EXIT(std::_Exit(theEnvironmentIsReplacedWhole()), ::testing::ExitedWithCode(0), "");
}

TEST(ProcessHygieneTest, ArgumentsGiveWayToTheFixedName) {
  const struct {
    std::string area;  // the argument strings as the kernel lays them out, NUL after each
    std::string after;
  } cases[] = {
      {std::string("sshd: root@pts/0\0--debug\0", 25),
       std::string("quorvane-pam\0\0\0\0\0\0\0\0\0\0\0\0\0", 25)},
      {std::string("qp\0", 3), std::string("qu\0", 3)},
      {std::string("x\0--debug\0", 10), std::string("quorvane-\0", 10)},
  };
  for (const auto& c : cases) {
    // hideArguments writes in place and the cases are const, so it gets a copy. argv is rebuilt
    // from the copy by stepping over each NUL: "x" and "--debug" start at 0 and 2.
    std::string area = c.area;
    std::vector<char*> argv;
    for (std::size_t at = 0; at < area.size(); at += std::strlen(area.data() + at) + 1) {
      argv.push_back(area.data() + at);
    }
    hideArguments(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(area, c.after);
  }
  // Strings that do not lie one after the other are left alone.
  std::string first = "first";
  std::string second = "second";
  char* apart[] = {first.data(), second.data()};
  hideArguments(2, apart);
  EXPECT_EQ(first + second, "firstsecond");
}

// Holds for root as well, as long as real and effective ids agree.
TEST(ProcessHygieneTest, TheTestsDoNotRunPrivileged) { EXPECT_FALSE(runsPrivileged()); }

}  // namespace
}  // namespace quorvane::pam
