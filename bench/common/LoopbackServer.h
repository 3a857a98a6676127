#ifndef QUORVANE_BENCH_COMMON_LOOPBACKSERVER_H_
#define QUORVANE_BENCH_COMMON_LOOPBACKSERVER_H_

#include <atomic>
#include <cstddef>
#include <string>

namespace quorvane::bench {

// The size of the whole request whose first bytes are `pending` (its header and the body its
// Content-length announces), or std::string::npos while the header is still incomplete.
size_t requestSize(const std::string& pending);

// A socket listening on a port of 127.0.0.1 that the system picks, that port in `port`; throws
// std::runtime_error if it cannot listen.
int loopbackListener(int& port);

// The canned reply to every request: an HTTP/1.1 200 carrying `replyBody`.
std::string cannedReply(const std::string& replyBody);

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
