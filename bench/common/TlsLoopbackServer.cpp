/*
 * Answers HTTP requests over TLS with one fixed reply, from a single background thread. The
 * constructor prepares the credentials, priorities, ticket key and listener, and run() then hands
 * each accepted socket to serve(), which does the handshake, the requests and the closing. What
 * must last from one connection to the next, above all the material for resuming sessions, lives
 * in State, which GnuTLS reaches through static callbacks. Callers on other threads see progress
 * through atomic counters and a text guarded by a mutex. The destructor stops and joins the thread
 * before State goes away.
 */
#include "TlsLoopbackServer.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <stdexcept>
#include <type_traits>

#include "LoopbackServer.h"

namespace quorvane::bench {

namespace {

// Long enough for any client on a loaded machine; short enough that a stalled one does not
// hold the single accept loop, or the destructor, for long.
constexpr unsigned kWaitMs = 10000;
// Requests answered on one kept connection before the server closes it, as servers bound it.
constexpr int kMostRequests = 100000;
// Enough for every session of a run that resumes by id; an overflow clears it.
constexpr size_t kCachedSessions = 4096;

// GnuTLS reports errors as negative numbers; zero and positive results both pass, and `what` names
// the failed step in the exception.
void check(int result, const char* what) {
  if (result < 0) {
    throw std::runtime_error(std::string("TLS loopback server: ") + what + ": " +
                             gnutls_strerror(result));
  }
}

// T is a GnuTLS handle, itself a pointer, so its pointer is removed to suit unique_ptr. The handle
// is then released even when a later check() throws.
template <typename T>
using Owned = std::unique_ptr<std::remove_pointer_t<T>, void (*)(T)>;

// Copies by length, not up to a NUL, because session ids and session data are binary.
std::string text(const gnutls_datum_t& datum) {
  return {reinterpret_cast<const char*>(datum.data), datum.size};
}

}  // namespace

// The handles start out null and the destructor releases just those that were set, so a server
// whose constructor throws halfway still frees what it had made.
struct TlsLoopbackServer::State {
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_priority_t priority = nullptr;
  gnutls_datum_t ticketKey = {nullptr, 0};
  // The TLS 1.2 session cache; only the accept loop's thread touches it.
  std::map<std::string, std::string> sessions;
  // Guards lastSession alone, which the accept thread writes and callers of
  // TlsLoopbackServer::lastSession() read.
  mutable std::mutex mutex;
  std::string lastSession;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (credentials) gnutls_certificate_free_credentials(credentials);
    if (priority) gnutls_priority_deinit(priority);
    if (ticketKey.data) {
      gnutls_memset(ticketKey.data, 0, ticketKey.size);
      gnutls_free(ticketKey.data);
    }
  }

  // The store that finds 4,096 entries empties the map and leaves only its own. A client whose
  // session was dropped is not refused: it goes through a full handshake.
  static int store(void* self, gnutls_datum_t key, gnutls_datum_t data) {
    auto& sessions = static_cast<State*>(self)->sessions;
    if (sessions.size() >= kCachedSessions) sessions.clear();
    sessions[text(key)] = text(data);
    return 0;
  }
  // GnuTLS frees the returned data itself, so it must be a gnutls_malloc copy and never a pointer
  // into the map. Null data means the session is unknown, and a full handshake follows.
  static gnutls_datum_t retrieve(void* self, gnutls_datum_t key) {
    gnutls_datum_t result = {nullptr, 0};
    const auto& sessions = static_cast<State*>(self)->sessions;
    const auto found = sessions.find(text(key));
    if (found == sessions.end()) return result;
    result.data = static_cast<unsigned char*>(gnutls_malloc(found->second.size()));
    if (!result.data) return result;
    std::memcpy(result.data, found->second.data(), found->second.size());
    result.size = static_cast<unsigned>(found->second.size());
    return result;
  }
  static int remove(void* self, gnutls_datum_t key) {
    static_cast<State*>(self)->sessions.erase(text(key));
    return 0;
  }

  // A self-signed certificate for 127.0.0.1 on a new key, installed in the credentials; returns
  // the key's pin.
  std::string makeCertificate() {
    gnutls_x509_privkey_t rawKey = nullptr;
    check(gnutls_x509_privkey_init(&rawKey), "key");
    const Owned<gnutls_x509_privkey_t> key(rawKey, gnutls_x509_privkey_deinit);
    check(gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_ECDSA,
                                       GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
          "key");
    gnutls_x509_crt_t rawCrt = nullptr;
    check(gnutls_x509_crt_init(&rawCrt), "certificate");
    const Owned<gnutls_x509_crt_t> crt(rawCrt, gnutls_x509_crt_deinit);
    unsigned char serial[8];
    check(gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial), "serial");
    serial[0] &= 0x7f;  // a positive number
    const time_t now = std::time(nullptr);
    const unsigned char address[4] = {127, 0, 0, 1};
    constexpr char kName[] = "127.0.0.1";
    check(gnutls_x509_crt_set_version(crt.get(), 3), "certificate");
    check(gnutls_x509_crt_set_serial(crt.get(), serial, sizeof serial), "certificate");
    check(gnutls_x509_crt_set_activation_time(crt.get(), now - 3600), "certificate");
    check(gnutls_x509_crt_set_expiration_time(crt.get(), now + 86400), "certificate");
    check(gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, kName,
                                        sizeof kName - 1),
          "certificate");
    // An IP address name takes the four raw bytes, not the dotted text used for the common name.
    check(gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_IPADDRESS, address,
                                               sizeof address, GNUTLS_FSAN_SET),
          "certificate");
    check(gnutls_x509_crt_set_key(crt.get(), key.get()), "certificate");
    // 0 marks the certificate as no authority, and -1 leaves out the path length.
    check(gnutls_x509_crt_set_basic_constraints(crt.get(), 0, -1), "certificate");
    check(gnutls_x509_crt_set_key_usage(crt.get(), GNUTLS_KEY_DIGITAL_SIGNATURE), "certificate");
    // The certificate is its own issuer. Signing comes after every setter, because the signature
    // covers the fields as they stand at this moment.
    check(gnutls_x509_crt_sign2(crt.get(), crt.get(), key.get(), GNUTLS_DIG_SHA256, 0), "signing");
    gnutls_x509_crt_t chain[] = {crt.get()};
    check(gnutls_certificate_set_x509_key(credentials, chain, 1, key.get()), "credentials");

    gnutls_pubkey_t rawPublic = nullptr;
    check(gnutls_pubkey_init(&rawPublic), "pin");
    const Owned<gnutls_pubkey_t> publicKey(rawPublic, gnutls_pubkey_deinit);
    // The pin covers the public key's DER form, not the certificate, so it depends on neither the
    // serial nor the dates. The 32-byte digest becomes 44 base64 characters, which makes a pin of
    // 52 with its prefix.
    check(gnutls_pubkey_import_x509(publicKey.get(), crt.get(), 0), "pin");
    gnutls_datum_t der = {nullptr, 0};
    check(gnutls_pubkey_export2(publicKey.get(), GNUTLS_X509_FMT_DER, &der), "pin");
    unsigned char digest[32];
    // The result is checked only after `der` is freed, since check() may throw.
    const int hashed = gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data, der.size, digest);
    gnutls_free(der.data);
    check(hashed, "pin");
    const gnutls_datum_t raw = {digest, sizeof digest};
    gnutls_datum_t encoded = {nullptr, 0};
    check(gnutls_base64_encode2(&raw, &encoded), "pin");
    std::string pin = "sha256//" + text(encoded);
    gnutls_free(encoded.data);
    return pin;
  }
};

// The order matters: makeCertificate() installs its key in credentials that must already be
// allocated, and the thread starts last because run() uses everything set before it. The close
// header goes right after the status line, at offset 17 of the canned reply.
TlsLoopbackServer::TlsLoopbackServer(const std::string& replyBody, bool keepAlive,
                                     const std::string& priority)
    : _state(std::make_unique<State>()), _reply(cannedReply(replyBody)), _keepAlive(keepAlive) {
  // A server that closes after each answer says so, as HTTP/1.1 asks.
  if (!keepAlive) _reply.insert(_reply.find("\r\n") + 2, "Connection: close\r\n");
  check(gnutls_certificate_allocate_credentials(&_state->credentials), "credentials");
  _pin = _state->makeCertificate();
  const char* at = nullptr;
  check(gnutls_priority_init(&_state->priority, priority.c_str(), &at), "priority");
  // One key serves for the server's whole life, so a ticket issued on one connection can be
  // resumed on a later one.
  check(gnutls_session_ticket_key_generate(&_state->ticketKey), "ticket key");
  _listener = loopbackListener(_port);
  _thread = std::thread([this] { run(); });
}

// The flag is set before the shutdown, so that the woken loop sees it and ends. A connection still
// being served is finished first, and the descriptor is closed only after the join, when the
// thread can no longer accept on it.
TlsLoopbackServer::~TlsLoopbackServer() {
  _stopping = true;
  // Wakes the accept loop: accept fails on a listener that was shut down.
  ::shutdown(_listener, SHUT_RDWR);
  _thread.join();
  ::close(_listener);
}

std::string TlsLoopbackServer::lastSession() const {
  const std::lock_guard<std::mutex> lock(_state->mutex);
  return _state->lastSession;
}

// A failed accept is not fatal: the loop tests the flag again and carries on.
void TlsLoopbackServer::run() {
  while (!_stopping) {
    const int fd = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) serve(fd);
  }
}

void TlsLoopbackServer::serve(int fd) {
  gnutls_session_t session = nullptr;
  if (gnutls_init(&session, GNUTLS_SERVER) != GNUTLS_E_SUCCESS) {
    ::close(fd);
    return;
  }
  gnutls_priority_set(session, _state->priority);
  gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, _state->credentials);
  gnutls_session_ticket_enable_server(session, &_state->ticketKey);
  gnutls_db_set_store_function(session, &State::store);
  gnutls_db_set_retrieve_function(session, &State::retrieve);
  gnutls_db_set_remove_function(session, &State::remove);
  // This pointer comes back as `self` in the three cache callbacks.
  gnutls_db_set_ptr(session, _state.get());
  gnutls_transport_set_int(session, fd);
  gnutls_handshake_set_timeout(session, kWaitMs);
  gnutls_record_set_timeout(session, kWaitMs);

  // Starting from GNUTLS_E_AGAIN lets the loop make its first call. Just the two retry codes
  // repeat it, at most 100 times; any other error ends the connection unserved.
  int result = GNUTLS_E_AGAIN;
  for (int attempt = 0;
       attempt < 100 && (result == GNUTLS_E_AGAIN || result == GNUTLS_E_INTERRUPTED); ++attempt) {
    result = gnutls_handshake(session);
  }
  if (result == GNUTLS_E_SUCCESS) {
    // Counted before the answer, so that a client that has its answer sees them.
    ++_handshakes;
    if (gnutls_session_is_resumed(session) != 0) ++_resumed;
    {
      // gnutls_session_get_desc names no group for a resumed TLS 1.3 session, whose key
      // exchange (psk_dhe_ke) costs one all the same.
      const gnutls_group_t group = gnutls_group_get(session);
      const char* version = gnutls_protocol_get_name(gnutls_protocol_get_version(session));
      const char* groupName =
          group != GNUTLS_GROUP_INVALID ? gnutls_group_get_name(group) : nullptr;
      const char* cipher = gnutls_cipher_get_name(gnutls_cipher_get(session));
      // Held just for the assignment, so that lastSession() never waits while requests are served.
      const std::lock_guard<std::mutex> lock(_state->mutex);
      _state->lastSession = std::string(version ? version : "?") + ", group " +
                            (groupName ? groupName : "none") + ", " + (cipher ? cipher : "?");
    }

    // Requests, one after the other; each ends with its announced length, and each read
    // waits at most kWaitMs. Without keep-alive the server closes first after one answer.
    char buffer[8192];
    bool more = true;
    for (int served = 0; more && served < kMostRequests; ++served) {
      // Starts empty for each request, so a client must wait for its answer before it sends the
      // next one.
      std::string pending;
      size_t need = std::string::npos;
      // Interrupted reads count toward the 1,000 too, so a request can span at most 1,000 x 8,192
      // = 8,192,000 bytes. A closed connection or an error leaves it incomplete, which ends the
      // outer loop below.
      for (int reads = 0; pending.size() < need && reads < 1000; ++reads) {
        const ssize_t n = gnutls_record_recv(session, buffer, sizeof buffer);
        if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<size_t>(n));
        if (need == std::string::npos) need = requestSize(pending);
      }
      // A short send counts as failure. gnutls_record_send sends at most one record per call, so
      // the whole reply, header included, must fit in one.
      more = need != std::string::npos && pending.size() >= need &&
             gnutls_record_send(session, _reply.data(), _reply.size()) ==
                 static_cast<ssize_t>(_reply.size());
      if (more) ++_answered;
      more = more && _keepAlive;
    }
    // Sends close_notify without waiting for the client's own, so a client that never replies
    // cannot hold up the accept loop.
    if (!_keepAlive) gnutls_bye(session, GNUTLS_SHUT_WR);
  }
  ::close(fd);
  gnutls_deinit(session);
}

}  // namespace quorvane::bench
