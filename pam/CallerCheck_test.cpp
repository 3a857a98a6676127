#include "CallerCheck.h"

#include <gtest/gtest.h>

#include <string>

#include "PamError.h"

namespace quorvane::pam {
namespace {

// "" when the caller is served, else the refusal's message.
std::string verdict(const Caller& caller, const char* group) {
  try {
    checkCaller(caller, group);
    return "";
  } catch (const PamError& error) {
    return error.what();
  }
}

Caller privileged(uid_t uid, gid_t gid, std::vector<gid_t> groups = {}) {
  return Caller{true, uid, gid, std::move(groups)};
}

// Group "root" (gid 0) is the one group every host has; the callers' other ids exist nowhere.
TEST(CallerCheckTest, APrivilegedRunServesOnlyRootAndTheGroup) {
  const std::string notInGroup = "Permission denied: caller not in the allowed group.";
  const std::string noGroup = "Permission denied: no allowed group built in.";
  const struct {
    const char* name;
    Caller caller;
    const char* group;
    std::string expected;
  } cases[] = {
      {"unprivileged, no group", Caller{false, 4242, 4242, {}}, "", ""},
      {"unprivileged, not a member", Caller{false, 4242, 4242, {4243}}, "root", ""},
      {"root, no group", privileged(0, 4242), "", ""},
      {"root, not a member", privileged(0, 4242), "root", ""},
      {"member by primary group", privileged(4242, 0), "root", ""},
      {"member by a supplementary group", privileged(4242, 4242, {4243, 0, 4244}), "root", ""},
      {"not a member", privileged(4242, 4242, {4243, 4244}), "root", notInGroup},
      {"no groups at all", privileged(4242, 4242), "root", notInGroup},
      {"built without a group", privileged(4242, 0, {0}), "", noGroup},
      {"null group", privileged(4242, 0, {0}), nullptr, noGroup},
      {"group unknown to the host", privileged(4242, 0, {0}), "quorvane-no-such-group",
       "Permission denied: allowed group not found."},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.caller, c.group), c.expected) << c.name;
}

TEST(CallerCheckTest, ReadsThisProcess) {
  const Caller caller = currentCaller();
  EXPECT_FALSE(caller.privileged) << "the tests do not run setuid";
  EXPECT_EQ(caller.realUid, getuid());
  EXPECT_EQ(caller.realGid, getgid());
  EXPECT_EQ(static_cast<int>(caller.groups.size()), getgroups(0, nullptr));
}

}  // namespace
}  // namespace quorvane::pam
