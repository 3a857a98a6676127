/*
 * Pins baseName as whatever follows the last slash: a path without one comes back whole, and a
 * trailing slash gives an empty name, unlike POSIX basename.
 */
#include "BaseName.h"

#include <gtest/gtest.h>

namespace quorvane::notifier {
namespace {

TEST(BaseNameTest, LastPathComponent) {
  struct Case {
    const char* path;
    const char* expected;
  } cases[] = {
      {"/usr/lib/cups/notifier/quorvane", "quorvane"},
      {"quorvane-notifier", "quorvane-notifier"},
      {"./bin/", ""},
      {"/", ""},
      {"", ""},
      {"a//b", "b"},
  };
  for (const Case& c : cases) EXPECT_EQ(baseName(c.path), c.expected) << c.path;
}

}  // namespace
}  // namespace quorvane::notifier
