#include "CheckResult.h"

#include <algorithm>

namespace quorvane::doctor {

std::string_view verdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::Ok:
      return "ok";
    case Verdict::Warn:
      return "warn";
    case Verdict::Fail:
      return "FAIL";
  }
  return "FAIL";
}

int exitStatusFor(const CheckResults& results) {
  const bool failed = std::any_of(results.begin(), results.end(),
                                  [](const CheckResult& r) { return r.verdict == Verdict::Fail; });
  return failed ? 1 : 0;
}

}  // namespace quorvane::doctor
