/*
 * Lists the journals in the spool once and takes that list through four steps: owner and mode,
 * events waiting, events set aside, room left. A JournalFile ties a path to its server and, where
 * there is one, to the subscription naming it. checkWaiting must run before checkSpace, because it
 * finds the largest journal and hands it on as a pointer into the list, which therefore has to
 * stay unchanged. waitingNotes turns the facts about one journal into advice, and journalServer
 * reads a server back out of a file name.
 */
#include "QueueJournalsCheck.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "BuildDefaults.h"
#include "DeadLetters.h"
#include "EventFacts.h"
#include "Fixes.h"
#include "Journal.h"
#include "JournalSalvage.h"
#include "NotificationReader.h"
#include "QueueModeCheck.h"
#include "Recipient.h"
#include "Report.h"
#include "RetryPolicy.h"
#include "SchedulerCheck.h"
#include "ServerJournals.h"
#include "SpoolPermissions.h"
#include "StatusFile.h"

namespace quorvane::doctor {

namespace {

// An event that has waited this long means the server has been out of reach for a while:
// the admin must act before the journal fills.
constexpr int64_t kStuckAfter = 3600;
// A notification is some hundreds of bytes: a journal this close to its limit refuses the
// next burst.
constexpr uint64_t kFullMargin = 4096;

// The sizes are compared first: for a text shorter than the tail, the unsigned subtraction would
// wrap.
bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// `owner` points into the caller's list of subscribed servers, so a JournalFile must not outlive
// it. It stays null when no subscription matches, which is how a stray journal is recognised.
struct JournalFile {
  std::string path;    // the journal's, which may be gone while its dead letters are not
  std::string server;  // HOST:PORT
  const SubscribedServer* owner = nullptr;  // the subscribed server it belongs to
  unsigned number = 1;                      // which of its server's journals (ServerJournals.h)
  // The server, and for a journal of a further notifier of it which one: "HOST:PORT, journal 2".
  std::string name() const {
    return number == 1 ? server : server + ", journal " + std::to_string(number);
  }
};

// Every journal in the spool, matched to the subscribed server whose notifier writes it.
std::vector<JournalFile> listJournals(const std::string& dir,
                                      const std::vector<SubscribedServer>& servers,
                                      std::string& error) {
  std::vector<JournalFile> journals;
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) {
    // The caller tells an unreadable spool from an empty one by this text alone, as the list is
    // empty in both cases.
    error = std::strerror(errno);
    return journals;
  }
  std::vector<std::string> names;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name[0] == '.') continue;
    // Set-aside events and stored look-ups may outlive their journal, the events in its
    // dead-letter file or one kept aside.
    std::string journal = name;
    // The order of these steps matters. A kept-aside name is first cut back to its dead-letter
    // name, which the ".dead" step can then turn into the journal's. So "a-631.journal",
    // "a-631.dead" and "a-631.facts" all lead to the single entry "a-631.journal".
    std::string deadName;
    if (notifier::keptAsideName(name, deadName)) journal = deadName;
    if (endsWith(journal, ".dead")) journal = journal.substr(0, journal.size() - 5) + ".journal";
    if (endsWith(name, ".facts")) journal = name.substr(0, name.size() - 6) + ".journal";
    if (endsWith(journal, ".journal") &&
        std::find(names.begin(), names.end(), journal) == names.end()) {
      names.push_back(journal);
    }
  }
  closedir(listing);
  // readdir promises no order; sorting keeps the report the same from run to run.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string ownName;
    // Host "x" and port 1 are placeholders: the call is made only to learn the folder as the
    // notifier writes it, and the real file name replaces the rest below.
    JournalFile journal{notifier::journalPath(dir, "x", 1), journalServer(name), nullptr,
                        notifier::journalNumber(name, &ownName)};
    const std::string folder = journal.path.substr(0, journal.path.rfind('/') + 1);
    journal.path = folder + name;
    for (const SubscribedServer& server : servers) {
      for (const notifier::RecipientAddress& spelling : server.spellings) {
        // Paths are built from the subscription and compared, so the notifier's own naming
        // decides. `ownName` is used in place of `name` so that the further journals of a server
        // match it too. The loops run on after a match, so the last matching spelling gives the
        // server its name.
        if (notifier::journalPath(dir, spelling.host, spelling.port) == folder + ownName) {
          journal.owner = &server;
          journal.server = serverName(spelling);
        }
      }
    }
    // A name that neither matches a subscription nor parses stands in for the server, so that its
    // results still say what they are about.
    if (journal.server.empty()) journal.server = name;
    journals.push_back(journal);
  }
  return journals;
}

// A journal, or a file kept in the journal's format beside it, by the notifier's own rules.
// `refused` says what the notifier does when the file fails them, `holds` what a stranger may
// have put in it.
std::optional<CheckResult> journalRules(const HostSetup& setup, const JournalFile& journal,
                                        const std::string& path, const std::string& refused,
                                        const std::string& holds) {
  // lstat, so that a symbolic link is judged as a link and not by the file it points to. The file
  // may also have gone since the caller saw it, which is reported as Skip.
  struct stat st = {};
  if (lstat(path.c_str(), &st) != 0) {
    return CheckResult{
        Verdict::Skip, kQueueJournalsCheck, path + ": " + std::strerror(errno), "", {},
        journal.server};
  }
  const passwd* user = getpwnam(setup.runUser.c_str());
  if (user == nullptr) return std::nullopt;  // Queue directory says so
  const std::string fault = notifier::journalFileFault(st, user->pw_uid);
  if (fault.empty()) return std::nullopt;
  CheckResult result{
      Verdict::Fail, kQueueJournalsCheck, path + ": " + fault + "; " + refused, "", {},
      journal.server};
  std::vector<std::string> fixes;
  // Commands are offered for regular files only: by default chown and chmod act on the target of a
  // link, which may be any file on the host.
  if (S_ISREG(st.st_mode) && st.st_uid != user->pw_uid) {
    fixes.push_back("chown " + shellWord(setup.runUser) + " " + shellWord(path));
  }
  if (S_ISREG(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    fixes.push_back("chmod go-w " + shellWord(path));
  }
  // More than one link means that the same content can be reached under another name, so putting
  // owner and mode right does not tell who wrote what is in it.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    result.notes.push_back("whoever made it so may have put " + holds +
                           " of their own in it: look at it, then remove it or move it aside");
  }
  for (const std::string& f : fixes) result.fix += (result.fix.empty() ? "" : " && ") + f;
  return result;
}

// Owner and mode of each journal and of the facts file beside it.
CheckResults checkJournalFiles(const HostSetup& setup, const notifier::QueueSettings& settings,
                               const std::vector<JournalFile>& journals) {
  CheckResults results;
  for (const JournalFile& journal : journals) {
    // An entry may be listed for its dead letters or facts alone, so the journal and the facts
    // file are each looked for before they are judged.
    if (access(journal.path.c_str(), F_OK) == 0) {
      if (auto broken = journalRules(
              setup, journal, journal.path,
              "the notifier forwards " + journal.name() + "'s events without its queue",
              "events")) {
        results.push_back(*broken);
      }
    }
    const std::string facts = notifier::factsPath(journal.path);
    if (access(facts.c_str(), F_OK) == 0) {
      if (auto broken = journalRules(
              setup, journal, facts,
              "the notifier keeps the look-ups of " + journal.name() + "'s events in memory only",
              "answers")) {
        results.push_back(*broken);
      }
    }
  }
  // One Ok speaks for all the files, and it is left out as soon as a single file has a result of
  // its own.
  if (results.empty()) {
    results.push_back({Verdict::Ok,
                       kQueueJournalsCheck,
                       journals.empty()
                           ? "no journal in " + settings.spoolDir
                           : std::to_string(journals.size()) + " in " + settings.spoolDir +
                                 ", each " + setup.runUser + "'s alone",
                       "",
                       {},
                       ""});
  }
  return results;
}

// The administrator's re-queue of a server's dead letters, as the scheduler's user.
std::string requeueCommand(const HostSetup& setup, const JournalFile& journal) {
  // runuser and env hand the command the user and the server root it needs. With the default root
  // nothing is put in front, and env then simply runs the program.
  const std::string root = setup.serverRoot == kDefaultServerRoot
                               ? ""
                               : "CUPS_SERVERROOT=" + shellWord(setup.serverRoot) + " ";
  return "runuser -u " + shellWord(setup.runUser) + " -- env " + root +
         shellWord(canonicalPath(setup.notifierPath())) + " --requeue " + shellWord(journal.server);
}

// What waits, in every journal, whether or not a subscription names its server now. `largest`
// receives the largest journal read, which the space check judges.
CheckResults checkWaiting(const QueueContext& context, const notifier::QueueSettings& settings,
                          const std::vector<JournalFile>& journals, uint64_t& largest,
                          const JournalFile*& largestJournal) {
  CheckResults results;
  // Without the list of subscriptions a journal with no owner proves nothing, so journals are
  // called stray only when the scheduler both answered and gave the list.
  const bool listed = context.scheduler.answered && context.scheduler.listed;
  size_t inspected = 0;
  for (const JournalFile& journal : journals) {
    if (access(journal.path.c_str(), F_OK) != 0) continue;
    ++inspected;
    std::string error;
    std::string firstEvent;
    bool first = true;
    // The callback keeps the first record only. `first` is cleared before parsing, so if that
    // record cannot be parsed the text stays empty and a later event is not passed off as the
    // first.
    const std::optional<notifier::JournalSummary> summary = notifier::inspectJournal(
        journal.path, error, [&firstEvent, &first](const notifier::JournalRecord& record) {
          if (!first) return;
          first = false;
          if (notifier::IppMessage message = notifier::parseIppMessage(record.payload)) {
            firstEvent = notifier::summarizeNotification(message.get());
          }
        });
    if (!summary) {
      // The reader hands back text and no error number, so lack of permission is recognised by its
      // message. That is a Skip with advice to use root; other errors are a Fail.
      const bool closed = error.find(std::strerror(EACCES)) != std::string::npos;
      results.push_back({closed ? Verdict::Skip : Verdict::Fail,
                         kQueueWaitingCheck,
                         journal.path + ": " + error,
                         "",
                         {closed ? "run quorvane-doctor as root"
                                 : "the scheduler's error log has the notifier's own account"},
                         journal.server});
      continue;
    }
    // With >= even an empty journal sets the pointer, since `largest` starts at 0; among equals
    // the last one wins. This stands before the test for waiting events because a journal with
    // nothing waiting still takes up room.
    if (summary->fileSize >= largest) {
      largest = summary->fileSize;
      largestJournal = &journal;
    }
    const bool stray = listed && journal.owner == nullptr;
    const std::string who = journal.name() + (stray ? " (no subscription names it)" : "");
    if (summary->waiting == 0) {
      results.push_back(
          {Verdict::Ok, kQueueWaitingCheck, who + ": nothing waiting", "", {}, journal.server});
      continue;
    }
    // When the oldest arrival is not known the age counts as 0, which by itself cannot turn the
    // verdict into a Fail.
    const int64_t age = summary->oldestArrival ? context.now - *summary->oldestArrival : 0;
    const std::string waiting =
        std::to_string(summary->waiting) + " events waiting, the oldest for " + duration(age);
    // A stray journal fails whatever its age, because time will not empty it. The way out is a new
    // subscription to its server, so the notes about retries are passed over.
    if (stray) {
      results.push_back(
          {Verdict::Fail,
           kQueueWaitingCheck,
           journal.name() + ": " + waiting + " in " + journal.path +
               ", and no subscription names that server: no notifier will send them",
           subscribeCommand(context.scheduler.target, "quorvane://" + journal.server),
           {"the notifier started for the new subscription sends them first; if that server is "
            "gone for good and its events are not wanted: rm " +
            shellWord(journal.path)},
           journal.server});
      continue;
    }
    WaitingFacts facts;
    facts.server = journal.server;
    std::string statusError;
    facts.status =
        notifier::readDeliveryStatus(notifier::statusFilePath(journal.path), statusError);
    facts.firstEvent = firstEvent;
    // Status and holders are gathered together because waitingNotes believes the status file only
    // if the process it names is among the holders.
    facts.holders = notifiersHolding(context.setup.notifierPath(), journal.path);
    facts.schedulerAnswered = listed;
    facts.retryInterval = settings.retryInterval;
    facts.deadLetters = notifier::deadLetterPath(journal.path);
    facts.requeue = requeueCommand(context.setup, journal);
    // The limit itself still warns: 3600 seconds give Warn, 3601 give Fail.
    CheckResult result{age > kStuckAfter ? Verdict::Fail : Verdict::Warn,
                       kQueueWaitingCheck,
                       std::string(who).append(": ").append(waiting),
                       "",
                       waitingNotes(facts),
                       journal.server};
    if (journal.number > 1) {
      result.notes.emplace_back(
          "a further notifier of " + journal.server +
          " (another subscription to it) sends them; once none holds this journal, the next "
          "notifier that takes the server's own journal moves them into it");
    }
    results.push_back(result);
  }
  // Counts journals that exist, not list entries: the list may consist of servers with only dead
  // letters or facts left.
  if (inspected == 0) {
    results.push_back({Verdict::Ok,
                       kQueueWaitingCheck,
                       "no journal in " + settings.spoolDir + ": nothing waiting",
                       "",
                       {},
                       ""});
  }
  return results;
}

// Ends in a semicolon and a space because checkUnusableLetters appends the next step straight to
// it.
constexpr const char* kPlanted =
    "whoever made it so may have put events of their own in it: look at it; ";

// What makes a file that fails the rules pass them, when its events are the host's own.
std::string passCommand(const HostSetup& setup, const std::string& path) {
  // An empty answer means that no command here helps: the file is not a regular one, has further
  // links, cannot be examined, or already has the right owner and mode. The caller then advises
  // removing it.
  struct stat st = {};
  const passwd* user = getpwnam(setup.runUser.c_str());
  if (user == nullptr || lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_nlink != 1) {
    return "";
  }
  std::string command;
  if (st.st_uid != user->pw_uid)
    command = "chown " + shellWord(setup.runUser) + " " + shellWord(path);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    command += (command.empty() ? "" : " && ") + std::string("chmod go-w ") + shellWord(path);
  }
  return command;
}

// A dead-letter file the notifier cannot use, or one it kept aside (`kept`) whose letters are
// not carried over: what waits in it and what to do; nothing for a dead-letter file that serves.
std::optional<CheckResult> checkUnusableLetters(const QueueContext& context,
                                                const JournalFile& journal, const std::string& path,
                                                const notifier::KeptAsideFile* kept) {
  const HostSetup& setup = context.setup;
  const passwd* user = getpwnam(setup.runUser.c_str());
  if (user == nullptr) return std::nullopt;  // Queue directory says so
  // deadLetterFileFault fills both: `trusted` decides below between carrying the letters over and
  // asking the administrator to look, and `records` gives the count, if there is one.
  bool trusted = false;
  std::optional<notifier::SalvagedRecords> records;
  const std::string fault = notifier::deadLetterFileFault(path, user->pw_uid, trusted, &records);
  // A kept-aside file is reported even when it has no fault, because its letters have not been
  // carried over yet.
  if (fault.empty() && !kept) return std::nullopt;
  if (trusted && access(path.c_str(), R_OK) != 0) {
    // The notifier's to read, not this user's.
    return CheckResult{Verdict::Skip,
                       kQueueSetAsideCheck,
                       path + ": " + std::strerror(errno),
                       "",
                       {"run quorvane-doctor as root"},
                       journal.server};
  }
  // Without a count the message falls back on a general phrase, so that it does not state a number
  // nobody established.
  const std::string held =
      records ? std::to_string(records->records) + " whole records" : std::string("what it holds");
  CheckResult result{
      Verdict::Fail, kQueueSetAsideCheck, journal.server + ": " + path + ": ", "", {},
      journal.server};
  if (!kept) {
    result.found += fault +
                    "; the notifier keeps it aside and starts a new one when it next "
                    "opens it" +
                    (trusted ? ", carrying its " + held + " over" : ": " + held + " not delivered");
  } else {
    result.found += "kept aside " + duration(context.now - kept->keptAt) + " ago, " +
                    (trusted ? "its " + held + " not carried over yet"
                             : fault + ": " + held + " not delivered");
  }
  // Only a trusted file gets a command in `fix`. For the other kind the commands stand in a note,
  // behind the condition that the events are the host's own, so that nobody re-queues them without
  // looking first.
  if (trusted) {
    result.fix = requeueCommand(setup, journal);
    result.notes.emplace_back(
        "the re-queue has a running notifier carry them over now and "
        "deliver them; else the next notifier for " +
        journal.server + " carries them over when it starts");
  } else {
    const std::string pass = passCommand(setup, path);
    result.notes.emplace_back(std::string(kPlanted) +
                              (pass.empty() ? "then remove it or move it out of the spool"
                                            : "if they are this host's own events: " + pass +
                                                  ", then " + requeueCommand(setup, journal)));
  }
  return result;
}

// Events the notifier set aside, as its status file counts them.
CheckResults checkSetAside(const QueueContext& context, const std::vector<JournalFile>& journals) {
  const HostSetup& setup = context.setup;
  CheckResults results;
  for (const JournalFile& journal : journals) {
    const std::string deadPath = notifier::deadLetterPath(journal.path);
    // The files kept aside come before the dead-letter file in use, and one journal may yield a
    // result for each of them.
    for (const notifier::KeptAsideFile& kept : notifier::keptAsideFiles(deadPath)) {
      // Once the letters have been copied the old file is only a leftover, so this is a warning
      // and its removal loses no letters.
      if (kept.copied) {
        results.push_back({Verdict::Warn,
                           kQueueSetAsideCheck,
                           journal.server + ": " + kept.path + ": a dead-letter file kept aside " +
                               duration(context.now - kept.keptAt) +
                               " ago, that the notifier could not use; its letters are in " +
                               deadPath,
                           "rm " + shellWord(kept.path),
                           {"the notifier's ERROR line of that time says what was wrong with it"},
                           journal.server});
      } else if (auto waiting = checkUnusableLetters(context, journal, kept.path, &kept)) {
        results.push_back(*waiting);
      }
    }
    std::string error;
    const std::optional<notifier::DeadLetterSummary> dead =
        notifier::inspectDeadLetters(journal.path, error);
    if (!dead) {
      // The rules are asked first, since they can say what is wrong and what to do. Only when they
      // find nothing to report does the reader's own error stand, as a Skip.
      if (auto unusable = checkUnusableLetters(context, journal, deadPath, nullptr)) {
        results.push_back(*unusable);
        continue;
      }
      results.push_back({Verdict::Skip,
                         kQueueSetAsideCheck,
                         deadPath + ": " + std::move(error),
                         "",
                         {},
                         journal.server});
      continue;
    }
    // An empty dead-letter file adds nothing, which lets the "none" at the end appear.
    if (dead->letters.waiting == 0) continue;
    const int64_t age =
        dead->letters.oldestArrival ? context.now - *dead->letters.oldestArrival : 0;
    CheckResult result{Verdict::Fail,
                       kQueueSetAsideCheck,
                       journal.name() + ": " + std::to_string(dead->letters.waiting) +
                           " events set aside in " + notifier::deadLetterPath(journal.path) +
                           ", the oldest for " + duration(age) + ": not accounted by the server",
                       "",
                       {},
                       journal.server};
    // With a request already pending there is no command to offer, as a second one would ask for
    // the same thing.
    if (dead->requeueRequested) {
      result.notes.emplace_back(
          "a re-queue is asked for: the notifier sends them with its next "
          "event");
    } else {
      result.fix = requeueCommand(setup, journal);
      result.notes.emplace_back(
          "run it once the cause is mended (the notifier's error lines, "
          "Server accepts calls): the notifier sends them again first");
    }
    results.push_back(result);
  }
  if (results.empty()) {
    results.push_back({Verdict::Ok, kQueueSetAsideCheck, "none", "", {}, ""});
  }
  return results;
}

// The size of a file, 0 when there is none.
uint64_t fileSize(const std::string& path) {
  // Any failure of lstat counts as 0, and a symbolic link counts with its own size.
  struct stat st = {};
  return lstat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The room left to the largest journal, under its share of SpoolLimit, and to all of its
// server's files on the spool's file system.
CheckResult checkSpace(const HostSetup& setup, const notifier::QueueSettings& settings,
                       const std::vector<JournalFile>& journals, uint64_t largest,
                       const JournalFile* largestJournal) {
  // The pointer is null when no journal could be read, even though the list may have entries.
  const std::string largestName = largestJournal ? largestJournal->name() : "";
  const uint64_t limit = settings.journalLimit();
  std::string found = journals.empty()
                          ? std::string("no journal")
                          : "largest journal " + byteSize(largest) + " (" + largestName + ") of " +
                                byteSize(limit) + ", three quarters of SpoolLimit " +
                                byteSize(settings.spoolLimit);
  // All of that server's files, which SpoolLimit bounds together.
  uint64_t used = largest;
  // The journal alone is held against its own limit below; this sum serves only the comparison
  // with the free space.
  if (largestJournal) {
    used += fileSize(notifier::factsPath(largestJournal->path)) +
            fileSize(notifier::deadLetterPath(largestJournal->path));
  }
  Verdict verdict = Verdict::Ok;
  std::vector<std::string> notes;
  // The margin is added to the size, not taken from the limit, because an unsigned limit under
  // 4096 would wrap. With a limit of 786432 bytes, a journal counts as full from 782336 and draws
  // a warning from 629144. Full is tested first, since it meets the second condition in ordinary
  // cases too.
  if (largest + kFullMargin >= limit) {
    verdict = Verdict::Fail;
    found += ": full, new events are refused";
    notes.push_back("make " + largestName + " answer, or raise SpoolLimit in " +
                    setup.notifierConfig);
  } else if (largest >= limit / 10 * 8) {
    verdict = Verdict::Warn;
    found += ": over 80% used";
    notes.push_back("make " + largestName + " answer, or raise SpoolLimit in " +
                    setup.notifierConfig);
  }
  struct statvfs fs = {};
  if (statvfs(settings.spoolDir.c_str(), &fs) == 0) {
    // f_bavail counts the blocks open to ordinary users, leaving out those reserved for root, and
    // the notifier is not root. The cast comes before the product so that it is computed in 64
    // bits.
    const uint64_t free = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    found += "; " + byteSize(free) + " free on its file system";
    // What matters is the room these files may still grow into: with a SpoolLimit of 1000000 and
    // 400000 used, less than 600000 free gives a warning. std::min keeps the subtraction from
    // wrapping when more than the limit is used. A verdict already worse than Ok is left as it is.
    if (verdict == Verdict::Ok &&
        free < settings.spoolLimit - std::min(used, settings.spoolLimit)) {
      verdict = Verdict::Warn;
      found += ", less than SpoolLimit allows";
      notes.push_back("free space under " + settings.spoolDir + ", or lower SpoolLimit in " +
                      setup.notifierConfig);
    }
  }
  return {verdict, kQueueSpaceCheck, found, "", notes, ""};
}

}  // namespace

CheckResults checkQueueJournals(const QueueContext& context,
                                const notifier::QueueSettings& settings) {
  CheckResults results;
  std::string listError;
  const std::vector<JournalFile> journals =
      listJournals(settings.spoolDir, context.servers, listError);
  // Each of the four ids gets a result even though nothing could be read. A spool that does not
  // exist is Ok here because checkQueueDirectory already fails it, and one fault should not be
  // counted five times.
  if (!listError.empty()) {
    for (const char* id :
         {kQueueJournalsCheck, kQueueWaitingCheck, kQueueSetAsideCheck, kQueueSpaceCheck}) {
      results.push_back({listError == std::strerror(ENOENT) ? Verdict::Ok : Verdict::Skip,
                         id,
                         settings.spoolDir + ": " + listError + ": no journal read",
                         "",
                         {geteuid() == 0 ? "see Queue directory" : "run quorvane-doctor as root"},
                         ""});
    }
    return results;
  }
  uint64_t largest = 0;
  const JournalFile* largestJournal = nullptr;
  const auto add = [&results](const CheckResults& more) {
    results.insert(results.end(), more.begin(), more.end());
  };
  // The order is the order of the report, and checkWaiting must also come before checkSpace, which
  // reads the two variables it sets.
  add(checkJournalFiles(context.setup, settings, journals));
  add(checkWaiting(context, settings, journals, largest, largestJournal));
  add(checkSetAside(context, journals));
  results.push_back(checkSpace(context.setup, settings, journals, largest, largestJournal));
  return results;
}

std::vector<std::string> waitingNotes(const WaitingFacts& facts) {
  // The wait in the notes comes from the status file if its process still holds the journal and
  // its wait is above 0, else from RetryInterval. With an interval of 30 and a recorded wait of
  // 120 the notes say 120 s, but 30 s once that notifier has gone. A negative interval is raised
  // to 0, since it would become a huge unsigned number.
  std::vector<std::string> notes;
  // A status file tells what its notifier does now only while that notifier holds the journal:
  // the next one starts its tries afresh.
  const notifier::DeliveryStatus* status =
      facts.status && std::find(facts.holders.begin(), facts.holders.end(),
                                static_cast<pid_t>(facts.status->pid)) != facts.holders.end()
          ? &*facts.status
          : nullptr;
  // The notifier backs off while the tries may have reached the server: the wait it keeps now,
  // not the RetryInterval it started from.
  const uint64_t wait = status && status->retryWait > 0
                            ? status->retryWait
                            : static_cast<uint64_t>(std::max(facts.retryInterval, 0));
  // Tries counted against a single event mean that this event is the trouble, so the advice
  // concerns it and its re-queue. Otherwise the server is taken to be out of reach, and the advice
  // is to make it answer.
  if (status && status->eventTries > 0) {
    const std::string event = facts.firstEvent.empty()
                                  ? std::string("the first waiting event")
                                  : "the first waiting event (" + facts.firstEvent + ")";
    notes.push_back(
        "one event fails, not the server: " + event + " failed " +
        (status->eventTries == 1 ? std::string("its first try")
                                 : std::to_string(status->eventTries) + " tries in a row") +
        " (" + status->lastFailureReason + "), the next in " + std::to_string(wait) + " s; after " +
        std::to_string(notifier::kSetAsideTries) + " the notifier sets it aside in " +
        facts.deadLetters + " and delivery goes on behind it");
    notes.push_back("once what fails that event is mended (the server's own log tells): " +
                    facts.requeue);
  } else {
    notes.push_back("make " + facts.server +
                    " answer (see Server answers); the notifier sends what waits, in order, "
                    "every " +
                    std::to_string(wait) + " s until it does");
  }
  // checkWaiting sets this flag only if the subscriptions were listed too. The holders decide what
  // follows: a notifier already running can deliver without the scheduler, but no new one will be
  // started.
  if (!facts.schedulerAnswered) {
    if (facts.holders.empty()) {
      notes.emplace_back(
          "the scheduler did not answer: it starts no notifier to send them until it runs "
          "again");
    } else {
      std::string pids;
      for (const pid_t pid : facts.holders) {
        pids += (pids.empty() ? "" : ", ") + std::to_string(pid);
      }
      const bool one = facts.holders.size() == 1;
      notes.push_back("the scheduler did not answer, but notifier" + std::string(one ? " " : "s ") +
                      pids + (one ? " runs and holds" : " run and hold") +
                      " this journal: it goes on sending them");
    }
  }
  return notes;
}

// Works backwards from a file name: "print-a-631.journal" loses its last 8 characters, the length
// of ".journal", and splits at the last dash into host "print-a" and port 631. A name that does
// not fit this form gives an empty string, which listJournals replaces with the file name.
std::string journalServer(const std::string& fileName) {
  std::string ownName;
  if (notifier::journalNumber(fileName, &ownName) == 0) return "";
  const std::string stem = ownName.substr(0, ownName.size() - 8);
  // The last dash is the one that counts, because host names may contain dashes themselves. An
  // empty host or an empty port is refused.
  const size_t dash = stem.rfind('-');
  if (dash == std::string::npos || dash == 0 || dash + 1 == stem.size()) return "";
  const std::string port = stem.substr(dash + 1);
  if (port.find_first_not_of("0123456789") != std::string::npos) return "";
  std::string host;
  for (size_t i = 0; i < dash; ++i) {
    // "%3A" becomes a colon, so "%3A%3A1" gives the host "::1". Both digits must lie before the
    // dash; a percent sign too close to it is kept as it stands. The loop's own step passes the
    // sign and the added 2 pass the digits.
    if (stem[i] == '%' && i + 2 < dash) {
      host += static_cast<char>(std::strtol(stem.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      host += stem[i];
    }
  }
  notifier::RecipientAddress address;
  address.host = host;
  address.port = static_cast<uint16_t>(std::atoi(port.c_str()));
  return serverName(address);
}

}  // namespace quorvane::doctor
