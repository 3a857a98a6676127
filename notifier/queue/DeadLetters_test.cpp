#include "DeadLetters.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace quorvane::notifier {
namespace {

// The notifier finds the files it kept aside, and the doctor the servers they belong to, by
// their names alone: every name the notifier gives must be told as such, and no other file of
// the spool taken for one.
TEST(DeadLetters, TellsTheNameOfAKeptAsideFileFromEveryOtherName) {
  constexpr int64_t kAt = 1799032500;  // 2027-01-04 03:15:00 UTC
  const struct {
    const char* name;
    const char* dead;
    bool copied;
  } kept[] = {
      {"print.example.com-8631.dead.20270104T031500Z", "print.example.com-8631.dead", false},
      {"print.example.com-8631.dead.20270104T031500Z-2", "print.example.com-8631.dead", false},
      {"print.example.com-8631.dead.20270104T031500Z.copied", "print.example.com-8631.dead", true},
      {"h-1.dead.20270104T031500Z-12.copied", "h-1.dead", true},
      // A host whose name holds ".dead.": the last one counts.
      {"x.dead.example-1.dead.20270104T031500Z", "x.dead.example-1.dead", false},
      {"%3A%3A1-8631.dead.20270104T031500Z", "%3A%3A1-8631.dead", false},
  };
  for (const auto& k : kept) {
    std::string deadName;
    const std::optional<KeptAsideFile> file = keptAsideName(k.name, deadName);
    if (!file) {
      ADD_FAILURE() << k.name;
      continue;
    }
    EXPECT_EQ(deadName, k.dead) << k.name;
    EXPECT_EQ(file->copied, k.copied) << k.name;
    EXPECT_EQ(file->keptAt, kAt) << k.name;
  }
  for (const char* other : {
           "h-1.dead",
           "h-1.journal",
           "h-1.dead.copied",
           "h-1.dead.20270104T031500",      // no Z
           "h-1.dead.2027O104T031500Z",     // a letter among the digits
           "h-1.dead.20270104T031500Z-",    // a dash without a number
           "h-1.dead.20270104T031500Z-2x",  // nor this
           "h-1.dead.20270104T031500Z.tmp",
           ".dead.20270104T031500Z",  // no server before it
           "h-1.facts.20270104T031500Z",
           "h-1.dead-20270104T031500Z",
       }) {
    std::string deadName;
    EXPECT_FALSE(keptAsideName(other, deadName)) << other;
  }
}

}  // namespace
}  // namespace quorvane::notifier
