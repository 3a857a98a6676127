/*
 * Runs judgeTls over a table of server addresses, TLS settings and handshake results, and checks
 * the verdict, the finding and the notes that come back. Nothing here opens a connection: small
 * builders make the certificate, settings and handshake facts as plain values, and the time is
 * passed in as a constant. A row pairs settings with either established() or failed(), then states
 * the verdict and the phrases it expects. The rows share the builders' fixed values, so changing a
 * pin, name, port or date in a builder changes the expected texts too.
 */
#include "TlsCheck.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorvane::doctor {
namespace {

// Passed to judgeTls as the current time, so the limits can be tested to the second whatever the
// clock of the machine says.
constexpr int64_t kNow = 1800000000;
constexpr int64_t kDay = 86400;
constexpr const char* kConf = "/etc/cups/quorvane.conf";
constexpr const char* kServerPin = "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
// Differs from kServerPin, which the built certificates carry, so settings holding only this pin
// give a mismatch. The row listing both, with this one first, shows that a match in second place
// is enough.
constexpr const char* kOtherPin = "sha256//BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB=";

// validFor is in seconds from kNow and may be zero or negative: 0 puts notAfter at kNow itself,
// which still counts as valid and gives a warning, while -1 makes the certificate expired.
XmlRpc::XmlRpcPeerCertificate certificate(int64_t validFor) {
  XmlRpc::XmlRpcPeerCertificate peer;
  peer.pin = kServerPin;
  // Started a day ago, so the start date passes unless a row moves it.
  peer.notBefore = kNow - kDay;
  peer.notAfter = kNow + validFor;
  peer.names = {"print.example.com"};
  peer.subject = "CN=print.example.com";
  peer.issuer = "CN=Site CA";
  return peer;
}

// Keeps the pin, names and dates of certificate(), so a row using this differs from a CA-issued
// one only in who signed.
XmlRpc::XmlRpcPeerCertificate selfSigned(int64_t validFor) {
  XmlRpc::XmlRpcPeerCertificate peer = certificate(validFor);
  peer.selfSigned = true;
  // Copied after certificate() has set the subject; the two are equal in a self-signed
  // certificate.
  peer.issuer = peer.subject;
  return peer;
}

// An empty caFile stands for the system's trust store and empty pins for no TLSPin. A non-empty
// problem is the fault found in the configuration file; the row that uses it expects the text
// again in a note.
TlsSettings settings(const std::string& caFile, const std::vector<std::string>& pins,
                     const std::string& problem = "") {
  TlsSettings s;
  s.configPath = kConf;
  s.config.caFile = caFile;
  s.config.pins = pins;
  s.problem = problem;
  return s;
}

// The failure text stays at its default, since the session came about and only the certificate's
// dates can still lower the verdict.
TlsHandshake established(const XmlRpc::XmlRpcPeerCertificate& peer) {
  TlsHandshake h;
  h.established = true;
  h.peer = peer;
  return h;
}

// Leave peer out for a handshake that ended before a certificate was seen, as in the stalled and
// closed-connection rows.
TlsHandshake failed(const std::string& failure,
                    const std::optional<XmlRpc::XmlRpcPeerCertificate>& peer = std::nullopt) {
  TlsHandshake h;
  // The date rows write "x" where a time would be, yet expect a real time in the finding: it has
  // to be taken from the peer's dates, not from this text.
  h.failure = failure;
  h.peer = peer;
  // The stalled row fails after "4.9987 s" but expects "within 5 s", the limit in whole seconds.
  h.limit = 5;
  return h;
}

notifier::RecipientAddress address(const std::string& host) {
  notifier::RecipientAddress a;
  a.host = host;
  // Must equal the port given to hostAndPort in the loop and the 8631 written in the expected
  // texts.
  a.port = 8631;
  a.tls = true;
  return a;
}

// The verdicts over the facts of the server's certificate, one row each; the edge of the
// warning among them: 21 days and a second is ok, 21 days is not.
TEST(TlsCheck, JudgesTheHandshakeByTheCertificateAndTheSettings) {
  // Built with the same formatter as the finding, so the expectation does not depend on how times
  // are written. 30 days are 2592000 s, which gives the time for 1802592000.
  const std::string ends30 = XmlRpc::tlsTimeText(kNow + 30 * kDay);
  // The rows fill these fields by position, so a new field or another order means changing each
  // row.
  const struct {
    const char* what;
    TlsSettings settings;
    TlsHandshake handshake;
    // Given without brackets even for IPv6: "::1" has to come out as "[::1]:8631".
    std::string host;
    Verdict verdict;
    std::string found;  // a phrase of the finding
    std::string note;   // a phrase of one of the notes; "" for none
  } cases[] = {
      {"verified by the CA file", settings("/etc/ssl/site-ca.pem", {}),
       established(certificate(30 * kDay)), "print.example.com", Verdict::Ok,
       "print.example.com:8631: verified by the CA file /etc/ssl/site-ca.pem (TLSCAFile); "
       "certificate for print.example.com, issued by CN=Site CA, valid until " +
           ends30,
       ""},
      {"verified by the system's store, a second outside the warning", settings("", {}),
       established(certificate(kCertificateWarnDays * kDay + 1)), "print.example.com", Verdict::Ok,
       "verified by the system's trust store", ""},
      {"21 days left", settings("", {}), established(certificate(kCertificateWarnDays * kDay)),
       "print.example.com", Verdict::Warn,
       "valid until " + XmlRpc::tlsTimeText(kNow + 21 * kDay) + ", in 21 d 0 h: from then on",
       "renew its certificate before then"},
      {"its last second", settings("", {}), established(certificate(0)), "print.example.com",
       Verdict::Warn, ", in 0 s: from then on the notifier refuses the server", "renew"},
      {"a self-signed certificate with its pin",
       settings("/etc/ssl/site-ca.pem", {kOtherPin, kServerPin}),
       established(selfSigned(30 * kDay)), "print.example.com", Verdict::Ok,
       "verified by its key's pin (TLSPin in /etc/cups/quorvane.conf); certificate for "
       "print.example.com, self-signed, valid until " +
           ends30,
       ""},
      {"a pinned one that ends soon: a new key needs its pin beside the old",
       settings("", {kServerPin}), established(selfSigned(3 * kDay)), "print.example.com",
       Verdict::Warn, "in 3 d 0 h", "beside the old one (sha256//OLD;sha256//NEW)"},
      {"expired", settings("", {}), failed("certificate expired on x", certificate(-kDay)),
       "print.example.com", Verdict::Fail,
       "print.example.com:8631: certificate expired on " + XmlRpc::tlsTimeText(kNow - kDay) +
           ": the notifier refuses the server",
       "renew its certificate"},
      {"expired and pinned to another key: the dates come first, as the session checks them",
       settings("", {kOtherPin}), failed("certificate expired on x", selfSigned(-1)),
       "print.example.com", Verdict::Fail,
       "certificate expired on " + XmlRpc::tlsTimeText(kNow - 1), "a new key has a new pin"},
      {"not yet valid", [] { return settings("", {}); }(),
       [] {
         XmlRpc::XmlRpcPeerCertificate peer = certificate(30 * kDay);
         // An hour ahead, 1800003600, with the end still 30 days off, so the start date is the one
         // thing wrong.
         peer.notBefore = kNow + 3600;
         return failed("certificate not valid before x", peer);
       }(),
       "print.example.com", Verdict::Fail,
       "certificate not valid before " + XmlRpc::tlsTimeText(kNow + 3600), "timedatectl"},
      {"a pin mismatch shows the server's actual pin", settings("", {kOtherPin}),
       failed(std::string("pin mismatch: the server's key is ") + kServerPin,
              certificate(30 * kDay)),
       "print.example.com", Verdict::Fail,
       std::string("pin mismatch: the server's key is ") + kServerPin + ", TLSPin in " + kConf +
           " allows " + kOtherPin,
       std::string("only if it is ") + kServerPin + ", set \"TLSPin " + kServerPin + "\""},
      {"self-signed without a pin", settings("", {}),
       failed("certificate not trusted: it is self-signed (CN=print.example.com); trust it "
              "with TLSPin or TLSCAFile",
              selfSigned(30 * kDay)),
       "print.example.com", Verdict::Fail,
       "certificate not trusted: it is self-signed (CN=print.example.com) and no TLSPin names "
       "its key",
       std::string("\"TLSPin ") + kServerPin + "\" in " + kConf +
           ", but only once the server's owner has confirmed"},
      {"an issuer outside the CA file", settings("/etc/ssl/other.pem", {}),
       failed("certificate not trusted: its issuer (CN=Site CA) is not among the trusted "
              "anchors",
              certificate(30 * kDay)),
       "print.example.com", Verdict::Fail,
       "its issuer (CN=Site CA) is not among the anchors of the CA file /etc/ssl/other.pem",
       "TLSCAFile /path/to/site-ca.pem"},
      {"a name the certificate does not hold", settings("", {}),
       failed("certificate is for print.example.com, not 192.0.2.7", certificate(30 * kDay)),
       "192.0.2.7", Verdict::Fail,
       "192.0.2.7:8631: certificate is for print.example.com, not 192.0.2.7",
       "quorvanes://print.example.com:8631"},
      {"an IPv6 server, and a name of the certificate that is an IPv6 address", settings("", {}),
       [] {
         XmlRpc::XmlRpcPeerCertificate peer = certificate(30 * kDay);
         // The finding repeats this name bare, while the suggested URI must put it in brackets
         // before the port.
         peer.names = {"2001:db8::7"};
         return failed("certificate is for 2001:db8::7, not ::1", peer);
       }(),
       "::1", Verdict::Fail, "[::1]:8631: certificate is for 2001:db8::7, not ::1",
       "quorvanes://[2001:db8::7]:8631"},
      {"a stalled handshake", settings("", {}), failed("no TLS handshake within 4.9987 s"),
       "print.example.com", Verdict::Fail,
       "took the connection, but no TLS handshake came within 5 s",
       "subscribed as quorvane://print.example.com:8631"},
      {"a failed handshake", settings("", {}),
       failed("TLS handshake failed: the server closed the connection"), "print.example.com",
       Verdict::Fail,
       "print.example.com:8631: TLS handshake failed: the server closed the connection; nothing "
       "can be sent",
       "not TLS 1.2 or later"},
      {"anchors that cannot be read", settings("/etc/ssl/none.pem", {}),
       [] {
         TlsHandshake h = failed("TLSCAFile /etc/ssl/none.pem: no certificate in it");
         // Marks that the session could not even be set up, which has its own wording, apart from
         // a handshake that was tried and failed.
         h.started = false;
         return h;
       }(),
       "print.example.com", Verdict::Fail,
       "no TLS session can be set up: TLSCAFile /etc/ssl/none.pem: no certificate in it",
       "readable PEM file"},
      {"a wrong quorvane.conf gives the notifier none of its TLS lines",
       settings("", {}, std::string(kConf) + " line 3: unknown directive \"TLSPins\""),
       failed("certificate not trusted: it is self-signed (CN=x); trust it with TLSPin or "
              "TLSCAFile",
              selfSigned(30 * kDay)),
       "print.example.com", Verdict::Fail, "it is self-signed",
       "line 3: unknown directive \"TLSPins\": with a fault in the file the notifier takes none"},
  };
  for (const auto& c : cases) {
    // Adds the row's description to a failure message; the EXPECT checks below let the remaining
    // rows run after one fails.
    SCOPED_TRACE(c.what);
    const notifier::RecipientAddress server = address(c.host);
    const CheckResult r = judgeTls(server, c.settings, c.handshake, kNow);
    EXPECT_EQ(r.id, "server.tls");
    EXPECT_EQ(r.verdict, c.verdict) << r.found;
    EXPECT_NE(r.found.find(c.found), std::string::npos) << r.found;
    EXPECT_EQ(r.server, notifier::hostAndPort(c.host, 8631));
    // Even a failed check offers no command to paste: the remedies here need a person's decision
    // and so go into the notes.
    EXPECT_EQ(r.fix, "");
    // Starts true when the row expects no note, so the search below can then not fail it.
    bool noted = c.note.empty();
    // The phrase has to lie within a single note; one split over two notes is not found.
    for (const std::string& note : r.notes) noted = noted || note.find(c.note) != std::string::npos;
    EXPECT_TRUE(noted) << "no note with \"" << c.note << "\" for: " << r.found;
    // What is not ok says what to do; ok says nothing more.
    EXPECT_EQ(r.notes.empty(), c.verdict == Verdict::Ok) << r.found;
  }
}

}  // namespace
}  // namespace quorvane::doctor
