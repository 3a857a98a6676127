#ifndef QUORVANE_NOTIFIER_RECIPIENT_H_
#define QUORVANE_NOTIFIER_RECIPIENT_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::notifier {

struct RecipientAddress {
  std::string host;  // an IPv6 address without its brackets
  uint16_t port = 0;
  bool tls = false;  // the scheme is quorvanes: calls go over TLS (https)
};

// Reads host and port from quorvane://host:port or quorvane:host:port, and whether the scheme
// is quorvanes. A host in brackets is an IPv6 address, as URIs write one:
// quorvane://[2001:db8::1]:8631. Nothing else is validated: a missing host stays empty, a
// missing port stays 0, and the port is read as atoi() would, kept to its low 16 bits.
RecipientAddress parseRecipientAddress(std::string_view uri);

// Sets serverHost, serverPort and serverTls from the recipient URI.
void parseRecipient(std::string_view uri);

// "host:port" as a person reads it: "[2001:db8::1]:8631" for an IPv6 address.
std::string hostAndPort(const std::string& host, uint16_t port);

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_RECIPIENT_H_
