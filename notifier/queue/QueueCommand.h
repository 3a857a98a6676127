#ifndef QUORVANE_NOTIFIER_QUEUECOMMAND_H_
#define QUORVANE_NOTIFIER_QUEUECOMMAND_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "NotifierConfig.h"
#include "Recipient.h"

// What the administrator's commands on the queue share (--requeue, DeadLetters.h; --move,
// QueueMove.h): the servers they are given, the queue's settings from quorvane.conf, and who
// may change the spool. Each function that fails writes its one line to standard error.
namespace quorvane::notifier {

// A server as HOST:PORT ("[2001:db8::1]:8631" for IPv6, as log lines write it) or as a
// recipient URI; nullopt, with a line naming `option`, for text without a host or a port.
std::optional<RecipientAddress> serverArgument(const char* option, const std::string& text);

// The settings of quorvane.conf; nullopt, with a line, when it cannot be used or sets no
// SpoolDir.
std::optional<QueueSettings> commandSettings();

// The spool's owner: the notifier's user, whom the spool's rules (SpoolPermissions.h) let
// alone make its files. False, with `uid` unset, when the spool cannot be looked at.
bool spoolOwner(const std::string& spoolDir, uid_t& uid);

// Whether this process is that user; when not, a line saying how to run the command as it:
// `runuser -u USER -- PROGRAM ARGS...`. A journal made by another user would be refused by
// the notifier, and with it the queue.
bool runsAsSpoolOwner(const std::string& spoolDir, const std::vector<std::string>& args);

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_QUEUECOMMAND_H_
