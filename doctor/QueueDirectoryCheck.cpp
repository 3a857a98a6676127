/*
 * Judges the spool directory in two passes and composes the shell command that would mend it. The
 * first pass applies the notifier's rules to what stat returned. The second, for root only, forks
 * a child that becomes the scheduler's user, repeats the notifier's test, tries each directory
 * above and sends its answers back through a pipe. Faults gather in `wrong` and commands in
 * `fixes`, and both are joined into a single result at the end.
 */
#include "QueueDirectoryCheck.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Fixes.h"
#include "InstallCheck.h"
#include "SpoolPermissions.h"

namespace quorvane::doctor {

namespace {

// Where the package puts the queue, and where a spool that the scheduler's user cannot reach
// moves to.
constexpr const char* kStandardSpool = "/var/spool/quorvane";

// What `probe` returns when run by `user`, in a child that has become that user, groups
// included; none when the child could not become it. The notifier runs as the scheduler's
// user: only as that user does the kernel give the answers the notifier will get.
std::optional<std::vector<std::string>> runAs(
    const std::string& user, const std::function<std::vector<std::string>()>& probe) {
  // The entry lies in static storage that a later look-up may overwrite, initgroups' own included,
  // so the ids and the name are copied out first.
  const passwd* pw = getpwnam(user.c_str());
  if (pw == nullptr) return std::nullopt;
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  const std::string name = pw->pw_name;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    close(fds[0]);
    // The user id must change last: setting the groups and the group id needs the root rights that
    // setuid gives up. _exit is used throughout the child so that it does not run the parent's
    // exit handlers or flush its copied stdio buffers.
    if (initgroups(name.c_str(), gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(1);
    // Each answer as its length, a line break, and its bytes.
    std::string out;
    // The answers "" and "Permission denied" travel as "0", line break, "17", line break,
    // "Permission denied". With lengths, empty answers and answers holding line breaks both
    // survive.
    for (const std::string& answer : probe()) out += std::to_string(answer.size()) + "\n" + answer;
    for (size_t sent = 0; sent < out.size();) {
      const ssize_t n = write(fds[1], out.data() + sent, out.size() - sent);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) _exit(1);
      sent += static_cast<size_t>(n);
    }
    _exit(0);
  }
  // While the parent holds a write end of its own, read cannot report the end of the data and the
  // loop below would hang.
  close(fds[1]);
  std::string in;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    in.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  // Waiting comes after reading: a child with more to say than the pipe holds would block in
  // write, and both processes would wait for each other.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Bytes from a child that failed or was killed do not count, even when some of them arrived.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  std::vector<std::string> answers;
  for (size_t at = 0; at < in.size();) {
    const size_t eol = in.find('\n', at);
    if (eol == std::string::npos) return std::nullopt;
    const size_t length = std::strtoul(in.c_str() + at, nullptr, 10);
    if (eol + 1 + length > in.size()) return std::nullopt;
    answers.push_back(in.substr(eol + 1, length));
    at = eol + 1 + length;
  }
  return answers;
}

// The directories above `path`, outermost first.
std::vector<std::string> parents(const std::string& path) {
  // The search starts at 1 to pass over the leading slash. "/var/spool/quorvane" gives "/var" and
  // "/var/spool", then "/" is put in front; the path itself is left out.
  std::vector<std::string> out;
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    out.push_back(path.substr(0, at));
  }
  out.insert(out.begin(), "/");
  return out;
}

std::string ownerAndMode(const std::string& path) {
  struct stat st = {};
  if (stat(path.c_str(), &st) != 0) return std::strerror(errno);
  return ownerName(st.st_uid) + " " + octalMode(st.st_mode);
}

}  // namespace

CheckResult checkQueueDirectory(const HostSetup& setup, const std::string& dir) {
  const std::string create =
      "install -d -o " + shellWord(setup.runUser) + " -m 0700 " + shellWord(dir);
  CheckResult result{Verdict::Fail, kQueueDirectoryCheck, "", "", {}, ""};
  struct stat st = {};
  if (stat(dir.c_str(), &st) != 0) {
    // Saved at once, since the string building below may change errno.
    const int error = errno;
    // This user being kept out says nothing about the scheduler's user, hence Skip and not Fail.
    if (error == EACCES) {
      result.verdict = Verdict::Skip;
      result.found = dir + ": " + std::strerror(error) + ": not checked";
      result.notes.emplace_back("run quorvane-doctor as root");
      return result;
    }
    result.found = dir + ": " + std::strerror(error) + "; the notifier forwards without its queue";
    result.fix = create;
    return result;
  }
  // Do not read `user` after runAs: that makes a look-up of its own, which may overwrite this
  // entry.
  const passwd* user = getpwnam(setup.runUser.c_str());
  if (user == nullptr) {
    result.found = dir + ": the scheduler's user " + setup.runUser + " is unknown";
    result.notes.push_back("correct User in " + setup.cupsFilesConf);
    return result;
  }
  std::vector<std::string> wrong;
  std::vector<std::string> fixes;
  const std::string rule = notifier::spoolDirectoryFault(st, user->pw_uid);
  if (!rule.empty()) {
    wrong.push_back(rule);
    // No command is offered here, as a change of owner or mode cannot turn another kind of file
    // into a directory.
    if (!S_ISDIR(st.st_mode)) {
      result.notes.push_back("name a directory in SpoolDir of " + setup.notifierConfig);
    }
    if (S_ISDIR(st.st_mode) && st.st_uid != user->pw_uid) {
      fixes.push_back("chown " + shellWord(setup.runUser) + " " + shellWord(dir));
    }
    if (S_ISDIR(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      fixes.push_back("chmod go-w " + shellWord(dir));
    }
  }
  // Only root can become another user. A fault the rules have already found stays a Fail; without
  // one the question is open, so Skip.
  if (geteuid() != 0) {
    result.verdict = wrong.empty() ? Verdict::Skip : Verdict::Fail;
    result.found = dir + ": " + (wrong.empty() ? setup.runUser + "'s" : wrong[0]) + "; whether " +
                   setup.runUser + " can write it is not known";
    result.notes.emplace_back("run quorvane-doctor as root: only root can try it as " +
                              setup.runUser);
    return result;
  }
  // As the notifier will: its own test, and every directory above, which must let it pass.
  const std::vector<std::string> above = parents(dir);
  // Answer 0 is the spool's own test and answer i + 1 belongs to `above[i]`. access() judges by
  // the real user id, which setuid called by root changes as well.
  const std::optional<std::vector<std::string>> answers = runAs(setup.runUser, [&] {
    std::vector<std::string> out = {notifier::spoolDirectoryFault(dir, getuid())};
    for (const std::string& parent : above) {
      out.emplace_back(access(parent.c_str(), X_OK) == 0 ? "" : std::strerror(errno));
    }
    return out;
  });
  std::string blocked;
  // The child's fault counts only when the rules found none, or one fault would be listed twice.
  // The first directory that bars the user is the one to name, because those below it are out of
  // reach for that reason alone.
  if (answers && answers->size() == above.size() + 1 && !(*answers)[0].empty() && rule.empty()) {
    for (size_t i = 0; i < above.size(); ++i) {
      if (!(*answers)[i + 1].empty()) {
        blocked = above[i];
        break;
      }
    }
    std::string as = "as " + setup.runUser + ": " + (*answers)[0];
    if (!blocked.empty()) {
      as += " (" + setup.runUser + " cannot enter " + blocked + ", " + ownerAndMode(blocked) + ")";
    }
    wrong.push_back(as);
  }
  if (wrong.empty()) {
    result.verdict = Verdict::Ok;
    result.found = dir + ": " + setup.runUser + "'s, " + octalMode(st.st_mode) + ", writable by " +
                   setup.runUser;
    if (!answers) result.found += " (not tried: cannot become " + setup.runUser + ")";
    return result;
  }
  std::string found = dir + ":";
  for (size_t i = 0; i < wrong.size(); ++i) found += (i == 0 ? " " : "; ") + wrong[i];
  result.found = found + "; the notifier forwards without its queue";
  // The sed pattern takes the directive in any letter case and replaces its whole line; it is
  // delimited by | because the path contains slashes.
  if (!blocked.empty() && dir != kStandardSpool) {
    // Opening a parent to every user would be the smaller change, and the less safe one.
    fixes = {"install -d -o " + shellWord(setup.runUser) + " -m 0700 " + kStandardSpool,
             "sed -i 's|^[[:space:]]*[Ss][Pp][Oo][Oo][Ll][Dd][Ii][Rr][[:space:]].*|SpoolDir " +
                 std::string(kStandardSpool) + "|' " + shellWord(setup.notifierConfig)};
    result.notes.push_back("moves the queue to " + std::string(kStandardSpool) +
                           "; the notifier started next uses it");
  }
  std::string fix;
  // Joined with && so that a later command runs only after the earlier one worked: the
  // configuration is not pointed at a new spool that could not be created.
  for (const std::string& f : fixes) fix += (fix.empty() ? "" : " && ") + f;
  result.fix = fix;
  return result;
}

}  // namespace quorvane::doctor
