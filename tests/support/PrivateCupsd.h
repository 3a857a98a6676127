#ifndef QUORVANE_TESTS_SUPPORT_PRIVATECUPSD_H_
#define QUORVANE_TESTS_SUPPORT_PRIVATECUPSD_H_

// A real CUPS scheduler living entirely in a fresh temp dir, run as a child of the test.
//
//   quorvane::testsupport::PrivateCupsd cupsd({.notifier = QUORVANE_NOTIFIER_BINARY});
//   cupsd.start();                                   // throws when not ready within 60 s
//   cupsd.addPrinter("office", "Acme LaserWriter");  // make-and-model from a PPD *NickName
//   int sub = cupsd.subscribe("quorvane://127.0.0.1:" + std::to_string(port),
//                             {"job-completed", "printer-added"});
//   int job = cupsd.print("office");
//   ... cupsd.errorLog() ...
//
// The scheduler listens on a domain socket only (socketPath(); CUPS_SERVER or `-h` for the
// clients, serverUri() for ipptool). Every client command runs with a time limit and is killed
// when it runs over: a scheduler that cannot start its notifier spins and stops answering.
// A given notifier binary is copied in as ServerBin/notifier/quorvane, root-owned, mode 0755:
// cupsd refuses a notifier it could not trust, and a symlink into a build tree is not one.
// Beside it, as the package installs it, notifier/quorvanes is a relative symlink to it: the
// scheduler starts the notifier of a quorvanes:// recipient by that name.
// Needs root (cupsd switches to the lp user for its children).

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Process.h"
#include "TempDir.h"

namespace quorvane::testsupport {

struct PrivateCupsdOptions {
  // Installed as the `quorvane` notifier when not empty.
  std::string notifier;
  // Written to etc/subscriptions.conf before the first start when not empty: the only way to
  // have a subscription that sees server-started.
  std::string subscriptionsConf;
  std::chrono::milliseconds clientTimeout{60000};
  // cupsd.conf LogLevel. A busy scheduler logging at debug is slow enough to hide load faults.
  std::string logLevel = "debug";
  // cupsd.conf MaxJobs when above 0: how many jobs, finished ones included, the scheduler keeps
  // (500 by default).
  int maxJobs = 0;
  // Extra backends by scheme name: shell scripts installed beside the system's backends.
  std::map<std::string, std::string> backends;
  // Adds the rule that keeps Create-Printer-Subscriptions to the system group (root here), as
  // docs/install.md advises for print hosts, with Debian's stock authentication: the CUPS clients
  // then prove their user over the domain socket by its peer credentials.
  bool systemOnlyPrinterSubscriptions = false;
  // Written as etc/quorvane.conf when not empty, with @T@ standing for the scheduler's
  // directory; @T@/quorvane-spool is then made for it, owned by lp, mode 0700.
  std::string notifierConfig;
  // A command prefix cupsd is started through (PrivateHosts::wrapper(), say); cupsd must be
  // started by exec, so that the process stays the scheduler itself.
  std::vector<std::string> wrapper;
};

class PrivateCupsd {
 public:
  explicit PrivateCupsd(PrivateCupsdOptions options = {});
  ~PrivateCupsd();
  PrivateCupsd(const PrivateCupsd&) = delete;
  PrivateCupsd& operator=(const PrivateCupsd&) = delete;

  // Starts cupsd and polls it until it answers an IPP request (at most 60 s); throws on failure.
  void start();
  // SIGTERM, up to 10 s, then SIGKILL. cupsd ends its notifiers itself.
  void stop();
  // SIGHUP: the scheduler reloads and sends server-restarted; returns once it answers again.
  void restart();
  bool running();
  // The scheduler's process id, -1 before start().
  pid_t pid() const { return _process ? _process->pid() : -1; }

  // A subscriptions.conf subscribing `recipient` to the given events (server-started included
  // if listed), for PrivateCupsdOptions::subscriptionsConf.
  static std::string subscriptionsConf(const std::string& recipient,
                                       const std::vector<std::string>& events);

  const std::filesystem::path& root() const { return _dir.path(); }
  std::string socketPath() const;
  // The scheduler as an ipp:// URI with the socket path as its host, for ipptool.
  std::string serverUri() const;
  std::string printerUri(const std::string& printer) const;
  std::string errorLogPath() const;
  std::string errorLog() const;
  // The installed notifier's path, whether or not one was given; quorvanes beside it links to
  // it.
  std::string notifierPath() const;
  // The process ids of the notifiers the scheduler runs now.
  std::vector<pid_t> notifierPids() const;
  // The spool made for PrivateCupsdOptions::notifierConfig.
  std::string spoolDir() const;

  // The environment for client programs: CUPS_SERVER at the socket, no system bus.
  Environment clientEnvironment() const;
  // Runs a CUPS client command (lpadmin, lp, cancel, cupsdisable, lpstat, ipptool, ...) against
  // this scheduler, under the client time limit.
  RunResult client(const std::vector<std::string>& argv) const;
  // As client(), but throws with the command's output unless it exits with status 0.
  std::string clientOk(const std::vector<std::string>& argv) const;

  // A minimal PPD with the given *NickName; jobs to it need no filter.
  static std::string ppd(const std::string& nickName);
  // Adds an enabled, accepting printer at file:///dev/null (or `deviceUri`) with the given
  // make-and-model.
  void addPrinter(const std::string& name, const std::string& makeAndModel,
                  const std::string& deviceUri = "file:///dev/null");
  // Adds an enabled, accepting raw queue (no PPD: "Local Raw Printer") at file:///dev/null.
  void addRawPrinter(const std::string& name);
  // Adds the printer to the class, creating an enabled, accepting class the first time.
  void addToClass(const std::string& className, const std::string& printer);
  void deletePrinter(const std::string& name);
  // Submits a small text file with `lp`; returns the job id. `extra` goes before the file.
  int print(const std::string& printer, const std::vector<std::string>& extra = {});
  // `submitters` shell loops at once, each running `lp` for `jobsEach` jobs in turn over the
  // printers, as fast as the scheduler takes them; returns the ids of all the jobs. Throws
  // when a submitter fails or the whole takes longer than `limit`.
  std::vector<int> printInParallel(const std::vector<std::string>& printers, int submitters,
                                   int jobsEach, std::chrono::milliseconds limit) const;
  // Creates a printer subscription on the server (no printer) or on `printer` with ipptool;
  // returns the subscription id. Lease 0: it never expires.
  int subscribe(const std::string& recipient, const std::vector<std::string>& events,
                const std::string& printer = "", const std::string& userData = "");
  // As subscribe(), with no recipient: the events wait in the scheduler for a client to fetch
  // them (notify-pull-method ippget), and no notifier is started for them.
  int subscribePull(const std::vector<std::string>& events, const std::string& printer = "");
  // Sends an IPP request with the given operation (e.g. "0x4FFF", unsupported: server-audit)
  // and ignores the answer.
  RunResult ippOperation(const std::string& operation);

  // Jobs of all users, completed ones included, as the scheduler lists them.
  struct Job {
    int id = 0;
    std::string dest;
    std::string title;
    long creationTime = 0;
    long completedTime = 0;
    int state = 0;
  };
  std::vector<Job> jobs(const std::string& printer) const;

  // The id the scheduler will give the subscription's next event, as it last saved it in
  // subscriptions.conf (it saves on every change here): for a subscription that started at 1,
  // one more than the number of events it has had. 0 when the subscription is not listed.
  int nextEventId(int subscriptionId) const;

 private:
  void prepare();
  std::string ipptoolFile(const std::string& name, const std::string& body) const;
  // `delivery` is the subscription attribute line that says how the events are delivered.
  int createSubscription(const std::string& delivery, const std::vector<std::string>& events,
                         const std::string& printer, const std::string& userData);
  bool answers() const;

  PrivateCupsdOptions _options;
  TempDir _dir;
  std::unique_ptr<BackgroundProcess> _process;
};

}  // namespace quorvane::testsupport

#endif  // QUORVANE_TESTS_SUPPORT_PRIVATECUPSD_H_
