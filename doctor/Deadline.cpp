/*
 * Computes the time left before a fixed moment, cuts single waits to it, and words time spans for
 * messages.
 */
#include "Deadline.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace quorvane::doctor {

Deadline::Deadline(Clock::time_point at, Now now) : _at(at), _now(std::move(now)) {}

Deadline Deadline::after(Clock::duration span) { return Deadline(Clock::now() + span); }

Deadline Deadline::never() { return Deadline(Clock::time_point::max()); }

Deadline::Clock::duration Deadline::left() const {
  const Clock::time_point now = _now();
  // Comparing first keeps the result from going negative.
  return now >= _at ? Clock::duration::zero() : _at - now;
}

std::chrono::milliseconds Deadline::cap(std::chrono::milliseconds limit) const {
  const Clock::duration left = this->left();
  if (left >= limit) return limit;
  // The cast truncates, so 0.4 ms left would become 0; a deadline already passed also gives 1 ms.
  return std::max(std::chrono::milliseconds{1},
                  std::chrono::duration_cast<std::chrono::milliseconds>(left));
}

std::string secondsText(std::chrono::duration<double> span) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", span.count());
  std::string out = text;
  // Rounding comes first: 7.96 prints as "8.0" and ends as "8 s".
  if (out.size() > 2 && out.compare(out.size() - 2, 2, ".0") == 0) out.resize(out.size() - 2);
  return out + " s";
}

}  // namespace quorvane::doctor
