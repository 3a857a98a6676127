/*
 * Groundwork for commands given by hand: it reads a server argument, loads the settings a queue
 * command needs, and checks that the process runs as the owner of the spool directory. Each of
 * these steps prints its own message to stderr when it fails and returns an empty or false result,
 * so a caller has only to stop. The refusal for a wrong user includes a command line ready to
 * paste into a shell.
 */
#include "QueueCommand.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace quorvane::notifier {

namespace {

// As a shell reads it: in single quotes unless it holds only bytes no shell treats specially.
std::string shellWord(const std::string& word) {
  // An empty word has to be quoted too, or it would vanish from the command line.
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789._:/@%+=-") == std::string::npos;
  if (plain) return word;
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, stands escaped and
  // opens it again: it's becomes 'it'\''s'.
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

std::optional<RecipientAddress> serverArgument(const char* option, const std::string& text) {
  const std::string uri = text.compare(0, 8, "quorvane") == 0 ? text : "quorvane://" + text;
  RecipientAddress address = parseRecipientAddress(uri);
  if (address.host.empty() || address.port == 0) {
    std::fprintf(stderr, "quorvane-notifier: %s wants the server as HOST:PORT, not \"%s\"\n",
                 option, text.c_str());
    return std::nullopt;
  }
  return address;
}

// A missing file is no problem to the reader, but here it ends as a file without SpoolDir does: no
// queue, so nothing to work on.
std::optional<QueueSettings> commandSettings() {
  const ConfigReading config = readNotifierConfig(notifierConfigPath());
  if (config.problem || !config.settings.enabled()) {
    std::fprintf(stderr, "quorvane-notifier: %s\n",
                 config.problem
                     ? config.problem->describe().c_str()
                     : (notifierConfigPath() + ": no SpoolDir, no delivery queue").c_str());
    return std::nullopt;
  }
  return config.settings;
}

// Sets uid only on success. stat follows a symbolic link, so the owner is that of the directory it
// leads to.
bool spoolOwner(const std::string& spoolDir, uid_t& uid) {
  struct stat st = {};
  if (::stat(spoolDir.c_str(), &st) != 0) return false;
  uid = st.st_uid;
  return true;
}

// The effective user must be the owner exactly: root is turned away as well, unless the directory
// is root's.
bool runsAsSpoolOwner(const std::string& spoolDir, const std::vector<std::string>& args) {
  uid_t owner = 0;
  if (!spoolOwner(spoolDir, owner)) {
    std::perror(("quorvane-notifier: " + spoolDir).c_str());
    return false;
  }
  if (owner == ::geteuid()) return true;
  const passwd* user = ::getpwuid(owner);
  const std::string name = user ? user->pw_name : std::to_string(owner);
  char program[PATH_MAX] = {};
  // readlink does not terminate what it writes, so the length marks the end of the path; if it
  // fails, the bare program name is used below.
  const ssize_t length = ::readlink("/proc/self/exe", program, sizeof program - 1);
  std::string command = "runuser -u " + shellWord(name) + " -- ";
  // Where quorvane.conf is, as the scheduler tells its notifiers.
  if (const char* root = std::getenv("CUPS_SERVERROOT"); root && *root) {
    // Spelled out so that the command reads the same quorvane.conf whatever environment it starts
    // in.
    command += "env CUPS_SERVERROOT=" + shellWord(root) + " ";
  }
  command += length > 0 ? shellWord(std::string(program, static_cast<size_t>(length)))
                        : std::string("quorvane-notifier");
  // Quoted one by one, so that an argument with blanks stays one argument.
  for (const std::string& arg : args) command += " " + shellWord(arg);
  std::fprintf(stderr,
               "quorvane-notifier: %s belongs to %s, the notifier's user, who alone may change "
               "it; nothing changed: run %s\n",
               spoolDir.c_str(), name.c_str(), command.c_str());
  return false;
}

}  // namespace quorvane::notifier
