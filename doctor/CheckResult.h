#ifndef QUORVANE_DOCTOR_CHECKRESULT_H_
#define QUORVANE_DOCTOR_CHECKRESULT_H_

#include <string>
#include <string_view>
#include <vector>

// What one check found: the unit every check returns and the report renders. A check may give
// several results (one per recipient, one per part of the queue); each stands on its own line.
namespace quorvane::doctor {

enum class Verdict { Ok, Warn, Fail };

struct CheckResult {
  Verdict verdict = Verdict::Ok;
  std::string check;  // what was checked, a few words: "Notifier installed"
  std::string found;  // what was found, one line
  std::string fix;    // empty when ok; otherwise the command or file edit that mends it
};

using CheckResults = std::vector<CheckResult>;

// "ok", "warn" or "FAIL": the words of the report and of its JSON form.
std::string_view verdictName(Verdict verdict);

// The program's exit status for these results: 1 when any FAILs, else 0.
int exitStatusFor(const CheckResults& results);

}  // namespace quorvane::doctor

#endif  // QUORVANE_DOCTOR_CHECKRESULT_H_
