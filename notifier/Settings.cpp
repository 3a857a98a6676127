/*
 * Storage for the process-wide settings; serverPort stays 0 until assigned.
 */
#include "Settings.h"

namespace quorvane::notifier {

std::string programName;
std::string serverHost;
uint16_t serverPort = 0;
const char* const notifierVersion = "1.7.0";

}  // namespace quorvane::notifier
