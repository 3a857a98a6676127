#ifndef QUORVANE_BENCH_COMMON_TLSLOOPBACKSERVER_H_
#define QUORVANE_BENCH_COMMON_TLSLOOPBACKSERVER_H_

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace quorvane::bench {

// LoopbackServer over TLS, through GnuTLS: the same blocking accept loop on a port of
// 127.0.0.1, one connection at a time, reading one whole request, answering the canned reply
// and closing first (its close_notify, then the socket); or, with keep-alive, answering the
// requests of a connection one after the other until the client closes it. Its certificate is made
// at start: a self-signed ECDSA P-256 one for CN and IP 127.0.0.1, valid from an hour ago for a
// day, so a client trusts it by its pin. It resumes sessions as a real server does: TLS 1.3
// tickets, and under TLS 1.2 tickets or session ids (a cache in memory), and it counts the
// handshakes that resumed one. The accept loop stops when the server is destroyed.
class TlsLoopbackServer {
 public:
  // `replyBody` is the methodResponse document; `priority` the GnuTLS priority string the
  // server negotiates with. Throws std::runtime_error if it cannot listen or make its
  // certificate.
  TlsLoopbackServer(const std::string& replyBody, bool keepAlive,
                    const std::string& priority = "NORMAL");
  ~TlsLoopbackServer();
  TlsLoopbackServer(const TlsLoopbackServer&) = delete;
  TlsLoopbackServer& operator=(const TlsLoopbackServer&) = delete;

  int port() const { return _port; }
  // "sha256//BASE64" of the certificate's key, as quorvane.conf's TLSPin takes it.
  const std::string& pin() const { return _pin; }
  long answered() const { return _answered.load(); }
  // Handshakes completed, and how many of them resumed a session.
  long handshakes() const { return _handshakes.load(); }
  long resumed() const { return _resumed.load(); }
  // The last completed session: "TLS1.3, group SECP256R1, AES-256-GCM".
  std::string lastSession() const;

 private:
  struct State;
  void run();
  void serve(int fd);

  std::unique_ptr<State> _state;
  int _listener = -1;
  int _port = 0;
  std::string _pin;
  std::string _reply;
  bool _keepAlive;
  std::atomic<bool> _stopping{false};
  std::atomic<long> _answered{0};
  std::atomic<long> _handshakes{0};
  std::atomic<long> _resumed{0};
  std::thread _thread;
};

}  // namespace quorvane::bench

#endif  // QUORVANE_BENCH_COMMON_TLSLOOPBACKSERVER_H_
