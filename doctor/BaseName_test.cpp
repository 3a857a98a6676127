/*
 * Checks baseName on program paths and on edge cases such as a trailing slash, a doubled slash and
 * empty text.
 */
#include "BaseName.h"

#include <gtest/gtest.h>

namespace quorvane::doctor {
namespace {

TEST(BaseName, KeepsTheLastPathComponent) {
  const struct {
    const char* path;
    const char* expected;
  } cases[] = {
      {"/usr/sbin/quorvane-doctor", "quorvane-doctor"},
      {"quorvane-doctor", "quorvane-doctor"},
      {"./bin/quorvane-doctor", "quorvane-doctor"},
      {"/usr/sbin/", ""},
      {"/", ""},
      {"", ""},
      {"a//b", "b"},
  };
  // The streamed path identifies the failing row.
  for (const auto& c : cases) EXPECT_EQ(baseName(c.path), c.expected) << c.path;
}

}  // namespace
}  // namespace quorvane::doctor
