// Whole-process time of one verification by quorvane-pam against pamtester, both under
// pam_wrapper with the same pam_matrix service (auth and account) and nss_wrapper files.
// Each program reads its answers from a file on standard input. Standard output goes either
// to a pipe that this process drains, as the server reads it, or to /dev/null, which leaves
// only the program's own cost: quorvane-pam flushes its reply before the process winds down,
// which wakes the reader while the child still runs, where pamtester's buffered output
// arrives at exit. Runs of the two commands alternate
// (ABBA) within each round; every round gives the ratio of the two medians, and the median
// of those ratios is reported, for wall time and for the child's CPU time.
//
//   pam_bench [rounds] [runs-per-round]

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

void compare(const quorvane::bench::Comparison& c, const std::string& oursReply,
             const std::vector<std::string>& env, int rounds, int runs) {
  // Warms the page cache and checks that both reach the verdict they should.
  std::string reply;
  quorvane::bench::timeRun(c.ours, env, Sink::kPipe, &reply);
  if (reply != oursReply) throw std::runtime_error(c.what + ": wrong reply");
  quorvane::bench::timeRun(c.peer, env, Sink::kPipe);
  quorvane::bench::compare(c, env, rounds, runs, {22, 10});
}

void writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  if (!file.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 0, runs = 0;
  if (!quorvane::bench::parseRoundsAndRuns(argc, argv, rounds, runs)) return 2;
  const std::string scratch = quorvane::bench::makeScratchDir("quorvane-pam-bench");
  if (scratch.empty()) return 1;
  const std::filesystem::path dir = scratch;
  int status = 0;
  try {
    std::filesystem::create_directory(dir / "services");
    writeText(dir / "services/other", "");
    const std::string matrix = std::string(QUORVANE_PAM_WRAPPER_MODULES) +
                               "/pam_matrix.so passdb=" + (dir / "passdb").string();
    writeText(dir / "services/quorvane",
              "auth required " + matrix + "\naccount required " + matrix + "\n");
    writeText(dir / "passdb", "alice:s3cr3t-Pa55:quorvane\n");
    writeText(dir / "passwd", "alice:x:1000:1000:Alice:/home/alice:/bin/sh\n");
    writeText(dir / "group", "users:x:100:alice\n");
    writeText(dir / "ours-valid", "alice\ns3cr3t-Pa55\n");
    writeText(dir / "peer-valid", "s3cr3t-Pa55\n");
    writeText(dir / "ours-wrong", "alice\nnot-the-password\n");
    writeText(dir / "peer-wrong", "not-the-password\n");

    const std::vector<std::string> env = {
        std::string("LD_PRELOAD=") + QUORVANE_PAM_WRAPPER_LIB + " " + QUORVANE_NSS_WRAPPER_LIB,
        "PAM_WRAPPER=1",
        "PAM_WRAPPER_SERVICE_DIR=" + (dir / "services").string(),
        "PAM_WRAPPER_USE_SYSLOG=1",
        "NSS_WRAPPER_PASSWD=" + (dir / "passwd").string(),
        "NSS_WRAPPER_GROUP=" + (dir / "group").string(),
        "PATH=/usr/bin:/bin",
        "LC_ALL=C"};
    const std::vector<std::string> pamtester = {QUORVANE_PAMTESTER, "quorvane", "alice",
                                                "authenticate", "acct_mgmt"};

    std::printf("%d rounds of %d runs per program. ms: median wall time, spawn to exit.\n", rounds,
                runs);
    std::printf(
        "ratio: median over rounds of quorvane-pam/pamtester wall medians; cpu: the same for "
        "user+system time.\n\n");
    std::printf("  %-22s %-9s %8s %10s %8s %8s\n", "verification", "stdout", "ours", "pamtester",
                "ratio", "cpu");
    const Command oursValid{{QUORVANE_PAM_PROGRAM}, (dir / "ours-valid").string(), 0};
    const Command peerValid{pamtester, (dir / "peer-valid").string(), 0};
    const Command oursWrong{{QUORVANE_PAM_PROGRAM}, (dir / "ours-wrong").string(), 0};
    const Command peerWrong{pamtester, (dir / "peer-wrong").string(), 1};
    const std::string valid = "{\"valid\" : true}\n";
    const std::string wrong = "{\"valid\" : false, \"error\" : \"Authentication failure\"}\n";
    for (Sink sink : {Sink::kPipe, Sink::kDevNull}) {
      compare({"valid credentials", oursValid, peerValid, sink, 1.0}, valid, env, rounds, runs);
      compare({"wrong password", oursWrong, peerWrong, sink, 0}, wrong, env, rounds, runs);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pam_bench: %s\n", e.what());
    status = 1;
  }
  std::filesystem::remove_all(dir);
  return status;
}
