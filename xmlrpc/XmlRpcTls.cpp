#include "XmlRpcTls.h"

#include <arpa/inet.h>
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <utility>

#include "Base64.h"
#include "XmlRpcSocket.h"

namespace XmlRpc {

namespace {

constexpr char kPinPrefix[] = "sha256//";
constexpr size_t kPinPrefixSize = sizeof(kPinPrefix) - 1;
constexpr size_t kDigestSize = 32;
// TLS 1.2 and 1.3 only, with GnuTLS's usual choice of everything else.
constexpr char kPriority[] = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";
constexpr size_t kReadBuffer = 4096;

std::string pinOf(const unsigned char* digest) {
  std::string text;
  base64Encode(reinterpret_cast<const char*>(digest), kDigestSize, text);
  std::string pin = kPinPrefix;
  for (char c : text) {
    if (c != '\n') pin += c;
  }
  return pin;
}

// The library's sentences end in a full stop; the lines that quote one have their own.
std::string sentence(int result) {
  std::string text = gnutls_strerror(result);
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

bool isAddress(const std::string& host) {
  unsigned char buffer[sizeof(in_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || XmlRpcSocket::isIpv6Literal(host);
}

// The trust anchors, read once per process for each source: the system's store holds some
// hundred certificates, too many to parse again for every call.
class Credentials {
 public:
  static gnutls_certificate_credentials_t get(const std::string& caFile, std::string& error) {
    static std::mutex mutex;
    static std::map<std::string, Credentials> all;
    std::lock_guard<std::mutex> lock(mutex);
    auto found = all.find(caFile);
    if (found == all.end()) found = all.emplace(caFile, Credentials(caFile)).first;
    error = found->second._error;
    return found->second._error.empty() ? found->second._credentials : nullptr;
  }

  ~Credentials() {
    if (_credentials) gnutls_certificate_free_credentials(_credentials);
  }
  Credentials(Credentials&& other) noexcept
      : _credentials(std::exchange(other._credentials, nullptr)), _error(std::move(other._error)) {}
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  Credentials& operator=(Credentials&&) = delete;

 private:
  explicit Credentials(const std::string& caFile) {
    if (gnutls_certificate_allocate_credentials(&_credentials) != GNUTLS_E_SUCCESS) {
      _credentials = nullptr;
      _error = "cannot allocate TLS credentials";
      return;
    }
    if (caFile.empty()) {
      // An empty store is no error here: every chain then fails, with its own reason.
      gnutls_certificate_set_x509_system_trust(_credentials);
      return;
    }
    const int loaded =
        gnutls_certificate_set_x509_trust_file(_credentials, caFile.c_str(), GNUTLS_X509_FMT_PEM);
    if (loaded < 0) {
      _error = "TLSCAFile " + caFile + ": " + sentence(loaded);
    } else if (loaded == 0) {
      _error = "TLSCAFile " + caFile + ": no certificate in it";
    }
  }

  gnutls_certificate_credentials_t _credentials = nullptr;
  std::string _error;
};

// What resumes a session: the data of the last verified one to each server and configuration,
// and until when the certificate it was verified with is valid. A resumed session shows no
// certificate, so it must not outlive the one it stands for.
class ResumptionCache {
 public:
  static ResumptionCache& get() {
    static ResumptionCache cache;
    return cache;
  }
  // The data, empty when there is none, and the validity it carries.
  std::string find(const std::string& key, int64_t now, int64_t& validUntil) {
    std::lock_guard<std::mutex> lock(_mutex);
    const auto found = _entries.find(key);
    if (found == _entries.end()) return std::string();
    if (now > found->second.validUntil) {
      _entries.erase(found);
      return std::string();
    }
    validUntil = found->second.validUntil;
    return found->second.data;
  }
  void store(const std::string& key, std::string data, int64_t validUntil) {
    std::lock_guard<std::mutex> lock(_mutex);
    _entries[key] = Entry{std::move(data), validUntil};
  }
  void drop(const std::string& key) {
    std::lock_guard<std::mutex> lock(_mutex);
    _entries.erase(key);
  }

 private:
  struct Entry {
    std::string data;
    int64_t validUntil = 0;
  };
  std::mutex _mutex;
  std::map<std::string, Entry> _entries;
};

// Owns a certificate parsed from DER.
class Certificate {
 public:
  explicit Certificate(const gnutls_datum_t& der) {
    if (gnutls_x509_crt_init(&_crt) != GNUTLS_E_SUCCESS) {
      _crt = nullptr;
    } else if (gnutls_x509_crt_import(_crt, &der, GNUTLS_X509_FMT_DER) != GNUTLS_E_SUCCESS) {
      gnutls_x509_crt_deinit(_crt);
      _crt = nullptr;
    }
  }
  ~Certificate() {
    if (_crt) gnutls_x509_crt_deinit(_crt);
  }
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  gnutls_x509_crt_t get() const { return _crt; }

 private:
  gnutls_x509_crt_t _crt = nullptr;
};

std::string distinguishedName(gnutls_x509_crt_t crt, bool issuer) {
  gnutls_datum_t dn = {nullptr, 0};
  const int result =
      issuer ? gnutls_x509_crt_get_issuer_dn3(crt, &dn, 0) : gnutls_x509_crt_get_dn3(crt, &dn, 0);
  if (result != GNUTLS_E_SUCCESS) return "";
  std::string text(reinterpret_cast<const char*>(dn.data), dn.size);
  gnutls_free(dn.data);
  return text;
}

std::vector<std::string> namesOf(gnutls_x509_crt_t crt) {
  std::vector<std::string> names;
  for (unsigned i = 0;; ++i) {
    char buffer[512];
    size_t size = sizeof buffer;
    unsigned critical = 0;
    const int type = gnutls_x509_crt_get_subject_alt_name(crt, i, buffer, &size, &critical);
    if (type == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    if (type == GNUTLS_SAN_DNSNAME) {
      names.emplace_back(buffer, size);
    } else if (type == GNUTLS_SAN_IPADDRESS && (size == 4 || size == 16)) {
      char text[INET6_ADDRSTRLEN] = "";
      ::inet_ntop(size == 4 ? AF_INET : AF_INET6, buffer, text, sizeof text);
      names.emplace_back(text);
    } else if (type < 0 && type != GNUTLS_E_SHORT_MEMORY_BUFFER) {
      break;
    }
  }
  if (names.empty()) {
    char buffer[512];
    size_t size = sizeof buffer;
    if (gnutls_x509_crt_get_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, 0, buffer, &size) ==
        GNUTLS_E_SUCCESS) {
      names.emplace_back(buffer, size);
    }
  }
  return names;
}

std::optional<std::string> keyPin(gnutls_x509_crt_t crt) {
  gnutls_pubkey_t key = nullptr;
  if (gnutls_pubkey_init(&key) != GNUTLS_E_SUCCESS) return std::nullopt;
  std::optional<std::string> pin;
  gnutls_datum_t der = {nullptr, 0};
  if (gnutls_pubkey_import_x509(key, crt, 0) == GNUTLS_E_SUCCESS &&
      gnutls_pubkey_export2(key, GNUTLS_X509_FMT_DER, &der) == GNUTLS_E_SUCCESS) {
    unsigned char digest[kDigestSize];
    if (gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data, der.size, digest) == GNUTLS_E_SUCCESS) {
      pin = pinOf(digest);
    }
    gnutls_free(der.data);
  }
  gnutls_pubkey_deinit(key);
  return pin;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text.empty() ? "no name" : text;
}

}  // namespace

bool parseTlsPins(const std::string& text, std::vector<std::string>& pins) {
  std::vector<std::string> found;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(';', start);
    const std::string one = text.substr(start, end == std::string::npos ? end : end - start);
    if (one.compare(0, kPinPrefixSize, kPinPrefix) != 0) return false;
    const std::string encoded = one.substr(kPinPrefixSize);
    for (char c : encoded) {
      const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
      if (!alphabet) return false;
    }
    std::vector<char> digest;
    base64Decode(encoded.data(), encoded.size(), digest);
    if (digest.size() != kDigestSize) return false;
    // The digest's own encoding and nothing else: the decoder stops at the padding, and text
    // after it would pass unseen. Kept in that form, the one the server's pin is shown in.
    const std::string pin = pinOf(reinterpret_cast<const unsigned char*>(digest.data()));
    if (pin != one) return false;
    found.push_back(pin);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  pins = std::move(found);
  return true;
}

std::string tlsTimeText(int64_t seconds) {
  const auto t = static_cast<time_t>(seconds);
  tm utc = {};
  gmtime_r(&t, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &utc);
  return text;
}

struct XmlRpcTlsSession::Impl {
  gnutls_session_t session = nullptr;
  int fd = -1;
  std::string host;
  std::string cacheKey;
  XmlRpcTlsConfig config;
  int lastErrno = 0;
  int64_t validUntil = 0;  // of the certificate the session was verified with
  // What resumes the session, taken once it can be: a server that closes without TLS's closing
  // alert leaves a session the library no longer gives out.
  std::string resumeData;

  void takeResumeData() {
    if (!resumeData.empty()) return;
    // Under TLS 1.3 the data resumes nothing until the server's ticket has come.
    if (gnutls_protocol_get_version(session) == GNUTLS_TLS1_3 &&
        (gnutls_session_get_flags(session) & GNUTLS_SFLAGS_SESSION_TICKET) == 0) {
      return;
    }
    gnutls_datum_t data = {nullptr, 0};
    if (gnutls_session_get_data2(session, &data) == GNUTLS_E_SUCCESS) {
      resumeData.assign(reinterpret_cast<const char*>(data.data), data.size);
      gnutls_free(data.data);
    }
  }

  ~Impl() {
    if (session) gnutls_deinit(session);
  }

  // The socket calls, so that a closed peer fails a write instead of raising SIGPIPE, and the
  // errno of a failed call is kept for the error line.
  static ssize_t push(gnutls_transport_ptr_t self, const void* data, size_t size) {
    auto* impl = static_cast<Impl*>(self);
    const ssize_t n = ::send(impl->fd, data, size, MSG_NOSIGNAL);
    if (n < 0) impl->keep(errno);
    return n;
  }
  static ssize_t pull(gnutls_transport_ptr_t self, void* data, size_t size) {
    auto* impl = static_cast<Impl*>(self);
    const ssize_t n = ::recv(impl->fd, data, size, 0);
    if (n < 0) impl->keep(errno);
    return n;
  }
  void keep(int error) {
    gnutls_transport_set_errno(session, error);
    if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR) lastErrno = error;
  }
  // The errno to report for a failed record call: the socket's, or EIO for the protocol's own.
  int errorOf(ssize_t result) const {
    const bool socket = result == GNUTLS_E_PUSH_ERROR || result == GNUTLS_E_PULL_ERROR;
    return socket && lastErrno != 0 ? lastErrno : EIO;
  }
};

std::unique_ptr<XmlRpcTlsSession> XmlRpcTlsSession::create(int fd, const std::string& host,
                                                           int port, const XmlRpcTlsConfig& config,
                                                           std::string& error) {
  gnutls_certificate_credentials_t credentials = Credentials::get(config.caFile, error);
  if (!credentials) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  impl->host = host;
  impl->config = config;
  impl->cacheKey = host + "\n" + std::to_string(port) + "\n" + config.caFile;
  for (const std::string& pin : config.pins) impl->cacheKey += "\n" + pin;
  if (gnutls_init(&impl->session, GNUTLS_CLIENT | GNUTLS_NONBLOCK) != GNUTLS_E_SUCCESS) {
    impl->session = nullptr;
    error = "cannot start a TLS session";
    return nullptr;
  }
  const char* at = nullptr;
  if (gnutls_priority_set_direct(impl->session, kPriority, &at) != GNUTLS_E_SUCCESS ||
      gnutls_credentials_set(impl->session, GNUTLS_CRD_CERTIFICATE, credentials) !=
          GNUTLS_E_SUCCESS) {
    error = "cannot set up a TLS session";
    return nullptr;
  }
  // SNI carries names only, never an address.
  if (!isAddress(host)) {
    gnutls_server_name_set(impl->session, GNUTLS_NAME_DNS, host.data(), host.size());
  }
  // The handshake's last records and the request go out as small writes, one after the other.
  // Nagle's algorithm would hold each back until the server acknowledged the one before, and a
  // server that waits for the rest of the flight acknowledges late (delayed ACK): some 40 ms of
  // every call, a resumed one included, lost waiting.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  gnutls_transport_set_ptr(impl->session, impl.get());
  gnutls_transport_set_push_function(impl->session, &Impl::push);
  gnutls_transport_set_pull_function(impl->session, &Impl::pull);
  const std::string resume = ResumptionCache::get().find(
      impl->cacheKey, static_cast<int64_t>(std::time(nullptr)), impl->validUntil);
  if (!resume.empty()) {
    gnutls_session_set_data(impl->session, resume.data(), resume.size());
  }
  return std::unique_ptr<XmlRpcTlsSession>(new XmlRpcTlsSession(std::move(impl)));
}

XmlRpcTlsSession::XmlRpcTlsSession(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}

XmlRpcTlsSession::~XmlRpcTlsSession() = default;

bool XmlRpcTlsSession::resumed() const {
  return _established && gnutls_session_is_resumed(_impl->session) != 0;
}

bool XmlRpcTlsSession::handshake(double seconds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(seconds));
  for (;;) {
    const int result = gnutls_handshake(_impl->session);
    if (result == GNUTLS_E_SUCCESS) break;
    if (result != GNUTLS_E_AGAIN && result != GNUTLS_E_INTERRUPTED) {
      if ((result == GNUTLS_E_PUSH_ERROR || result == GNUTLS_E_PULL_ERROR) &&
          _impl->lastErrno != 0) {
        _transportError = _impl->lastErrno;
        _failure = "TLS handshake failed: the connection broke (error " +
                   std::to_string(_transportError) + ")";
      } else if (result == GNUTLS_E_PREMATURE_TERMINATION) {
        _failure = "TLS handshake failed: the server closed the connection";
      } else {
        _failure = "TLS handshake failed: " + sentence(result);
      }
      ResumptionCache::get().drop(_impl->cacheKey);
      return false;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      char limit[32];
      std::snprintf(limit, sizeof limit, "%.3g", seconds);
      _failure = std::string("no TLS handshake within ") + limit + " s";
      return false;
    }
    pollfd entry = {
        _impl->fd,
        static_cast<short>(gnutls_record_get_direction(_impl->session) ? POLLOUT : POLLIN), 0};
    if (::poll(&entry, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
      _transportError = errno;
      _failure = "TLS handshake failed: error " + std::to_string(errno);
      return false;
    }
  }
  // Only a verified session is ever kept for resumption: one resumed from it needs no second
  // look, and keeps the validity of the certificate it was verified with.
  if (gnutls_session_is_resumed(_impl->session) == 0) {
    if (!verify()) {
      ResumptionCache::get().drop(_impl->cacheKey);
      return false;
    }
  }
  _established = true;
  return true;
}

bool XmlRpcTlsSession::verify() {
  unsigned count = 0;
  const gnutls_datum_t* chain = gnutls_certificate_get_peers(_impl->session, &count);
  if (!chain || count == 0) {
    _failure = "the server showed no certificate";
    return false;
  }
  const Certificate leaf(chain[0]);
  if (!leaf.get()) {
    _failure = "the server's certificate cannot be read";
    return false;
  }
  XmlRpcPeerCertificate peer;
  peer.pin = keyPin(leaf.get()).value_or("");
  peer.notBefore = gnutls_x509_crt_get_activation_time(leaf.get());
  peer.notAfter = gnutls_x509_crt_get_expiration_time(leaf.get());
  peer.names = namesOf(leaf.get());
  peer.subject = distinguishedName(leaf.get(), false);
  peer.issuer = distinguishedName(leaf.get(), true);
  peer.selfSigned = gnutls_x509_crt_check_issuer(leaf.get(), leaf.get()) != 0;
  _peer = peer;
  _impl->validUntil = peer.notAfter;

  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (now > peer.notAfter) {
    _failure = "certificate expired on " + tlsTimeText(peer.notAfter);
    return false;
  }
  if (now < peer.notBefore) {
    _failure = "certificate not valid before " + tlsTimeText(peer.notBefore);
    return false;
  }
  if (!_impl->config.pins.empty()) {
    for (const std::string& pin : _impl->config.pins) {
      if (pin == peer.pin) return true;
    }
    _failure = "pin mismatch: the server's key is " + peer.pin;
    return false;
  }
  unsigned status = 0;
  if (gnutls_certificate_verify_peers2(_impl->session, &status) != GNUTLS_E_SUCCESS) {
    _failure = "the server's certificate cannot be verified";
    return false;
  }
  if (status != 0) {
    if ((status & (GNUTLS_CERT_SIGNER_NOT_FOUND | GNUTLS_CERT_SIGNER_NOT_CA)) != 0) {
      _failure = peer.selfSigned ? "certificate not trusted: it is self-signed (" + peer.subject +
                                       "); trust it with TLSPin or TLSCAFile"
                                 : "certificate not trusted: its issuer (" + peer.issuer +
                                       ") is not among the trusted anchors";
    } else if ((status & GNUTLS_CERT_REVOKED) != 0) {
      _failure = "certificate revoked";
    } else {
      gnutls_datum_t text = {nullptr, 0};
      gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0);
      _failure = std::string("certificate not trusted: ") +
                 (text.data ? reinterpret_cast<const char*>(text.data) : "verification failed");
      gnutls_free(text.data);
    }
    return false;
  }
  if (gnutls_x509_crt_check_hostname2(leaf.get(), _impl->host.c_str(), 0) == 0) {
    _failure = "certificate is for " + joined(peer.names) + ", not " + _impl->host;
    return false;
  }
  return true;
}

bool XmlRpcTlsSession::read(std::string& s, bool& eof, size_t limit) {
  eof = false;
  char buffer[kReadBuffer];
  while (s.size() < limit) {
    const ssize_t n = gnutls_record_recv(_impl->session, buffer, sizeof buffer);
    if (n > 0) {
      s.append(buffer, static_cast<size_t>(n));
      _impl->takeResumeData();
    } else if (n == 0 || n == GNUTLS_E_PREMATURE_TERMINATION) {
      // A server that closes without a closing alert ends its reply all the same: its length
      // was announced.
      eof = true;
      return true;
    } else if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED || n == GNUTLS_E_REHANDSHAKE) {
      return true;
    } else {
      errno = _impl->errorOf(n);
      return false;
    }
  }
  return true;
}

bool XmlRpcTlsSession::write(const std::string& s, int& bytesSoFar) {
  while (bytesSoFar < static_cast<int>(s.size())) {
    // After GNUTLS_E_AGAIN the same bytes are offered again, as the library asks.
    const ssize_t n =
        gnutls_record_send(_impl->session, s.data() + bytesSoFar, s.size() - bytesSoFar);
    if (n > 0) {
      bytesSoFar += static_cast<int>(n);
    } else if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
      return true;
    } else {
      errno = _impl->errorOf(n);
      return false;
    }
  }
  return true;
}

void XmlRpcTlsSession::finish() {
  if (!_established) return;
  _impl->takeResumeData();
  if (!_impl->resumeData.empty()) {
    ResumptionCache::get().store(_impl->cacheKey, _impl->resumeData, _impl->validUntil);
  }
  gnutls_bye(_impl->session, GNUTLS_SHUT_WR);
}

}  // namespace XmlRpc
