#ifndef QUORVANE_BENCH_COMMON_LOOPBACKSERVER_H_
#define QUORVANE_BENCH_COMMON_LOOPBACKSERVER_H_

#include <atomic>
#include <string>

namespace quorvane::bench {

// The cheapest server a call can meet, so that what is measured is the client: a blocking
// accept loop on a port of 127.0.0.1 that the system picks, which reads one whole request,
// answers the canned reply and closes first. Its thread is detached and runs until the
// process ends, so the server must outlive every call made to it.
class LoopbackServer {
 public:
  // `replyBody` is the methodResponse document; throws std::runtime_error if it cannot listen.
  explicit LoopbackServer(const std::string& replyBody);
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return _port; }
  long answered() const { return _answered.load(); }

 private:
  void run();

  int _listener = -1;
  int _port = 0;
  std::string _reply;
  std::atomic<long> _answered{0};
};

}  // namespace quorvane::bench

#endif  // QUORVANE_BENCH_COMMON_LOOPBACKSERVER_H_
