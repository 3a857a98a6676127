#include "SpoolPermissions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Journal.h"
#include "TempDir.h"

namespace quorvane::notifier {
namespace {

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

struct stat statOf(mode_t mode, uid_t uid, nlink_t links = 1) {
  struct stat st = {};
  st.st_mode = mode;
  st.st_uid = uid;
  st.st_nlink = links;
  return st;
}

TEST(SpoolPermissionsTest, OnlyTheNotifiersUserMayWriteTheSpoolOrAJournal) {
  constexpr uid_t kLp = 7;
  struct Case {
    struct stat st;
    const char* dirFault;  // "" when the spool directory is sound
    const char* journalFault;
  } cases[] = {
      {statOf(S_IFDIR | 0700, kLp), "", "not a regular file"},
      {statOf(S_IFDIR | 0755, kLp), "", "not a regular file"},
      {statOf(S_IFDIR | 01777, kLp), "writable by others (mode 1777)", "not a regular file"},
      {statOf(S_IFDIR | 0770, kLp), "writable by its group (mode 0770)", "not a regular file"},
      {statOf(S_IFDIR | 0700, 65534), "owned by uid 65534, not by uid 7 that the notifier runs as",
       "not a regular file"},
      {statOf(S_IFREG | 0600, kLp), "not a directory", ""},
      {statOf(S_IFREG | 0644, kLp), "not a directory", ""},
      {statOf(S_IFREG | 0600, 0), "not a directory",
       "owned by uid 0, not by uid 7 that the notifier runs as"},
      {statOf(S_IFREG | 0666, kLp), "not a directory", "writable by others (mode 0666)"},
      {statOf(S_IFREG | 0620, kLp), "not a directory", "writable by its group (mode 0620)"},
      {statOf(S_IFREG | 0600, kLp, 2), "not a directory", "has 2 names (hard links)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.st.st_mode) + " uid " + std::to_string(c.st.st_uid));
    EXPECT_EQ(spoolDirectoryFault(c.st, kLp), c.dirFault);
    EXPECT_EQ(journalFileFault(c.st, kLp), c.journalFault);
  }
}

TEST(SpoolPermissionsTest, ASpoolPathIsCheckedWhereItLeads) {
  TempDir dir;
  const std::string spool = dir / "spool";
  EXPECT_EQ(spoolDirectoryFault(spool, ::geteuid()), "No such file or directory");
  std::filesystem::create_directory(spool);
  ::chmod(spool.c_str(), 0700);
  EXPECT_EQ(spoolDirectoryFault(spool, ::geteuid()), "");
  EXPECT_NE(spoolDirectoryFault(spool, ::geteuid() + 1).find("owned by uid"), std::string::npos);
  ::chmod(spool.c_str(), 01777);
  std::filesystem::create_directory_symlink(spool, dir / "link");
  EXPECT_EQ(spoolDirectoryFault(dir / "link", ::geteuid()), "writable by others (mode 1777)");
}

// What another user left in the spool is neither read nor changed.
TEST(SpoolPermissionsTest, AJournalOpenedForItsOwnerRefusesOneThatIsNotTheirs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  TempDir dir;
  const std::string spool = dir / "spool";
  std::filesystem::create_directory(spool);
  ::chmod(spool.c_str(), 0700);
  const std::string path = spool + "/srv-1.journal";
  const std::string forged = "QVJOURN1 forged content that must stay as it is .................";
  writeFile(path, forged, 0600);
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);

  std::string error;
  bool busy = false;
  std::vector<JournalNote> notes;
  JournalOptions mine;
  mine.sizeLimit = 1 << 20;
  mine.owner = ::geteuid();
  EXPECT_FALSE(Journal::open(path, mine, error, busy, notes));
  EXPECT_EQ(error, "owned by uid 65534, not by uid 0 that the notifier runs as; not used");
  EXPECT_EQ(readFile(path), forged);

  ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  EXPECT_FALSE(Journal::open(path, mine, error, busy, notes));
  EXPECT_EQ(error, "writable by others (mode 0666); not used");

  ::chmod(spool.c_str(), 01777);
  std::filesystem::remove(path);
  EXPECT_FALSE(Journal::open(path, mine, error, busy, notes));
  EXPECT_EQ(error, "spool directory " + spool + ": writable by others (mode 1777)");
  EXPECT_FALSE(std::filesystem::exists(path)) << "nothing is created in such a spool";

  ::chmod(spool.c_str(), 0700);
  auto journal = Journal::open(path, mine, error, busy, notes);
  ASSERT_TRUE(journal) << error;
}

}  // namespace
}  // namespace quorvane::notifier
