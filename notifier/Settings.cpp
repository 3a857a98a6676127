/*
 * Defines the storage behind the shared settings, port 0 and TLS off until set; serverName()
 * formats the current values on each call.
 */
#include "Settings.h"

#include "Recipient.h"

namespace quorvane::notifier {

std::string programName;
std::string serverHost;
uint16_t serverPort = 0;
bool serverTls = false;
XmlRpc::XmlRpcTlsConfig serverTlsConfig;
const char* const notifierVersion = "1.7.0";

std::string serverName() { return hostAndPort(serverHost, serverPort); }

}  // namespace quorvane::notifier
