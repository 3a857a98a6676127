#ifndef QUORVANE_DOCTOR_CHECKRESULT_H_
#define QUORVANE_DOCTOR_CHECKRESULT_H_

#include <string>
#include <string_view>
#include <vector>

// What one check found: the unit every check returns and the report renders. A check may give
// several results (one per server, one per journal); each stands on its own line.
namespace quorvane::doctor {

// Skip: the check could not be made (a file it must read is closed to this user, the scheduler
// did not answer); never ok, since nothing was proved.
enum class Verdict { Ok, Warn, Fail, Skip };

struct CheckResult {
  Verdict verdict = Verdict::Ok;
  std::string id;     // stable, one of checkIds(): "queue.waiting"
  std::string found;  // what was found, one line
  // Empty when there is nothing to run; otherwise one shell command, or a block that runs as
  // a whole (a here-document), to paste as it stands.
  std::string fix;
  std::vector<std::string> notes;  // what a person must know or decide, one line each
  std::string server;              // HOST:PORT, when the result concerns one server
};

using CheckResults = std::vector<CheckResult>;

// Every check id, in the order of the report. Each run reports each of them at least once,
// whatever it finds, so that a monitoring system can follow one id from run to run.
const std::vector<std::string>& checkIds();

// The words a person reads for an id: "queue.waiting" is "Queue waiting".
std::string checkTitle(std::string_view id);

// "ok", "warn", "FAIL" or "skip": the words of the report and of its JSON form.
std::string_view verdictName(Verdict verdict);

// The exit status monitoring plugins use: 2 when anything FAILs, else 3 when a check could not
// be made, else 1 for warnings, else 0.
int exitStatusFor(const CheckResults& results);

// The word for that status: "ok", "warn", "FAIL" or "unknown".
std::string_view statusName(int exitStatus);

}  // namespace quorvane::doctor

#endif  // QUORVANE_DOCTOR_CHECKRESULT_H_
