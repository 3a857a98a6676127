// Whole-process time of quorvane-nss against getent, both run under nss_wrapper over the same
// generated passwd and group files. Runs of the two commands alternate (ABBA) within each
// round; every round gives the ratio of the two medians, and the median of those ratios is
// reported, for wall time and for the child's CPU time.
//
// Standard output goes either to a pipe that this process drains, as the server reads it, or
// to /dev/null, which leaves only the program's own cost. quorvane-nss flushes every line, so
// it makes one write(2) per line where getent makes one per 4 KiB; through a pipe every one
// of those writes can also wake the reader.
//
//   nss_bench [rounds] [runs-per-round]

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ProcessTiming.h"

namespace {

using quorvane::bench::Command;
using quorvane::bench::Sink;

struct Database {
  std::string label;
  int users;
  int groups;
  double goal;
  std::string passwdFile;
  std::string groupFile;
};

// Users spread over the groups by primary group; each group also lists ten members, so
// --user-group-members writes about twenty lines on the large database.
void writeDatabase(Database& db, const std::filesystem::path& dir) {
  db.passwdFile = (dir / (db.label + ".passwd")).string();
  db.groupFile = (dir / (db.label + ".group")).string();
  std::ofstream passwd(db.passwdFile), group(db.groupFile);
  for (int i = 0; i < db.users; ++i) {
    passwd << "user" << i << ":x:" << 10000 + i << ":" << 20000 + i % db.groups << ":User Number "
           << i << ",Room " << i % 50 << ",555-" << i << ",:/home/user" << i << ":/bin/bash\n";
  }
  for (int g = 0; g < db.groups; ++g) {
    group << "group" << g << ":x:" << 20000 + g << ":";
    for (int k = 0; k < 10; ++k) group << (k ? "," : "") << "user" << (g * 7 + k * 13) % db.users;
    group << "\n";
  }
  if (!passwd.flush() || !group.flush()) throw std::runtime_error("cannot write the database");
}

void compare(const quorvane::bench::Comparison& c, const std::vector<std::string>& env, int rounds,
             int runs) {
  // Warms the page cache and checks that both answer.
  if (quorvane::bench::timeRun(c.ours, env, Sink::kPipe).bytes == 0 ||
      quorvane::bench::timeRun(c.peer, env, Sink::kPipe).bytes == 0) {
    throw std::runtime_error(c.what + ": no output");
  }
  quorvane::bench::compare(c, env, rounds, runs, {34, 8});
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 0, runs = 0;
  if (!quorvane::bench::parseRoundsAndRuns(argc, argv, rounds, runs)) return 2;
  const std::string scratch = quorvane::bench::makeScratchDir("quorvane-nss-bench");
  if (scratch.empty()) return 1;
  const std::filesystem::path dir = scratch;
  int status = 0;
  try {
    std::vector<Database> databases = {{"small", 100, 20, 1.1, "", ""},
                                       {"large", 10000, 1000, 1.5, "", ""}};
    std::printf("%d rounds of %d runs per program. ms: median wall time, spawn to exit.\n", rounds,
                runs);
    std::printf(
        "ratio: median over rounds of quorvane/getent wall medians; cpu: the same for "
        "user+system time.\n");
    const std::string nss = QUORVANE_NSS_PROGRAM, getent = QUORVANE_GETENT;
    for (auto& db : databases) {
      writeDatabase(db, dir);
      const std::vector<std::string> env = {std::string("LD_PRELOAD=") + QUORVANE_NSS_WRAPPER_LIB,
                                            "NSS_WRAPPER_PASSWD=" + db.passwdFile,
                                            "NSS_WRAPPER_GROUP=" + db.groupFile,
                                            "PATH=/usr/bin:/bin", "LC_ALL=C"};
      std::printf("\n%s database: %d users, %d groups\n", db.label.c_str(), db.users, db.groups);
      std::printf("  %-34s %-9s %8s %8s %8s %8s\n", "quorvane-nss vs getent", "stdout", "ours",
                  "getent", "ratio", "cpu");
      const Command users{{nss, "--users"}};
      const Command members{{nss, "--user-group-members", "group5"}};
      const Command passwd{{getent, "passwd"}}, group{{getent, "group"}};
      for (Sink sink : {Sink::kPipe, Sink::kDevNull}) {
        compare({"--users vs passwd", users, passwd, sink, db.goal}, env, rounds, runs);
        // Its last pass enumerates passwd, which dominates on the large database.
        compare({"--user-group-members G vs passwd", members, passwd, sink, db.goal}, env, rounds,
                runs);
      }
      compare({"--user-group-members G vs group", members, group, Sink::kPipe, 0}, env, rounds,
              runs);
      compare({"--user-groups vs group", {{nss, "--user-groups"}}, group, Sink::kPipe, 0}, env,
              rounds, runs);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nss_bench: %s\n", e.what());
    status = 1;
  }
  std::filesystem::remove_all(dir);
  return status;
}
