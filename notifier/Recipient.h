#ifndef QUORVANE_NOTIFIER_RECIPIENT_H_
#define QUORVANE_NOTIFIER_RECIPIENT_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::notifier {

struct RecipientAddress {
  std::string host;
  uint16_t port = 0;
};

// Reads host and port from quorvane://host:port or quorvane:host:port. Nothing is validated:
// a missing host stays empty, a missing port stays 0, and the port is read as atoi() would,
// kept to its low 16 bits.
RecipientAddress parseRecipientAddress(std::string_view uri);

// Sets serverHost and serverPort from the recipient URI.
void parseRecipient(std::string_view uri);

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_RECIPIENT_H_
