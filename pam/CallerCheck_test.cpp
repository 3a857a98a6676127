/*
 * Tests the decision to serve a caller and the reading of the process's own identity. The decision
 * runs on made-up callers, so no root rights or real groups are needed. verdict turns the outcome
 * into text, which lets one table hold both accepted callers and the exact message of each
 * refusal.
 */
#include "CallerCheck.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "PamError.h"

namespace quorvane::pam {
namespace {

// "" when the caller is served, else the refusal's message.
std::string verdict(const Caller& caller, const char* group, std::optional<gid_t> fileGroup) {
  try {
    // Only PamError counts as a refusal; another exception would escape and fail the test.
    checkCaller(caller, group, fileGroup);
    return "";
  } catch (const PamError& error) {
    return error.what();
  }
}

Caller privileged(uid_t uid, gid_t gid, std::vector<gid_t> groups = {}) {
  return Caller{true, uid, gid, std::move(groups)};
}

// The group is the program file's (gid 42 here); the name built in only says that there is one.
TEST(CallerCheckTest, APrivilegedRunServesOnlyRootAndTheFilesGroup) {
  const std::string notInGroup = "Permission denied: caller not in the allowed group.";
  const std::string noGroup = "Permission denied: no allowed group built in.";
  // Stays empty, as programFileGroup's result does when the file cannot be read.
  const std::optional<gid_t> unknown;
  // The rows also pin the order of the checks. In "built without a group" the caller has gid 42
  // and the file's group is 42, yet the missing name refuses it first. Root passes even with
  // neither a name nor a file group.
  const struct {
    const char* name;
    Caller caller;
    const char* group;
    std::optional<gid_t> fileGroup;
    std::string expected;
  } cases[] = {
      {"unprivileged, no group", Caller{false, 4242, 4242, {}}, "", unknown, ""},
      {"unprivileged, not a member", Caller{false, 4242, 4242, {4243}}, "quorvane", 42, ""},
      {"root, no group", privileged(0, 4242), "", unknown, ""},
      {"root, not a member", privileged(0, 4242), "quorvane", 42, ""},
      {"member by primary group", privileged(4242, 42), "quorvane", 42, ""},
      {"member by a supplementary group", privileged(4242, 4242, {4243, 42, 4244}), "quorvane", 42,
       ""},
      {"not a member", privileged(4242, 4242, {4243, 4244}), "quorvane", 42, notInGroup},
      {"no groups at all", privileged(4242, 4242), "quorvane", 42, notInGroup},
      {"member of a group of the same name elsewhere", privileged(4242, 4343, {4343}), "quorvane",
       42, notInGroup},
      {"built without a group", privileged(4242, 42, {42}), "", 42, noGroup},
      {"null group", privileged(4242, 42, {42}), nullptr, 42, noGroup},
      {"file group unreadable", privileged(4242, 42, {42}), "quorvane", unknown,
       "Permission denied: allowed group not found."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict(c.caller, c.group, c.fileGroup), c.expected) << c.name;
  }
}

TEST(CallerCheckTest, ReadsThisProcess) {
  const Caller caller = currentCaller();
  EXPECT_FALSE(caller.privileged) << "the tests do not run setuid";
  EXPECT_EQ(caller.realUid, getuid());
  EXPECT_EQ(caller.realGid, getgid());
  // Compares the count with the kernel's own, so leftover or lost entries would show.
  EXPECT_EQ(static_cast<int>(caller.groups.size()), getgroups(0, nullptr));
}

}  // namespace
}  // namespace quorvane::pam
