#ifndef QUORVANE_TESTS_SUPPORT_XMLRPCRECEIVER_H_
#define QUORVANE_TESTS_SUPPORT_XMLRPCRECEIVER_H_

// The Python XML-RPC receiver (xmlrpc_receiver.py) as a child of the test.
//
//   quorvane::testsupport::XmlRpcReceiver receiver;              // listening on 127.0.0.1, port 0
//   ... run the notifier with receiver.recipient() ...
//   ASSERT_TRUE(receiver.waitForCalls(1));
//   auto calls = receiver.calls();                       // method, then [type, text] per param
//   EXPECT_EQ(calls[0].method, "cups-event.jobEvent");
//   EXPECT_EQ(calls[0].params[3], (quorvane::testsupport::Param{"int", "42"}));
//
//   receiver.setReply("fault");   // ok, fault, rc-error, rc-noerror, no-rc, not-struct,
//                                 // rc-not-int, error-not-string (see the script)
//   receiver.stop(); ...; receiver.start();   // down and back on the same port

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Process.h"
#include "TempDir.h"

namespace quorvane::testsupport {

struct Param {
  std::string type;  // the XML-RPC type as Python parsed it: string, int, boolean, ...
  std::string text;  // the value as text
  bool operator==(const Param&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Param& p);

struct ReceivedCall {
  std::string method;
  std::vector<Param> params;
};
std::ostream& operator<<(std::ostream& os, const ReceivedCall& c);

// Parses the receiver's log: one JSON record per line, as the script writes them.
std::vector<ReceivedCall> parseReceivedCalls(const std::string& jsonLines);

struct XmlRpcReceiverOptions {
  std::string reply = "ok";
  std::string error = "no such printer";  // the "error" member in the rc-error mode
  uint16_t port = 0;                      // 0: any free port
  std::string host = "127.0.0.1";         // an IPv6 address ("::1") listens on IPv6 alone
  // Set: the receiver speaks TLS with this certificate (chain) and key, PEM files.
  std::string certFile;
  std::string keyFile;
  // Set, with TLS: a client that sends this name (SNI) is shown the certificate and key of
  // namedCertFile and namedKeyFile instead, as a server of several names does.
  std::string named;
  std::string namedCertFile;
  std::string namedKeyFile;
};

class XmlRpcReceiver {
 public:
  // Starts the receiver and waits (at most 10 s) until it listens; throws otherwise.
  explicit XmlRpcReceiver(XmlRpcReceiverOptions options = {});
  ~XmlRpcReceiver();
  XmlRpcReceiver(const XmlRpcReceiver&) = delete;
  XmlRpcReceiver& operator=(const XmlRpcReceiver&) = delete;

  uint16_t port() const { return _port; }
  // "quorvane://127.0.0.1:PORT"; "quorvanes://" with TLS, an IPv6 host in brackets.
  std::string recipient() const;
  // The same with another name for the host: "quorvanes://localhost:PORT".
  std::string recipient(const std::string& host) const;
  std::string logPath() const { return _dir / "calls.jsonl"; }

  std::vector<ReceivedCall> calls() const;
  size_t callCount() const;
  // Waits until at least `count` calls have been recorded.
  bool waitForCalls(size_t count,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) const;
  // Changes the reply for the following calls.
  void setReply(const std::string& mode);

  // Over TLS, the name each client sent as SNI, one per handshake in order; empty for a
  // client that sent none.
  std::vector<std::string> serverNames() const;

  // Makes a call of the test's own, cups-event.serverEvent with the one string `text`, with
  // Python's client over the receiver's scheme and without checking its certificate; true
  // once the receiver has recorded it. The receiver serves one connection after the other in
  // the order they came, so a call that a client sent before this one is recorded before it:
  // once this call is there, a call that is missing was never sent.
  bool sendMarker(const std::string& text) const;

  // Stops listening; start() listens again on the same port, keeping the recorded calls.
  void stop();
  void start();

 private:
  XmlRpcReceiverOptions _options;
  TempDir _dir;
  std::unique_ptr<BackgroundProcess> _process;
  uint16_t _port = 0;
};

}  // namespace quorvane::testsupport

#endif  // QUORVANE_TESTS_SUPPORT_XMLRPCRECEIVER_H_
