#ifndef QUORVANE_XMLRPC_XMLRPCTLS_H_
#define QUORVANE_XMLRPC_XMLRPCTLS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// TLS for the client's https calls, through GnuTLS (the library the system's CUPS links). A
// session runs over a connected non-blocking socket. It shakes hands within a time limit and
// verifies the server before a byte of the request goes out: TLS 1.2 or later; the chain
// against the system's trust store, or the configured anchors instead; the server's name (sent
// as SNI) against the certificate's subjectAltName. With a pin the server's key must match it,
// and the key alone is then trusted: a self-signed certificate, or one for another name, is
// accepted on it. A certificate outside its validity is refused in every case.
//
// A process resumes each session from the last verified one to the same server, so that only
// its first call costs a full handshake and a look at the certificate.
namespace XmlRpc {

struct XmlRpcTlsConfig {
  std::string caFile;             // PEM anchors trusted instead of the system store; empty: it
  std::vector<std::string> pins;  // base64 SHA-256 of a SubjectPublicKeyInfo; any one matches

  bool operator==(const XmlRpcTlsConfig&) const = default;
};

// curl's --pinnedpubkey form: "sha256//BASE64", several joined by ';'. False, `pins` unchanged,
// when the text is not of that form (a digest other than 32 bytes included).
bool parseTlsPins(const std::string& text, std::vector<std::string>& pins);

// The server's certificate as the handshake showed it.
struct XmlRpcPeerCertificate {
  std::string pin;        // "sha256//BASE64" of its key
  int64_t notBefore = 0;  // seconds since the epoch
  int64_t notAfter = 0;
  std::vector<std::string> names;  // its subjectAltName DNS names and addresses, else its CN
  std::string subject;
  std::string issuer;
  bool selfSigned = false;
};

// "2027-01-04 17:30 UTC".
std::string tlsTimeText(int64_t seconds);

class XmlRpcTlsSession {
 public:
  // A client session on the non-blocking socket `fd` (connected, or connecting) for `host`, a
  // name or an address as text. Null, with `error` saying why, when the configured anchors
  // cannot be read.
  static std::unique_ptr<XmlRpcTlsSession> create(int fd, const std::string& host, int port,
                                                  const XmlRpcTlsConfig& config,
                                                  std::string& error);
  ~XmlRpcTlsSession();
  XmlRpcTlsSession(const XmlRpcTlsSession&) = delete;
  XmlRpcTlsSession& operator=(const XmlRpcTlsSession&) = delete;

  // Shakes hands and verifies the server, waiting at most `seconds` in all. False, with
  // failure() saying why, when the handshake fails, stalls, or the server is not the one
  // configured. A failure of the socket itself (the connection refused) leaves its errno in
  // transportError().
  bool handshake(double seconds);
  bool established() const { return _established; }
  const std::string& failure() const { return _failure; }
  int transportError() const { return _transportError; }
  // The handshake resumed an earlier session: no certificate was shown.
  bool resumed() const;
  // The server's certificate, once the handshake got one (also when it failed verification).
  const std::optional<XmlRpcPeerCertificate>& peer() const { return _peer; }

  // As XmlRpcSocket::nbRead and nbWrite, through the session.
  bool read(std::string& s, bool& eof, size_t limit);
  bool write(const std::string& s, int& bytesSoFar);

  // The call is done: what resumes the next session to this server is kept, and the server is
  // told that nothing more comes, without waiting for it.
  void finish();

 private:
  struct Impl;
  explicit XmlRpcTlsSession(std::unique_ptr<Impl> impl);
  bool verify();

  std::unique_ptr<Impl> _impl;
  bool _established = false;
  std::string _failure;
  int _transportError = 0;
  std::optional<XmlRpcPeerCertificate> _peer;
};

}  // namespace XmlRpc

#endif  // QUORVANE_XMLRPC_XMLRPCTLS_H_
