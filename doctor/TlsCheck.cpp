/*
 * Reads how the notifier verifies its TLS servers and turns the outcome of one finished handshake
 * into a verdict with advice. The settings from readTlsSettings go into judgeTls together with the
 * handshake, and the small helpers above them word the findings and notes. A successful handshake
 * is judged only by how long the certificate still runs. For a failed one the causes are tried in
 * a fixed order, and the first that fits is the one named, so moving a branch changes what the
 * reader is told.
 */
#include "TlsCheck.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "NotifierConfig.h"
#include "Report.h"
#include "SchedulerCheck.h"

namespace quorvane::doctor {

namespace {

constexpr int64_t kDay = 86400;

// A text shorter than the prefix is simply unequal, since substr stops at the end of the text.
bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The separator goes in only once there is some output: "a" and "b" with ", " give "a, b", and an
// empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : separator) + part;
  return out;
}

// Pins are named ahead of the CA file, so with both set only the pin is mentioned.
std::string verifiedBy(const TlsSettings& settings) {
  if (!settings.config.pins.empty()) {
    return "its key's pin (TLSPin in " + settings.configPath + ")";
  }
  if (!settings.config.caFile.empty()) {
    return "the CA file " + settings.config.caFile + " (TLSCAFile)";
  }
  return "the system's trust store";
}

// The anchors a chain has to reach, as the reader knows them.
std::string anchors(const TlsSettings& settings) {
  // Pins need no mention here: judgeTls asks for the anchors only after its branch for configured
  // pins.
  return settings.config.caFile.empty() ? "the system's trust store"
                                        : "the CA file " + settings.config.caFile;
}

std::string certificateFacts(const XmlRpc::XmlRpcPeerCertificate& peer) {
  std::string facts =
      "certificate for " + (peer.names.empty() ? "no name" : joined(peer.names, ", "));
  facts += peer.selfSigned ? ", self-signed" : ", issued by " + peer.issuer;
  return facts;
}

// A line to add to quorvane.conf, the fix of several findings; the doctor changes nothing
// itself, and a pin is never trusted on its say alone.
std::string pinNote(const TlsSettings& settings, const std::string& pin) {
  return "trust the server by its key: the line \"TLSPin " + pin + "\" in " + settings.configPath +
         ", but only once the server's owner has confirmed that this is the server's pin "
         "(what a server shows proves nothing by itself)";
}

std::string renewNote(const TlsSettings& settings) {
  // A pin holds for one key. If the renewed certificate comes with a new key, the old pin no
  // longer matches, hence the advice to list both.
  return settings.config.pins.empty()
             ? "have the server's owner renew its certificate"
             : "have the server's owner renew its certificate; a new key has a new pin: add it "
               "to TLSPin in " +
                   settings.configPath + " beside the old one (sha256//OLD;sha256//NEW)";
}

std::string limitText(double seconds) {
  // Rounds to whole seconds: 4.6 becomes "5 s".
  char text[32];
  std::snprintf(text, sizeof text, "%.0f s", seconds);
  return text;
}

}  // namespace

TlsSettings readTlsSettings(const std::string& configPath) {
  TlsSettings settings;
  settings.configPath = configPath;
  // Only a denied permission makes the settings unknown; other failures, such as a missing file,
  // are left to the config reader. The returned config then holds mere defaults, and judgeTls does
  // not look at `unread`, so a caller has to do that first.
  if (access(configPath.c_str(), R_OK) != 0 && errno == EACCES) {
    settings.unread = configPath + ": " + std::strerror(EACCES);
    return settings;
  }
  const notifier::ConfigReading reading = notifier::readNotifierConfig(configPath);
  settings.config = reading.settings.tls;
  if (reading.problem) settings.problem = reading.problem->describe();
  return settings;
}

CheckResult judgeTls(const notifier::RecipientAddress& address, const TlsSettings& settings,
                     const TlsHandshake& handshake, int64_t now) {
  const std::string name = serverName(address);
  // The verdict starts as Fail, so the branches for a failed handshake only fill in texts; only an
  // established session changes it.
  CheckResult result{Verdict::Fail, kServerTlsCheck, "", "", {}, name};
  const std::optional<XmlRpc::XmlRpcPeerCertificate>& peer = handshake.peer;
  const std::string refused = ": the notifier refuses the server, and no event reaches it";

  if (handshake.established) {
    result.verdict = Verdict::Ok;
    result.found = name + ": verified by " + verifiedBy(settings);
    // Without a certificate there is no end date to judge, so the verdict stays Ok and no expiry
    // warning can be given.
    if (!peer) {
      result.found += " (a resumed session: no certificate shown)";
      return result;
    }
    result.found += "; " + certificateFacts(*peer);
    // The limit is 21 * 86400 = 1814400 seconds. Exactly that much left already warns; one second
    // more is still Ok.
    if (peer->notAfter - now > kCertificateWarnDays * kDay) {
      result.found += ", valid until " + XmlRpc::tlsTimeText(peer->notAfter);
      return result;
    }
    result.verdict = Verdict::Warn;
    result.found += ", valid until " + XmlRpc::tlsTimeText(peer->notAfter) + ", in " +
                    duration(peer->notAfter - now) +
                    ": from then on the notifier refuses the server, and no event reaches it";
    result.notes.push_back(renewNote(settings) + " before then");
    return result;
  }

  const std::string& failure = handshake.failure;
  // This comes first because without a session nothing was learned about the server: the cause
  // lies in the local settings, and the note points there.
  if (!handshake.started) {
    result.found = name + ": no TLS session can be set up: " + failure + "; no event reaches it";
    result.notes.push_back("TLSCAFile in " + settings.configPath +
                           " must name a readable PEM file of the CA certificates to trust");
  } else if (peer && now > peer->notAfter) {
    // Refused on its dates whatever else holds, by a pin too: as the session checks it first.
    result.found =
        name + ": certificate expired on " + XmlRpc::tlsTimeText(peer->notAfter) + refused;
    result.notes.push_back(renewNote(settings) +
                           "; the notifier takes the server again once it shows a valid one");
  } else if (peer && now < peer->notBefore) {
    // Both date comparisons are strict, so a certificate still counts as valid in the very second
    // of notBefore and of notAfter.
    result.found =
        name + ": certificate not valid before " + XmlRpc::tlsTimeText(peer->notBefore) + refused;
    result.notes.emplace_back(
        "compare this host's clock (timedatectl) with the server's; a clock that is right "
        "means a certificate issued for later");
  } else if (peer && !settings.config.pins.empty()) {
    // With pins set, a shown certificate that is within its dates is always judged here, without a
    // look at the failure text; the branches on issuer and name below are for settings without
    // pins.
    result.found = name + ": pin mismatch: the server's key is " + peer->pin + ", TLSPin in " +
                   settings.configPath + " allows " + joined(settings.config.pins, ";") + refused;
    result.notes.push_back(
        "ask the server's owner for the server's pin (on the server: openssl x509 -in CERT "
        "-pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | "
        "base64); only if it is " +
        peer->pin + ", set \"TLSPin " + peer->pin + "\" in " + settings.configPath +
        ": a key that changed unannounced may be another host's");
  } else if (peer && startsWith(failure, "certificate not trusted") && peer->selfSigned) {
    // Has to stand before the issuer branch, whose longer prefix also begins with "certificate not
    // trusted": a self-signed certificate would otherwise be explained by its issuer. This and the
    // next two branches match the session's own wording, so a change of those texts sends the
    // cases to the general branch further down.
    result.found = name + ": certificate not trusted: it is self-signed (" + peer->subject +
                   ") and no TLSPin names its key" + refused;
    result.notes.push_back(pinNote(settings, peer->pin));
    result.notes.push_back(
        "or have the server's owner give it a certificate from the site's CA, and name that "
        "CA's certificate in " +
        settings.configPath + ": TLSCAFile /path/to/site-ca.pem");
  } else if (peer && startsWith(failure, "certificate not trusted: its issuer")) {
    result.found = name + ": certificate not trusted: its issuer (" + peer->issuer +
                   ") is not among the anchors of " + anchors(settings) + refused;
    result.notes.push_back("if the site's CA issued it, name that CA's certificate in " +
                           settings.configPath + ": TLSCAFile /path/to/site-ca.pem");
    result.notes.push_back("or " + pinNote(settings, peer->pin));
  } else if (peer && startsWith(failure, "certificate is for ")) {
    // The first name serves as the suggested address. When the certificate holds none, this stays
    // empty and the note leaves out the advice to subscribe by another name.
    const std::string other = peer->names.empty() ? "" : peer->names.front();
    result.found = name + ": certificate is for " +
                   (peer->names.empty() ? "no name" : joined(peer->names, ", ")) + ", not " +
                   address.host + refused;
    result.notes.push_back(
        (other.empty() ? std::string("have the server's owner")
                       : "subscribe the server by a name its certificate holds (quorvanes://" +
                             notifier::hostAndPort(other, address.port) +
                             ") in place of this one, or have the server's owner") +
        " add " + address.host + " to the certificate's names");
    result.notes.push_back("or " + pinNote(settings, peer->pin));
  } else if (peer) {
    // Takes what is left with a certificate shown: the session's failure text is passed on as it
    // is, with the certificate's facts for the owner.
    result.found = name + ": " + failure + refused;
    result.notes.push_back("ask the server's owner to look at its certificate (" +
                           certificateFacts(*peer) + ")");
  } else if (startsWith(failure, "no TLS handshake within")) {
    // From here on the server showed no certificate, so the advice turns from trust to whether the
    // port speaks TLS at all.
    result.found = name + ": took the connection, but no TLS handshake came within " +
                   limitText(handshake.limit) + "; nothing can be sent, and no event reaches it";
    result.notes.push_back(
        "a quorvanes:// server speaks TLS on its port; one that speaks plain XML-RPC there is "
        "subscribed as quorvane://" +
        name);
  } else {
    result.found = name + ": " + failure + "; nothing can be sent, and no event reaches it";
    result.notes.push_back(
        "the server may not speak TLS on its port, or not TLS 1.2 or later, which the "
        "notifier requires: ask its owner; one that speaks plain XML-RPC is subscribed as "
        "quorvane://" +
        name);
  }
  // Only failed handshakes get this far, as the successful ones have returned above. The note
  // tells why a pin or CA file written in quorvane.conf may seem to have been ignored in the
  // finding.
  if (!settings.problem.empty()) {
    result.notes.push_back(settings.problem +
                           ": with a fault in the file the notifier takes none "
                           "of its lines, TLSCAFile and TLSPin included; see Queue configuration");
  }
  return result;
}

}  // namespace quorvane::doctor
