/*
 * Runs baseName over a table of paths, among them ones without a slash, ending in one, or empty.
 */
#include "BaseName.h"

#include <gtest/gtest.h>

namespace quorvane::common {
namespace {

TEST(BaseNameTest, TakesTheTextAfterTheLastSlash) {
  const struct {
    const char* path;
    const char* expected;
  } cases[] = {
      {"/usr/libexec/quorvane/quorvane-pam", "quorvane-pam"},
      {"./quorvane-pam", "quorvane-pam"},
      {"quorvane-pam", "quorvane-pam"},
      {"/usr/libexec/quorvane/", ""},
      {"/", ""},
      {"", ""},
      {"a//b", "b"},
  };
  // Printing the path tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(baseName(c.path), c.expected) << c.path;
}

}  // namespace
}  // namespace quorvane::common
