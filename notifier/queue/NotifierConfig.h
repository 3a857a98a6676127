#ifndef QUORVANE_NOTIFIER_NOTIFIERCONFIG_H_
#define QUORVANE_NOTIFIER_NOTIFIERCONFIG_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "XmlRpcTls.h"

// The notifier's configuration file, quorvane.conf in the scheduler's configuration directory,
// found the way the scheduler's own notifiers find theirs. Syntax as in the scheduler's files:
// one "Directive value" per line, directive names in any case, a '#' starts a comment wherever
// it stands, blank lines are passed over; a directive given twice keeps its last value.
//
//   SpoolDir /var/spool/quorvane   the durable delivery queue lives here; without it, none
//   RetryInterval 30               seconds between tries while the server cannot be reached
//   CallTimeout 60                 seconds a call may take before it counts as unanswered
//   SpoolLimit 256m                all of one server's files together: a number with an
//                                  optional k, m or g
//   TLSCAFile /etc/ssl/site-ca.pem for quorvanes:// servers: trust these anchors, not the
//                                  system's store
//   TLSPin sha256//BASE64          for quorvanes:// servers: the key the server must have
//                                  (several joined by ';'); its certificate is then trusted
//                                  on the key alone
namespace quorvane::notifier {

struct QueueSettings {
  std::string spoolDir;  // absolute; empty: no queue
  int retryInterval = 30;
  int callTimeout = 60;
  uint64_t spoolLimit = uint64_t{256} << 20;
  // How a quorvanes:// server is verified, with or without the queue.
  XmlRpc::XmlRpcTlsConfig tls;

  bool enabled() const { return !spoolDir.empty(); }

  // SpoolLimit bounds all of one server's files together, each to a fixed share of it, so that
  // none can take another's room and each says when it is full: the journal three quarters,
  // the facts file three sixteenths (the answers of an event take an eighth of what the event
  // does, or less, so it holds those of a full journal), the dead letters the sixteenth left.
  // The status file and a re-queue request are some hundred bytes each.
  uint64_t journalLimit() const { return spoolLimit / 4 * 3; }
  uint64_t factsLimit() const { return spoolLimit / 16 * 3; }
  uint64_t deadLetterLimit() const { return spoolLimit / 16; }
};

// What is wrong with a configuration: the file, the line (0 for the file as a whole) and what.
struct ConfigProblem {
  std::string path;
  int line = 0;
  std::string message;

  // "PATH line N: MESSAGE", or "PATH: MESSAGE" for the file as a whole.
  std::string describe() const;
};

struct ConfigReading {
  bool found = false;  // false: no such file, which is no problem
  QueueSettings settings;
  std::optional<ConfigProblem> problem;  // set: settings are the defaults, no queue
};

// $CUPS_SERVERROOT/quorvane.conf, or /etc/cups/quorvane.conf when the variable is unset or
// empty.
std::string notifierConfigPath();

// Reads and checks the file. A missing file is not found and no problem; an unreadable one, an
// unknown directive or a bad value is one problem (the first), and leaves the settings at
// their defaults with no queue.
ConfigReading readNotifierConfig(const std::string& path);

// The same over text already read; `path` only names it in a problem.
ConfigReading parseNotifierConfig(std::string_view text, const std::string& path);

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_NOTIFIERCONFIG_H_
