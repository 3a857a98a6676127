#include "Recipient.h"

#include <cstdlib>

#include "Settings.h"
#include "XmlRpcSocket.h"

namespace quorvane::notifier {

namespace {

// atoi() semantics (leading blanks and a sign allowed, stops at the first non-digit) without
// its undefined behaviour on overflow; the value is then kept to 16 bits.
uint16_t portFromText(const std::string& text) {
  long value = std::strtol(text.c_str(), nullptr, 10);
  return static_cast<uint16_t>(static_cast<int>(value));
}

}  // namespace

RecipientAddress parseRecipientAddress(std::string_view uri) {
  enum class State { Scheme, Slashes, Host, Bracketed, AfterBracket, Port, Done };
  RecipientAddress address;
  State state = State::Scheme;
  std::string buffer;
  for (char c : uri) {
    if (state == State::Done) break;
    switch (state) {
      case State::Scheme:
        if (c == ':') {
          address.tls = buffer == "quorvanes";
          buffer.clear();
          state = State::Slashes;
        } else {
          buffer += c;
        }
        break;
      case State::Slashes:
        // The first character after the slashes always starts the host, even a ':'; a '['
        // starts an IPv6 address, whose colons are its own.
        if (c == '[') {
          buffer.clear();
          state = State::Bracketed;
        } else if (c != '/') {
          buffer.assign(1, c);
          state = State::Host;
        }
        break;
      case State::Bracketed:
        if (c == ']') {
          // A zone is written %25 in a URI (RFC 6874): the resolver takes it with a bare '%'.
          if (const size_t zone = buffer.find("%25"); zone != std::string::npos) {
            buffer.erase(zone + 1, 2);
          }
          address.host = buffer;
          buffer.clear();
          state = State::AfterBracket;
        } else {
          buffer += c;
        }
        break;
      case State::AfterBracket:
        state = c == ':' ? State::Port : State::Done;
        break;
      case State::Host:
        if (c == ':') {
          address.host = buffer;
          buffer.clear();
          state = State::Port;
        } else {
          buffer += c;
        }
        break;
      case State::Port:
        if (c == '/') {
          address.port = portFromText(buffer);
          state = State::Done;
        } else {
          buffer += c;
        }
        break;
      case State::Done:
        break;
    }
  }
  if (state == State::Host && !buffer.empty()) address.host = buffer;
  // Without its closing bracket the text is no address: it stays as written.
  if (state == State::Bracketed) address.host = "[" + buffer;
  if (state == State::Port && !buffer.empty()) address.port = portFromText(buffer);
  return address;
}

void parseRecipient(std::string_view uri) {
  RecipientAddress address = parseRecipientAddress(uri);
  serverHost = address.host;
  serverPort = address.port;
  serverTls = address.tls;
}

std::string hostAndPort(const std::string& host, uint16_t port) {
  const bool literal6 = XmlRpc::XmlRpcSocket::isIpv6Literal(host);
  return (literal6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace quorvane::notifier
