#ifndef QUORVANE_BENCH_COMMON_LOOPBACK_SERVER_H_
#define QUORVANE_BENCH_COMMON_LOOPBACK_SERVER_H_

#include <atomic>
#include <string>

namespace benchcommon {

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

  int port() const { return port_; }
  long answered() const { return answered_.load(); }

 private:
  void run();

  int listener_ = -1;
  int port_ = 0;
  std::string reply_;
  std::atomic<long> answered_{0};
};

}  // namespace benchcommon

#endif  // QUORVANE_BENCH_COMMON_LOOPBACK_SERVER_H_
