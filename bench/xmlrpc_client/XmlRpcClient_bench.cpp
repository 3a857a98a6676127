// One notifier-shaped call ("cups-event.jobEvent", ten parameters, a new client per call,
// no time limit, read "rc", close) against a minimal loopback server, measured in
// interleaved rounds together with:
//   floor    a plain blocking client sending a prebuilt request (connect, write, read, close)
//   xmlrpc-c its client library, a new client per call
//   python   xmlrpc.client, a new proxy per call (a separate process per round)
// Each round gives the median latency of each; the ratios to the floor are paired per round
// and their median over the rounds is reported.
//   xmlrpc_client_bench [ROUNDS [CALLS-PER-ROUND]]     (default 9 rounds of 2000 calls)

#include <signal.h>
#include <unistd.h>
#include <xmlrpc-c/base.h>
#include <xmlrpc-c/client.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "FloorClient.h"
#include "LoopbackServer.h"
#include "ProcessTiming.h"
#include "XmlRpcClient.h"
#include "XmlRpcValue.h"

namespace {

using quorvane::bench::floorCall;
using quorvane::bench::upperMedian;
using Clock = std::chrono::steady_clock;

const char kReplyBody[] =
    "<?xml version=\"1.0\"?>\r\n<methodResponse><params><param><value><struct><member><name>"
    "error</name><value></value></member><member><name>rc</name><value><i4>0</i4></value>"
    "</member></struct></value></param></params></methodResponse>\r\n";

// Fails the way every other step here does: a message and status 1.
quorvane::bench::LoopbackServer startServer() {
  try {
    return quorvane::bench::LoopbackServer(kReplyBody);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::exit(1);
  }
}

// The notifier's call, exactly as it makes it.
bool projectCall(int port) {
  XmlRpc::XmlRpcValue params;
  params[0] = "id";
  params[1] = "key";
  params[2] = "job-completed";
  params[3] = 42;
  params[4] = "report.pdf";
  params[5] = 9;
  params[6] = 1700000000;
  params[7] = 1700000100;
  params[8] = "office";
  params[9] = 3;
  XmlRpc::XmlRpcValue result;
  XmlRpc::XmlRpcClient client("127.0.0.1", port, "/xmlrpc");
  bool ok = client.execute("cups-event.jobEvent", params, result);
  int rc = ok && !client.faultReceived() ? static_cast<int&>(result["rc"]) : -1;
  client.close();
  return rc == 0;
}

bool xmlrpcCCall(const std::string& url) {
  xmlrpc_env env;
  xmlrpc_env_init(&env);
  xmlrpc_client* client = nullptr;
  xmlrpc_client_create(&env, XMLRPC_CLIENT_NO_FLAGS, "bench", "1.0", nullptr, 0, &client);
  int rc = -1;
  if (!env.fault_occurred) {
    xmlrpc_value* result = nullptr;
    xmlrpc_client_call2f(&env, client, url.c_str(), "cups-event.jobEvent", &result, "(sssisiiisi)",
                         "id", "key", "job-completed", 42, "report.pdf", 9, 1700000000, 1700000100,
                         "office", 3);
    if (!env.fault_occurred) {
      xmlrpc_decompose_value(&env, result, "{s:i,*}", "rc", &rc);
      xmlrpc_DECREF(result);
    }
    xmlrpc_client_destroy(client);
  }
  bool ok = !env.fault_occurred && rc == 0;
  xmlrpc_env_clean(&env);
  return ok;
}

// Median latency of `calls` calls, in nanoseconds; exits on the first failed call.
double measure(const char* name, int calls, const std::function<bool()>& call) {
  std::vector<double> times;
  times.reserve(static_cast<size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    auto start = Clock::now();
    bool ok = call();
    auto end = Clock::now();
    if (!ok) {
      std::fprintf(stderr, "%s: call %d failed\n", name, i);
      std::exit(1);
    }
    times.push_back(std::chrono::duration<double, std::nano>(end - start).count());
  }
  return upperMedian(times);
}

double pythonRound(int port, int calls) {
  std::string cmd = std::string(QUORVANE_PYTHON3) + " " + QUORVANE_PYTHON_CLIENT + " " +
                    std::to_string(port) + " " + std::to_string(calls);
  FILE* p = ::popen(cmd.c_str(), "r");
  double ns = -1;
  if (p == nullptr || std::fscanf(p, "%lf", &ns) != 1 || ::pclose(p) != 0 || ns <= 0) {
    std::fprintf(stderr, "python: client failed\n");
    std::exit(1);
  }
  return ns;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  int calls = argc > 2 ? std::atoi(argv[2]) : 2000;
  if (rounds < 1 || calls < 1) {
    std::fprintf(stderr, "usage: %s [ROUNDS [CALLS-PER-ROUND]]\n", argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);

  xmlrpc_env env;
  xmlrpc_env_init(&env);
  xmlrpc_client_setup_global_const(&env);

  quorvane::bench::LoopbackServer server = startServer();
  int port = server.port();
  // The floor: what any client must at least do.
  const std::string floorRequest = quorvane::bench::jobEventRequest(
      port,
      {"id", "key", "job-completed", 42, "report.pdf", 9, 1700000000, 1700000100, "office", 3});
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/xmlrpc";

  enum { kFloor, kProject, kXmlrpcC, kPython, kCount };
  const std::array<const char*, kCount> names = {"floor", "quorvane", "xmlrpc-c", "python"};
  std::array<std::vector<double>, kCount> medians, ratios;

  // Warm-up: resolver, allocator, page cache, Python's imports.
  measure("floor", 200, [&] { return floorCall(port, floorRequest); });
  measure("quorvane", 200, [&] { return projectCall(port); });

  // One round of each client, in the order of the enum.
  const std::array<std::function<double()>, kCount> measureRound = {
      [&] { return measure("floor", calls, [&] { return floorCall(port, floorRequest); }); },
      [&] { return measure("quorvane", calls, [&] { return projectCall(port); }); },
      [&] { return measure("xmlrpc-c", calls, [&] { return xmlrpcCCall(url); }); },
      [&] { return pythonRound(port, std::max(1, calls / 4)); },
  };
  for (int r = 0; r < rounds; ++r) {
    std::array<double, kCount> m{};
    // The order rotates so that no client always runs right after another.
    for (int k = 0; k < kCount; ++k) {
      int which = (k + r) % kCount;
      m[which] = measureRound[which]();
    }
    std::printf("round %d:", r + 1);
    for (int k = 0; k < kCount; ++k) {
      medians[k].push_back(m[k]);
      ratios[k].push_back(m[k] / m[kFloor]);
      std::printf("  %s %.1f us (%.2fx)", names[k], m[k] / 1000, m[k] / m[kFloor]);
    }
    std::printf("\n");
    std::fflush(stdout);
  }

  std::printf("\nmedian over %d rounds of %d calls (python: %d calls per round):\n", rounds, calls,
              std::max(1, calls / 4));
  for (int k = 0; k < kCount; ++k) {
    std::printf("  %-9s %8.1f us   %.2fx the floor\n", names[k], upperMedian(medians[k]) / 1000,
                upperMedian(ratios[k]));
  }
  xmlrpc_client_teardown_global_const();
  xmlrpc_env_clean(&env);
  return 0;
}
