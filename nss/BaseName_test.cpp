/*
 * Runs baseName over a table of paths, including the edges: a trailing slash, a lone slash and an
 * empty path give an empty name, and doubled slashes are skipped.
 */
#include "BaseName.h"

#include <gtest/gtest.h>

namespace quorvane::nss {
namespace {

TEST(BaseName, KeepsTheLastPathComponent) {
  const struct {
    const char* path;
    const char* expected;
  } cases[] = {
      {"/usr/libexec/quorvane/quorvane-nss", "quorvane-nss"},
      {"quorvane-nss", "quorvane-nss"},
      {"./bin/quorvane-nss", "quorvane-nss"},
      {"/usr/libexec/quorvane/", ""},
      {"/", ""},
      {"", ""},
      {"a//b", "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(baseName(c.path), c.expected) << c.path;
}

}  // namespace
}  // namespace quorvane::nss
