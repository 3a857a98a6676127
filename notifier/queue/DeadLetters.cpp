/*
 * Renames a dead-letter file that cannot serve out of the way, carries its records into a new one,
 * and lets an administrator ask for delivery to be tried again. openDeadLetters does the first
 * part: when the open fails it asks deadLetterFileFault why, renames through keepAside, opens
 * afresh and lets carryOverKeptAside copy the records. requeueDeadLetters walks the numbered
 * journals of one server, counts what waits through requeueFinding and leaves request files. State
 * passes between runs through file names alone, so what keepAside writes and what keptAsideName
 * reads must change together. The journal's lock has to be held before openDeadLetters is called.
 */
#include "DeadLetters.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <string_view>
#include <vector>

#include "NotifierConfig.h"
#include "NotifierLog.h"
#include "QueueCommand.h"
#include "Recipient.h"
#include "ServerJournals.h"
#include "SpoolPermissions.h"

namespace quorvane::notifier {

namespace {

constexpr std::string_view kDead = ".dead";
constexpr std::string_view kCopied = ".copied";
constexpr size_t kStampLength = 16;  // YYYYMMDDTHHMMSSZ

// uint64_t is a different type from one platform to another, while %llu takes exactly unsigned
// long long.
unsigned long long asCount(uint64_t n) { return static_cast<unsigned long long>(n); }

bool endsWith(std::string_view text, std::string_view tail) {
  // The size test comes first because a shorter text would make the subtraction wrap round.
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// "/s/h-1.journal" with ".dead" gives "/s/h-1.dead". A path without the ".journal" ending is not
// refused: the suffix is added to the whole of it.
std::string beside(const std::string& journalPath, const char* suffix) {
  constexpr std::string_view kJournal = ".journal";
  std::string path = journalPath;
  if (endsWith(path, kJournal)) path.resize(path.size() - kJournal.size());
  return path + suffix;
}

std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // "h-1.dead" gives ".", "/h-1.dead" gives "/" and "/s/h-1.dead" gives "/s", so the result can
  // always be opened as a directory path and is never empty.
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string errorText(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// A rename in the spool outlives a crash only once its directory is synced.
bool syncDirectoryOf(const std::string& path, JournalFiles& files) {
  const int dirFd = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return false;
  const bool synced = files.syncDirectory(dirFd) == 0;
  ::close(dirFd);
  return synced;
}

// The time a kept-aside name carries, or -1 when the text is not one.
int64_t stampTime(std::string_view stamp) {
  if (stamp.size() != kStampLength || stamp[8] != 'T' || stamp[15] != 'Z') return -1;
  for (size_t i = 0; i < 15; ++i) {
    // With nothing but digits left outside positions 8 and 15, std::stoi below cannot throw.
    if (i != 8 && (stamp[i] < '0' || stamp[i] > '9')) return -1;
  }
  const auto number = [&](size_t from, size_t length) {
    return std::stoi(std::string(stamp.substr(from, length)));
  };
  // tm counts years from 1900 and months from 0, and timegm reads the fields as UTC whatever the
  // local time zone: "20270104T031500Z" becomes year 127, month 0, day 4, 03:15:00, which is
  // 1799032500.
  std::tm tm = {};
  tm.tm_year = number(0, 4) - 1900;
  tm.tm_mon = number(4, 2) - 1;
  tm.tm_mday = number(6, 2);
  tm.tm_hour = number(9, 2);
  tm.tm_min = number(11, 2);
  tm.tm_sec = number(13, 2);
  return static_cast<int64_t>(::timegm(&tm));
}

// Meant for what is not a regular file: the last line takes whatever the tests above leave, block
// and character devices alike.
std::string kindOf(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISFIFO(st.st_mode)) return "a named pipe";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "a device";
}

// Renames the dead-letter file aside, under a name no file has, and syncs the rename.
bool keepAside(const std::string& deadPath, JournalFiles& files, std::string& kept,
               std::string& error) {
  const std::time_t now = std::time(nullptr);
  std::tm tm = {};
  ::gmtime_r(&now, &tm);
  char stamp[kStampLength + 1];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  // Whoever holds the journal's lock alone keeps its dead letters aside: a name found free
  // stays free until the rename.
  constexpr int kTries = 9;
  for (int n = 1; n <= kTries; ++n) {
    // The first try has no number and the later ones end in "-2" to "-9", the form keptAsideName
    // strips off again.
    kept = deadPath + "." + stamp + (n > 1 ? "-" + std::to_string(n) : "");
    struct stat st = {};
    // rename would silently replace a file of that name, so a taken name is passed over. lstat
    // also sees a symbolic link whose target is gone.
    if (::lstat(kept.c_str(), &st) == 0) continue;
    if (::rename(deadPath.c_str(), kept.c_str()) != 0) {
      error = errorText("cannot rename it", errno);
      return false;
    }
    if (!syncDirectoryOf(deadPath, files)) {
      // Renamed all the same: a crash may bring the old name back, and it is kept aside again.
    }
    return true;
  }
  error = "cannot rename it: every name for this second is taken";
  return false;
}

}  // namespace

std::string deadLetterPath(const std::string& journalPath) { return beside(journalPath, ".dead"); }

std::string requeueRequestPath(const std::string& journalPath) {
  return beside(journalPath, ".requeue");
}

// Takes the name apart from its end: ".copied", then "-N", then the 16 characters of the time,
// then the dot, and what remains must end in ".dead". "h-1.dead.20270104T031500Z-12.copied" loses
// ".copied" and "-12", and leaves "h-1.dead" as `deadName`. Working backwards lets a host name
// hold dashes or ".dead." itself. `deadName` is set only on success.
std::optional<KeptAsideFile> keptAsideName(const std::string& fileName, std::string& deadName) {
  std::string_view name = fileName;
  KeptAsideFile kept;
  kept.copied = endsWith(name, kCopied);
  if (kept.copied) name.remove_suffix(kCopied.size());
  // A second one kept aside in the same second: "-2" after the time.
  if (const size_t dash = name.rfind('-');
      dash != std::string_view::npos && dash > 0 && name[dash - 1] == 'Z' &&
      dash + 1 < name.size() &&
      name.find_first_not_of("0123456789", dash + 1) == std::string_view::npos) {
    // Reached only for a dash right after a 'Z' with nothing but digits behind it. In
    // "h-1.dead.20270104T031500Z" the last dash is the one in "h-1", which follows an 'h', so
    // nothing is cut.
    name = name.substr(0, dash);
  }
  // The time, its dot and ".dead" take 16 + 1 + 5 = 22 characters, so a name needs at least 23 to
  // have a server in front. This also keeps the cuts below within the name.
  if (name.size() <= kStampLength + 1 + kDead.size()) return std::nullopt;
  kept.keptAt = stampTime(name.substr(name.size() - kStampLength));
  name.remove_suffix(kStampLength + 1);
  // `name` is still a prefix of `fileName`, so the index reads the character just cut off between
  // ".dead" and the time: "h-1.dead-20270104T031500Z" fails here.
  if (kept.keptAt < 0 || fileName[name.size()] != '.' || !endsWith(name, kDead)) {
    return std::nullopt;
  }
  deadName = std::string(name);
  kept.path = fileName;
  return kept;
}

std::vector<KeptAsideFile> keptAsideFiles(const std::string& deadPath) {
  std::vector<KeptAsideFile> files;
  const std::string dir = directoryOf(deadPath);
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is taken as the
  // name.
  const std::string deadName = deadPath.substr(deadPath.rfind('/') + 1);
  DIR* listing = ::opendir(dir.c_str());
  // A directory that cannot be listed looks the same to the caller as one without kept-aside
  // files.
  if (listing == nullptr) return files;
  while (const dirent* entry = ::readdir(listing)) {
    // Kept-aside names start with the dead-letter file's name.
    if (std::strncmp(entry->d_name, deadName.c_str(), deadName.size()) != 0) continue;
    std::string of;
    std::optional<KeptAsideFile> kept = keptAsideName(entry->d_name, of);
    // The prefix test alone is too wide: "h-1.dead.example-1.dead.20270104T031500Z" starts with
    // "h-1.dead" but belongs to "h-1.dead.example-1.dead".
    if (!kept || of != deadName) continue;
    kept->path = (dir == "/" ? "" : dir) + "/" + kept->path;
    files.push_back(*kept);
  }
  ::closedir(listing);
  // readdir gives no useful order. For equal times the path decides, which puts the plain name
  // before "-2" and that before "-3".
  std::sort(files.begin(), files.end(), [](const KeptAsideFile& a, const KeptAsideFile& b) {
    return a.keptAt != b.keptAt ? a.keptAt < b.keptAt : a.path < b.path;
  });
  return files;
}

// The checks run from the outside in: type of file, owner and mode, then content. `trusted` turns
// true between the last two, so a fault can come back with `trusted` true (damaged) or false (not
// to be used), and callers treat the two differently. A missing file gives no fault, yet `trusted`
// stays false.
std::string deadLetterFileFault(const std::string& path, uid_t owner, bool& trusted,
                                std::optional<SalvagedRecords>* salvaged) {
  trusted = false;
  struct stat st = {};
  if (::lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? std::string() : errorText("cannot look at it", errno);
  }
  if (!S_ISREG(st.st_mode)) return "not a regular file (" + kindOf(st) + ")";
  if (std::string fault = journalFileFault(st, owner); !fault.empty()) return fault;
  trusted = true;
  // Should the name lead elsewhere since the lstat, a symbolic link makes the open fail and a
  // named pipe does not block it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errorText("cannot open", errno);
  std::string error;
  const std::optional<SalvagedRecords> found = salvageRecords(fd, error);
  ::close(fd);
  // Passed on before the faults below are returned, so a file with an unknown header still reports
  // how many whole records it has. An empty optional means it could not be read.
  if (salvaged) *salvaged = found;
  if (!found) return error;
  // A blank file is no fault, although it has no header either.
  if (!found->journalHeader && !found->blank) return "not a journal file (unknown header)";
  return {};
}

std::unique_ptr<Journal> openDeadLetters(const std::string& deadPath, const JournalOptions& options,
                                         std::string& error, bool& busy) {
  JournalFiles& files = options.files ? *options.files : JournalFiles::system();
  std::vector<JournalNote> notes;
  std::unique_ptr<Journal> letters = Journal::open(deadPath, options, error, busy, notes);
  const uid_t owner = options.owner.value_or(::geteuid());
  // Only the file itself is kept aside: a spool that fails its rules is nobody's to change.
  if (!letters && !busy && spoolDirectoryFault(directoryOf(deadPath), owner).empty()) {
    bool trusted = false;
    std::optional<SalvagedRecords> salvaged;
    const std::string fault = deadLetterFileFault(deadPath, owner, trusted, &salvaged);
    std::string kept;
    // No fault in the file means that the open failed for some other reason: nothing is renamed,
    // and `letters` stays null with the first open's error.
    if (!fault.empty()) {
      if (!keepAside(deadPath, files, kept, error)) {
        error = fault + "; " + error;
        return nullptr;
      }
      const std::string what =
          trusted ? (salvaged ? "its " + std::to_string(salvaged->records) +
                                    " whole records are carried over into it"
                              : std::string("its whole records are carried over into it once it "
                                            "can be read"))
                  : std::string(
                        "nothing it holds is delivered, as whoever made it so may have put events "
                        "of their own in it (quorvane-doctor says what to do)");
      logMessage("ERROR", "dead letters %s: %s; kept aside as %s, and a new file started: %s",
                 deadPath.c_str(), fault.c_str(), kept.c_str(), what.c_str());
      // The notes so far come from the failed open of the file that has just been renamed; those
      // logged below are to be about the new one.
      notes.clear();
      letters = Journal::open(deadPath, options, error, busy, notes);
    }
  }
  for (const JournalNote& note : notes) {
    logMessage(note.eventsLost ? "ERROR" : "WARNING", "%s", note.text.c_str());
  }
  if (!letters) return nullptr;
  // Done at every successful opening, not just after a rename, so that a copy left unfinished
  // earlier, or a file whose owner and mode have been put right since, gets its turn.
  carryOverKeptAside(*letters, owner);
  return letters;
}

void carryOverKeptAside(Journal& letters, uid_t owner) {
  for (const KeptAsideFile& kept : keptAsideFiles(letters.path())) {
    if (kept.copied) continue;
    // The rules are checked on what was opened: nothing can be swapped in after the check.
    const int fd = ::open(kept.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st = {};
    if (::fstat(fd, &st) != 0 || !journalFileFault(st, owner).empty()) {
      ::close(fd);
      continue;
    }
    // All records are read before the first append, because finding where to go on needs the
    // prints of the whole copy.
    std::vector<JournalRecord> records;
    std::string error;
    const std::optional<SalvagedRecords> salvaged =
        salvageRecords(fd, error, [&](const JournalRecord& r) { records.push_back(r); });
    ::close(fd);
    if (!salvaged) {
      logMessage("ERROR", "dead letters %s: cannot carry over the letters of %s: %s",
                 letters.path().c_str(), kept.path.c_str(), error.c_str());
      continue;
    }
    std::vector<RecordPrint> copy;
    copy.reserve(records.size());
    for (const JournalRecord& r : records) copy.push_back(printOf(r));
    std::deque<RecordPrint> last;
    // Keeps a sliding window of the last prints in `letters`, at most as many as the copy has.
    // With A B C D there and a kept-aside C D E, the window ends as B C D, C and D count as held,
    // `done` starts at 2 and only E is appended.
    inspectJournal(letters.path(), error, [&](const JournalRecord& r) {
      last.push_back(printOf(r));
      if (last.size() > copy.size()) last.pop_front();
    });
    size_t done = heldAtEnd({last.begin(), last.end()}, copy);
    Journal::AppendResult result = Journal::AppendResult::Appended;
    for (size_t i = done; i < records.size(); ++i) {
      result = letters.append(records[i].payload, records[i].arrival);
      // Stopping at the first failure keeps what went in an unbroken beginning of the copy, which
      // is what the next call's comparison looks for.
      if (result != Journal::AppendResult::Appended) break;
      ++done;
    }
    // Saved now, since commit may change errno before the message is made.
    const int appendError = errno;
    // commit stands first so that it runs even after a failed append: the letters that did fit are
    // kept.
    if (!letters.commit() || done < records.size()) {
      const std::string why = done < records.size() && result == Journal::AppendResult::Full
                                  ? std::string("SpoolLimit reached")
                                  : std::strerror(done < records.size() ? appendError : errno);
      logMessage("ERROR",
                 "dead letters %s: %zu of the %zu letters of %s carried over (%s); the rest go "
                 "at its next opening",
                 letters.path().c_str(), done, records.size(), kept.path.c_str(), why.c_str());
      continue;
    }
    // The rename must follow the commit. After a crash between the two, the next call finds the
    // whole copy at the end of `letters`, appends nothing and has only the rename left.
    const std::string copied = kept.path + std::string(kCopied);
    if (::rename(kept.path.c_str(), copied.c_str()) != 0) {
      logMessage("ERROR",
                 "dead letters %s: carried over the letters of %s, but cannot rename it: %s",
                 letters.path().c_str(), kept.path.c_str(), std::strerror(errno));
      continue;
    }
    syncDirectoryOf(copied, JournalFiles::system());
    logMessage("INFO", "dead letters %s: %zu events carried over from %s, now %s",
               letters.path().c_str(), records.size(), kept.path.c_str(), copied.c_str());
  }
}

std::optional<DeadLetterSummary> inspectDeadLetters(
    const std::string& journalPath, std::string& error,
    const std::function<void(const JournalRecord&)>& each) {
  DeadLetterSummary summary;
  std::optional<JournalSummary> letters = inspectJournal(deadLetterPath(journalPath), error, each);
  if (!letters) return std::nullopt;
  summary.letters = *letters;
  // The request file's existence is the whole request; its content is not read.
  summary.requeueRequested = ::access(requeueRequestPath(journalPath).c_str(), F_OK) == 0;
  return summary;
}

namespace {

// What a re-queue finds beside one journal of the server.
struct RequeueFinding {
  uint64_t count = 0;               // letters a re-queue delivers
  bool ask = false;                 // a request goes beside the journal
  std::vector<std::string> unsent;  // a line for each file whose letters stay undelivered
};

// Returns false only when the dead-letter file cannot be inspected, with the message already
// written. An unusable file is an answer, not a failure: it ends up in `found`.
bool requeueFinding(const QueueSettings& settings, uid_t owner, const std::string& journal,
                    RequeueFinding& found) {
  const std::string dead = deadLetterPath(journal);
  bool trusted = false;
  std::optional<SalvagedRecords> salvaged;
  std::string fault = deadLetterFileFault(dead, owner, trusted, &salvaged);
  // Only as the spool's owner, because a new dead-letter file belongs to the user who creates it
  // and would otherwise fail the owner rule.
  if (!fault.empty() && owner == ::geteuid()) {
    // As the notifier would keep it aside, under the journal's lock: unless a notifier for the
    // server holds it, and does so itself.
    JournalOptions options;
    options.sizeLimit = settings.journalLimit();
    options.owner = owner;
    std::string error;
    bool busy = false;
    std::vector<JournalNote> notes;
    if (std::unique_ptr<Journal> held = Journal::open(journal, options, error, busy, notes)) {
      options.sizeLimit = settings.deadLetterLimit();
      // The opened file is closed again at once, as only the renaming and carrying over are
      // wanted. Clearing the fault sends the code below to count the new file. `held` keeps the
      // journal locked meanwhile.
      if (openDeadLetters(dead, options, error, busy)) fault.clear();
    }
  }

  if (fault.empty()) {
    std::string error;
    const std::optional<DeadLetterSummary> summary = inspectDeadLetters(journal, error);
    if (!summary) {
      std::fprintf(stderr, "quorvane-notifier: %s: %s\n", dead.c_str(), error.c_str());
      return false;
    }
    found.count = summary->letters.waiting;
  } else if (trusted && salvaged) {
    // The damaged file is still in place and its whole records will be carried over, so they
    // count. For one that is not trusted the count stays 0.
    found.count = salvaged->records;
  }
  constexpr const char* kUntrusted =
      "nothing it holds is delivered, as whoever made it so may have put events of their own in "
      "it (quorvane-doctor says what to do)";
  if (!fault.empty()) {
    found.unsent.push_back(
        dead + ": " + fault +
        ": the notifier keeps it aside and starts a new one "
        "when it next opens it; " +
        (trusted ? "its whole records are carried over and delivered with the rest" : kUntrusted));
  }
  for (const KeptAsideFile& kept : keptAsideFiles(dead)) {
    // Letters of a copied file are already in the dead-letter file's own count; adding them here
    // would count them twice.
    if (kept.copied) continue;
    bool keptTrusted = false;
    std::optional<SalvagedRecords> keptRecords;
    const std::string keptFault = deadLetterFileFault(kept.path, owner, keptTrusted, &keptRecords);
    // The fault text is not what decides: a file with an unknown header has one, yet its whole
    // records can still be carried over.
    if (keptTrusted && keptRecords) {
      found.count += keptRecords->records;
    } else {
      found.unsent.push_back(kept.path + ", kept aside: " + keptFault + "; " + kUntrusted);
    }
  }
  // Asked also with nothing to deliver, for a file that cannot serve: a running notifier keeps
  // it aside when it sees the request.
  found.ask = found.count > 0 || !fault.empty();
  return true;
}

}  // namespace

int requeueDeadLetters(const std::string& recipient) {
  const std::optional<RecipientAddress> address = serverArgument("--requeue", recipient);
  if (!address) return 1;
  const std::optional<QueueSettings> settings = commandSettings();
  if (!settings) return 1;
  uid_t owner = 0;
  // The rules are checked for the spool's owner, not for whoever runs the command, so another user
  // gets the same verdict on the files.
  if (!spoolOwner(settings->spoolDir, owner)) {
    std::fprintf(stderr, "quorvane-notifier: %s: %s\n", settings->spoolDir.c_str(),
                 std::strerror(errno));
    return 1;
  }
  const std::string server = hostAndPort(address->host, address->port);
  // Each notifier of the server (ServerJournals.h) keeps the letters of its own journal.
  const std::string own = journalPath(settings->spoolDir, address->host, address->port);
  uint64_t count = 0;
  bool asked = false;
  std::vector<std::string> unsent;
  // Every possible number is tried. One without files has no fault and nothing waiting, so it gets
  // no request.
  for (unsigned number = 1; number <= kMaxJournals; ++number) {
    const std::string journal = numberedJournalPath(own, number);
    RequeueFinding found;
    if (!requeueFinding(*settings, owner, journal, found)) return 1;
    if (found.ask) {
      const std::string request = requeueRequestPath(journal);
      // Without O_EXCL a request that is already there is simply opened again, so repeating the
      // command does no harm.
      const int fd = ::open(request.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) {
        std::fprintf(stderr, "quorvane-notifier: %s: %s\n", request.c_str(), std::strerror(errno));
        return 1;
      }
      ::close(fd);
      asked = true;
    }
    count += found.count;
    unsent.insert(unsent.end(), found.unsent.begin(), found.unsent.end());
  }

  // Tests `asked`, not `count`: an unusable file with no letters to count still leaves a request,
  // and the message then speaks of 0 events.
  if (!asked) {
    std::printf("no events set aside for %s\n", server.c_str());
  } else {
    std::printf(
        "%llu events set aside for %s will be delivered again, ahead of the queue: within a "
        "second while the notifier runs, else when the scheduler next starts it\n",
        asCount(count), server.c_str());
  }
  // Files whose letters stay behind are reported on standard output and do not change the exit
  // status.
  for (const std::string& line : unsent) std::printf("%s\n", line.c_str());
  return 0;
}

}  // namespace quorvane::notifier
