/*
 * Sorts event keywords into job, printer and server events by searching three fixed tables in
 * turn. No keyword stands in two tables, so the order of the searches does not affect the result.
 */
#include "EventCategory.h"

#include <algorithm>
#include <array>

namespace quorvane::notifier {

namespace {

// The size must equal the number of keywords: a larger one would leave empty entries at the end,
// and an empty keyword would then count as a job event.
constexpr std::array<std::string_view, 6> kJobEvents = {
    "job-completed", "job-config-changed", "job-created",
    "job-progress",  "job-state-changed",  "job-stopped",
};

constexpr std::array<std::string_view, 11> kPrinterEvents = {
    "printer-config-changed", "printer-finishings-changed",
    "printer-media-changed",  "printer-queue-order-changed",
    "printer-restarted",      "printer-shutdown",
    "printer-state-changed",  "printer-stopped",
    "printer-added",          "printer-deleted",
    "printer-modified",
};

constexpr std::array<std::string_view, 4> kServerEvents = {
    "server-audit",
    "server-restarted",
    "server-started",
    "server-stopped",
};

// N is deduced, so one search serves tables of different sizes.
template <size_t N>
bool contains(const std::array<std::string_view, N>& keywords, std::string_view keyword) {
  return std::find(keywords.begin(), keywords.end(), keyword) != keywords.end();
}

}  // namespace

EventCategory eventCategory(std::string_view keyword) {
  if (contains(kJobEvents, keyword)) return EventCategory::Job;
  if (contains(kPrinterEvents, keyword)) return EventCategory::Printer;
  if (contains(kServerEvents, keyword)) return EventCategory::Server;
  return EventCategory::None;
}

}  // namespace quorvane::notifier
