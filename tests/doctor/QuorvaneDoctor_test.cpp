// quorvane-doctor against a private scheduler: a healthy host, then one fault at a time, each
// with the line the doctor must print and the mend it must give. Every run is made twice, as
// text and as --json, and Python's json module reads the JSON: both must tell the same story.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Journal.h"
#include "PrivateCupsd.h"
#include "Process.h"
#include "Recipient.h"
#include "TempDir.h"
#include "XmlRpcReceiver.h"

namespace {

using quorvane::testsupport::Environment;
using quorvane::testsupport::PrivateCupsd;
using quorvane::testsupport::PrivateCupsdOptions;
using quorvane::testsupport::RunResult;
using quorvane::testsupport::TempDir;
using quorvane::testsupport::XmlRpcReceiver;

const std::vector<std::string> kEvents = {"job-created", "job-state-changed", "job-completed",
                                          "printer-state-changed"};

// Prints each check of the doctor's JSON as four fields, with ASCII's unit and record
// separators, which no finding holds.
constexpr const char* kReadJson = R"(
import json, sys
doc = json.load(sys.stdin)
assert set(doc) == {"checks"}, doc
for c in doc["checks"]:
    assert set(c) == {"verdict", "check", "found", "fix"}, c
    assert c["verdict"] in ("ok", "warn", "FAIL"), c
    sys.stdout.write("\x1f".join([c["verdict"], c["check"], c["found"], c["fix"]]) + "\x1e")
)";

struct Entry {
  std::string verdict, check, found, fix;
};

std::ostream& operator<<(std::ostream& os, const Entry& e) {
  return os << e.verdict << " | " << e.check << " | " << e.found << " | " << e.fix;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

struct Report {
  RunResult text;
  RunResult json;
  std::vector<Entry> entries;  // as Python read the JSON
};

std::ostream& operator<<(std::ostream& os, const Report& r) {
  return os << "text run: " << r.text << "\njson run: " << r.json;
}

struct HostOptions {
  // One subscription per list of events, each to the live receiver.
  std::vector<std::vector<std::string>> subscriptions = {kEvents};
  bool policyBlock = true;
};

// A print host as the README sets one up, in temp dirs: a private scheduler with the built
// notifier, the policy block and a queue, a receiver, and copies of the helpers with the PAM
// service file.
class Host {
 public:
  explicit Host(const HostOptions& options)
      : _cupsd(cupsdOptions(options)), _helpers("quorvane-doctor-helpers") {
    _cupsd.start();
    for (const auto& events : options.subscriptions) {
      _subscriptions.push_back(_cupsd.subscribe(_receiver.recipient(), events));
    }
    // The queue's directory belongs to the scheduler's user, as the notifier needs it.
    _cupsd.clientOk({"install", "-d", "-o", "lp", "-g", "lp", "-m", "0700", spoolDir()});
    writeConfig("SpoolDir " + spoolDir() + "\nSpoolLimit 1m\n");
    // The helpers as a build without a group installs them.
    for (const char* program : {QUORVANE_PAM_PROGRAM, QUORVANE_NSS_PROGRAM}) {
      _cupsd.clientOk(
          {"install", "-o", "root", "-g", "root", "-m", "0755", program, _helpers.path().string()});
    }
    quorvane::testsupport::writeFile(pamService(), "auth required pam_deny.so\n");
  }

  PrivateCupsd& cupsd() { return _cupsd; }
  XmlRpcReceiver& receiver() { return _receiver; }
  std::string etc() const { return (_cupsd.root() / "etc").string(); }
  std::string spoolDir() const { return (_cupsd.root() / "quorvane-spool").string(); }
  std::string pamService() const { return _helpers / "quorvane"; }
  std::string notifierDir() const { return (_cupsd.root() / "lib/notifier").string(); }
  void writeConfig(const std::string& text) const {
    quorvane::testsupport::writeFile(etc() + "/quorvane.conf", text);
  }

  RunResult doctor(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> argv = {QUORVANE_DOCTOR_PROGRAM, "--helper-dir",
                                     _helpers.path().string(), "--pam-service", pamService()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Environment env = _cupsd.clientEnvironment();
    env.set("CUPS_SERVERROOT", etc());
    quorvane::testsupport::RunOptions options;
    options.stdinFromNull = true;
    options.timeout = std::chrono::milliseconds(60000);
    return quorvane::testsupport::run(argv, env, options);
  }

  Report report() const {
    Report r{doctor(), doctor({"--json"}), {}};
    quorvane::testsupport::RunOptions options;
    options.input = r.json.out;
    const RunResult parsed =
        quorvane::testsupport::run({QUORVANE_PYTHON3, "-c", kReadJson}, Environment(), options);
    EXPECT_TRUE(parsed.exitedWith(0)) << parsed << "\n" << r.json.out;
    for (const std::string& record : split(parsed.out, '\x1e')) {
      std::vector<std::string> f = split(record, '\x1f');
      f.resize(4);
      r.entries.push_back({f[0], f[1], f[2], f[3]});
    }
    return r;
  }

 private:
  static PrivateCupsdOptions cupsdOptions(const HostOptions& options) {
    PrivateCupsdOptions o;
    o.notifier = QUORVANE_NOTIFIER_BINARY;
    o.systemOnlyPrinterSubscriptions = options.policyBlock;
    return o;
  }

  PrivateCupsd _cupsd;
  XmlRpcReceiver _receiver;
  TempDir _helpers;
  std::vector<int> _subscriptions;
};

// Times measured afresh in each run, as "#".
std::string withoutNumbers(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool digit = (c >= '0' && c <= '9') || c == '.';
    if (!digit) {
      out += c;
    } else if (out.empty() || out.back() != '#') {
      out += '#';
    }
  }
  return out;
}

// The text report says line for line what the JSON says: verdict, check and finding on one
// line, the first line of the fix under anything not ok.
void expectSameStory(const Report& r) {
  std::vector<std::string> lines = split(r.text.out, '\n');
  size_t at = 0;
  for (const Entry& e : r.entries) {
    ASSERT_LT(at, lines.size()) << "no text line for: " << e << "\n" << r.text.out;
    const std::string& line = lines[at++];
    EXPECT_EQ(line.rfind(e.verdict + " ", 0), 0u) << line;
    EXPECT_NE(line.find(" " + e.check + " "), std::string::npos) << line;
    const std::string found = withoutNumbers(e.found);
    EXPECT_EQ(withoutNumbers(line).substr(withoutNumbers(line).size() - found.size()), found)
        << line;
    if (e.verdict == "ok") {
      EXPECT_EQ(e.fix, "") << e;
      continue;
    }
    EXPECT_NE(e.fix, "") << e;
    ASSERT_LT(at, lines.size()) << r.text.out;
    EXPECT_EQ(lines[at], "      fix: " + split(e.fix, '\n')[0]) << e;
    at += split(e.fix, '\n').size();
  }
  EXPECT_EQ(at, lines.size()) << r.text.out;
  EXPECT_EQ(r.text.exitStatus, r.json.exitStatus) << r;
  EXPECT_EQ(r.text.err, "") << r;
}

class QuorvaneDoctor : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "a private cupsd needs root";
    if (!std::string(QUORVANE_PAM_GROUP).empty()) {
      GTEST_SKIP() << "built for a PAM group: the copies here are installed as without one";
    }
  }
};

TEST_F(QuorvaneDoctor, AHealthyHostIsAllOk) {
  Host host({});
  // A live chain: a job reaches the receiver before the doctor looks.
  host.cupsd().addPrinter("office", "Acme LaserWriter");
  host.cupsd().print("office");
  ASSERT_TRUE(host.receiver().waitForCalls(3)) << host.cupsd().errorLog();
  // The notifier keeps each event in its journal until the receiver has answered it: the last
  // ones may still wait a moment, which the doctor would rightly report.
  const quorvane::notifier::RecipientAddress address =
      quorvane::notifier::parseRecipientAddress(host.receiver().recipient());
  const std::string journal =
      quorvane::notifier::journalPath(host.spoolDir(), address.host, address.port);
  ASSERT_TRUE(quorvane::testsupport::waitFor(
      [&] {
        std::string error;
        const auto summary = quorvane::notifier::inspectJournal(journal, error);
        return summary && summary->waiting == 0;
      },
      std::chrono::milliseconds(30000)))
      << host.cupsd().errorLog();

  const Report r = host.report();
  ASSERT_TRUE(r.text.exitedWith(0)) << r;
  expectSameStory(r);
  std::vector<std::string> checks;
  for (const Entry& e : r.entries) {
    EXPECT_EQ(e.verdict, "ok") << e;
    if (checks.empty() || checks.back() != e.check) checks.push_back(e.check);
  }
  const std::vector<std::string> expected = {"Notifier installed",
                                             "Scheduler",
                                             "Subscriptions",
                                             "Server reachable",
                                             "Queue configuration",
                                             "Queue directory",
                                             "Queue waiting",
                                             "Queue space",
                                             "Notifier errors, 24 h",
                                             "Dropped events, 24 h",
                                             "Notifier crashes, 24 h",
                                             "Subscription policy",
                                             "PAM service",
                                             "PAM helper",
                                             "Name service"};
  EXPECT_EQ(checks, expected) << r.text.out;
}

// Journal records as the notifier takes them, `age` seconds old.
void queueEvents(Host& host, int count, int64_t age) {
  const quorvane::notifier::RecipientAddress address =
      quorvane::notifier::parseRecipientAddress(host.receiver().recipient());
  std::string error;
  bool busy = false;
  std::vector<quorvane::notifier::JournalNote> notes;
  auto journal = quorvane::notifier::Journal::open(
      quorvane::notifier::journalPath(host.spoolDir(), address.host, address.port), 1 << 20, error,
      busy, notes);
  ASSERT_TRUE(journal) << error;
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(journal->append("notification " + std::to_string(i), std::time(nullptr) - age),
              quorvane::notifier::Journal::AppendResult::Appended);
  }
  ASSERT_TRUE(journal->commit());
}

TEST_F(QuorvaneDoctor, NamesEachFaultAndItsMend) {
  struct Fault {
    const char* name;
    HostOptions options;
    std::function<void(Host&)> make;
    const char* verdict;
    const char* check;
    std::function<std::string(Host&)> found;  // a phrase of the finding
    std::function<std::string(Host&)> fix;    // a phrase of the mend
    bool fixRuns;                             // the mend is a shell command to run here
  };
  const auto text = [](const std::string& s) { return [s](Host&) { return s; }; };
  const auto none = [](Host&) {};
  HostOptions noSubscription;
  noSubscription.subscriptions = {};
  HostOptions twoSubscriptions;
  twoSubscriptions.subscriptions = {kEvents, kEvents};
  HostOptions withoutCompleted;
  // The scheduler delivers job-completed to a job-state-changed subscription too.
  withoutCompleted.subscriptions = {{"job-created", "printer-state-changed"}};
  HostOptions noPolicy;
  noPolicy.policyBlock = false;

  const Fault faults[] = {
      {"no subscription", noSubscription, none, "FAIL", "Subscriptions",
       text("no quorvane:// subscription: nothing is forwarded"),
       text("ipptool -t -d recipient=quorvane://SERVER:PORT ipp://localhost/ "), false},
      {"two subscriptions to the same server", twoSubscriptions, none, "FAIL", "Subscriptions",
       [](Host& h) {
         return "2 to 127.0.0.1:" + std::to_string(h.receiver().port()) +
                " (subscriptions 1, 2): every event is forwarded 2 times";
       },
       text("ipptool -t -d cancel=2 ipp://localhost/ "), false},
      {"a subscription without job-completed", withoutCompleted, none, "FAIL", "Subscriptions",
       text("leaves out job-state-changed and job-completed: no job is accounted"),
       text("ipptool -t -d cancel=1 ipp://localhost/ "), false},
      {"a group-writable notifier file",
       {},
       [](Host& h) { chmod(h.cupsd().notifierPath().c_str(), 0775); },
       "FAIL",
       "Notifier installed",
       text("the file is writable by group (0775)"),
       [](Host& h) { return "chmod go-w " + h.cupsd().notifierPath(); },
       true},
      {"a group-writable parent directory",
       {},
       [](Host& h) { chmod(h.notifierDir().c_str(), 0775); },
       "FAIL",
       "Notifier installed",
       [](Host& h) { return "its directory " + h.notifierDir() + " is writable by group (0775)"; },
       [](Host& h) { return "chmod go-w " + h.notifierDir(); },
       true},
      {"the server down",
       {},
       [](Host& h) { h.receiver().stop(); },
       "FAIL",
       "Server reachable",
       text("Connection refused"),
       [](Host& h) {
         return "start the print-management server at 127.0.0.1:" +
                std::to_string(h.receiver().port());
       },
       false},
      {"events waiting in the queue",
       {},
       [](Host& h) { queueEvents(h, 3, 120); },
       "warn",
       "Queue waiting",
       text(": 3 events waiting, the oldest for 2 min"),
       text("the notifier sends what waits"),
       false},
      {"events waiting over an hour",
       {},
       [](Host& h) { queueEvents(h, 1, 7300); },
       "FAIL",
       "Queue waiting",
       text(": 1 events waiting, the oldest for 2 h 1 min"),
       text("the notifier sends what waits"),
       false},
      {"a bad quorvane.conf line",
       {},
       [](Host& h) { h.writeConfig("SpoolDir " + h.spoolDir() + "\nRetryInterval soon\n"); },
       "FAIL",
       "Queue configuration",
       [](Host& h) { return h.etc() + "/quorvane.conf line 2: "; },
       [](Host& h) { return "correct that line of " + h.etc() + "/quorvane.conf"; },
       false},
      {"no policy block", noPolicy, none, "warn", "Subscription policy",
       text("<Policy default> in "), text("Require user @SYSTEM"), false},
      {"a missing PAM service file",
       {},
       [](Host& h) { unlink(h.pamService().c_str()); },
       "warn",
       "PAM service",
       text("quorvane is missing: PAM checks quorvane-pam's passwords with its"),
       [](Host& h) { return "quorvane.pam " + h.pamService(); },
       false},
  };

  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    Host host(fault.options);
    fault.make(host);
    const Report r = host.report();
    expectSameStory(r);
    const int status = std::string(fault.verdict) == "FAIL" ? 1 : 0;
    EXPECT_TRUE(r.text.exitedWith(status)) << r;

    const Entry* hit = nullptr;
    for (const Entry& e : r.entries) {
      if (e.check == fault.check && e.verdict == fault.verdict &&
          e.found.find(fault.found(host)) != std::string::npos) {
        hit = &e;
      }
    }
    ASSERT_NE(hit, nullptr) << "no " << fault.verdict << " " << fault.check << " line with \""
                            << fault.found(host) << "\":\n"
                            << r.text.out;
    EXPECT_NE(hit->fix.find(fault.fix(host)), std::string::npos) << *hit;
    // Nothing else is wrong: the fault is named once, and by the right check.
    for (const Entry& e : r.entries) {
      if (&e != hit && e.verdict != "ok") {
        ADD_FAILURE() << "another finding: " << e;
      }
    }
    if (fault.fixRuns) {
      const RunResult mended = quorvane::testsupport::run({"sh", "-c", hit->fix}, Environment());
      ASSERT_TRUE(mended.exitedWith(0)) << mended;
      const Report after = host.report();
      EXPECT_TRUE(after.text.exitedWith(0)) << after;
      for (const Entry& e : after.entries) EXPECT_EQ(e.verdict, "ok") << e;
    }
  }
}

TEST(QuorvaneDoctorUsage, TellsWrongUsageWithStatusTwo) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--bogus"}, {"--helper-dir"}, {"extra"}}) {
    std::vector<std::string> argv = {QUORVANE_DOCTOR_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult r = quorvane::testsupport::run(argv, Environment());
    EXPECT_TRUE(r.exitedWith(2)) << args[0] << ": " << r;
    EXPECT_EQ(r.out, "") << r;
    EXPECT_NE(r.err.find("Try 'quorvane-doctor --help'."), std::string::npos) << r;
  }
  const RunResult help =
      quorvane::testsupport::run({QUORVANE_DOCTOR_PROGRAM, "--help"}, Environment());
  EXPECT_TRUE(help.exitedWith(0)) << help;
  EXPECT_NE(help.out.find("Exit status: 0 when nothing FAILs"), std::string::npos) << help;
}

}  // namespace
