#ifndef QUORVANE_DOCTOR_TLSCHECK_H_
#define QUORVANE_DOCTOR_TLSCHECK_H_

#include <cstdint>
#include <optional>
#include <string>

#include "CheckResult.h"
#include "Recipient.h"
#include "XmlRpcTls.h"

// The verdict on the TLS of one quorvanes:// server (server.tls): the handshake is the
// notifier's own (XmlRpcTlsSession, with quorvane.conf's TLS settings), made by the check of
// the server's answers; what it came to is judged here, without any connection.
namespace quorvane::doctor {

inline constexpr const char* kServerTlsCheck = "server.tls";

// From this many days before the server's certificate ends, server.tls warns.
inline constexpr int64_t kCertificateWarnDays = 21;

// How the notifier verifies a quorvanes:// server: quorvane.conf's TLSCAFile and TLSPin, read
// as the notifier reads them. A file with a fault in any line gives the notifier none of its
// settings, so then `config` holds the defaults too: the system's trust store, no pin.
struct TlsSettings {
  XmlRpc::XmlRpcTlsConfig config;
  std::string configPath;  // quorvane.conf
  std::string problem;     // the file's fault, when it has one
  std::string unread;      // set: this user may not read the file (why): the settings are unknown
};

TlsSettings readTlsSettings(const std::string& configPath);

// What one handshake with a quorvanes:// server came to.
struct TlsHandshake {
  bool started = true;  // false: no session could be set up (the anchors could not be read)
  bool established = false;
  std::string failure;  // why not, as the session (or its setting up) says it
  std::optional<XmlRpc::XmlRpcPeerCertificate> peer;  // the certificate the server showed
  double limit = 0;                                   // the seconds the server was given
};

// server.tls for the server at `address` (host and port as subscribed), `now` in seconds since
// the epoch. ok: by what the server was verified (its pin, the CA file or the system's store)
// and until when its certificate is valid; warn from kCertificateWarnDays before that ends;
// FAIL for a handshake the notifier would not complete, naming the cause: a certificate out of
// its validity (with the date), a pin mismatch (with the server's actual pin, to compare with
// what its owner says), an untrusted issuer or a self-signed certificate without a pin (with
// TLSCAFile and TLSPin as the ways to trust it), a name the certificate does not hold (with
// the names it holds), a handshake that stalled or failed.
CheckResult judgeTls(const notifier::RecipientAddress& address, const TlsSettings& settings,
                     const TlsHandshake& handshake, int64_t now);

}  // namespace quorvane::doctor

#endif  // QUORVANE_DOCTOR_TLSCHECK_H_
