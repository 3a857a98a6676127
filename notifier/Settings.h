#ifndef QUORVANE_NOTIFIER_SETTINGS_H_
#define QUORVANE_NOTIFIER_SETTINGS_H_

#include <cstdint>
#include <string>

#include "XmlRpcTls.h"

// Process-wide settings: written during start-up only, read afterwards by the event loop and
// the forwarding code.
namespace quorvane::notifier {

extern std::string programName;  // last path component of argv[0]
extern std::string serverHost;   // from the recipient URI
extern uint16_t serverPort;      // from the recipient URI
extern bool serverTls;           // from the recipient URI's scheme: quorvanes is https
extern XmlRpc::XmlRpcTlsConfig serverTlsConfig;  // from quorvane.conf
extern const char* const notifierVersion;

// serverHost and serverPort as the log lines show them: "[2001:db8::1]:8631" for IPv6.
std::string serverName();

// Build-time constants agreed with the print-management server; the first two parameters of
// every call. Never written to any output.
extern const char* const apiId;
extern const char* const apiKey;

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_SETTINGS_H_
