/*
 * Runs eventCategory over one table of keywords and expected categories: the 21 it knows, then
 * near misses that must give None.
 */
#include "EventCategory.h"

#include <gtest/gtest.h>

namespace quorvane::notifier {
namespace {

TEST(EventCategoryTest, KeywordsByCategory) {
  // The rows are written out here instead of being taken from the tables under test, so a keyword
  // dropped or moved there fails. One added there needs its own row. The near misses rule out case
  // folding, trimming and prefix matching; the empty keyword would match a table declared larger
  // than its contents.
  struct Case {
    const char* keyword;
    EventCategory expected;
  } cases[] = {
      {"job-completed", EventCategory::Job},
      {"job-config-changed", EventCategory::Job},
      {"job-created", EventCategory::Job},
      {"job-progress", EventCategory::Job},
      {"job-state-changed", EventCategory::Job},
      {"job-stopped", EventCategory::Job},
      {"printer-config-changed", EventCategory::Printer},
      {"printer-finishings-changed", EventCategory::Printer},
      {"printer-media-changed", EventCategory::Printer},
      {"printer-queue-order-changed", EventCategory::Printer},
      {"printer-restarted", EventCategory::Printer},
      {"printer-shutdown", EventCategory::Printer},
      {"printer-state-changed", EventCategory::Printer},
      {"printer-stopped", EventCategory::Printer},
      {"printer-added", EventCategory::Printer},
      {"printer-deleted", EventCategory::Printer},
      {"printer-modified", EventCategory::Printer},
      {"server-audit", EventCategory::Server},
      {"server-restarted", EventCategory::Server},
      {"server-started", EventCategory::Server},
      {"server-stopped", EventCategory::Server},
      // Exact, case-sensitive matches only.
      {"Job-Completed", EventCategory::None},
      {"job-completed ", EventCategory::None},
      {"job", EventCategory::None},
      {"printer-state-change", EventCategory::None},
      {"job-fetchable", EventCategory::None},
      {"", EventCategory::None},
  };
  // EXPECT_EQ lets the loop go on after a failure, and the streamed keyword tells which row
  // failed.
  for (const Case& c : cases) EXPECT_EQ(eventCategory(c.keyword), c.expected) << c.keyword;
}

}  // namespace
}  // namespace quorvane::notifier
