// The files beside a server's journal that the administrator's commands work on, with the built
// notifier run by hand as the scheduler runs it: a dead-letter file that cannot serve (damaged,
// not a regular file, another user's) is kept aside and delivery goes on, --requeue brings what
// it held back, and --move hands a server's waiting events, their look-ups and its dead letters
// to another server.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DeadLetters.h"
#include "EventFacts.h"
#include "IppEvents.h"
#include "Journal.h"
#include "NotifierRunner.h"
#include "PrivateCupsd.h"
#include "XmlRpcReceiver.h"

namespace quorvane::notifier {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::encode;
using testsupport::errorLines;
using testsupport::jobEvent;
using testsupport::NotifierRunner;
using testsupport::readFile;
using testsupport::RunningNotifier;
using testsupport::RunResult;
using testsupport::writeFile;
using testsupport::XmlRpcReceiver;

std::string jobCompleted(int jobId) {
  return encode(
      jobEvent("job-completed", "office", jobId, "report-" + std::to_string(jobId), 9).get());
}

std::vector<int> jobIds(const XmlRpcReceiver& receiver) {
  std::vector<int> ids;
  for (const auto& call : receiver.calls()) ids.push_back(std::stoi(call.params.at(3).text));
  return ids;
}

// A journal at `path` holding these events, as a notifier leaves one.
void writeJournal(const std::string& path, const std::vector<std::string>& payloads,
                  int64_t arrival = 1700000000) {
  std::string error;
  bool busy = false;
  std::vector<JournalNote> notes;
  auto journal = Journal::open(path, uint64_t{1} << 20, error, busy, notes);
  ASSERT_TRUE(journal) << error;
  for (const std::string& payload : payloads) {
    ASSERT_EQ(journal->append(payload, arrival), Journal::AppendResult::Appended);
  }
  ASSERT_TRUE(journal->commit());
}

// The ERROR line of a dead-letter file kept aside.
std::string keptAsideLine(const std::string& dead, const std::string& fault,
                          const std::string& kept, const std::string& what) {
  return "ERROR: quorvane: dead letters " + dead + ": " + fault + "; kept aside as " + kept +
         ", and a new file started: " + what;
}

uint64_t waitingIn(const std::string& path) {
  std::string error;
  const auto summary = inspectJournal(path, error);
  EXPECT_TRUE(summary) << path << ": " << error;
  return summary ? summary->waiting : 0;
}

class NotifierQueueCommandsTest : public ::testing::Test {
 protected:
  NotifierQueueCommandsTest() {
    std::filesystem::create_directory(_spool);
    ::chmod(_spool.c_str(), 0700);
  }

  // The look-ups need a scheduler that answers, even if it knows none of the printers.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "a private cupsd needs root";
    _cupsd.start();
    _notifier.environment().set("CUPS_SERVER", _cupsd.socketPath());
    writeFile(_notifier.environment().get("CUPS_SERVERROOT").value_or("") + "/quorvane.conf",
              "SpoolDir " + _spool + "\nRetryInterval 1\nCallTimeout 2\n");
  }

  std::string server() const { return "127.0.0.1:" + std::to_string(_receiver.port()); }
  std::string journal() const { return journalPath(_spool, "127.0.0.1", _receiver.port()); }
  std::string dead() const { return deadLetterPath(journal()); }
  RunResult command(const std::vector<std::string>& args) const { return _notifier.runWith(args); }
  // The one kept-aside file of the dead-letter file.
  KeptAsideFile keptAside() const {
    const std::vector<KeptAsideFile> kept = keptAsideFiles(dead());
    EXPECT_EQ(kept.size(), 1u);
    return kept.empty() ? KeptAsideFile{} : kept.front();
  }

  testsupport::PrivateCupsd _cupsd;
  NotifierRunner _notifier;
  XmlRpcReceiver _receiver;
  std::string _spool = _notifier.program() + ".spool";
};

// Each kind of file that cannot serve: kept aside under a name of its own with one ERROR line
// naming both files and why, a new file started, and the event behind goes out. Only a file
// whose owner and mode pass has its letters carried over into the new one; another user's, or
// one whose group may write it, could hold events planted by someone else.
TEST_F(NotifierQueueCommandsTest, AFileThatCannotServeIsKeptAsideAndDeliveryGoesOn) {
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string elsewhere = _spool + "/../elsewhere.dead";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string fault;
    bool carried;
    mode_t type;
  } cases[] = {
      {"garbage over its header",
       [&] {
         writeJournal(dead(), {jobCompleted(101), jobCompleted(102)});
         const int fd = ::open(dead().c_str(), O_WRONLY);
         ASSERT_EQ(::pwrite(fd, std::string(64, 'x').data(), 64, 0), 64);
         ::close(fd);
       },
       "not a journal file (unknown header)", true, S_IFREG},
      {"a directory",
       [&] {
         std::filesystem::create_directory(dead());
         writeFile(dead() + "/inside", "x");
       },
       "not a regular file (a directory)", false, S_IFDIR},
      {"another user's",
       [&] {
         writeJournal(dead(), {jobCompleted(666)});
         ASSERT_EQ(::chown(dead().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
       },
       "owned by uid " + std::to_string(nobody->pw_uid) +
           ", not by uid 0 that the notifier runs as",
       false, S_IFREG},
      {"writable by its group",
       [&] {
         writeJournal(dead(), {jobCompleted(667)});
         ASSERT_EQ(::chmod(dead().c_str(), 0660), 0);
       },
       "writable by its group (mode 0660)", false, S_IFREG},
      {"a symbolic link",
       [&] {
         writeJournal(elsewhere, {jobCompleted(668)});
         std::filesystem::create_symlink(elsewhere, dead());
       },
       "not a regular file (a symbolic link)", false, S_IFLNK},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(_spool);
    std::filesystem::create_directory(_spool);
    ::chmod(_spool.c_str(), 0700);
    c.make();
    const auto r = _notifier.run(_receiver.recipient(), jobCompleted(++id));
    ASSERT_TRUE(r.exitedWith(0)) << r;
    const KeptAsideFile kept = keptAside();
    const std::string keptAt = c.carried ? kept.path.substr(0, kept.path.size() - 7) : kept.path;
    const std::string what =
        c.carried ? "its 2 whole records are carried over into it"
                  : "nothing it holds is delivered, as whoever made it so may have put events of "
                    "their own in it (quorvane-doctor says what to do)";
    EXPECT_EQ(errorLines(r.err),
              std::vector<std::string>{keptAsideLine(dead(), c.fault, keptAt, what)});
    EXPECT_EQ(kept.copied, c.carried);
    if (c.carried) {
      EXPECT_NE(r.err.find("INFO: quorvane: dead letters " + dead() +
                           ": 2 events carried over from " + keptAt + ", now " + kept.path),
                std::string::npos)
          << r.err;
    }
    struct stat st = {};
    ASSERT_EQ(::lstat(kept.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.type);
    EXPECT_EQ(waitingIn(dead()), c.carried ? 2u : 0u);
    ASSERT_TRUE(_receiver.waitForCalls(static_cast<size_t>(id))) << r.err;
    EXPECT_EQ(jobIds(_receiver).back(), id);
  }
  std::filesystem::remove(elsewhere);
}

// The letters of a kept-aside file stay deliverable: a damaged one's are carried over at once,
// another user's once the administrator has made the file pass (here: taken it over), and
// --requeue then delivers them, ahead of the queue.
TEST_F(NotifierQueueCommandsTest, TheLettersOfAKeptAsideFileAreDeliveredByARequeue) {
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  writeJournal(dead(), {jobCompleted(666)});
  ASSERT_EQ(::chown(dead().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  auto r = _notifier.run(_receiver.recipient(), jobCompleted(1));
  ASSERT_TRUE(r.exitedWith(0)) << r;
  const KeptAsideFile kept = keptAside();
  ASSERT_FALSE(kept.copied);

  r = command({"--requeue", server()});
  ASSERT_TRUE(r.exitedWith(0)) << r;
  EXPECT_EQ(r.out, "no events set aside for " + server() + "\n" + kept.path +
                       ", kept aside: owned by uid " + std::to_string(nobody->pw_uid) +
                       ", not by uid 0 that the notifier runs as; nothing it holds is delivered, "
                       "as whoever made it so may have put events of their own in it "
                       "(quorvane-doctor says what to do)\n");

  ASSERT_EQ(::chown(kept.path.c_str(), 0, 0), 0);
  r = command({"--requeue", server()});
  ASSERT_TRUE(r.exitedWith(0)) << r;
  EXPECT_EQ(r.out, "1 events set aside for " + server() +
                       " will be delivered again, ahead of the queue: within a second while the "
                       "notifier runs, else when the scheduler next starts it\n");
  r = _notifier.run(_receiver.recipient(), jobCompleted(2));
  ASSERT_TRUE(r.exitedWith(0)) << r;
  ASSERT_TRUE(_receiver.waitForCalls(3)) << r.err;
  EXPECT_EQ(jobIds(_receiver), (std::vector<int>{1, 666, 2}));
  EXPECT_TRUE(keptAside().copied);
  EXPECT_TRUE(errorLines(r.err).empty()) << r.err;
  EXPECT_FALSE(std::filesystem::exists(requeueRequestPath(journal())));
}

// With no notifier running, --requeue keeps a damaged file aside itself, as the notifier would,
// rather than fail on it; what it held is delivered at the next start.
TEST_F(NotifierQueueCommandsTest, ARequeueKeepsADamagedFileAsideItself) {
  writeJournal(dead(), {jobCompleted(101), jobCompleted(102)});
  writeFile(dead() + ".tail", readFile(dead()).substr(64));
  writeFile(dead(), std::string(64, '\0') + readFile(dead() + ".tail"), 0600);
  std::filesystem::remove(dead() + ".tail");

  auto r = command({"--requeue", server()});
  ASSERT_TRUE(r.exitedWith(0)) << r;
  EXPECT_EQ(r.out, "2 events set aside for " + server() +
                       " will be delivered again, ahead of the queue: within a second while the "
                       "notifier runs, else when the scheduler next starts it\n");
  const KeptAsideFile kept = keptAside();
  EXPECT_TRUE(kept.copied);
  EXPECT_NE(r.err.find("ERROR: quorvane: dead letters " + dead() +
                       ": not a journal file (unknown header); kept aside as "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(waitingIn(dead()), 2u);

  r = _notifier.run(_receiver.recipient(), jobCompleted(1));
  ASSERT_TRUE(r.exitedWith(0)) << r;
  ASSERT_TRUE(_receiver.waitForCalls(3)) << r.err;
  EXPECT_EQ(jobIds(_receiver), (std::vector<int>{101, 102, 1}));
}

// A dead-letter file another process holds cannot take the event; the line says so, not
// whatever errno another call left behind.
TEST_F(NotifierQueueCommandsTest, AnEventThatCannotBeSetAsideSaysWhy) {
  writeJournal(dead(), {});
  const int held = ::open(dead().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  _receiver.setReply("drop-job-7");
  RunningNotifier notifier(_notifier, _receiver.recipient());
  notifier.write(jobCompleted(7));
  EXPECT_TRUE(notifier.logs("ERROR: quorvane: " + server() + ": cannot set an event aside in " +
                                dead() + " (in use by another notifier process); it stays first",
                            milliseconds(90000)))
      << notifier.err();
  ::close(held);
  notifier.closeInput();
  ASSERT_TRUE(notifier.exits(seconds(20)));
}

// An old journal's events, their look-ups and its dead letters, moved to a server that has
// events of its own waiting: they go out after those, in order, each once, with the job's times
// as looked up when they were taken (the scheduler here knows no such job, and would answer 0).
TEST_F(NotifierQueueCommandsTest, MovedEventsGoToTheNewServerWithTheirLookUpsInOrder) {
  XmlRpcReceiver gone;
  gone.stop();
  const std::string oldServer = "[::1]:" + std::to_string(gone.port());
  const std::string oldJournal = journalPath(_spool, "::1", gone.port());
  {
    std::string error;
    bool busy = false;
    std::vector<JournalNote> notes;
    auto events = Journal::open(oldJournal, uint64_t{1} << 20, error, busy, notes);
    auto facts = Journal::open(factsPath(oldJournal), uint64_t{1} << 20, error, busy, notes);
    ASSERT_TRUE(events && facts) << error;
    for (int id = 1; id <= 3; ++id) {
      const std::string payload = jobCompleted(id);
      EventFacts f;
      f.sequence = events->nextSequence();
      f.eventCrc = eventCrc(payload);
      f.answers.creationTime = 1700000000 + id;
      f.answers.completedTime = 1700000100 + id;
      f.answers.jobPrinter = "office";
      ASSERT_EQ(events->append(payload, 1700000000), Journal::AppendResult::Appended);
      ASSERT_EQ(facts->append(encodeFacts(f), 1), Journal::AppendResult::Appended);
    }
    ASSERT_TRUE(events->commit() && facts->commit());
  }
  writeJournal(deadLetterPath(oldJournal), {jobCompleted(50)});
  writeJournal(journal(), {jobCompleted(90)});

  auto r = command({"--move", oldServer, server()});
  ASSERT_TRUE(r.exitedWith(0)) << r;
  EXPECT_EQ(r.out, "moved 3 events and 1 dead letters from " + oldServer + " to " + server() +
                       ", after the 1 waiting there; the dead letters stay set aside "
                       "(quorvane-notifier --requeue " +
                       server() + " tries them again)\n");
  EXPECT_EQ(waitingIn(oldJournal), 0u);

  r = _notifier.run(_receiver.recipient(), jobCompleted(91));
  ASSERT_TRUE(r.exitedWith(0)) << r;
  ASSERT_TRUE(_receiver.waitForCalls(5)) << r.err;
  EXPECT_EQ(jobIds(_receiver), (std::vector<int>{90, 1, 2, 3, 91}));
  const auto calls = _receiver.calls();
  for (int id = 1; id <= 3; ++id) {
    EXPECT_EQ(calls[id].params.at(6).text, std::to_string(1700000000 + id));
    EXPECT_EQ(calls[id].params.at(7).text, std::to_string(1700000100 + id));
  }
  EXPECT_EQ(calls[0].params.at(6).text, "0") << "looked up now: the scheduler knows no job 90";

  r = command({"--requeue", server()});
  ASSERT_TRUE(r.exitedWith(0)) << r;
  r = _notifier.run(_receiver.recipient(), jobCompleted(92));
  ASSERT_TRUE(r.exitedWith(0)) << r;
  ASSERT_TRUE(_receiver.waitForCalls(7)) << r.err;
  EXPECT_EQ(jobIds(_receiver), (std::vector<int>{90, 1, 2, 3, 91, 50, 92}));
}

// A notifier for the old server holds its journal while it runs: the move waits for nothing and
// changes nothing, and says what to do; so does a move run as another user than the spool's.
TEST_F(NotifierQueueCommandsTest, AMoveIsRefusedWhileANotifierHoldsTheJournalOrAsAnotherUser) {
  XmlRpcReceiver gone;
  gone.stop();
  const std::string oldServer = "127.0.0.1:" + std::to_string(gone.port());
  const std::string oldJournal = journalPath(_spool, "127.0.0.1", gone.port());
  {
    RunningNotifier notifier(_notifier, gone.recipient());
    notifier.write(jobCompleted(1));
    ASSERT_TRUE(notifier.logs("server unreachable, ")) << notifier.err();
    const auto r = command({"--move", oldServer, server()});
    EXPECT_TRUE(r.exitedWith(1)) << r;
    EXPECT_EQ(r.err, "quorvane-notifier: nothing moved from " + oldServer + " to " + server() +
                         ": the journal of " + oldServer + ", " + oldJournal +
                         ", is held by a running notifier: stop the scheduler, run the move "
                         "again, then start the scheduler\n");
    EXPECT_EQ(r.out, "");
    notifier.closeInput();
    ASSERT_TRUE(notifier.exits(seconds(20)));
  }
  EXPECT_EQ(waitingIn(oldJournal), 1u);

  ::chmod(_notifier.program().c_str(), 0755);
  std::filesystem::permissions(std::filesystem::path(_notifier.program()).parent_path(),
                               std::filesystem::perms::all);
  const auto r =
      _notifier.runWith({"--move", oldServer, server()}, "",
                        {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"});
  EXPECT_TRUE(r.exitedWith(1)) << r;
  EXPECT_NE(r.err.find("quorvane-notifier: " + _spool +
                       " belongs to root, the notifier's user, who alone may change it; nothing "
                       "changed: run runuser -u root -- env CUPS_SERVERROOT="),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(" --move " + oldServer + " " + server() + "\n"), std::string::npos) << r.err;
  EXPECT_EQ(waitingIn(oldJournal), 1u);

  const auto moved = command({"--move", oldServer, server()});
  ASSERT_TRUE(moved.exitedWith(0)) << moved;
  EXPECT_EQ(waitingIn(journal()), 1u);
}

}  // namespace
}  // namespace quorvane::notifier
