// One notifier-shaped call ("cups-event.jobEvent", ten parameters, a new client per call,
// no time limit, read "rc", close) against a minimal loopback server, measured in
// interleaved rounds together with:
//   floor    a plain blocking client sending a prebuilt request (connect, write, read, close)
//   xmlrpc-c its client library, a new client per call
//   python   xmlrpc.client, a new proxy per call (a separate process per round)
// Each round gives the median latency of each; the ratios to the floor are paired per round
// and their median over the rounds is reported.
//   xmlrpc_client_bench [ROUNDS [CALLS-PER-ROUND]]     (default 9 rounds of 2000 calls)

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xmlrpc-c/base.h>
#include <xmlrpc-c/client.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "XmlRpcClient.h"
#include "XmlRpcValue.h"

namespace {

using Clock = std::chrono::steady_clock;

// Both projectCall and xmlrpcCCall check that "rc" is 0, so changing that number here makes their
// first call fail and ends the run.
const char kReplyBody[] =
    "<?xml version=\"1.0\"?>\r\n<methodResponse><params><param><value><struct><member><name>"
    "error</name><value></value></member><member><name>rc</name><value><i4>0</i4></value>"
    "</member></struct></value></param></params></methodResponse>\r\n";

// Blocking accept loop: reads one whole request, answers the canned reply, closes first.
class MinimalServer {
 public:
  MinimalServer() {
    _listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // The zeroed address leaves the port at 0, so bind picks a free one; getsockname then writes
    // it back into addr, from where _port takes it.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(_listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(_listener, 128) != 0 ||
        ::getsockname(_listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::perror("server");
      std::exit(1);
    }
    _port = ntohs(addr.sin_port);
    std::string body = kReplyBody;
    // The length is computed from the body, so kReplyBody can change freely. The whole reply has
    // to be ready before the thread starts, since run() sends it as it is.
    _reply = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body;
    std::thread([this] { run(); }).detach();
  }
  int port() const { return _port; }

 private:
  // Serves one connection at a time, which is enough because the benchmark makes its calls one
  // after another. It never returns, so the object has to stay in place as long as calls are made.
  void run() {
    std::string pending;
    char buf[8192];
    for (;;) {
      int fd = ::accept(_listener, nullptr, nullptr);
      if (fd < 0) continue;
      pending.clear();
      // Until the end of the headers is seen, npos stands for an unknown size and keeps the loop
      // reading.
      size_t need = std::string::npos;
      while (pending.size() < need) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        if (need == std::string::npos) {
          // The search covers everything received so far, so a blank line split between two reads
          // is still found.
          size_t end = pending.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          size_t field = std::string::npos;
          for (const char* name : {"Content-length: ", "Content-Length: "}) {
            size_t f = pending.find(name);
            // A match counts only inside the headers; the same text in the body lies past end, and
            // npos fails the test too.
            if (f < end) field = f;
          }
          // Both spellings are 16 characters long, hence the offset to the digits. Without the
          // header the request counts as complete at the blank line.
          size_t length = field == std::string::npos
                              ? 0
                              : std::strtoul(pending.c_str() + field + 16, nullptr, 10);
          // With the blank line at offset 150 and a length of 700, the request is complete at 150
          // + 4 + 700 = 854 bytes.
          need = end + 4 + length;
        }
      }
      // If the peer closes or a read fails before the request is complete, the connection is
      // closed without a reply and the caller sees a failed call.
      if (pending.size() >= need && need != std::string::npos) {
        [[maybe_unused]] ssize_t w = ::write(fd, _reply.data(), _reply.size());
      }
      ::close(fd);
    }
  }

  // These fields are set in the constructor before the thread starts and not changed afterwards,
  // so run() reads them without a lock.
  int _listener = -1;
  int _port = 0;
  std::string _reply;
};

// The floor: what any client must at least do.
struct FloorClient {
  explicit FloorClient(int port) : port(port) {
    // Carries the same method and ten values as projectCall and xmlrpcCCall; change all three
    // together or the ratios compare different work.
    std::string body =
        "<?xml version=\"1.0\"?>\r\n<methodCall><methodName>cups-event.jobEvent</methodName>\r\n"
        "<params><param><value>id</value></param><param><value>key</value></param><param>"
        "<value>job-completed</value></param><param><value><i4>42</i4></value></param><param>"
        "<value>report.pdf</value></param><param><value><i4>9</i4></value></param><param><value>"
        "<i4>1700000000</i4></value></param><param><value><i4>1700000100</i4></value></param>"
        "<param><value>office</value></param><param><value><i4>3</i4></value></param></params>"
        "</methodCall>\r\n";
    request = "POST /xmlrpc HTTP/1.1\r\nUser-Agent: Quorvane-XmlRpc/1.7.0\r\nHost: 127.0.0.1:" +
              std::to_string(port) +
              "\r\nContent-Type: text/xml\r\nContent-length: " + std::to_string(body.size()) +
              "\r\n\r\n" + body;
  }
  bool call() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // A short write counts as a failure; it is not resumed.
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
              ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
    char buf[4096];
    size_t total = 0;
    ssize_t n;
    while (ok && (n = ::read(fd, buf, sizeof(buf))) > 0) total += static_cast<size_t>(n);
    ::close(fd);
    // The reply is not parsed: reading goes on until the server closes the connection, and a
    // single byte received is enough for success.
    return ok && total > 0;
  }
  int port;
  std::string request;
};

// The notifier's call, exactly as it makes it.
bool projectCall(int port) {
  // The parameters, the result and the client are built and destroyed within the call, so the
  // measured latency includes all of that.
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
  // The result is read only after a call that succeeded without a fault; otherwise -1 makes the
  // function return false.
  int rc = ok && !client.faultReceived() ? static_cast<int&>(result["rc"]) : -1;
  client.close();
  return rc == 0;
}

// Each step runs only if the one before left no fault in env, so the result is released and the
// client destroyed only when they were obtained.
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
      // The "*" accepts further members in the struct, here the reply's "error".
      xmlrpc_decompose_value(&env, result, "{s:i,*}", "rc", &rc);
      xmlrpc_DECREF(result);
    }
    xmlrpc_client_destroy(client);
  }
  // The fault flag has to be read before env is cleaned; it also covers a reply whose "rc" could
  // not be extracted.
  bool ok = !env.fault_occurred && rc == 0;
  xmlrpc_env_clean(&env);
  return ok;
}

// Reorders v in place and needs at least one element. For an even count it takes the upper middle
// value: of 1, 2, 3, 4 it returns 3.
double medianNs(std::vector<double>& v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// Median latency of `calls` calls, in nanoseconds; exits on the first failed call.
double measure(const char* name, int calls, const std::function<bool()>& call) {
  std::vector<double> times;
  times.reserve(static_cast<size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    auto start = Clock::now();
    bool ok = call();
    // The clock stops before the result is checked and stored, so neither adds to the sample.
    auto end = Clock::now();
    if (!ok) {
      std::fprintf(stderr, "%s: call %d failed\n", name, i);
      std::exit(1);
    }
    times.push_back(std::chrono::duration<double, std::nano>(end - start).count());
  }
  return medianNs(times);
}

// Expects the script to print its median in nanoseconds and exit with status 0. The time is the
// script's own figure, so starting the process is not timed here.
double pythonRound(int port, int calls) {
  std::string cmd = std::string(QUORVANE_PYTHON3) + " " + QUORVANE_PYTHON_CLIENT + " " +
                    std::to_string(port) + " " + std::to_string(calls);
  FILE* p = ::popen(cmd.c_str(), "r");
  double ns = -1;
  // The order matters: the number is read first, then pclose waits for the process and gives its
  // exit status.
  if (p == nullptr || std::fscanf(p, "%lf", &ns) != 1 || ::pclose(p) != 0 || ns <= 0) {
    std::fprintf(stderr, "python: client failed\n");
    std::exit(1);
  }
  return ns;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, so such an argument ends in the usage message.
  int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  int calls = argc > 2 ? std::atoi(argv[2]) : 2000;
  if (rounds < 1 || calls < 1) {
    std::fprintf(stderr, "usage: %s [ROUNDS [CALLS-PER-ROUND]]\n", argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);

  xmlrpc_env env;
  xmlrpc_env_init(&env);
  // The library's global setup has to precede the first client and is not thread-safe, so it runs
  // before the server starts its thread.
  xmlrpc_client_setup_global_const(&env);

  MinimalServer server;
  int port = server.port();
  FloorClient floor(port);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/xmlrpc";

  // The values index names, medians, ratios and m alike, so a new client needs its entry at the
  // same position in names and a case in the switch.
  enum { kFloor, kProject, kXmlrpcC, kPython, kCount };
  const std::array<const char*, kCount> names = {"floor", "quorvane", "xmlrpc-c", "python"};
  std::array<std::vector<double>, kCount> medians, ratios;

  // Warm-up: resolver, allocator, page cache, Python's imports.
  measure("floor", 200, [&] { return floor.call(); });
  measure("quorvane", 200, [&] { return projectCall(port); });

  for (int r = 0; r < rounds; ++r) {
    std::array<double, kCount> m{};
    // The order rotates so that no client always runs right after another.
    for (int k = 0; k < kCount; ++k) {
      // In the second round r is 1, so the order is quorvane, xmlrpc-c, python, floor.
      int which = (k + r) % kCount;
      switch (which) {
        case kFloor:
          m[which] = measure("floor", calls, [&] { return floor.call(); });
          break;
        case kProject:
          m[which] = measure("quorvane", calls, [&] { return projectCall(port); });
          break;
        case kXmlrpcC:
          m[which] = measure("xmlrpc-c", calls, [&] { return xmlrpcCCall(url); });
          break;
        case kPython:
          // Python makes a quarter of the calls, 500 for the default 2000; max keeps it at one
          // when calls is below 4.
          m[which] = pythonRound(port, std::max(1, calls / 4));
          break;
      }
    }
    std::printf("round %d:", r + 1);
    for (int k = 0; k < kCount; ++k) {
      medians[k].push_back(m[k]);
      // Needs the floor's time from this same round, so the ratios wait until all four slots are
      // filled. 60000 ns against a floor of 50000 gives 1.20.
      ratios[k].push_back(m[k] / m[kFloor]);
      std::printf("  %s %.1f us (%.2fx)", names[k], m[k] / 1000, m[k] / m[kFloor]);
    }
    std::printf("\n");
    std::fflush(stdout);
  }

  std::printf("\nmedian over %d rounds of %d calls (python: %d calls per round):\n", rounds, calls,
              std::max(1, calls / 4));
  for (int k = 0; k < kCount; ++k) {
    // The ratio is the median of the per-round ratios, not the quotient of the medians: floors 50,
    // 100, 60 and times 100, 110, 90 give 1.50, not 100 / 60 = 1.67.
    std::printf("  %-9s %8.1f us   %.2fx the floor\n", names[k], medianNs(medians[k]) / 1000,
                medianNs(ratios[k]));
  }
  xmlrpc_client_teardown_global_const();
  xmlrpc_env_clean(&env);
  return 0;
}
