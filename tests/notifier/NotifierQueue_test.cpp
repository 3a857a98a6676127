// The notifier with its durable delivery queue, run by hand as the scheduler runs it: a
// quorvane.conf in CUPS_SERVERROOT, events written into its input while it runs, and Python's
// XML-RPC server as the print-management server, taken down and brought back.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "DeadLetterRecord.h"
#include "DeadLetters.h"
#include "EventFacts.h"
#include "IppEvents.h"
#include "Journal.h"
#include "NotifierConfig.h"
#include "NotifierRunner.h"
#include "PrivateCupsd.h"
#include "ServerJournals.h"
#include "SetAsideBox.h"
#include "StatusFile.h"
#include "XmlRpcReceiver.h"

namespace quorvane::notifier {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::BackgroundProcess;
using testsupport::encode;
using testsupport::errorLines;
using testsupport::jobEvent;
using testsupport::kEndLines;
using testsupport::NotifierRunner;
using testsupport::printerEvent;
using testsupport::readFile;
using testsupport::RunningNotifier;
using testsupport::waitFor;
using testsupport::writeFile;
using testsupport::XmlRpcReceiver;

std::string jobCompleted(int jobId) {
  return encode(
      jobEvent("job-completed", "office", jobId, "report-" + std::to_string(jobId), 9).get());
}

std::string jobCompletedOn(const std::string& printer, int jobId) {
  return encode(jobEvent("job-completed", printer, jobId, "report", 9).get());
}

std::vector<int> jobIds(const XmlRpcReceiver& receiver) {
  std::vector<int> ids;
  for (const auto& call : receiver.calls()) ids.push_back(std::stoi(call.params.at(3).text));
  return ids;
}

size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class NotifierQueueTest : public ::testing::Test {
 protected:
  NotifierQueueTest() {
    std::filesystem::create_directory(_spool);
    ::chmod(_spool.c_str(), 0700);
  }

  // The look-ups need a scheduler that answers, even if it knows none of the printers.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "a private cupsd needs root";
    _cupsd.start();
    _notifier.environment().set("CUPS_SERVER", _cupsd.socketPath());
  }

  void configure(const std::string& extra = "") {
    writeFile(_notifier.environment().get("CUPS_SERVERROOT").value_or("") + "/quorvane.conf",
              "# test queue\nSpoolDir " + _spool + "\nRetryInterval 1\nCallTimeout 2\n" + extra);
  }
  std::string journal() const { return journalPath(_spool, "127.0.0.1", _receiver.port()); }
  std::optional<DeliveryStatus> status() const {
    std::string error;
    return readDeliveryStatus(statusFilePath(journal()), error);
  }
  // The status file once `holds` is true of it; the last one read otherwise.
  std::optional<DeliveryStatus> statusWhen(
      const std::function<bool(const DeliveryStatus&)>& holds) const {
    std::optional<DeliveryStatus> read;
    waitFor(
        [&] {
          read = status();
          return read && holds(*read);
        },
        milliseconds(30000));
    return read;
  }
  // The journal's records waiting; 0 when it cannot be read.
  uint64_t waiting() const {
    std::string error;
    const auto summary = inspectJournal(journal(), error);
    return summary ? summary->waiting : 0;
  }
  // Changes a byte of the event's record in the journal at `path`, as a fault of the disk
  // would.
  static void damage(const std::string& path, const std::string& event) {
    const std::string content = readFile(path);
    const size_t at = content.find(event);
    ASSERT_NE(at, std::string::npos);
    const char bad = static_cast<char>(content[at + 10] ^ 0x5A);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, &bad, 1, static_cast<off_t>(at + 10)), 1);
    ::close(fd);
  }
  // The journal at `path`, locked as a notifier process holds it.
  static std::unique_ptr<Journal> openJournal(const std::string& path) {
    std::string error;
    bool busy = false;
    std::vector<JournalNote> notes;
    return Journal::open(path, 1 << 20, error, busy, notes);
  }
  static uint64_t waitingIn(const std::string& path) {
    std::string error;
    const auto summary = inspectJournal(path, error);
    return summary ? summary->waiting : 0;
  }
  std::string warning(const std::string& text) const {
    return "WARNING: quorvane: 127.0.0.1:" + std::to_string(_receiver.port()) + ": " + text;
  }

  testsupport::PrivateCupsd _cupsd;
  NotifierRunner _notifier;
  XmlRpcReceiver _receiver;
  std::string _spool = _notifier.program() + ".spool";
};

TEST_F(NotifierQueueTest, AnUnusableConfigurationIsOneErrorAndEventsGoStraightToTheServer) {
  const std::string conf =
      _notifier.environment().get("CUPS_SERVERROOT").value_or("") + "/quorvane.conf";
  const std::string nowhere = _spool + "/missing";
  writeFile(_spool + "/file", "");
  struct Case {
    std::string text;  // empty: quorvane.conf is a directory
    std::string error;
  } cases[] = {
      {"SpoolDir " + _spool + "\nRetryIntervall 5\n",
       conf + " line 2: unknown directive \"RetryIntervall\""},
      {"SpoolLimit 256 MB\n", conf + " line 1: bad value \"256 MB\" for SpoolLimit (a size"},
      {"", conf + ": cannot be read: Is a directory"},
      {"SpoolDir " + nowhere + "\n", "spool directory " + nowhere + ": No such file or directory"},
      {"SpoolDir " + _spool + "/file\n", "spool directory " + _spool + "/file: not a directory"},
  };
  int calls = 0;
  for (const auto& c : cases) {
    std::filesystem::remove_all(conf);
    if (c.text.empty()) {
      std::filesystem::create_directory(conf);
    } else {
      writeFile(conf, c.text);
    }
    const auto r = _notifier.run(_receiver.recipient(), jobCompleted(7));
    ASSERT_TRUE(r.exitedWith(0)) << r;
    const std::string expected = "ERROR: quorvane: " + c.error;
    const auto errors = errorLines(r.err);
    ASSERT_EQ(errors.size(), 1u) << r.err;
    EXPECT_EQ(errors[0].substr(0, expected.size()), expected);
    EXPECT_NE(errors[0].find("; forwarding without the delivery queue"), std::string::npos);
    // Otherwise exactly what the notifier writes without a queue.
    EXPECT_EQ(r.err, _notifier.startLines(_receiver.recipient()) + errors[0] +
                         "\nDEBUG: state=3\n" + kEndLines);
    EXPECT_TRUE(_receiver.waitForCalls(++calls)) << c.error;
  }
}

TEST_F(NotifierQueueTest, AnUnwritableSpoolIsOneErrorAtStart) {
  if (geteuid() != 0) GTEST_SKIP() << "runs the notifier as lp, as the scheduler does";
  configure();
  const passwd* lp = getpwnam("lp");
  ASSERT_NE(lp, nullptr);
  ::chmod(_notifier.program().c_str(), 0755);
  std::filesystem::permissions(std::filesystem::path(_notifier.program()).parent_path(),
                               std::filesystem::perms::all);
  ASSERT_EQ(::chown(_spool.c_str(), lp->pw_uid, lp->pw_gid), 0);
  ASSERT_EQ(::chmod(_spool.c_str(), 0500), 0);
  const auto r = _notifier.runWith({_receiver.recipient(), ""}, jobCompleted(8),
                                   {"setpriv", "--reuid=lp", "--regid=lp", "--clear-groups", "--"});
  ASSERT_TRUE(r.exitedWith(0)) << r;
  EXPECT_EQ(errorLines(r.err),
            std::vector<std::string>{"ERROR: quorvane: spool directory " + _spool +
                                     ": Permission denied; forwarding without "
                                     "the delivery queue"});
  EXPECT_TRUE(_receiver.waitForCalls(1));
}

// Every record of a journal goes to the server as this host's event: a journal that another
// user could have written is not read, let alone sent. Here user nobody planted one with a
// forged job, first in a spool open to all (sticky or not), then, as if the spool had been
// open once, in a closed spool.
TEST_F(NotifierQueueTest, AJournalAnotherUserCouldHaveWrittenIsNeitherReadNorSent) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a file as another user";
  configure();
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  {
    std::string error;
    bool busy = false;
    std::vector<JournalNote> notes;
    auto forged = Journal::open(journal(), 1 << 20, error, busy, notes);
    ASSERT_TRUE(forged) << error;
    ASSERT_EQ(forged->append(jobCompleted(666), 1), Journal::AppendResult::Appended);
    ASSERT_TRUE(forged->commit());
  }
  ASSERT_EQ(::chown(journal().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  const std::string planted = readFile(journal());
  const std::string uids = "owned by uid " + std::to_string(nobody->pw_uid) +
                           ", not by uid 0 that the notifier runs as; not used";
  struct Case {
    mode_t spoolMode;
    std::string error;
  } cases[] = {
      {01777, "spool directory " + _spool + ": writable by others (mode 1777)"},
      {0775, "spool directory " + _spool + ": writable by its group (mode 0775)"},
      {0700, "journal " + journal() + ": " + uids},
  };
  int id = 1;
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(_spool.c_str(), c.spoolMode), 0);
    const auto r = _notifier.run(_receiver.recipient(), jobCompleted(id));
    ASSERT_TRUE(r.exitedWith(0)) << r;
    EXPECT_EQ(errorLines(r.err), std::vector<std::string>{"ERROR: quorvane: " + c.error +
                                                          "; forwarding without the delivery "
                                                          "queue"});
    ASSERT_TRUE(_receiver.waitForCalls(id)) << r.err;
    ++id;
  }
  EXPECT_EQ(jobIds(_receiver), (std::vector<int>{1, 2, 3})) << "the forged job 666 stays away";
  EXPECT_EQ(readFile(journal()), planted);
}

// The facts file decides whether an event goes out at all: a waiting event whose stored answer
// says "own printer" is done without a call. One that another user could have written is not
// used: one ERROR line, the answers are kept in memory, and every event is delivered. Here a
// fact planted for a waiting event, in a file others may write, then in one of user nobody's.
TEST_F(NotifierQueueTest, AFactsFileAnotherUserCouldHaveWrittenIsNotUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  configure();
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string facts = factsPath(journal());
  struct Case {
    mode_t mode;
    uid_t owner;
    std::string fault;
  } cases[] = {
      {0666, 0, "writable by others (mode 0666)"},
      {0600, nobody->pw_uid,
       "owned by uid " + std::to_string(nobody->pw_uid) +
           ", not by uid 0 that the notifier runs as"},
  };
  int calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    std::filesystem::remove(journal());
    std::filesystem::remove(facts);
    const int waiting = ++calls;  // job ids 1, 3: waiting in the journal; 2, 4: the input
    {
      std::string error;
      bool busy = false;
      std::vector<JournalNote> notes;
      auto events = Journal::open(journal(), 1 << 20, error, busy, notes);
      auto forged = Journal::open(facts, 1 << 20, error, busy, notes);
      ASSERT_TRUE(events && forged) << error;
      EventFacts own;
      own.sequence = events->nextSequence();
      own.eventCrc = eventCrc(jobCompleted(waiting));
      own.answers.ownPrinter = true;
      ASSERT_EQ(events->append(jobCompleted(waiting), 1), Journal::AppendResult::Appended);
      ASSERT_TRUE(events->commit());
      ASSERT_EQ(forged->append(encodeFacts(own), 1), Journal::AppendResult::Appended);
      ASSERT_TRUE(forged->commit());
    }
    ASSERT_EQ(::chmod(facts.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(facts.c_str(), c.owner, 0), 0);
    const std::string planted = readFile(facts);
    const auto r = _notifier.run(_receiver.recipient(), jobCompleted(++calls));
    ASSERT_TRUE(r.exitedWith(0)) << r;
    EXPECT_EQ(errorLines(r.err),
              std::vector<std::string>{"ERROR: quorvane: facts file " + facts + ": " + c.fault +
                                       "; not used; the look-ups are kept in memory only"});
    ASSERT_TRUE(_receiver.waitForCalls(static_cast<size_t>(calls))) << r.err;
    EXPECT_EQ(readFile(facts), planted) << "neither read nor changed";
  }
  EXPECT_EQ(jobIds(_receiver), (std::vector<int>{1, 2, 3, 4})) << "the waiting events went out";
}

TEST_F(NotifierQueueTest, EventsWaitWhileTheServerIsDownAndLeaveInOrderWhenItIsBack) {
  configure();
  _receiver.stop();
  RunningNotifier notifier(_notifier, _receiver.recipient());
  for (int id = 1; id <= 3; ++id) notifier.write(jobCompleted(id));
  ASSERT_TRUE(notifier.logs(warning("server unreachable, ")));
  notifier.write(jobCompleted(4));
  // Retries go on quietly.
  std::this_thread::sleep_for(seconds(3));
  _receiver.start();
  ASSERT_TRUE(_receiver.waitForCalls(4)) << notifier.err();
  for (int id = 5; id <= 6; ++id) notifier.write(jobCompleted(id));
  ASSERT_TRUE(_receiver.waitForCalls(6)) << notifier.err();
  EXPECT_EQ(jobIds(_receiver), (std::vector<int>{1, 2, 3, 4, 5, 6}));

  notifier.closeInput();
  ASSERT_TRUE(notifier.exits(seconds(20)));
  const std::string err = notifier.err();
  EXPECT_EQ(countOf(err, warning("server unreachable, ")), 1u) << err;
  EXPECT_NE(err.find(" events queued, next try in 1 s\n"), std::string::npos) << err;
  EXPECT_EQ(countOf(err, warning("server reachable again after ")), 1u) << err;
  EXPECT_TRUE(errorLines(err).empty()) << err;
  EXPECT_EQ(std::filesystem::file_size(journal()), 64u) << "drained: cut back to its header";
}

TEST_F(NotifierQueueTest, WhatIsLeftAtTheEndIsDeliveredFirstAtTheNextStartTornTailOrNot) {
  configure();
  _receiver.stop();
  {
    RunningNotifier notifier(_notifier, _receiver.recipient());
    for (int id = 1; id <= 3; ++id) notifier.write(jobCompleted(id));
    ASSERT_TRUE(notifier.logs(warning("server unreachable, 3 events queued")));
    notifier.signal(SIGTERM);
    ASSERT_TRUE(notifier.exits(seconds(15)));
    EXPECT_NE(notifier.err().find("INFO: quorvane: stopping with 3 events queued in " + journal() +
                                  " for the next start"),
              std::string::npos)
        << notifier.err();
  }
  // A crash in the middle of writing a fourth record.
  const std::string whole = readFile(journal());
  writeFile(journal(), whole + whole.substr(64, 40), 0600);

  _receiver.start();
  const auto r = _notifier.run(_receiver.recipient(), jobCompleted(9));
  ASSERT_TRUE(r.exitedWith(0)) << r;
  EXPECT_NE(r.err.find("WARNING: quorvane: journal " + journal() +
                       ": dropped an incomplete record at its end (40 bytes)"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("DEBUG: quorvane: delivery queue " + journal() + ": 3 events waiting"),
            std::string::npos)
      << r.err;
  ASSERT_TRUE(_receiver.waitForCalls(4));
  EXPECT_EQ(jobIds(_receiver), (std::vector<int>{1, 2, 3, 9}));
}

// SpoolLimit bounds all of the server's files together: the journal takes three quarters of
// it, and the answers of every event it holds fit beside it in the facts file's share.
TEST_F(NotifierQueueTest, AFullSpoolLosesEachLaterEventWithOneError) {
  configure("SpoolLimit 64k\n");
  _receiver.stop();
  constexpr int kEvents = 400;
  constexpr uint64_t kSpoolLimit = uint64_t{64} << 10;
  const size_t recordSize = jobCompleted(1000).size() + 32;
  const size_t fits = (kSpoolLimit / 4 * 3 - 64) / recordSize;
  ASSERT_LT(fits, static_cast<size_t>(kEvents));
  {
    RunningNotifier notifier(_notifier, _receiver.recipient());
    std::string burst;
    for (int id = 1000; id < 1000 + kEvents; ++id) burst += jobCompleted(id);
    notifier.write(burst);
    ASSERT_TRUE(notifier.logs(warning("server unreachable, ")));
    const std::string facts = factsPath(journal());
    const auto stored = [&] {
      std::string error;
      const auto summary = inspectJournal(facts, error);
      return summary ? summary->waiting : 0;
    };
    ASSERT_TRUE(waitFor([&] { return stored() == fits; }, milliseconds(30000)))
        << stored() << " answers stored of " << fits << "\n"
        << notifier.err();
    const uint64_t used = std::filesystem::file_size(journal()) + std::filesystem::file_size(facts);
    EXPECT_LE(used, kSpoolLimit) << "journal " << std::filesystem::file_size(journal())
                                 << " bytes, facts " << std::filesystem::file_size(facts);
    EXPECT_FALSE(std::filesystem::exists(deadLetterPath(journal())));
    _receiver.start();
    ASSERT_TRUE(_receiver.waitForCalls(fits)) << notifier.err();
    notifier.closeInput();
    ASSERT_TRUE(notifier.exits(seconds(20)));
    const auto errors = errorLines(notifier.err());
    ASSERT_EQ(errors.size(), kEvents - fits);
    EXPECT_EQ(errors.back(), "ERROR: quorvane: event lost: journal " + journal() +
                                 " is full (SpoolLimit reached): job-completed, job 1399 on "
                                 "office");
  }
  std::vector<int> expected;
  expected.reserve(fits);
  for (size_t i = 0; i < fits; ++i) expected.push_back(1000 + static_cast<int>(i));
  EXPECT_EQ(jobIds(_receiver), expected);
}

// Filled while the server was down, the journal takes new events again as soon as delivery
// has freed room, long before the backlog is gone.
TEST_F(NotifierQueueTest, AFullJournalTakesNewEventsAgainOnceDeliveryGoesOn) {
  configure("SpoolLimit 64k\n");
  _receiver.stop();
  RunningNotifier notifier(_notifier, _receiver.recipient());
  std::string burst;
  for (int id = 1000; id < 1300; ++id) burst += jobCompleted(id);
  notifier.write(burst);
  ASSERT_TRUE(notifier.logs("is full (SpoolLimit reached): job-completed, job 1299 on office"));
  const size_t lostWhileDown = errorLines(notifier.err()).size();

  // Some of the backlog goes out, then the server is gone again: delivery stops with room
  // freed and most of the backlog still waiting.
  _receiver.start();
  ASSERT_TRUE(_receiver.waitForCalls(20)) << notifier.err();
  _receiver.stop();
  for (int id = 5000; id < 5015; ++id) notifier.write(jobCompleted(id));
  std::string error;
  ASSERT_TRUE(waitFor(
      [&] {
        bool last = false;
        inspectJournal(journal(), error, [&](const JournalRecord& r) {
          last = last || r.payload.find("report-5014") != std::string::npos;
        });
        return last;
      },
      milliseconds(20000)))
      << notifier.err();
  _receiver.start();
  ASSERT_TRUE(waitFor(
      [&] {
        const auto ids = jobIds(_receiver);
        return std::find(ids.begin(), ids.end(), 5014) != ids.end();
      },
      milliseconds(60000)))
      << notifier.err();
  notifier.closeInput();
  ASSERT_TRUE(notifier.exits(seconds(20)));
  EXPECT_EQ(errorLines(notifier.err()).size(), lostWhileDown) << notifier.err();
  std::vector<int> fresh;
  for (int id : jobIds(_receiver)) {
    if (id >= 5000 && (fresh.empty() || fresh.back() != id)) fresh.push_back(id);
  }
  std::vector<int> expected;
  for (int id = 5000; id < 5015; ++id) expected.push_back(id);
  EXPECT_EQ(fresh, expected);
}

// Another notifier process holds the server's journal (the test, here): the input is taken
// into a journal of this process's own at once, not left in the pipe. When the holder lets the
// journal go within a few seconds, as the notifier before it does at a restart of the
// scheduler, it is taken over: what the holder left goes first, then what was taken meanwhile,
// and the input that ended during the wait changes none of it.
TEST_F(NotifierQueueTest, ANotifierStartedBeforeItsPredecessorEndsTakesOverTheJournal) {
  configure();
  const std::string second = numberedJournalPath(journal(), 2);
  auto predecessor = openJournal(journal());
  if (!predecessor) FAIL() << "cannot open " << journal();
  for (int id = 1; id <= 3; ++id) {
    ASSERT_EQ(predecessor->append(jobCompleted(id), 0), Journal::AppendResult::Appended);
  }
  ASSERT_TRUE(predecessor->commit());

  RunningNotifier notifier(_notifier, _receiver.recipient());
  for (int id = 4; id <= 6; ++id) notifier.write(jobCompleted(id));
  notifier.closeInput();
  ASSERT_TRUE(waitFor([&] { return waitingIn(second) == 3; }, milliseconds(10000)))
      << notifier.err();
  EXPECT_EQ(_receiver.callCount(), 0u);
  predecessor.reset();

  ASSERT_TRUE(_receiver.waitForCalls(6)) << notifier.err();
  ASSERT_TRUE(notifier.exits(seconds(20)));
  EXPECT_EQ(jobIds(_receiver), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  const std::string err = notifier.err();
  EXPECT_NE(err.find("INFO: quorvane: journal " + journal() +
                     " is in use by another notifier process: taking events into " + second +
                     " while waiting up to 15 s for it\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("INFO: quorvane: journal " + journal() +
                     " taken over from the notifier process before; 3 events moved into it from " +
                     second + ", which took the input meanwhile\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(errorLines(err).empty()) << err;
  EXPECT_EQ(waitingIn(second), 0u);
  EXPECT_EQ(std::filesystem::file_size(journal()), 64u) << "drained: cut back to its header";
}

// A holder that never lets go is another subscription's notifier: this one delivers from a
// journal of its own, with the same promise, while the server answers 503 and after. Here the
// scheduler has just restarted with the two subscriptions: the second journal is still held
// when this notifier starts, by the notifier before it, which lets it go during the wait with
// an event left in it. This one then delivers from the second journal, that event first, and
// the third, where it took its input meanwhile, is left empty.
TEST_F(NotifierQueueTest, ASecondNotifierForTheSameServerDeliversFromAJournalOfItsOwn) {
  configure();
  const std::string second = numberedJournalPath(journal(), 2);
  const std::string third = numberedJournalPath(journal(), 3);
  auto first = openJournal(journal());
  auto predecessor = openJournal(second);
  if (!first || !predecessor) FAIL() << "cannot open the first two journals";
  ASSERT_EQ(predecessor->append(jobCompleted(1), 0), Journal::AppendResult::Appended);
  ASSERT_TRUE(predecessor->commit());
  _receiver.setReply("http-503");
  RunningNotifier notifier(_notifier, _receiver.recipient());
  for (int id = 2; id <= 5; ++id) notifier.write(jobCompleted(id));
  ASSERT_TRUE(waitFor([&] { return waitingIn(third) == 4; }, milliseconds(10000)))
      << notifier.err();
  predecessor.reset();
  const std::string stays = "WARNING: quorvane: journal " + journal() +
                            " stays in use by another notifier process, for another "
                            "subscription to 127.0.0.1:" +
                            std::to_string(_receiver.port()) +
                            ": this one delivers its events from " + second + "\n";
  ASSERT_TRUE(notifier.logs(stays, milliseconds(30000))) << notifier.err();
  ASSERT_TRUE(notifier.logs(warning("server busy (HTTP 503 Service Unavailable), 5 events queued")))
      << notifier.err();
  for (int id = 6; id <= 8; ++id) notifier.write(jobCompleted(id));
  ASSERT_TRUE(waitFor([&] { return waitingIn(second) == 8; }, milliseconds(10000)))
      << notifier.err();
  EXPECT_EQ(waitingIn(third), 0u);

  _receiver.setReply("ok");
  ASSERT_TRUE(_receiver.waitForCalls(8)) << notifier.err();
  std::string error;
  std::optional<DeliveryStatus> status;
  ASSERT_TRUE(waitFor(
      [&] {
        status = readDeliveryStatus(statusFilePath(second), error);
        return status && status->accepted == 8;
      },
      milliseconds(10000)))
      << error;
  notifier.closeInput();
  ASSERT_TRUE(notifier.exits(seconds(20)));
  EXPECT_EQ(jobIds(_receiver), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_TRUE(errorLines(notifier.err()).empty()) << notifier.err();
  EXPECT_FALSE(std::filesystem::exists(statusFilePath(journal())));
}

// What the notifier of another journal left behind when it ended (a second subscription,
// cancelled while the server was away) goes out from the server's own journal when a notifier
// next takes it, after what that journal held itself.
TEST_F(NotifierQueueTest, EventsLeftInAnotherJournalOfTheServerAreDeliveredFromItsOwn) {
  configure();
  const std::string second = numberedJournalPath(journal(), 2);
  {
    auto own = openJournal(journal());
    auto left = openJournal(second);
    if (!own || !left) FAIL() << "cannot open the journals";
    ASSERT_EQ(own->append(jobCompleted(1), 0), Journal::AppendResult::Appended);
    ASSERT_TRUE(own->commit());
    // Job 2 was looked up by the notifier that left it: its times go with it.
    auto leftFacts = openJournal(factsPath(second));
    if (!leftFacts) FAIL() << "cannot open the facts file";
    for (int id = 2; id <= 3; ++id) {
      if (id == 2) {
        EventFacts looked;
        looked.sequence = left->nextSequence();
        looked.eventCrc = eventCrc(jobCompleted(id));
        looked.answers.creationTime = 1700000002;
        looked.answers.completedTime = 1700000102;
        looked.answers.jobPrinter = "office";
        ASSERT_EQ(leftFacts->append(encodeFacts(looked), 0), Journal::AppendResult::Appended);
        ASSERT_TRUE(leftFacts->commit());
      }
      ASSERT_EQ(left->append(jobCompleted(id), 0), Journal::AppendResult::Appended);
    }
    ASSERT_TRUE(left->commit());
  }
  const auto r = _notifier.run(_receiver.recipient(), jobCompleted(4));
  ASSERT_TRUE(r.exitedWith(0)) << r;
  ASSERT_TRUE(_receiver.waitForCalls(4)) << r;
  EXPECT_EQ(jobIds(_receiver), (std::vector<int>{1, 2, 3, 4}));
  const auto calls = _receiver.calls();
  EXPECT_EQ(calls[1].params.at(6).text, "1700000002") << calls[1];
  EXPECT_EQ(calls[1].params.at(7).text, "1700000102") << calls[1];
  EXPECT_EQ(calls[2].params.at(6).text, "0") << "looked up now: the scheduler knows no job 3";
  EXPECT_NE(r.err.find("INFO: quorvane: 2 events left in " + second +
                       " by an earlier notifier process moved into " + journal() + "\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(errorLines(r.err).empty()) << r.err;
  EXPECT_EQ(waitingIn(second), 0u);
}

// `--requeue` asks for the events set aside by every notifier of the server; those of a
// journal whose notifier is gone go out from the server's own, the next time a notifier
// takes it, ahead of its queue as asked.
TEST_F(NotifierQueueTest, ARequeueReachesTheEventsSetAsideBesideEveryJournalOfTheServer) {
  configure();
  const std::string second = numberedJournalPath(journal(), 2);
  {
    auto own = openJournal(deadLetterPath(journal()));
    auto other = openJournal(deadLetterPath(second));
    auto left = openJournal(second);
    if (!own || !other || !left) FAIL() << "cannot open the files";
    ASSERT_EQ(own->append(jobCompleted(1), 0), Journal::AppendResult::Appended);
    ASSERT_TRUE(own->commit());
    for (int id = 2; id <= 3; ++id) {
      ASSERT_EQ(other->append(jobCompleted(id), 0), Journal::AppendResult::Appended);
    }
    ASSERT_TRUE(other->commit());
  }
  const std::string server = "127.0.0.1:" + std::to_string(_receiver.port());
  const auto requeued = _notifier.runWith({"--requeue", server});
  ASSERT_TRUE(requeued.exitedWith(0)) << requeued;
  EXPECT_EQ(requeued.out, "3 events set aside for " + server +
                              " will be delivered again, ahead of the queue: within a second "
                              "while the notifier runs, else when the scheduler next starts it\n");
  EXPECT_TRUE(std::filesystem::exists(requeueRequestPath(journal())));
  EXPECT_TRUE(std::filesystem::exists(requeueRequestPath(second)));
  EXPECT_FALSE(std::filesystem::exists(requeueRequestPath(numberedJournalPath(journal(), 3))));

  const auto r = _notifier.run(_receiver.recipient(), jobCompleted(4));
  ASSERT_TRUE(r.exitedWith(0)) << r;
  ASSERT_TRUE(_receiver.waitForCalls(4)) << r;
  EXPECT_EQ(jobIds(_receiver), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_NE(r.err.find("INFO: quorvane: 2 events set aside in " + deadLetterPath(second) +
                       " moved into " + deadLetterPath(journal()) + "\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(errorLines(r.err).empty()) << r.err;
  EXPECT_FALSE(std::filesystem::exists(requeueRequestPath(journal())));
  EXPECT_FALSE(std::filesystem::exists(requeueRequestPath(second)));
  EXPECT_EQ(waitingIn(deadLetterPath(second)), 0u);
  EXPECT_EQ(waitingIn(deadLetterPath(journal())), 0u);
}

// With every journal of the server held, the input waits in the pipe, and the notifier
// forwards without the queue once the wait is over.
TEST_F(NotifierQueueTest, ANotifierThatFindsEveryJournalOfItsServerHeldForwardsWithoutTheQueue) {
  configure();
  std::vector<std::unique_ptr<Journal>> held;
  for (unsigned number = 1; number <= kMaxJournals; ++number) {
    held.push_back(openJournal(numberedJournalPath(journal(), number)));
    if (!held.back()) FAIL() << "cannot open journal " << number;
  }
  const auto r = _notifier.run(_receiver.recipient(), jobCompleted(5));
  ASSERT_TRUE(r.exitedWith(0)) << r;
  EXPECT_EQ(errorLines(r.err),
            std::vector<std::string>{"ERROR: quorvane: journal " + journal() +
                                     ": in use by another notifier process; forwarding without "
                                     "the delivery queue"});
  EXPECT_TRUE(_receiver.waitForCalls(1));
}

TEST_F(NotifierQueueTest, AServerThatTakesTheRequestAndNeverAnswersIsTriedAgain) {
  configure();
  _receiver.setReply("hang");
  RunningNotifier notifier(_notifier, _receiver.recipient());
  notifier.write(jobCompleted(1) + jobCompleted(2));
  ASSERT_TRUE(notifier.logs(
      warning("request sent, no answer within 2 s (it may have been counted), 2 events queued")));
  _receiver.setReply("ok");
  ASSERT_TRUE(_receiver.waitForCalls(2)) << notifier.err();
  EXPECT_EQ(jobIds(_receiver), (std::vector<int>{1, 2}));
  EXPECT_TRUE(errorLines(notifier.err()).empty()) << notifier.err();
}

// Without answers from the scheduler the own-printer test and the job's times would be guesses:
// the event waits, as for the server, and goes out once the scheduler answers.
TEST_F(NotifierQueueTest, AnEventWaitsForASchedulerThatAnswersItsLookUps) {
  configure();
  const std::string scheduler = _notifier.environment().get("CUPS_SERVER").value_or("");
  _notifier.environment().set("CUPS_SERVER", _spool + "/no-scheduler.sock");
  auto r = _notifier.run(_receiver.recipient(), jobCompleted(11));
  ASSERT_TRUE(r.exitedWith(0)) << r;
  EXPECT_NE(r.err.find(warning("the scheduler does not answer the look-ups, 1 events queued, "
                               "next try in 1 s")),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("INFO: quorvane: stopping with 1 events queued"), std::string::npos)
      << r.err;
  EXPECT_EQ(_receiver.callCount(), 0u);

  _notifier.environment().set("CUPS_SERVER", scheduler);
  r = _notifier.run(_receiver.recipient(), "");
  ASSERT_TRUE(r.exitedWith(0)) << r;
  ASSERT_TRUE(_receiver.waitForCalls(1)) << r.err;
  EXPECT_EQ(jobIds(_receiver), std::vector<int>{11});
}

// A refusal is the administrator's to mend (a wrong key, a printer the server does not know):
// the refused event leaves the journal for the dead letters, with its ERROR line, delivery goes
// on behind it, and --requeue sends it again once the server takes it, with what the scheduler
// said when it happened.
TEST_F(NotifierQueueTest, ARefusedEventWaitsInTheDeadLettersForTheRequeue) {
  configure();
  _notifier.environment().set("CUPS_SERVER", _cupsd.socketPath());
  _cupsd.addPrinter("office", "Acme LaserWriter 9");
  const int job = _cupsd.print("office", {"-t", "refused"});
  ASSERT_TRUE(waitFor(
      [&] {
        for (const auto& j : _cupsd.jobs("office")) {
          if (j.id == job && j.completedTime > 0) return true;
        }
        return false;
      },
      seconds(30)));
  _receiver.setReply("rc-error");
  auto r = _notifier.run(_receiver.recipient(), jobCompleted(job) + jobCompleted(job + 1));
  ASSERT_TRUE(r.exitedWith(0)) << r;
  const std::string server = "127.0.0.1:" + std::to_string(_receiver.port());
  const std::string failed = "ERROR: quorvane: call to " + server + " failed: no such printer";
  const auto errors = errorLines(r.err);
  ASSERT_EQ(errors.size(), 4u) << r.err;
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(errors[2 * i], failed);
    const std::string setAside = "ERROR: quorvane: " + server + ": event set aside in " +
                                 deadLetterPath(journal()) + ": job-completed, job " +
                                 std::to_string(job + static_cast<int>(i)) +
                                 " on office: refused by the server: "
                                 "no such printer; delivery goes on behind it";
    EXPECT_EQ(errors[2 * i + 1].substr(0, setAside.size()), setAside) << errors[2 * i + 1];
  }
  EXPECT_EQ(jobIds(_receiver), (std::vector<int>{job, job + 1}));
  EXPECT_EQ(std::filesystem::file_size(journal()), 64u);
  std::string error;
  const auto dead = inspectDeadLetters(journal(), error);
  if (!dead) FAIL() << error;
  EXPECT_EQ(dead->letters.waiting, 2u);

  // The status file, written once more at the end, tells the refusals and where they went.
  const auto status = readDeliveryStatus(statusFilePath(journal()), error);
  if (!status) FAIL() << error;
  EXPECT_EQ(status->accepted, 0u);
  EXPECT_EQ(status->failed, 2u);
  EXPECT_EQ(status->setAside, 2u);
  EXPECT_EQ(status->retried, 0u);
  EXPECT_EQ(status->lastFailureReason, "no such printer");
  EXPECT_EQ(status->backlog, 0u);
  EXPECT_EQ(status->deadLetters, 2u);

  // The cause mended, and the job purged from the scheduler meanwhile: the events go out again
  // with the times they had when they happened.
  const auto before = _receiver.calls();
  _receiver.setReply("ok");
  _cupsd.deletePrinter("office");
  r = _notifier.runWith({"--requeue", server});
  ASSERT_TRUE(r.exitedWith(0)) << r;
  r = _notifier.run(_receiver.recipient(), "");
  ASSERT_TRUE(r.exitedWith(0)) << r;
  ASSERT_TRUE(_receiver.waitForCalls(4)) << r.err;
  const auto calls = _receiver.calls();
  EXPECT_EQ(jobIds(_receiver), (std::vector<int>{job, job + 1, job, job + 1}));
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(calls[2 + i].params, before[i].params) << "job " << job + static_cast<int>(i);
  }
  const auto emptied = inspectDeadLetters(journal(), error);
  if (!emptied) FAIL() << error;
  EXPECT_EQ(emptied->letters.waiting, 0u);
}

// One event the server fails at (HTTP 500) while it takes the rest: tried again with back-off,
// then set aside, and the events behind it go on.
TEST_F(NotifierQueueTest, AnEventTheServerFailsAtIsTriedAgainThenSetAside) {
  configure();
  _receiver.setReply("http-500-job-31");
  RunningNotifier notifier(_notifier, _receiver.recipient());
  notifier.write(jobCompleted(31) + jobCompleted(32));
  // Meanwhile the status file counts the event's tries and the wait it backs off to, which
  // doubles from RetryInterval with each.
  const auto trying = statusWhen([](const DeliveryStatus& s) { return s.eventTries >= 2; });
  if (!trying) FAIL() << "no status file";
  EXPECT_GE(trying->eventTries, 2u);
  EXPECT_EQ(trying->retryWait, uint64_t{1} << (trying->eventTries - 1));
  ASSERT_TRUE(notifier.logs(" event set aside in ", milliseconds(120000))) << notifier.err();
  ASSERT_TRUE(_receiver.waitForCalls(1)) << notifier.err();
  notifier.closeInput();
  ASSERT_TRUE(notifier.exits(seconds(20)));
  // Set aside, and the next accepted: nothing waits for a try.
  const auto after = status();
  if (!after) FAIL() << "no status file";
  EXPECT_EQ(after->eventTries, 0u);
  EXPECT_EQ(after->retryWait, 0u);
  EXPECT_EQ(after->refusedSinceAccepted, 0u);
  EXPECT_EQ(jobIds(_receiver), std::vector<int>{32});
  const std::string server = "127.0.0.1:" + std::to_string(_receiver.port());
  const std::string expected = "ERROR: quorvane: " + server + ": event set aside in " +
                               deadLetterPath(journal()) +
                               " after 5 tries: job-completed, job 31 on office: HTTP 500 ";
  const auto errors = errorLines(notifier.err());
  ASSERT_EQ(errors.size(), 1u) << notifier.err();
  EXPECT_EQ(errors[0].substr(0, expected.size()), expected);
  EXPECT_EQ(countOf(notifier.err(), warning("server error (HTTP 500 ")), 1u) << notifier.err();
  std::string error;
  const auto dead = inspectDeadLetters(journal(), error);
  if (!dead) FAIL() << error;
  EXPECT_EQ(dead->letters.waiting, 1u);
}

// One event the server answers "not now" for ever while it answers the rest: after a few tries
// the probe shows the server there, and the event is set aside. (An event it never answers
// comes to the probe the same way, its tries waiting as long as for a slow server.)
TEST_F(NotifierQueueTest, AnEventOnlyTheServerWillNotTakeIsSetAsideOnceItAnswersTheProbe) {
  configure();
  _receiver.setReply("http-503-job-41");
  RunningNotifier notifier(_notifier, _receiver.recipient());
  notifier.write(jobCompleted(41) + jobCompleted(42));
  ASSERT_TRUE(notifier.logs(" event set aside in ", milliseconds(120000))) << notifier.err();
  ASSERT_TRUE(_receiver.waitForCalls(1)) << notifier.err();
  notifier.closeInput();
  ASSERT_TRUE(notifier.exits(seconds(20)));
  EXPECT_EQ(jobIds(_receiver), std::vector<int>{42});
  const auto errors = errorLines(notifier.err());
  ASSERT_EQ(errors.size(), 1u) << notifier.err();
  EXPECT_NE(errors[0].find(" after 3 tries: job-completed, job 41 on office: the server answers "
                           "other calls, not this event (HTTP 503 "),
            std::string::npos)
      << errors[0];
}

// The handover to the dead letters cut short by a crash, after the letter was written and
// before the event left the journal: the event is refused again, and is not kept twice.
TEST_F(NotifierQueueTest, AHandoverCutShortIsNotSetAsideTwice) {
  configure();
  _receiver.stop();
  const std::string event = jobCompleted(51);
  auto r = _notifier.run(_receiver.recipient(), event);
  ASSERT_TRUE(r.exitedWith(0)) << r;
  std::string error;
  const auto waiting = inspectJournal(journal(), error);
  if (!waiting) FAIL() << error;
  ASSERT_EQ(waiting->waiting, 1u);
  {
    // The letter as the cut-short handover wrote it: the first event of the journal.
    bool busy = false;
    std::vector<JournalNote> notes;
    const auto letters = Journal::open(deadLetterPath(journal()), 1 << 20, error, busy, notes);
    ASSERT_TRUE(letters) << error;
    DeadLetter letter;
    letter.notification = event;
    letter.journalSequence = 1;
    ASSERT_EQ(letters->append(encodeDeadLetter(letter), 0), Journal::AppendResult::Appended);
    ASSERT_TRUE(letters->commit());
  }
  _receiver.setReply("rc-error");
  _receiver.start();
  r = _notifier.run(_receiver.recipient(), "");
  ASSERT_TRUE(r.exitedWith(0)) << r;
  EXPECT_NE(r.err.find(" event set aside in "), std::string::npos) << r.err;
  const auto after = inspectJournal(journal(), error);
  if (!after) FAIL() << error;
  EXPECT_EQ(after->waiting, 0u);
  const auto dead = inspectDeadLetters(journal(), error);
  if (!dead) FAIL() << error;
  EXPECT_EQ(dead->letters.waiting, 1u);
}

// A full journal loses every event that finds no room: the server is tried again as soon as
// one does, not a RetryInterval later.
TEST_F(NotifierQueueTest, AFullJournalTriesTheServerAsSoonAsAnEventFindsNoRoom) {
  configure("SpoolLimit 64k\nRetryInterval 600\n");
  _receiver.stop();
  RunningNotifier notifier(_notifier, _receiver.recipient());
  std::string burst;
  for (int job = 1; job <= 200; ++job) burst += jobCompleted(job);
  notifier.write(burst);
  ASSERT_TRUE(notifier.logs(" is full (SpoolLimit reached)")) << notifier.err();
  _receiver.start();
  notifier.write(jobCompleted(1000));
  // Long before the ten minutes of RetryInterval.
  ASSERT_TRUE(_receiver.waitForCalls(1, milliseconds(120000))) << notifier.err();
  notifier.closeInput();
  ASSERT_TRUE(notifier.exits(seconds(30)));
}

// A call that hangs holds the delivering loop for as long as its time limit; the status file
// still shows, within a second or so, what was accepted before it and what arrived since.
TEST_F(NotifierQueueTest, WhileACallHangsTheStatusFileShowsWhatWasAcceptedAndWhatWaits) {
  configure("CallTimeout 300\n");
  RunningNotifier notifier(_notifier, _receiver.recipient());
  notifier.write(jobCompleted(1) + jobCompleted(2));
  ASSERT_TRUE(_receiver.waitForCalls(2)) << notifier.err();
  // The server takes the third call and would answer it long after the test.
  _receiver.setReply("late-600");
  notifier.write(jobCompleted(3));
  ASSERT_TRUE(_receiver.waitForCalls(3)) << notifier.err();
  std::string burst;
  for (int id = 4; id <= 203; ++id) burst += jobCompleted(id);
  notifier.write(burst);

  const auto during =
      statusWhen([](const DeliveryStatus& s) { return s.accepted == 2 && s.backlog == 201; });
  if (!during) FAIL() << "no status file";
  EXPECT_EQ(during->accepted, 2u);
  EXPECT_EQ(during->backlog, 201u);
  EXPECT_GT(during->oldestWaiting, 0);
  // Read while the call was still under way: nothing has come of it.
  EXPECT_EQ(notifier.err().find("no answer"), std::string::npos) << notifier.err();
  EXPECT_EQ(_receiver.callCount(), 3u);
  _receiver.stop();
}

// Damage in the journal costs the events it hit, each said lost on an ERROR line, and the
// status file counts them lost, whether delivery met the damage or opening the journal found
// it; its total keeps both across the restart.
TEST_F(NotifierQueueTest, EventsThatDamageInTheJournalTookAreCountedLost) {
  configure();
  _receiver.stop();
  {
    RunningNotifier notifier(_notifier, _receiver.recipient());
    notifier.write(jobCompleted(1) + jobCompleted(2) + jobCompleted(3));
    ASSERT_TRUE(notifier.logs(warning("server unreachable, "))) << notifier.err();
    ASSERT_TRUE(waitFor([&] { return waiting() == 3; }, milliseconds(20000)));
    damage(journal(), jobCompleted(2));
    _receiver.start();
    ASSERT_TRUE(_receiver.waitForCalls(2)) << notifier.err();
    notifier.closeInput();
    ASSERT_TRUE(notifier.exits(seconds(20)));
    const auto errors = errorLines(notifier.err());
    ASSERT_EQ(errors.size(), 1u) << notifier.err();
    EXPECT_NE(errors[0].find("damaged record met while delivering"), std::string::npos);
    EXPECT_NE(errors[0].find("1 waiting events in them are lost"), std::string::npos);
  }
  auto after = status();
  if (!after) FAIL() << "no status file";
  EXPECT_EQ(after->lost, 1u);
  EXPECT_EQ(after->lostTotal, 1u);
  EXPECT_EQ(after->accepted, 2u);

  _receiver.stop();
  {
    RunningNotifier notifier(_notifier, _receiver.recipient());
    notifier.write(jobCompleted(4) + jobCompleted(5) + jobCompleted(6));
    ASSERT_TRUE(notifier.logs(warning("server unreachable, "))) << notifier.err();
    ASSERT_TRUE(waitFor([&] { return waiting() == 3; }, milliseconds(20000)));
    notifier.signal(SIGTERM);
    ASSERT_TRUE(notifier.exits(seconds(20)));
  }
  damage(journal(), jobCompleted(5));
  _receiver.start();
  const auto r = _notifier.run(_receiver.recipient(), "");
  ASSERT_TRUE(r.exitedWith(0)) << r;
  const auto errors = errorLines(r.err);
  ASSERT_EQ(errors.size(), 1u) << r.err;
  EXPECT_NE(errors[0].find("1 waiting events in them are lost"), std::string::npos) << r.err;
  ASSERT_TRUE(_receiver.waitForCalls(4));
  EXPECT_EQ(jobIds(_receiver), (std::vector<int>{1, 3, 4, 6}));
  after = status();
  if (!after) FAIL() << "no status file";
  EXPECT_EQ(after->lost, 1u);
  EXPECT_EQ(after->lostTotal, 2u);
  EXPECT_EQ(after->accepted, 2u);
  EXPECT_EQ(after->acceptedTotal, 4u);
}

// Damage in the dead-letter file costs the letters it hit: a re-queue delivers the others,
// and the status file counts those lost.
TEST_F(NotifierQueueTest, DeadLettersThatDamageTookAreCountedLost) {
  configure();
  const std::string server = "127.0.0.1:" + std::to_string(_receiver.port());
  {
    std::string error;
    bool busy = false;
    std::vector<JournalNote> notes;
    const auto opened = Journal::open(journal(), 1 << 20, error, busy, notes);
    ASSERT_TRUE(opened) << error;
    QueueSettings settings;
    settings.spoolDir = _spool;
    SetAsideBox box(*opened, settings, server);
    for (int id = 7; id <= 9; ++id) {
      DeadLetter letter;
      letter.notification = jobCompleted(id);
      ASSERT_TRUE(box.put(letter, 1765729900, false));
    }
  }
  damage(deadLetterPath(journal()), jobCompleted(8));
  const auto requeued = _notifier.runWith({"--requeue", server});
  ASSERT_TRUE(requeued.exitedWith(0)) << requeued;

  const auto r = _notifier.run(_receiver.recipient(), "");
  ASSERT_TRUE(r.exitedWith(0)) << r;
  ASSERT_TRUE(_receiver.waitForCalls(2)) << r.err;
  EXPECT_EQ(jobIds(_receiver), (std::vector<int>{7, 9}));
  const auto errors = errorLines(r.err);
  ASSERT_EQ(errors.size(), 1u) << r.err;
  EXPECT_NE(errors[0].find("1 waiting events in them are lost"), std::string::npos) << r.err;
  const auto after = status();
  if (!after) FAIL() << "no status file";
  EXPECT_EQ(after->lost, 1u);
  EXPECT_EQ(after->lostTotal, 1u);
}

// The totals count from the journal's creation across notifier processes, which count from 0
// each; a new journal starts them again.
TEST_F(NotifierQueueTest, TotalsGoOnAcrossRestartsUntilTheJournalIsNew) {
  configure();
  struct Run {
    const char* what;
    std::vector<int> jobs;
    bool newJournal;  // the journal and its facts are moved away first
    uint64_t acceptedTotal;
  } runs[] = {
      {"the first", {1, 2}, false, 2},
      {"the next", {3}, false, 3},
      {"one with a new journal", {4}, true, 1},
  };
  size_t calls = 0;
  for (const Run& run : runs) {
    SCOPED_TRACE(run.what);
    if (run.newJournal) {
      std::filesystem::remove(journal());
      std::filesystem::remove(factsPath(journal()));
    }
    std::string input;
    for (int id : run.jobs) input += jobCompleted(id);
    const auto r = _notifier.run(_receiver.recipient(), input);
    ASSERT_TRUE(r.exitedWith(0)) << r;
    calls += run.jobs.size();
    ASSERT_TRUE(_receiver.waitForCalls(calls)) << r.err;
    const auto now = status();
    if (!now) FAIL() << "no status file";
    EXPECT_EQ(now->accepted, run.jobs.size());
    EXPECT_EQ(now->acceptedTotal, run.acceptedTotal);
    EXPECT_EQ(now->failedTotal, 0u);
    EXPECT_EQ(now->setAsideTotal, 0u);
    EXPECT_EQ(now->lostTotal, 0u);
  }
}

// The disk fills with the server up: what the journal cannot take goes straight to the server,
// in order after what the journal holds, and journaling takes up again once the file can grow.
// A file-size limit stands in for the full disk (writes beyond it fail with EFBIG).
TEST_F(NotifierQueueTest, EventsTheJournalCannotTakeGoStraightToTheServer) {
  configure();
  const size_t recordSize = jobCompleted(1000).size() + 32;
  const size_t limit = 64 + 4 * recordSize;  // the header and four records
  RunningNotifier notifier(
      _notifier, _receiver.recipient(),
      "trap '' XFSZ; prlimit --pid $$ --fsize=" + std::to_string(limit) + "; ");
  // One burst, far faster than delivery: the journal fills at once.
  std::string burst;
  for (int id = 1; id <= 40; ++id) burst += jobCompleted(id);
  notifier.write(burst);
  ASSERT_TRUE(_receiver.waitForCalls(40)) << notifier.err();
  // Drained: the journal is cut back and takes the next events again (fewer than it holds).
  for (int id = 41; id <= 42; ++id) notifier.write(jobCompleted(id));
  ASSERT_TRUE(_receiver.waitForCalls(42)) << notifier.err();
  std::vector<int> expected(42);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(jobIds(_receiver), expected);

  notifier.closeInput();
  ASSERT_TRUE(notifier.exits(seconds(20)));
  // One ERROR line for each spell of the journal not taking events (the burst may reach the
  // notifier in pieces, and the journal drain in between), and one INFO line when it ends.
  const std::string err = notifier.err();
  const auto errors = errorLines(err);
  ASSERT_GE(errors.size(), 1u) << err;
  for (const auto& line : errors) {
    EXPECT_EQ(line, "ERROR: quorvane: cannot write journal " + journal() +
                        " (File too large): forwarding events straight to the server, in "
                        "order, until it can be written again");
  }
  EXPECT_EQ(countOf(err, "INFO: quorvane: journal " + journal() +
                             " can be written again: events are journaled again\n"),
            errors.size())
      << err;
}

// A scheduler that refuses the look-ups for good (HTTP 403) does not hold the queue forever:
// after five tries the event is set aside, and the next one goes out.
TEST_F(NotifierQueueTest, LookUpsTheSchedulerRefusesForGoodAreSetAside) {
  configure();
  const std::string portFile = _spool + ".scheduler-port";
  static const char* const kForbidding = R"(
import http.server, os, sys
class Forbidden(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("content-length", 0)))
        self.send_response(403)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Forbidden)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
server.serve_forever()
)";
  BackgroundProcess scheduler({"python3", "-c", kForbidding, portFile}, testsupport::Environment());
  ASSERT_TRUE(waitFor([&] { return !readFile(portFile).empty(); }, milliseconds(10000)));
  _notifier.environment().set("CUPS_SERVER", "127.0.0.1:" + readFile(portFile));

  RunningNotifier notifier(_notifier, _receiver.recipient());
  notifier.write(jobCompleted(21) + encode(testsupport::baseEvent("server-restarted").get()));
  ASSERT_TRUE(notifier.logs(" event set aside in ", milliseconds(90000))) << notifier.err();
  ASSERT_TRUE(_receiver.waitForCalls(1)) << notifier.err();
  EXPECT_EQ(_receiver.calls()[0].method, "cups-event.serverEvent");
  notifier.closeInput();
  ASSERT_TRUE(notifier.exits(seconds(20)));
  const std::string server = "127.0.0.1:" + std::to_string(_receiver.port());
  const auto errors = errorLines(notifier.err());
  ASSERT_EQ(errors.size(), 1u) << notifier.err();
  const std::string expected = "ERROR: quorvane: " + server + ": event set aside in " +
                               deadLetterPath(journal()) +
                               " after 5 tries: job-completed, job 21 on office: the scheduler "
                               "refuses the look-ups: ";
  EXPECT_EQ(errors[0].substr(0, expected.size()), expected);
  EXPECT_EQ(countOf(notifier.err(), warning("the scheduler refuses the look-ups: ")), 1u)
      << notifier.err();
}

// Which printer events drop a printer's cached make-and-model: the printer turns into one of
// the system's own behind the notifier's back, and only a dropped entry shows it.
TEST_F(NotifierQueueTest, TheEventsThatDropACachedMakeAndModel) {
  configure();
  // A subscription with the four dropping events, so that the cache lasts as long as the
  // process: the first in a fresh scheduler, id 1, as the written events say.
  ASSERT_EQ(_cupsd.subscribePull({"job-completed", "printer-added", "printer-deleted",
                                  "printer-modified", "printer-config-changed"}),
            1);

  struct Case {
    const char* keyword;
    bool drops;
  } cases[] = {
      {"printer-added", true},          {"printer-modified", true},
      {"printer-config-changed", true}, {"printer-deleted", true},
      {"printer-state-changed", false}, {"printer-stopped", false},
      {"printer-media-changed", false},
  };
  const auto forwardedJobs = [&] {
    std::set<int> ids;
    for (const auto& call : _receiver.calls()) {
      if (call.method == "cups-event.jobEvent") ids.insert(std::stoi(call.params.at(3).text));
    }
    return ids;
  };
  int job = 100;
  for (const auto& c : cases) {
    _cupsd.addPrinter("p", "Acme LaserWriter 9");
    RunningNotifier notifier(_notifier, _receiver.recipient());
    const int first = ++job;
    notifier.write(jobCompletedOn("p", first));
    ASSERT_TRUE(waitFor([&] { return forwardedJobs().count(first) == 1; }, seconds(20)))
        << notifier.err();
    _cupsd.addPrinter("p", "QUORVANE Test Printer");
    const int second = ++job;
    const int marker = ++job;
    notifier.write(encode(printerEvent(c.keyword, "p").get()) + jobCompletedOn("p", second) +
                   jobCompletedOn("elsewhere", marker));
    ASSERT_TRUE(waitFor([&] { return forwardedJobs().count(marker) == 1; }, seconds(20)))
        << notifier.err();
    EXPECT_EQ(forwardedJobs().count(second), c.drops ? 0u : 1u) << c.keyword;
    notifier.closeInput();
    ASSERT_TRUE(notifier.exits(seconds(20)));
  }
}

}  // namespace
}  // namespace quorvane::notifier
