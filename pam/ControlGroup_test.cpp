/*
 * Tests the text parsing, path mapping and permission check on fixed input, so no cgroup mount or
 * special rights are needed. Moving the process itself is not exercised.
 */
#include "ControlGroup.h"

#include <gtest/gtest.h>

namespace quorvane::pam {
namespace {

TEST(ControlGroupTest, FindsTheUnifiedHierarchy) {
  EXPECT_EQ(unifiedGroupPath("1:cpu:/\n0::/user.slice/user-1000.slice\n"),
            "/user.slice/user-1000.slice");
  EXPECT_EQ(unifiedGroupPath("4:memory:/x\n1:cpu:/\n"), std::nullopt);

  // The first line has type cgroup and must be skipped. The second carries an optional field,
  // shared:9, and an escaped space in its mount point.
  const auto mount = unifiedMount(
      "25 1 0:22 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
      "41 31 0:38 /sub /sys/fs/cgroup/my\\040groups rw,relatime shared:9 - cgroup2 cgroup2 rw\n");
  // FAIL returns from the test, so the lines below never dereference an empty optional.
  if (!mount) FAIL() << "the cgroup2 line is not found";
  EXPECT_EQ(mount->root, "/sub");
  EXPECT_EQ(mount->mountPoint, "/sys/fs/cgroup/my groups");
  EXPECT_EQ(unifiedMount("25 1 0:22 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"),
            std::nullopt);
}

TEST(ControlGroupTest, MapsGroupsToDirectories) {
  const GroupMount top{"/", "/sys/fs/cgroup"};
  EXPECT_EQ(groupDirectory(top, "/"), "/sys/fs/cgroup");
  EXPECT_EQ(groupDirectory(top, "/init.scope"), "/sys/fs/cgroup/init.scope");
  const GroupMount part{"/sub", "/mnt"};
  EXPECT_EQ(groupDirectory(part, "/sub"), "/mnt");
  EXPECT_EQ(groupDirectory(part, "/sub/a"), "/mnt/a");
  // Outside what the mount shows, and a name that merely begins the same.
  EXPECT_EQ(groupDirectory(part, "/other"), std::nullopt);
  EXPECT_EQ(groupDirectory(part, "/subway"), std::nullopt);
  EXPECT_EQ(groupDirectory(top, ""), std::nullopt);
}

TEST(ControlGroupTest, TellsWhatTheCallerMayWrite) {
  // privileged stays false, as writableBy looks only at the ids and groups.
  Caller caller;
  caller.realUid = 1000;
  caller.realGid = 1000;
  caller.groups = {50};
  const auto file = [](uid_t uid, gid_t gid, mode_t mode) {
    struct stat st = {};
    st.st_uid = uid;
    st.st_gid = gid;
    st.st_mode = S_IFREG | mode;
    return st;
  };
  EXPECT_TRUE(writableBy(caller, file(1000, 0, 0444)));  // owned: the mode is the caller's
  EXPECT_TRUE(writableBy(caller, file(0, 1000, 0664)));
  EXPECT_TRUE(writableBy(caller, file(0, 50, 0664)));
  EXPECT_TRUE(writableBy(caller, file(0, 0, 0646)));
  // Membership of group 50 is not enough without the group write bit; the next case has the bit
  // but a foreign group.
  EXPECT_FALSE(writableBy(caller, file(0, 50, 0644)));
  EXPECT_FALSE(writableBy(caller, file(0, 0, 0664)));
}

}  // namespace
}  // namespace quorvane::pam
