#ifndef QUORVANE_BENCH_COMMON_PROCESSTIMING_H_
#define QUORVANE_BENCH_COMMON_PROCESSTIMING_H_

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::bench {

// Standard output goes either to a pipe that this process drains, as the server reads it, or
// to /dev/null, which leaves only the program's own cost.
enum class Sink { kPipe, kDevNull };

struct Command {
  Command(std::vector<std::string> argv, std::string inputFile = {}, int expectedStatus = 0)
      : argv(std::move(argv)), inputFile(std::move(inputFile)), expectedStatus(expectedStatus) {}

  std::vector<std::string> argv;
  std::string inputFile;  // standard input; empty keeps this process's
  int expectedStatus;
};

struct Outcome {
  double seconds;     // wall time, spawn to reaped
  double cpuSeconds;  // the child's user plus system time
  size_t bytes;       // what arrived through the pipe
};

// Runs the command to its end under exactly `env`; throws if it cannot start or exits with
// another status. With `out`, the piped output is also kept there, which costs the reader a
// copy, so runs that are timed leave it out.
Outcome timeRun(const Command& command, const std::vector<std::string>& env, Sink sink,
                std::string* out = nullptr);

double median(std::vector<double> values);

// The element at the middle after sorting, the upper one of an even count: unlike median it
// never averages, so what it reports is always a value that was measured.
double upperMedian(std::vector<double> values);

struct Comparison {
  std::string what;
  Command ours;
  Command peer;
  Sink sink;
  double goal;  // 0: for information only
};

// Widths of the row's first and peer columns, to line up under each benchmark's own header.
struct Columns {
  int what;
  int peer;
};

// Runs of the two commands alternate (ABBA) within each round; every round gives the ratio
// of the two medians, and one row reports the median of those ratios, for wall time and for
// the child's CPU time. Checking that the commands answer correctly is the caller's.
void compare(const Comparison& c, const std::vector<std::string>& env, int rounds, int runs,
             Columns columns);

// Reads the optional [rounds] [runs-per-round] arguments (defaults 9 and 10); false, after a
// usage line on stderr, when either is below 1.
bool parseRoundsAndRuns(int argc, char** argv, int& rounds, int& runs);

// A fresh scratch directory /tmp/<prefix>.XXXXXX; empty after a message on stderr when it
// cannot be made.
std::string makeScratchDir(const std::string& prefix);

}  // namespace quorvane::bench

#endif  // QUORVANE_BENCH_COMMON_PROCESSTIMING_H_
