// quorvane-doctor against a private scheduler: a healthy host, then one situation at a time in
// which jobs are lost or the doctor could not look, each with the line the doctor must print.
// Every run is made twice, as text and as --json, and Python's json module reads the JSON:
// both must tell the same story, every check id must be there, and every fix the doctor gives
// is run through bash -c as an administrator would paste it.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "EventFacts.h"
#include "Journal.h"
#include "PrivateCupsd.h"
#include "Process.h"
#include "Recipient.h"
#include "ServerJournals.h"
#include "StatusFile.h"
#include "TempDir.h"
#include "TestCertificates.h"
#include "XmlRpcReceiver.h"
#include "XmlRpcTls.h"

namespace {

using quorvane::testsupport::BackgroundProcess;
using quorvane::testsupport::Environment;
using quorvane::testsupport::PrivateCupsd;
using quorvane::testsupport::PrivateCupsdOptions;
using quorvane::testsupport::RunResult;
using quorvane::testsupport::TempDir;
using quorvane::testsupport::TestCertificates;
using quorvane::testsupport::XmlRpcReceiver;
using std::chrono::milliseconds;

// The subscription a healthy host has. The situation that leaves out job-state-changed and
// job-completed must be reported as FAIL, so an event removed here can turn every healthy host in
// these tests into a broken one.
const std::vector<std::string> kEvents = {"job-created", "job-state-changed", "job-completed",
                                          "printer-state-changed"};

// The names of this host a receiver's certificate holds.
const std::vector<std::string> kLocalNames = {"DNS:localhost", "IP:127.0.0.1", "IP:::1"};

quorvane::testsupport::XmlRpcReceiverOptions tlsReceiver(
    const quorvane::testsupport::TestCertificates::Issued& certificate,
    const std::string& host = "127.0.0.1") {
  quorvane::testsupport::XmlRpcReceiverOptions options;
  options.host = host;
  options.certFile = certificate.certFile;
  options.keyFile = certificate.keyFile;
  return options;
}

// Every check id, in the report's order: the same set in every run, whatever is found.
const std::vector<std::string> kIds = {
    "doctor.privileges",   "notifier.installed", "scheduler.answers",    "subscriptions.list",
    "subscriptions.owner", "server.xmlrpc",      "server.tls",           "server.calls",
    "queue.config",        "queue.mode",         "queue.directory",      "queue.journals",
    "queue.waiting",       "queue.set-aside",    "queue.space",          "log.errors",
    "log.dropped",         "log.crashes",        "policy.subscriptions", "pam.service",
    "pam.helper",          "nss.helper"};

// Prints each check of the doctor's JSON as seven fields, with ASCII's separators, which no
// finding holds; the document's status first.
constexpr const char* kReadJson = R"(
import json, sys
doc = json.load(sys.stdin)
assert set(doc) == {"status", "exit_status", "version", "checks"}, doc
assert doc["status"] == ["ok", "warn", "FAIL", "unknown"][doc["exit_status"]], doc
assert doc["version"], doc
sys.stdout.write(doc["status"] + "\x1e")
for c in doc["checks"]:
    assert set(c) - {"server"} == {"id", "verdict", "check", "found", "fix", "notes"}, c
    assert c["verdict"] in ("ok", "warn", "FAIL", "skip"), c
    fields = [c["id"], c["verdict"], c["check"], c.get("server", ""), c["found"], c["fix"],
              "\x1d".join(c["notes"])]
    sys.stdout.write("\x1f".join(fields) + "\x1e")
)";

// One check as kReadJson prints it, with the fields in the same order. The server is empty when
// the JSON has none, the fix may hold several lines, and one id may come with several entries.
struct Entry {
  std::string id, verdict, check, server, found, fix;
  std::vector<std::string> notes;
};

std::ostream& operator<<(std::ostream& os, const Entry& e) {
  os << e.verdict << " | " << e.id << " | " << e.server << " | " << e.found << " | " << e.fix;
  for (const std::string& note : e.notes) os << " | note: " << note;
  return os;
}

// Empty parts between separators are kept, but nothing is added after a final separator:
// "a\n\nb\n" gives "a", "" and "b", and an empty text gives no parts. Host::report and
// expectSameStory both count on this, since the records and the text report end with their
// separator.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

// The two runs follow one another, so a time measured in one may differ from the same time in the
// other. Only the JSON run fills the status and entries; expectSameStory then holds the text run
// against them.
struct Report {
  RunResult text;
  RunResult json;
  std::string status;
  std::vector<Entry> entries;  // as Python read the JSON

  // Id and verdict must match exactly, the phrase anywhere in the finding, and the first match
  // wins. The pointer leads into entries, so it holds only while this Report lives and its entries
  // are left alone. Null means no such line.
  const Entry* find(const std::string& id, const std::string& verdict,
                    const std::string& phrase) const {
    for (const Entry& e : entries) {
      if (e.id == id && e.verdict == verdict && e.found.find(phrase) != std::string::npos) {
        return &e;
      }
    }
    return nullptr;
  }
};

std::ostream& operator<<(std::ostream& os, const Report& r) {
  return os << "text run: " << r.text << "\njson run: " << r.json;
}

// A file that cannot be opened gives an empty string, not an error, so a caller has to know that
// the file is there.
std::string readWhole(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Opened for appending, so the lines the scheduler has already written to its log stay in front of
// the added ones.
void appendTo(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::app);
  out << text;
}

// The scheduler's stamp for now, as its log lines begin.
std::string logStamp() {
  // The time is taken as UTC because the format writes the offset +0000 as fixed text; local time
  // would shift the stamp by the zone's offset and could move a fresh line out of the last day.
  // The result has 28 characters, well within the buffer.
  const std::time_t now = std::time(nullptr);
  std::tm tm = {};
  gmtime_r(&now, &tm);
  char text[64];
  std::strftime(text, sizeof text, "[%d/%b/%Y:%H:%M:%S +0000]", &tm);
  return text;
}

struct HostOptions {
  // One subscription per list of events, each to the live receiver.
  std::vector<std::vector<std::string>> subscriptions = {kEvents};
  bool policyBlock = true;
  bool queue = true;  // quorvane.conf with SpoolDir
  // The receiver: on IPv6, or over TLS (then subscribed as quorvanes://).
  quorvane::testsupport::XmlRpcReceiverOptions receiver;
  std::string config;  // more lines of quorvane.conf: TLSCAFile, TLSPin
};

// A print host as docs/install.md sets one up, in temp dirs: a private scheduler with the built
// notifier (PrivateCupsd links notifier/quorvanes to it, as the package does), the policy block and
// a queue, a receiver, and copies of the helpers with the PAM service file.
class Host {
 public:
  explicit Host(const HostOptions& options)
      : _cupsd(cupsdOptions(options)),
        _receiver(options.receiver),
        _receiverHost(options.receiver.host),
        _helpers("quorvane-doctor-helpers") {
    _cupsd.start();
    for (const auto& events : options.subscriptions) {
      _cupsd.subscribe(_receiver.recipient(), events);
    }
    // The queue's directory belongs to the scheduler's user, as the notifier needs it.
    _cupsd.clientOk({"install", "-d", "-o", "lp", "-g", "lp", "-m", "0700", spoolDir()});
    if (options.queue) {
      writeConfig("SpoolDir " + spoolDir() + "\nSpoolLimit 1m\n" + options.config);
    } else if (!options.config.empty()) {
      writeConfig(options.config);
    }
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
  std::string tlsNotifierPath() const { return _cupsd.notifierPath() + "s"; }
  std::string receiverServer() const {
    return quorvane::notifier::hostAndPort(_receiverHost, _receiver.port());
  }
  std::string journal(const std::string& host, uint16_t port) const {
    return quorvane::notifier::journalPath(spoolDir(), host, port);
  }
  std::string receiverJournal() const { return journal(_receiverHost, _receiver.port()); }
  void writeConfig(const std::string& text) const {
    quorvane::testsupport::writeFile(etc() + "/quorvane.conf", text);
  }

  // The doctor as root, or as `user` through setpriv.
  RunResult doctor(const std::vector<std::string>& extra, const std::string& user) const {
    std::vector<std::string> argv;
    if (!user.empty()) {
      const passwd* pw = getpwnam(user.c_str());
      argv = {"setpriv", "--reuid=" + user, "--regid=" + std::to_string(pw->pw_gid),
              "--init-groups", "--"};
    }
    argv.insert(argv.end(), {QUORVANE_DOCTOR_PROGRAM, "--helper-dir", _helpers.path().string(),
                             "--pam-service", pamService()});
    argv.insert(argv.end(), extra.begin(), extra.end());
    // The default bound is for a monitoring system's schedule; what a test judges must not
    // depend on how loaded the machine is, but for the test of the bound itself.
    if (std::find(extra.begin(), extra.end(), "--timeout") == extra.end()) {
      argv.insert(argv.end(), {"--timeout", "60"});
    }
    Environment env = _cupsd.clientEnvironment();
    env.set("CUPS_SERVERROOT", etc());
    quorvane::testsupport::RunOptions options;
    options.stdinFromNull = true;
    options.timeout = milliseconds(120000);
    return quorvane::testsupport::run(argv, env, options);
  }

  Report report(const std::string& user = "", const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> json = extra;
    json.emplace_back("--json");
    Report r{doctor(extra, user), doctor(json, user), {}, {}};
    quorvane::testsupport::RunOptions options;
    options.input = r.json.out;
    const RunResult parsed =
        quorvane::testsupport::run({QUORVANE_PYTHON3, "-c", kReadJson}, Environment(), options);
    EXPECT_TRUE(parsed.exitedWith(0)) << parsed << "\n--- the doctor's JSON run ---\n" << r.json;
    std::vector<std::string> records = split(parsed.out, '\x1e');
    if (!records.empty()) {
      r.status = records[0];
      records.erase(records.begin());
    }
    for (const std::string& record : records) {
      std::vector<std::string> f = split(record, '\x1f');
      f.resize(7);
      r.entries.push_back({f[0], f[1], f[2], f[3], f[4], f[5], {}});
      if (!f[6].empty()) r.entries.back().notes = split(f[6], '\x1d');
    }
    return r;
  }

 private:
  // Static because it runs in the constructor's initializer list, before any member of the Host
  // exists.
  static PrivateCupsdOptions cupsdOptions(const HostOptions& options) {
    PrivateCupsdOptions o;
    o.notifier = QUORVANE_NOTIFIER_BINARY;
    o.systemOnlyPrinterSubscriptions = options.policyBlock;
    return o;
  }

  PrivateCupsd _cupsd;
  XmlRpcReceiver _receiver;
  std::string _receiverHost;
  TempDir _helpers;
};

// Times measured afresh in each run, as "#".
std::string withoutNumbers(const std::string& text) {
  // A whole run of digits and points becomes one "#", so "9.8 s" and "10 s" both become "# s" and
  // compare equal even where their lengths differ. An address with its port becomes "#:#", so this
  // comparison cannot tell two servers apart by number. A full stop counts as part of a number
  // too.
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

// 'label'=value[UOM];[warn];[crit];[min];[max], the label without ' or =, the value a
// number, the thresholds numbers or empty.
bool isPerfItem(const std::string& item) {
  const auto number = [](const std::string& text, bool empty) {
    if (text.empty()) return empty;
    size_t digits = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '-' && i == 0) continue;
      if (c == '.') continue;
      if (c < '0' || c > '9') return false;
      ++digits;
    }
    return digits > 0;
  };
  if (item.size() < 5 || item[0] != '\'') return false;
  const size_t close = item.find('\'', 1);
  if (close == std::string::npos || close == 1 || item.compare(close, 2, "'=") != 0) return false;
  if (item.substr(1, close - 1).find('=') != std::string::npos) return false;
  std::vector<std::string> fields = split(item.substr(close + 2), ';');
  if (fields.empty() || fields.size() > 5) return false;
  std::string value = fields[0];
  for (const char* uom : {"s", "c", "%", "B"}) {
    if (value.size() > 1 && value.substr(value.size() - 1) == uom) value.pop_back();
  }
  if (!number(value, false)) return false;
  for (size_t i = 1; i < fields.size(); ++i) {
    if (!number(fields[i], true)) return false;
  }
  return true;
}

// A monitoring plugin's first line: its word for the exit status, a summary, and performance
// data as the monitoring-plugins guidelines lay it out, 'label'=value[UOM];warn;crit;min;max.
void expectPluginLine(const std::string& line, int status) {
  const std::string word = std::vector<std::string>{"OK", "WARNING", "CRITICAL", "UNKNOWN"}[status];
  EXPECT_EQ(line.rfind("QUORVANE " + word + " - ", 0), 0u) << line;
  const size_t bar = line.find(" | ");
  if (bar == std::string::npos) return;
  EXPECT_EQ(line.find('|', bar + 3), std::string::npos) << line;
  const std::string perf = line.substr(bar + 3);
  size_t labels = 0;
  for (size_t from = 0; from < perf.size();) {
    // A label is quoted and may hold blanks: an item ends at the first blank after its '='.
    const size_t equals = perf.find('=', from);
    ASSERT_NE(equals, std::string::npos) << perf;
    size_t end = perf.find(' ', equals);
    if (end == std::string::npos) end = perf.size();
    const std::string item = perf.substr(from, end - from);
    EXPECT_TRUE(isPerfItem(item)) << item;
    ++labels;
    from = end + 1;
  }
  EXPECT_EQ(labels % 7, 0u) << "seven figures per server: " << perf;
}

// The Prometheus text format of the doctor's run, read by the Python client's own parser
// (and by promtool where it is installed): each check id of `r` once, with the value of its
// worst verdict, and the queue's figures of `server`. Returns the samples as "NAME{LABELS}
// VALUE" lines.
constexpr const char* kReadMetrics = R"PY(
import sys
from prometheus_client.parser import text_string_to_metric_families
for family in text_string_to_metric_families(sys.stdin.read()):
    for s in family.samples:
        labels = ",".join(k + "=" + v for k, v in sorted(s.labels.items()))
        print(family.type, s.name + "{" + labels + "}", int(s.value))
)PY";

void expectMetrics(const RunResult& prometheus, const Report& r, const std::string& server,
                   uint64_t accepted) {
  EXPECT_TRUE(prometheus.exitedWith(r.text.exitStatus)) << prometheus;
  quorvane::testsupport::RunOptions options;
  options.input = prometheus.out;
  const RunResult parsed =
      quorvane::testsupport::run({QUORVANE_PYTHON3, "-c", kReadMetrics}, Environment(), options);
  ASSERT_TRUE(parsed.exitedWith(0)) << parsed << "\n--- the doctor's output ---\n" << prometheus;
  const std::vector<std::string> samples = split(parsed.out, '\n');
  const auto has = [&](const std::string& sample) {
    return std::find(samples.begin(), samples.end(), sample) != samples.end();
  };
  std::map<std::string, int> worst;
  const std::map<std::string, int> value = {{"ok", 0}, {"warn", 1}, {"FAIL", 2}, {"skip", 3}};
  const std::map<std::string, int> rank = {{"ok", 0}, {"warn", 1}, {"skip", 2}, {"FAIL", 3}};
  std::map<std::string, std::string> verdict;
  for (const Entry& e : r.entries) {
    if (!verdict.count(e.id) || rank.at(e.verdict) > rank.at(verdict[e.id]))
      verdict[e.id] = e.verdict;
  }
  for (const auto& [id, v] : verdict) {
    EXPECT_TRUE(has("gauge quorvane_check_status{check=" + id + "} " + std::to_string(value.at(v))))
        << id << " " << v << "\n"
        << parsed.out;
  }
  size_t checks = 0;
  for (const std::string& sample : samples) {
    checks += sample.rfind("gauge quorvane_check_status{", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(checks, verdict.size()) << parsed.out;
  EXPECT_TRUE(has("gauge quorvane_backlog_events{server=" + server + "} 0")) << parsed.out;
  EXPECT_TRUE(has("gauge quorvane_dead_letter_events{server=" + server + "} 0")) << parsed.out;
  EXPECT_TRUE(has("counter quorvane_events_total{result=accepted,server=" + server + "} " +
                  std::to_string(accepted)))
      << parsed.out;
  EXPECT_TRUE(has("counter quorvane_events_total{result=lost,server=" + server + "} 0"))
      << parsed.out;
  if (::access("/usr/bin/promtool", X_OK) == 0) {
    const RunResult lint = quorvane::testsupport::run({"/usr/bin/promtool", "check", "metrics"},
                                                      Environment(), options);
    EXPECT_TRUE(lint.exitedWith(0)) << lint;
  }
}

// The text report says line for line what the JSON says: verdict, check and finding on one
// line, then under anything not ok its fix and each note on lines of their own. Every id is
// there, the exit status is the monitoring plugins' for the verdicts, and anything not ok says
// what to do.
void expectSameStory(const Report& r) {
  std::vector<std::string> lines = split(r.text.out, '\n');
  ASSERT_FALSE(lines.empty()) << r;
  const std::string& plugin = lines[0];
  size_t at = 1;
  std::vector<std::string> ids;
  bool fail = false, skip = false, warn = false;
  for (const Entry& e : r.entries) {
    if (ids.empty() || ids.back() != e.id) ids.push_back(e.id);
    fail = fail || e.verdict == "FAIL";
    skip = skip || e.verdict == "skip";
    warn = warn || e.verdict == "warn";
    ASSERT_LT(at, lines.size()) << "no text line for: " << e << "\n" << r.text.out;
    const std::string& line = lines[at++];
    EXPECT_EQ(line.rfind(e.verdict + " ", 0), 0u) << line;
    EXPECT_NE(line.find(" " + e.check + " "), std::string::npos) << line;
    const std::string found = withoutNumbers(e.found);
    const std::string shown = withoutNumbers(line);
    ASSERT_GE(shown.size(), found.size()) << line;
    EXPECT_EQ(shown.substr(shown.size() - found.size()), found) << line;
    if (e.verdict == "ok") {
      EXPECT_EQ(e.fix, "") << e;
      EXPECT_TRUE(e.notes.empty()) << e;
      continue;
    }
    // A skip's finding says why it could not look; anything found wrong says what to do.
    if (e.verdict != "skip") {
      EXPECT_TRUE(!e.fix.empty() || !e.notes.empty()) << "nothing to do for: " << e;
    }
    if (!e.fix.empty()) {
      ASSERT_LT(at, lines.size()) << r.text.out;
      EXPECT_EQ(lines[at], "      fix: " + split(e.fix, '\n')[0]) << e;
      at += split(e.fix, '\n').size();
    }
    for (const std::string& note : e.notes) {
      ASSERT_LT(at, lines.size()) << r.text.out;
      EXPECT_EQ(lines[at++], "      note: " + note) << e;
    }
  }
  EXPECT_EQ(at, lines.size()) << r.text.out;
  EXPECT_EQ(ids, kIds) << r.text.out;
  const int status = fail ? 2 : skip ? 3 : warn ? 1 : 0;
  expectPluginLine(plugin, status);
  EXPECT_TRUE(r.text.exitedWith(status)) << r;
  EXPECT_TRUE(r.json.exitedWith(status)) << r;
  EXPECT_EQ(r.status, (std::vector<std::string>{"ok", "warn", "FAIL", "unknown"}[status])) << r;
  EXPECT_EQ(r.text.err, "") << r;
}

// Runs a fix as an administrator pastes it: bash, without the doctor's environment.
RunResult runFix(const std::string& fix) {
  // With CUPS_SERVER unset, a fix reaches the private scheduler only if its own text names it.
  // Input comes from the null device, so a command that asks a question gets end of file instead
  // of waiting for an answer.
  quorvane::testsupport::RunOptions options;
  options.stdinFromNull = true;
  options.timeout = milliseconds(60000);
  return quorvane::testsupport::run({"bash", "-c", fix}, Environment().unset("CUPS_SERVER"),
                                    options);
}

class QuorvaneDoctor : public ::testing::Test {
 protected:
  // Skipping here keeps the test body from running at all, so no Host is built. The tests outside
  // this fixture start no scheduler and run without root as well.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "a private cupsd needs root";
    if (!std::string(QUORVANE_PAM_GROUP).empty()) {
      GTEST_SKIP() << "built for a PAM group: the copies here are installed as without one";
    }
  }
};

// False also when the journal cannot be read or does not exist yet, so a loop that waits on this
// goes on polling instead of taking a missing file for an empty queue.
bool nothingWaits(const std::string& journal) {
  std::string error;
  const auto summary = quorvane::notifier::inspectJournal(journal, error);
  return summary && summary->waiting == 0;
}

// The notifier's status file beside the receiver's journal, once it is there.
std::optional<quorvane::notifier::DeliveryStatus> receiverStatus(const Host& h) {
  std::string status = h.receiverJournal();
  status.replace(status.rfind(".journal"), std::string::npos, ".status");
  std::string error;
  return quorvane::notifier::readDeliveryStatus(status, error);
}

// A server that refused the calls and a notifier killed meanwhile, both mended: a call accepted
// after them and a notifier started since end their lines in the error log, which then are
// notes, and the host is all ok again.
TEST_F(QuorvaneDoctor, TroubleThatIsOverEndsItsWarnings) {
  HostOptions options;
  options.config = "RetryInterval 1\n";
  Host host(options);
  const auto logged = [&](const std::string& line) {
    return quorvane::testsupport::waitFor(
        [&] { return host.cupsd().errorLog().find(line) != std::string::npos; },
        milliseconds(30000));
  };
  host.receiver().setReply("rc-error");
  host.cupsd().addPrinter("office", "Acme LaserWriter");
  host.cupsd().print("office");
  ASSERT_TRUE(
      logged("[Notifier] quorvane: call to " + host.receiverServer() + " failed: no such printer"))
      << host.cupsd().errorLog();
  ASSERT_TRUE(quorvane::testsupport::waitFor(
      [&] {
        const auto status = receiverStatus(host);
        return status && status->failed > 0 && nothingWaits(host.receiverJournal());
      },
      milliseconds(30000)));
  const auto killed = receiverStatus(host);
  if (!killed) FAIL() << "no status file";
  ASSERT_EQ(kill(static_cast<pid_t>(killed->pid), SIGKILL), 0);
  ASSERT_TRUE(logged("PID " + std::to_string(killed->pid) + " (")) << host.cupsd().errorLog();
  const time_t trouble = time(nullptr);

  // Mended in a later second than any line of the trouble, as the log's stamps tell seconds;
  // the refused events sent again as the doctor's fix says.
  host.receiver().setReply("ok");
  ASSERT_TRUE(
      quorvane::testsupport::waitFor([&] { return time(nullptr) > trouble; }, milliseconds(30000)));
  const Report before = host.report();
  for (const Entry& e : before.entries) {
    if (e.fix.empty()) continue;
    const RunResult mended = runFix(e.fix);
    EXPECT_TRUE(mended.exitedWith(0)) << e << "\n" << mended;
  }
  host.cupsd().print("office");
  ASSERT_TRUE(quorvane::testsupport::waitFor(
      [&] {
        const auto status = receiverStatus(host);
        return status && status->pid != killed->pid && status->lastAccepted > trouble &&
               status->backlog == 0 && status->deadLetters == 0 &&
               nothingWaits(host.receiverJournal());
      },
      milliseconds(60000)))
      << host.cupsd().errorLog();

  const Report r = host.report();
  expectSameStory(r);
  EXPECT_TRUE(r.text.exitedWith(0)) << r;
  for (const Entry& e : r.entries) EXPECT_EQ(e.verdict, "ok") << e;
  for (const char* id : {"log.errors", "log.crashes"}) {
    EXPECT_NE(r.find(id, "ok", " older, before "), nullptr) << r.text.out;
  }
}

// The queue mode check quotes the log's word on a notifier without its queue only when the
// running notifier wrote it: a line an earlier notifier left tells of another cause.
TEST_F(QuorvaneDoctor, QuotesOnlyTheRunningNotifiersLine) {
  HostOptions options;
  options.queue = false;
  Host host(options);
  host.cupsd().addPrinter("office", "Acme LaserWriter");
  host.cupsd().print("office");
  ASSERT_TRUE(host.receiver().waitForCalls(3)) << host.cupsd().errorLog();
  std::tm tm = {};
  const time_t now = time(nullptr);
  // Within the day, yet before the notifier that runs now started.
  const time_t before = now - 3600;
  char stamp[64];
  gmtime_r(&before, &tm);
  std::strftime(stamp, sizeof stamp, "[%d/%b/%Y:%H:%M:%S +0000]", &tm);
  appendTo(host.cupsd().errorLogPath(),
           std::string("E ") + stamp +
               " [Notifier] quorvane: spool directory /gone: No such file or directory; "
               "forwarding without the delivery queue\n");
  host.writeConfig("SpoolDir " + host.spoolDir() + "\nSpoolLimit 1m\n");

  const Report r = host.report();
  const Entry* mode = r.find("queue.mode", "FAIL", "runs without the queue that");
  if (mode == nullptr) FAIL() << r.text.out;
  EXPECT_EQ(mode->found.find("the log's last word on it"), std::string::npos) << *mode;
}

TEST_F(QuorvaneDoctor, AHealthyHostIsAllOk) {
  Host host({});
  // A live chain: a job reaches the receiver before the doctor looks.
  host.cupsd().addPrinter("office", "Acme LaserWriter");
  host.cupsd().print("office");
  ASSERT_TRUE(host.receiver().waitForCalls(3)) << host.cupsd().errorLog();
  // The notifier keeps each event in its journal until the receiver has answered it: the last
  // ones may still wait a moment, which the doctor would rightly report.
  ASSERT_TRUE(quorvane::testsupport::waitFor([&] { return nothingWaits(host.receiverJournal()); },
                                             milliseconds(30000)))
      << host.cupsd().errorLog();

  const Report r = host.report();
  expectSameStory(r);
  ASSERT_TRUE(r.text.exitedWith(0)) << r;
  for (const Entry& e : r.entries) EXPECT_EQ(e.verdict, "ok") << e;
  // It proved the server with a call that is no event, and saw the notifier hold its journal.
  EXPECT_NE(r.find("server.xmlrpc", "ok", "answers XML-RPC"), nullptr) << r.text.out;
  EXPECT_NE(r.find("queue.mode", "ok", "1 notifier running, each with its journal"), nullptr)
      << r.text.out;
  for (const auto& call : host.receiver().calls()) {
    EXPECT_EQ(call.method.rfind("cups-event.", 0), 0u) << call;
  }
  EXPECT_NE(r.find("scheduler.answers", "ok", "(chosen by CUPS_SERVER)"), nullptr) << r.text.out;
  const std::string server = "127.0.0.1:" + std::to_string(host.receiver().port());
  uint64_t events = 0;
  for (const auto& call : host.receiver().calls()) {
    events += call.method.rfind("cups-event.", 0) == 0 ? 1 : 0;
  }
  // The notifier rewrites its status file within a second of a change.
  ASSERT_TRUE(quorvane::testsupport::waitFor(
      [&] {
        std::string error;
        const auto status = quorvane::notifier::readDeliveryStatus(
            quorvane::notifier::statusFilePath(host.receiverJournal()), error);
        return status && status->acceptedTotal == events;
      },
      milliseconds(30000)));
  const RunResult prometheus = host.doctor({"--prometheus"}, "");
  expectMetrics(prometheus, r, server, events);
  // As the timer's service writes it: the same text, in the file alone, whole.
  const TempDir collector("quorvane-textfile");
  const std::string file = (collector.path() / "quorvane.prom").string();
  const RunResult written = host.doctor({"--prometheus", "--output", file}, "");
  EXPECT_TRUE(written.exitedWith(0)) << written;
  EXPECT_EQ(written.out, "") << written;
  EXPECT_EQ(readWhole(file), prometheus.out);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(collector.path()),
                          std::filesystem::directory_iterator()),
            1)
      << "no temporary file left beside it";
}

// Two subscriptions to one server run two notifiers for it, the second with a journal of its
// own: the doctor FAILs the subscriptions, as the server gets every event twice, and finds
// each notifier with its journal and every journal read.
TEST_F(QuorvaneDoctor, FindsBothNotifiersOfTwoSubscriptionsToOneServerWithTheirJournals) {
  HostOptions options;
  options.subscriptions = {kEvents, kEvents};
  Host host(options);
  host.cupsd().addPrinter("office", "Acme LaserWriter");
  host.cupsd().print("office");
  const std::string second = quorvane::notifier::numberedJournalPath(host.receiverJournal(), 2);
  // The second notifier delivers once it has waited its few seconds for the first journal;
  // the server has every event of both subscriptions (1 and 2, made first) once it has as many
  // calls as the scheduler counts events.
  const auto delivered = [&] {
    int events = 0;
    for (const auto& call : host.receiver().calls()) {
      events += call.method.rfind("cups-event.", 0) == 0 ? 1 : 0;
    }
    return events;
  };
  ASSERT_TRUE(quorvane::testsupport::waitFor(
      [&] {
        const int generated = host.cupsd().nextEventId(1) - 1 + host.cupsd().nextEventId(2) - 1;
        return generated >= 6 && delivered() >= generated && nothingWaits(host.receiverJournal()) &&
               std::filesystem::exists(second) && nothingWaits(second);
      },
      milliseconds(60000)))
      << host.cupsd().errorLog();

  const Report r = host.report();
  expectSameStory(r);
  const std::string server = host.receiverServer();
  EXPECT_NE(r.find("subscriptions.list", "FAIL", "every event is forwarded 2 times"), nullptr)
      << r.text.out;
  EXPECT_NE(r.find("queue.mode", "ok", "2 notifiers running, each with its journal"), nullptr)
      << r.text.out;
  EXPECT_NE(r.find("queue.waiting", "ok", server + ": nothing waiting"), nullptr) << r.text.out;
  EXPECT_NE(r.find("queue.waiting", "ok", server + ", journal 2: nothing waiting"), nullptr)
      << r.text.out;
  EXPECT_NE(r.find("queue.journals", "ok", "2 in " + host.spoolDir()), nullptr) << r.text.out;
  for (const Entry& e : r.entries) {
    if (e.id != "subscriptions.list") {
      EXPECT_EQ(e.verdict, "ok") << e;
    }
  }
}

// A job goes through to the receiver and nothing waits: the notifier reaches the server as the
// host is set up.
void deliverAJob(Host& host) {
  host.cupsd().addPrinter("office", "Acme LaserWriter");
  host.cupsd().print("office");
  ASSERT_TRUE(host.receiver().waitForCalls(3)) << host.cupsd().errorLog();
  ASSERT_TRUE(quorvane::testsupport::waitFor([&] { return nothingWaits(host.receiverJournal()); },
                                             milliseconds(30000)))
      << host.cupsd().errorLog();
}

// One way to reach a server, and what the doctor says of its TLS.
struct Reached {
  const char* name;
  HostOptions options;
  std::string tlsVerdict;
  std::function<std::string(Host&)> tls;  // a phrase of server.tls
  std::vector<std::string> oneOf;         // server.tls also holds one of these; none: no more
};

// Where the notifier delivers, the doctor finds the same server answering, by the same way, and
// names it as the subscription does.
void expectReachedAsTheNotifierReachesIt(const Reached& c) {
  SCOPED_TRACE(c.name);
  Host host(c.options);
  deliverAJob(host);
  const Report r = host.report();
  expectSameStory(r);
  for (const Entry& e : r.entries) {
    if (e.id != "server.tls") {
      EXPECT_EQ(e.verdict, "ok") << e;
    }
  }
  const std::string server = host.receiverServer();
  EXPECT_NE(r.find("subscriptions.list", "ok", " to " + server + ": "), nullptr) << r.text.out;
  EXPECT_NE(r.find("server.xmlrpc", "ok", server + " ("), nullptr) << r.text.out;
  EXPECT_NE(r.find("queue.waiting", "ok", server + ": nothing waiting"), nullptr) << r.text.out;
  const Entry* tls = r.find("server.tls", c.tlsVerdict, c.tls(host));
  ASSERT_NE(tls, nullptr) << r.text.out;
  if (!c.oneOf.empty()) {
    EXPECT_TRUE(std::any_of(c.oneOf.begin(), c.oneOf.end(), [&](const std::string& phrase) {
      return tls->found.find(phrase) != std::string::npos;
    })) << *tls;
  }
}

bool haveIPv6Loopback() {
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 address = {};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return bound;
}

// A server listening on ::1 alone, subscribed as quorvane://[::1]:PORT: the doctor resolves
// and connects as the notifier does, and names it in brackets wherever it shows, the journal's
// server included.
TEST_F(QuorvaneDoctor, ReachesAServerOnIPv6AsTheNotifierDoes) {
  if (!haveIPv6Loopback()) GTEST_SKIP() << "this host has no IPv6 loopback address ::1";
  TestCertificates certs;
  const auto certificate = certs.issue("localhost", kLocalNames);
  HostOptions plain;
  plain.receiver.host = "::1";
  HostOptions overTls;
  overTls.receiver = tlsReceiver(certificate, "::1");
  overTls.config = "TLSCAFile " + certs.caFile() + "\n";
  const std::vector<Reached> ways = {
      {"quorvane://[::1]:PORT",
       plain,
       "ok",
       [](Host&) { return std::string("no quorvanes:// subscription"); },
       {}},
      {"quorvanes://[::1]:PORT",
       overTls,
       "ok",
       [](Host& h) { return h.receiverServer() + ": verified by the CA file "; },
       {}},
  };
  for (const Reached& way : ways) expectReachedAsTheNotifierReachesIt(way);
}

// Each quorvanes:// server the notifier delivers to: by what it was verified, until when its
// certificate is valid, and a warning three weeks before that ends.
TEST_F(QuorvaneDoctor, TellsByWhatEachTlsServerIsVerifiedAndUntilWhen) {
  TestCertificates certs;
  const int64_t before = std::time(nullptr);
  const auto trusted = certs.issue("localhost", kLocalNames);
  const int64_t after = std::time(nullptr);
  const auto selfSigned = certs.issue("localhost", kLocalNames, {true, 30, false});
  const auto endsSoon = certs.issue("localhost", kLocalNames, {false, 10, false});
  HostOptions byCaFile;
  byCaFile.receiver = tlsReceiver(trusted);
  byCaFile.config = "TLSCAFile " + certs.caFile() + "\n";
  HostOptions byPin;
  byPin.receiver = tlsReceiver(selfSigned);
  byPin.config = "TLSPin " + trusted.pin + ";" + selfSigned.pin + "\n";
  HostOptions soon;
  soon.receiver = tlsReceiver(endsSoon);
  soon.config = byCaFile.config;
  // The certificate ends 30 days from when it was made, which may straddle a minute.
  constexpr int64_t kThirtyDays = int64_t{30} * 86400;
  const std::vector<Reached> ways = {
      {"the CA file",
       byCaFile,
       "ok",
       [&](Host& h) {
         return h.receiverServer() + ": verified by the CA file " + certs.caFile() +
                " (TLSCAFile); certificate for localhost, 127.0.0.1, ::1, issued by CN=Quorvane "
                "Test CA, valid until ";
       },
       {XmlRpc::tlsTimeText(before + kThirtyDays), XmlRpc::tlsTimeText(after + kThirtyDays)}},
      {"a self-signed certificate and its pin",
       byPin,
       "ok",
       [&](Host& h) {
         return h.receiverServer() + ": verified by its key's pin (TLSPin in " + h.etc() +
                "/quorvane.conf); certificate for localhost, 127.0.0.1, ::1, self-signed, valid "
                "until ";
       },
       {}},
      {"a certificate that ends in 10 days",
       soon,
       "warn",
       [](Host& h) { return h.receiverServer() + ": verified by the CA file "; },
       {", in 9 d 23 h: from then on the notifier refuses the server",
        ", in 10 d 0 h: from then on the notifier refuses the server"}},
  };
  for (const Reached& way : ways) expectReachedAsTheNotifierReachesIt(way);
}

// A listener that is no XML-RPC server: an SSH daemon's banner, a web server's 404, or silence.
constexpr const char* kWrongListener = R"(
import os, socket, sys, time
mode, port_file = sys.argv[1], sys.argv[2]
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(8)
with open(port_file + ".tmp", "w") as f:
    f.write(str(s.getsockname()[1]))
os.rename(port_file + ".tmp", port_file)
deadline = time.monotonic() + 300
while time.monotonic() < deadline:
    c, _ = s.accept()
    c.settimeout(5)
    if mode == "silent":
        # Takes the connection, reads whatever comes and never says a word.
        c.settimeout(120)
        try:
            while c.recv(4096):
                pass
        except OSError:
            pass
    elif mode == "ssh":
        c.sendall(b"SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n")
        try:
            c.recv(4096)
        except OSError:
            pass
    else:
        data = b""
        while b"\r\n\r\n" not in data and len(data) < 65536:
            chunk = c.recv(4096)
            if not chunk:
                break
            data += chunk
        c.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found")
    c.close()
)";

// Plays a server that accepts connections but speaks no XML-RPC. The process lives as long as this
// object, so a situation hands the object back from its make function to keep the port answering
// while the doctor and its fixes run.
class WrongListener {
 public:
  explicit WrongListener(const std::string& mode) : _dir("quorvane-doctor-listener") {
    const std::string portFile = _dir / "port";
    _process = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{QUORVANE_PYTHON3, "-c", kWrongListener, mode, portFile},
        Environment());
    // The script writes the port to a temporary name and then renames it, so once the file exists
    // it holds the complete number. Waiting for an open file to appear could otherwise read it
    // while still empty, and stoi would throw.
    if (!quorvane::testsupport::waitFor([&] { return std::filesystem::exists(portFile); },
                                        milliseconds(10000))) {
      throw std::runtime_error("the listener did not start");
    }
    _port = std::stoi(readWhole(portFile));
  }
  int port() const { return _port; }

 private:
  TempDir _dir;
  std::unique_ptr<BackgroundProcess> _process;
  int _port = 0;
};

// Journal records as the notifier takes them, `age` seconds old.
void queueEvents(const std::string& path, int count, int64_t age) {
  // A count of 0 still creates a valid journal without records, which the situation with root's
  // journal uses. The ages become the doctor's times: 7300 s is 2 h, 1 min and 40 s, and is
  // reported as "2 h 1 min". A failed ASSERT leaves only this helper, not the test that called it.
  std::string error;
  bool busy = false;
  std::vector<quorvane::notifier::JournalNote> notes;
  auto journal = quorvane::notifier::Journal::open(path, 1 << 20, error, busy, notes);
  ASSERT_TRUE(journal) << error;
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(journal->append("notification " + std::to_string(i), std::time(nullptr) - age),
              quorvane::notifier::Journal::AppendResult::Appended);
  }
  ASSERT_TRUE(journal->commit());
  // The journals are the scheduler's user's, as the notifier makes them.
  ASSERT_EQ(chown(path.c_str(), getpwnam("lp")->pw_uid, getpwnam("lp")->pw_gid), 0);
}

// The receiver's dead-letter file.
std::string deadLetters(const Host& h) {
  const std::string journal = h.receiverJournal();
  return journal.substr(0, journal.size() - 8) + ".dead";
}

// Where the doctor sends a spool the scheduler's user cannot reach; made by a fix only.
constexpr const char* kStandardSpool = "/var/spool/quorvane";

TEST_F(QuorvaneDoctor, NeverSaysOkWhileJobsAreLostAndItsFixesRun) {
  struct Situation {
    const char* name;
    HostOptions options;
    // Makes the situation; may keep what must live as long as the host (a listener).
    std::function<std::shared_ptr<void>(Host&)> make;
    std::string id;
    const char* verdict;
    std::function<std::string(Host&)> found;         // a phrase of the finding
    std::string user;                                // run the doctor as this user; "": root
    std::vector<std::string> alsoNotOk;              // other ids that may rightly be not ok
    bool allOkAfterFix = false;                      // the fix mends it: the next report is all ok
    std::optional<std::string> note = std::nullopt;  // a phrase of one of the finding's notes
  };
  const auto text = [](const std::string& s) { return [s](Host&) { return s; }; };
  const auto nothing = [](Host&) { return std::shared_ptr<void>(); };
  HostOptions twoSpellings;
  twoSpellings.subscriptions = {};
  HostOptions withoutCompleted;
  withoutCompleted.subscriptions = {{"job-created", "printer-state-changed"}};
  HostOptions noQueue;
  noQueue.queue = false;

  HostOptions noSubscription;
  noSubscription.subscriptions = {};
  HostOptions twoSubscriptions;
  twoSubscriptions.subscriptions = {kEvents, kEvents};
  HostOptions noPolicy;
  noPolicy.policyBlock = false;

  // Receivers over TLS, and the settings that trust them or not.
  TestCertificates certs;
  const auto trusted = certs.issue("localhost", kLocalNames);
  const auto expired = certs.issue("localhost", kLocalNames, {false, 1, true});
  const auto selfSigned = certs.issue("localhost", kLocalNames, {true, 30, false});
  HostOptions expiredTls;
  expiredTls.receiver = tlsReceiver(expired);
  expiredTls.config = "TLSCAFile " + certs.caFile() + "\n";
  HostOptions wrongPin;
  wrongPin.receiver = tlsReceiver(trusted);
  wrongPin.config = "TLSPin " + selfSigned.pin + "\n";
  HostOptions unpinned;  // the system's trust store, which knows no such certificate
  unpinned.receiver = tlsReceiver(selfSigned);
  HostOptions trustedTls;
  trustedTls.receiver = tlsReceiver(trusted);
  trustedTls.config = "TLSCAFile " + certs.caFile() + "\n";
  HostOptions expiredWithoutQueue = expiredTls;
  expiredWithoutQueue.queue = false;
  // Tries close together, so that the notifier's account changes within the test's waits.
  HostOptions quickTries;
  quickTries.config = "RetryInterval 1\nCallTimeout 2\n";
  // Tries far apart: an event that fails is still first, not set aside, when the doctor runs.
  HostOptions slowTries;
  slowTries.config = "RetryInterval 60\nCallTimeout 2\n";
  // The notifier's status file once `holds` is true of it.
  const auto statusHolds =
      [](Host& h, const std::function<bool(const quorvane::notifier::DeliveryStatus&)>& holds) {
        const std::string path = quorvane::notifier::statusFilePath(h.receiverJournal());
        return quorvane::testsupport::waitFor(
            [&] {
              std::string error;
              const auto read = quorvane::notifier::readDeliveryStatus(path, error);
              return read && holds(*read);
            },
            milliseconds(60000));
      };

  const std::vector<Situation> situations = {
      {"no subscription",
       noSubscription,
       nothing,
       "subscriptions.list",
       "FAIL",
       text("no quorvane:// subscription: nothing is forwarded"),
       "",
       {"server.calls", "server.xmlrpc", "server.tls"}},
      {"two subscriptions to the same server",
       twoSubscriptions,
       nothing,
       "subscriptions.list",
       "FAIL",
       [](Host& h) {
         return "2 to " + h.receiverServer() + " (subscriptions 1 " + h.receiver().recipient() +
                ", 2 " + h.receiver().recipient() + "), all reaching 127.0.0.1 port " +
                std::to_string(h.receiver().port()) + ": every event is forwarded 2 times";
       },
       "",
       {},
       true},
      {"a group-writable notifier file",
       {},
       [](Host& h) {
         chmod(h.cupsd().notifierPath().c_str(), 0775);
         return std::shared_ptr<void>();
       },
       "notifier.installed",
       "FAIL",
       text("the file is writable by group (0775)"),
       "",
       {},
       true},
      {"a group-writable notifier directory",
       {},
       [](Host& h) {
         chmod((h.cupsd().root() / "lib/notifier").c_str(), 0775);
         return std::shared_ptr<void>();
       },
       "notifier.installed",
       "FAIL",
       text("/lib/notifier is writable by group (0775)"),
       "",
       {},
       true},
      {"the server down",
       {},
       [](Host& h) {
         h.receiver().stop();
         return std::shared_ptr<void>();
       },
       "server.xmlrpc",
       "FAIL",
       text("Connection refused"),
       "",
       {}},
      {"events waiting in the queue",
       {},
       [](Host& h) {
         queueEvents(h.receiverJournal(), 3, 120);
         return std::shared_ptr<void>();
       },
       "queue.waiting",
       "warn",
       text(": 3 events waiting, the oldest for 2 min"),
       "",
       {}},
      {"events waiting over an hour",
       {},
       [](Host& h) {
         queueEvents(h.receiverJournal(), 1, 7300);
         return std::shared_ptr<void>();
       },
       "queue.waiting",
       "FAIL",
       text(": 1 events waiting, the oldest for 2 h 1 min"),
       "",
       {}},
      {"events waiting in the journal of a second notifier",
       {},
       [](Host& h) {
         queueEvents(quorvane::notifier::numberedJournalPath(h.receiverJournal(), 2), 2, 120);
         return std::shared_ptr<void>();
       },
       "queue.waiting",
       "warn",
       text(", journal 2: 2 events waiting, the oldest for 2 min"),
       "",
       {},
       false,
       "once none holds this journal, the next notifier that takes the server's own journal "
       "moves them into it"},
      {"events set aside",
       {},
       [](Host& h) {
         const std::string journal = h.receiverJournal();
         queueEvents(journal.substr(0, journal.size() - 8) + ".dead", 2, 60);
         return std::shared_ptr<void>();
       },
       "queue.set-aside",
       "FAIL",
       [](Host& h) {
         return h.receiverServer() + ": 2 events set aside in " +
                h.receiverJournal().substr(0, h.receiverJournal().size() - 8) +
                ".dead, the oldest for 1 min";
       },
       "",
       {}},
      {"a dead-letter file written over",
       {},
       [](Host& h) {
         const std::string dead = deadLetters(h);
         queueEvents(dead, 2, 60);
         std::fstream file(dead, std::ios::in | std::ios::out | std::ios::binary);
         file << std::string(64, '#');
         return std::shared_ptr<void>();
       },
       "queue.set-aside",
       "FAIL",
       [](Host& h) {
         return h.receiverServer() + ": " + deadLetters(h) +
                ": not a journal file (unknown header); the notifier keeps it aside and starts a "
                "new one when it next opens it, carrying its 2 whole records over";
       },
       "",
       {}},
      {"a dead-letter file kept aside, its letters carried over",
       {},
       [](Host& h) {
         queueEvents(deadLetters(h) + ".20270104T031500Z.copied", 1, 60);
         return std::shared_ptr<void>();
       },
       "queue.set-aside",
       "warn",
       [](Host& h) {
         return h.receiverServer() + ": " + deadLetters(h) +
                ".20270104T031500Z.copied: a dead-letter file kept aside ";
       },
       "",
       {},
       true},
      {"a kept-aside dead-letter file of another user",
       {},
       [](Host& h) {
         const std::string kept = deadLetters(h) + ".20270104T031500Z";
         queueEvents(kept, 1, 60);
         EXPECT_EQ(chown(kept.c_str(), getpwnam("nobody")->pw_uid, getpwnam("nobody")->pw_gid), 0);
         return std::shared_ptr<void>();
       },
       "queue.set-aside",
       "FAIL",
       [](Host& h) {
         return h.receiverServer() + ": " + deadLetters(h) + ".20270104T031500Z: kept aside ";
       },
       "",
       {},
       false,
       "whoever made it so may have put events of their own in it: look at it; if they are this "
       "host's own events: chown lp "},
      {"a bad quorvane.conf line",
       {},
       [](Host& h) {
         h.writeConfig("SpoolDir " + h.spoolDir() + "\nRetryInterval soon\n");
         return std::shared_ptr<void>();
       },
       "queue.config",
       "FAIL",
       [](Host& h) { return h.etc() + "/quorvane.conf line 2: "; },
       "",
       {"queue.mode", "queue.directory", "queue.journals", "queue.waiting", "queue.set-aside",
        "queue.space"}},
      {"no policy block",
       noPolicy,
       nothing,
       "policy.subscriptions",
       "warn",
       text("<Policy default> in "),
       "",
       {}},
      {"a missing PAM service file",
       {},
       [](Host& h) {
         unlink(h.pamService().c_str());
         return std::shared_ptr<void>();
       },
       "pam.service",
       "warn",
       text("quorvane is missing: PAM checks quorvane-pam's passwords with its"),
       "",
       {}},
      {"a port that answers with an SSH banner",
       {},
       [](Host& h) {
         auto listener = std::make_shared<WrongListener>("ssh");
         h.cupsd().subscribe("quorvane://127.0.0.1:" + std::to_string(listener->port()), kEvents);
         return std::shared_ptr<void>(listener);
       },
       "server.xmlrpc",
       "FAIL",
       text("no XML-RPC server at /xmlrpc: not HTTP: the answer begins \"SSH-2.0-OpenSSH"),
       "",
       {}},
      {"a server not ready yet, or a proxy before it, answering 503",
       {},
       [](Host& h) {
         h.receiver().setReply("http-503");
         return std::shared_ptr<void>();
       },
       "server.xmlrpc",
       "FAIL",
       [](Host& h) {
         return h.receiverServer() +
                " (127.0.0.1) answers HTTP 503 Service Unavailable: the server or a proxy in "
                "front of it is not ready";
       },
       "",
       {"server.calls"},
       false,
       "wait until it is ready"},
      {"a server that takes the call and never answers",
       {},
       [](Host& h) {
         h.receiver().setReply("hang");
         return std::shared_ptr<void>(nullptr, [&h](void*) { h.receiver().setReply("ok"); });
       },
       "server.xmlrpc",
       "FAIL",
       text("accepted the connection but sent nothing in 5 s: the server hangs"),
       "",
       {"server.calls"},
       false,
       "restart the print-management server at "},
      {"a web server that answers 404",
       {},
       [](Host& h) {
         auto listener = std::make_shared<WrongListener>("http");
         h.cupsd().subscribe("quorvane://127.0.0.1:" + std::to_string(listener->port()), kEvents);
         return std::shared_ptr<void>(listener);
       },
       "server.xmlrpc",
       "FAIL",
       text("no XML-RPC server at /xmlrpc: HTTP status 404 Not Found"),
       "",
       {}},
      {"an expired server certificate",
       expiredTls,
       nothing,
       "server.tls",
       "FAIL",
       text("certificate expired on "),
       "",
       {"server.xmlrpc"},
       false,
       "renew its certificate"},
      {"a server key that is not the pinned one: its real pin is shown",
       wrongPin,
       nothing,
       "server.tls",
       "FAIL",
       text("pin mismatch: the server's key is " + trusted.pin + ", TLSPin in "),
       "",
       {"server.xmlrpc"},
       false,
       "only if it is " + trusted.pin},
      {"a self-signed certificate and no pin",
       unpinned,
       nothing,
       "server.tls",
       "FAIL",
       text("certificate not trusted: it is self-signed (CN=localhost) and no TLSPin names its "
            "key"),
       "",
       {"server.xmlrpc"},
       false,
       "\"TLSPin " + selfSigned.pin + "\""},
      {"without the queue, calls to a server with an expired certificate: none was refused",
       expiredWithoutQueue,
       [](Host& h) {
         h.cupsd().addPrinter("office", "Acme LaserWriter");
         h.cupsd().print("office");
         const std::string line =
             "[Notifier] quorvanes: call to " + h.receiverServer() + " failed: certificate expired";
         EXPECT_TRUE(quorvane::testsupport::waitFor(
             [&] { return h.cupsd().errorLog().find(line) != std::string::npos; },
             milliseconds(30000)))
             << h.cupsd().errorLog();
         return std::shared_ptr<void>();
       },
       "log.errors",
       "warn",
       text(" failed: certificate expired on "),
       "",
       {"server.tls", "server.xmlrpc"}},
      {"a quorvanes:// server that takes the connection and never shakes hands",
       {},
       [](Host& h) {
         auto listener = std::make_shared<WrongListener>("silent");
         h.cupsd().subscribe("quorvanes://127.0.0.1:" + std::to_string(listener->port()), kEvents);
         return std::shared_ptr<void>(listener);
       },
       "server.tls",
       "FAIL",
       text("took the connection, but no TLS handshake came within 5 s"),
       "",
       {"server.xmlrpc"}},
      {"no notifier/quorvanes for a quorvanes:// subscription",
       trustedTls,
       [](Host& h) {
         EXPECT_EQ(unlink(h.tlsNotifierPath().c_str()), 0);
         return std::shared_ptr<void>();
       },
       "notifier.installed",
       "FAIL",
       [](Host& h) {
         return h.tlsNotifierPath() + " is missing: the scheduler starts no notifier";
       },
       "",
       {},
       true},
      {"a spool below a directory the scheduler's user cannot enter",
       {},
       [](Host& h) {
         const std::string closed = (h.cupsd().root() / "root-only").string();
         h.cupsd().clientOk({"install", "-d", "-m", "0700", closed});
         h.cupsd().clientOk({"install", "-d", "-o", "lp", "-m", "0700", closed + "/qspool"});
         h.writeConfig("SpoolDir " + closed + "/qspool\n");
         return std::shared_ptr<void>();
       },
       "queue.directory",
       "FAIL",
       [](Host& h) {
         return "as lp: Permission denied (lp cannot enter " +
                (h.cupsd().root() / "root-only").string() + ", root 0700)";
       },
       "",
       {},
       true},
      {"a journal owned by root",
       {},
       [](Host& h) {
         queueEvents(h.receiverJournal(), 0, 0);
         EXPECT_EQ(chown(h.receiverJournal().c_str(), 0, 0), 0);
         chmod(h.receiverJournal().c_str(), 0644);
         return std::shared_ptr<void>();
       },
       "queue.journals",
       "FAIL",
       text("owned by uid 0, not by uid " + std::to_string(getpwnam("lp")->pw_uid) +
            " that the notifier runs as"),
       "",
       {},
       true},
      {"a facts file others may write",
       {},
       [](Host& h) {
         queueEvents(h.receiverJournal(), 0, 0);
         const std::string facts = quorvane::notifier::factsPath(h.receiverJournal());
         queueEvents(facts, 1, 0);
         chmod(facts.c_str(), 0666);
         return std::shared_ptr<void>();
       },
       "queue.journals",
       "FAIL",
       [](Host& h) {
         return quorvane::notifier::factsPath(h.receiverJournal()) +
                ": writable by others (mode 0666); the notifier keeps the look-ups of " +
                h.receiverServer() + "'s events in memory only";
       },
       "",
       {},
       true},
      {"not root",
       {},
       [](Host& h) {
         // As Debian's LogFilePerm has it.
         chmod(h.cupsd().errorLogPath().c_str(), 0640);
         return std::shared_ptr<void>();
       },
       "log.errors",
       "skip",
       text("error_log: Permission denied: not read"),
       "nobody",
       {"doctor.privileges", "queue.mode", "queue.directory", "queue.journals", "queue.waiting",
        "queue.set-aside", "queue.space", "log.dropped", "log.crashes", "server.calls",
        "policy.subscriptions", "subscriptions.list", "subscriptions.owner", "server.xmlrpc",
        "server.tls", "notifier.installed", "pam.service", "pam.helper", "nss.helper"}},
      {"two subscriptions, localhost and 127.0.0.1",
       twoSpellings,
       [](Host& h) {
         h.cupsd().subscribe("quorvane://localhost:" + std::to_string(h.receiver().port()),
                             kEvents);
         h.cupsd().subscribe(h.receiver().recipient(), kEvents);
         return std::shared_ptr<void>();
       },
       "subscriptions.list",
       "FAIL",
       [](Host& h) {
         return "2 to localhost:" + std::to_string(h.receiver().port()) +
                " (subscriptions 1 quorvane://localhost:" + std::to_string(h.receiver().port()) +
                ", 2 " + h.receiver().recipient() + "), all reaching";
       },
       "",
       {},
       true},
      {"a server that refuses every call",
       {},
       [](Host& h) {
         h.receiver().setReply("rc-error");
         h.cupsd().addPrinter("office", "Acme LaserWriter");
         h.cupsd().print("office");
         const std::string line = "call to " + h.receiverServer() + " failed: no such printer";
         EXPECT_TRUE(quorvane::testsupport::waitFor(
             [&] { return h.cupsd().errorLog().find(line) != std::string::npos; },
             milliseconds(30000)))
             << h.cupsd().errorLog();
         EXPECT_TRUE(quorvane::testsupport::waitFor(
             [&] { return nothingWaits(h.receiverJournal()); }, milliseconds(30000)));
         // The notifier rewrites its status file at most once a second.
         std::string status = h.receiverJournal();
         status.replace(status.rfind(".journal"), std::string::npos, ".status");
         EXPECT_TRUE(quorvane::testsupport::waitFor(
             [&] {
               std::string error;
               const auto read = quorvane::notifier::readDeliveryStatus(status, error);
               return read && read->failed > 0;
             },
             milliseconds(30000)));
         return std::shared_ptr<void>();
       },
       "server.calls",
       "FAIL",
       [](Host& h) { return h.receiverServer() + " refuses the notifier's calls"; },
       "",
       // The refused events wait in the dead letters for --requeue.
       {"log.errors", "queue.set-aside"}},
      {"a server that hangs after the refusals a later accepted call mended",
       quickTries,
       [statusHolds](Host& h) {
         h.cupsd().addPrinter("office", "Acme LaserWriter");
         h.receiver().setReply("rc-error");
         h.cupsd().print("office");
         EXPECT_TRUE(statusHolds(h, [](const auto& s) { return s.failed > 0; }));
         EXPECT_TRUE(quorvane::testsupport::waitFor(
             [&] { return nothingWaits(h.receiverJournal()); }, milliseconds(30000)));
         h.receiver().setReply("ok");
         h.cupsd().print("office");
         EXPECT_TRUE(statusHolds(h, [](const auto& s) { return s.accepted > 0; }));
         h.receiver().setReply("hang");
         h.cupsd().print("office");
         EXPECT_TRUE(statusHolds(h, [](const auto& s) { return s.retried > 0; }));
         return std::shared_ptr<void>();
       },
       "server.calls",
       "ok",
       [](Host& h) { return h.receiverServer() + ": last call accepted "; },
       "",
       // The refused events wait in the dead letters, those of the hang in the journal.
       {"log.errors", "queue.set-aside", "queue.waiting", "server.xmlrpc"}},
      {"one event the server fails while it takes the others",
       slowTries,
       [statusHolds](Host& h) {
         h.cupsd().addPrinter("office", "Acme LaserWriter");
         // The scheduler numbers its jobs in turn: the next one's events fail, the rest pass.
         const int job = h.cupsd().print("office");
         EXPECT_TRUE(statusHolds(h, [](const auto& s) { return s.accepted > 0; }));
         h.receiver().setReply("drop-job-" + std::to_string(job + 1));
         EXPECT_EQ(h.cupsd().print("office"), job + 1);
         EXPECT_TRUE(statusHolds(h, [](const auto& s) { return s.eventTries > 0; }));
         return std::shared_ptr<void>();
       },
       "queue.waiting",
       "warn",
       text(" events waiting, the oldest for "),
       "",
       {"log.errors"},
       false,
       "one event fails, not the server: the first waiting event (job-"},
      {"a stopped scheduler whose notifier still runs",
       quickTries,
       [](Host& h) {
         h.cupsd().addPrinter("office", "Acme LaserWriter");
         h.receiver().setReply("hang");
         h.cupsd().print("office");
         EXPECT_TRUE(quorvane::testsupport::waitFor(
             [&] {
               std::string error;
               const auto summary = quorvane::notifier::inspectJournal(h.receiverJournal(), error);
               return summary && summary->waiting > 0;
             },
             milliseconds(30000)));
         kill(h.cupsd().pid(), SIGSTOP);
         return std::shared_ptr<void>(nullptr, [&h](void*) {
           kill(h.cupsd().pid(), SIGCONT);
           h.receiver().setReply("ok");
         });
       },
       "queue.waiting",
       "warn",
       text(" events waiting, the oldest for "),
       "",
       {"scheduler.answers", "subscriptions.list", "subscriptions.owner", "server.xmlrpc",
        "server.tls", "server.calls", "log.errors", "log.dropped", "log.crashes", "nss.helper"},
       false,
       "the scheduler did not answer, but notifier "},
      {"CUPS_SERVER names the scheduler: the fix goes to that one",
       withoutCompleted,
       nothing,
       "subscriptions.list",
       "FAIL",
       text("leaves out job-state-changed and job-completed: no job is accounted"),
       "",
       {},
       true},
      {"another recipient's errors and a cancelled server's",
       {},
       [](Host& h) {
         const std::string stamp = logStamp();
         appendTo(h.cupsd().errorLogPath(),
                  "E " + stamp + " Unable to send event for subscription 7 (dbus://)!\n" + "E " +
                      stamp + " Notifier for subscription 7 (dbus://) went away, " + "retrying!\n" +
                      "E " + stamp +
                      " [Notifier] quorvane: call to 127.0.0.1:1 failed: no connection\n");
         return std::shared_ptr<void>();
       },
       "log.errors",
       "ok",
       text("1 more about servers no subscription names now, not counted"),
       "",
       {}},
      {"a journal of a server no longer subscribed",
       {},
       [](Host& h) {
         queueEvents(h.journal("127.0.0.1", 1), 15, 60);
         return std::shared_ptr<void>();
       },
       "queue.waiting",
       "FAIL",
       text("127.0.0.1:1: 15 events waiting, the oldest for 1 min in "),
       "",
       {}},
      {"the scheduler stopped with events waiting",
       {},
       [](Host& h) {
         queueEvents(h.receiverJournal(), 11, 120);
         h.cupsd().stop();
         return std::shared_ptr<void>();
       },
       "queue.waiting",
       "warn",
       [](Host& h) { return h.receiverServer() + ": 11 events waiting, the oldest for 2 min"; },
       "",
       {"scheduler.answers", "subscriptions.list", "subscriptions.owner", "server.xmlrpc",
        "server.tls", "server.calls"}},
      {"a hung scheduler",
       {},
       [](Host& h) {
         kill(h.cupsd().pid(), SIGSTOP);
         return std::shared_ptr<void>(nullptr, [&h](void*) { kill(h.cupsd().pid(), SIGCONT); });
       },
       "scheduler.answers",
       "FAIL",
       [](Host& h) {
         return "(stopped or hung): process " + std::to_string(h.cupsd().pid()) +
                " is stopped (SIGSTOP, or a debugger holds it)";
       },
       "",
       // The scheduler's wait takes what the bound leaves: the log and the helper are skipped.
       {"subscriptions.list", "subscriptions.owner", "server.xmlrpc", "server.tls", "server.calls",
        "log.errors", "log.dropped", "log.crashes", "nss.helper"}},
      {"quorvane.conf fixed while the notifier still runs without the queue",
       noQueue,
       [](Host& h) {
         h.cupsd().addPrinter("office", "Acme LaserWriter");
         h.cupsd().print("office");
         EXPECT_TRUE(h.receiver().waitForCalls(3)) << h.cupsd().errorLog();
         h.writeConfig("SpoolDir " + h.spoolDir() + "\nSpoolLimit 1m\n");
         return std::shared_ptr<void>();
       },
       "queue.mode",
       "FAIL",
       text("runs without the queue that"),
       "",
       {},
       true},
  };

  for (const Situation& situation : situations) {
    SCOPED_TRACE(situation.name);
    Host host(situation.options);
    const bool hadStandardSpool = std::filesystem::exists(kStandardSpool);
    const std::shared_ptr<void> kept = situation.make(host);
    const Report r = host.report(situation.user);
    expectSameStory(r);

    const std::string phrase = situation.found(host);
    const Entry* hit = r.find(situation.id, situation.verdict, phrase);
    ASSERT_NE(hit, nullptr) << "no " << situation.verdict << " " << situation.id << " line with \""
                            << phrase << "\":\n"
                            << r.text.out;
    if (situation.note) {
      const std::string& wanted = *situation.note;
      const bool noted = std::any_of(hit->notes.begin(), hit->notes.end(), [&](const auto& note) {
        return note.find(wanted) != std::string::npos;
      });
      EXPECT_TRUE(noted) << "no note with \"" << wanted << "\": " << *hit;
    }
    // Nothing else is wrong, and nothing that could not be read passes for ok.
    for (const Entry& e : r.entries) {
      const bool allowed = std::find(situation.alsoNotOk.begin(), situation.alsoNotOk.end(),
                                     e.id) != situation.alsoNotOk.end();
      if (&e != hit && e.verdict != "ok" && !allowed) ADD_FAILURE() << "another finding: " << e;
      EXPECT_EQ(e.verdict == "ok" && e.found.find("Permission denied") != std::string::npos, false)
          << e;
    }
    // Every fix, pasted.
    for (const Entry& e : r.entries) {
      if (e.fix.empty()) continue;
      const RunResult mended = runFix(e.fix);
      EXPECT_TRUE(mended.exitedWith(0)) << e << "\n" << mended;
    }
    if (situation.allOkAfterFix) {
      const Report after = host.report();
      expectSameStory(after);
      EXPECT_TRUE(after.text.exitedWith(0)) << after;
      for (const Entry& e : after.entries) EXPECT_EQ(e.verdict, "ok") << e;
    }
    if (!hadStandardSpool && std::filesystem::exists(kStandardSpool)) {
      std::filesystem::remove_all(kStandardSpool);
    }
  }
}

// With --timeout a run ends by its bound whatever hangs: every id is there, what the run could
// not finish is a skip that says so, never ok, and the status is 3 unless something FAILed.
TEST_F(QuorvaneDoctor, EndsWithinItsTimeoutWhateverHangs) {
  struct Situation {
    const char* name;
    std::function<std::shared_ptr<void>(Host&)> make;
    std::string id;          // the check that meets what hangs
    std::string failedWith;  // its finding when it ran to its own limit in time
  };
  const Situation situations[] = {
      {"a scheduler stopped with SIGSTOP",
       [](Host& h) {
         kill(h.cupsd().pid(), SIGSTOP);
         return std::shared_ptr<void>(nullptr, [&h](void*) { kill(h.cupsd().pid(), SIGCONT); });
       },
       "scheduler.answers", "(stopped or hung)"},
      {"a server that takes the call and never answers",
       [](Host& h) {
         h.receiver().setReply("hang");
         return std::shared_ptr<void>(nullptr, [&h](void*) { h.receiver().setReply("ok"); });
       },
       "server.xmlrpc", "accepted the connection but sent nothing in "},
  };
  const std::string notFinished = "not finished within 2 s";
  for (const Situation& situation : situations) {
    SCOPED_TRACE(situation.name);
    Host host(HostOptions{});
    const std::shared_ptr<void> kept = situation.make(host);
    const auto start = std::chrono::steady_clock::now();
    const RunResult timed = host.doctor({"--timeout", "2"}, "");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LE(took, std::chrono::seconds{4}) << timed;
    EXPECT_TRUE(timed.exitedWith(2) || timed.exitedWith(3)) << timed;

    // Runs this near their bound may differ in what they finish: the JSON run is read alone.
    const Report r = host.report("", {"--timeout", "2"});
    std::vector<std::string> ids;
    bool failed = false;
    for (const Entry& e : r.entries) {
      if (ids.empty() || ids.back() != e.id) ids.push_back(e.id);
      failed = failed || e.verdict == "FAIL";
    }
    EXPECT_EQ(ids, kIds) << r.json;
    EXPECT_TRUE(r.json.exitedWith(failed ? 2 : 3)) << r.json;
    const Entry* met = r.find(situation.id, "FAIL", situation.failedWith);
    if (met == nullptr) met = r.find(situation.id, "skip", "");
    if (met == nullptr) FAIL() << "no FAIL nor skip " << situation.id << ":\n" << r.text.out;
    for (const Entry& e : r.entries) {
      // A skip is one the bound made, or one that follows from what hangs.
      if (e.verdict == "skip" && e.found.find(notFinished) == std::string::npos &&
          e.found.find("the time bound") == std::string::npos) {
        EXPECT_NE(e.id, situation.id) << e;
      }
    }
  }
}

TEST(QuorvaneDoctorUsage, TellsWrongUsageWithStatusThree) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--bogus"},
                                             {"--helper-dir"},
                                             {"extra"},
                                             {"--timeout"},
                                             {"--timeout", "0"},
                                             {"--timeout", "-1"},
                                             {"--timeout", "soon"},
                                             {"--timeout", "1e3"}}) {
    std::vector<std::string> argv = {QUORVANE_DOCTOR_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult r = quorvane::testsupport::run(argv, Environment());
    EXPECT_TRUE(r.exitedWith(3)) << args[0] << ": " << r;
    EXPECT_EQ(r.out, "") << r;
    EXPECT_NE(r.err.find("Try 'quorvane-doctor --help'."), std::string::npos) << r;
  }
  const RunResult help =
      quorvane::testsupport::run({QUORVANE_DOCTOR_PROGRAM, "--help"}, Environment());
  EXPECT_TRUE(help.exitedWith(0)) << help;
  EXPECT_NE(help.out.find("0 all ok; 1 warnings only; 2 any FAIL;"), std::string::npos) << help;
}

// A log of some hundreds of megabytes, as MaxLogSize 0 lets one grow, is read from its end
// within a fixed memory bound: most of it a hole (one "line" of zeros), then older lines, then
// the last day's.
TEST(QuorvaneDoctorErrorLog, ReadsAHugeLogFromItsEndInBoundedMemory) {
  TempDir dir("quorvane-doctor-log");
  const std::string etc = dir / "etc";
  std::filesystem::create_directories(etc);
  const std::string log = dir / "error_log";
  quorvane::testsupport::writeFile(etc + "/cups-files.conf", "ErrorLog " + log + "\n");
  {
    std::ofstream out(log, std::ios::binary);
    // Seeking past the end before the first write leaves a hole of 256 MiB, which reads as zeros
    // without a newline and takes little disk space where the file system supports holes.
    out.seekp(std::streamoff{256} << 20);
    std::string old;
    for (int i = 0; i < 1000; ++i) {
      old += "E [01/Jan/2020:00:00:00 +0000] [Notifier] quorvane: call to a:1 failed: old\n";
    }
    // Some tens of megabytes of lines older than a day.
    for (int i = 0; i < 800; ++i) out << old;
    const std::string stamp = logStamp();
    for (int i = 0; i < 3; ++i) {
      out << "E " << stamp << " [Notifier] quorvane: journal x: recent " << i << "\n";
    }
  }
  ASSERT_GT(std::filesystem::file_size(log), uint64_t{300} << 20);
  Environment env;
  env.set("CUPS_SERVERROOT", etc);
  // Names a socket that does not exist, so the run cannot reach a scheduler of the machine. The
  // log must be reported even though no scheduler answers.
  env.set("CUPS_SERVER", dir / "no-scheduler.sock");
  quorvane::testsupport::RunOptions options;
  options.stdinFromNull = true;
  // Well below the log's size: reading it whole would fail. The sanitizer runtime reserves
  // terabytes of address space for its shadow memory at start, so there the run is unbounded.
  const std::string limit = QUORVANE_SANITIZED ? "" : "ulimit -v 131072 && ";
  // The limit is in KiB, so 131072 is 128 MiB, and exec carries it over to the doctor. The
  // program's path is passed as $0 instead of being put into the script, so it needs no quoting of
  // its own.
  const RunResult r = quorvane::testsupport::run(
      {"bash", "-c", limit + "exec \"$0\" --json", QUORVANE_DOCTOR_PROGRAM}, env, options);
  std::filesystem::remove(log);
  EXPECT_TRUE(r.exitedWith(2)) << r;
  // The count of 3 shows that neither the old lines nor the hole were taken for recent errors, and
  // "recent 2" that the last line of the file is the one quoted.
  EXPECT_NE(r.out.find("\"found\": \"3 in " + log + ", the last: E "), std::string::npos) << r;
  EXPECT_NE(r.out.find("recent 2\""), std::string::npos) << r;
}

}  // namespace
