// Events per second through quorvane-notifier, against the floor, with a real scheduler for
// the look-ups and a minimal loopback server for the calls.
//
//   notifier      the built program reading pregenerated "job-completed" notifications (for a
//                 job of a printer that is not the system's own, so every event is forwarded)
//                 from a file on stdin, CUPS_SERVER at a private scheduler
//   floor         a plain loop in this process doing, per event, the same two targeted
//                 requests (CUPS-Get-Printers from the printer on, limit 1; Get-Jobs on the
//                 printer from the job on, limit 1), sent with libcups on one connection and
//                 their bodies read whole, and one plain blocking call with a prebuilt request
//                 (connect, write, read to the end, close)
//   whole lists   for scale, what the look-ups cost before: the destination list (cupsGetDests)
//                 and the printer's job list (cupsGetJobs, all jobs) per event
//
// Three private schedulers run side by side: 1 printer with 10 jobs of history, 100 printers
// with 500 and 500 printers with 1,000 (MaxJobs raised, LogLevel warn; the history spread over
// the printers, the event's job the newest). Notifier and floor take turns against each of
// them, in interleaved rounds, so that load from elsewhere falls on every size alike, with the
// same loopback server. Reported per scenario: events/s of each (median over rounds), the
// notifier/floor time ratio (paired per round, median), the notifier's own CPU and the
// scheduler's CPU per event; then how flat the notifier's time per event is from the smallest
// to the largest scenario (paired per round, median).
//
// The notifier runs twice a round: as it is by default, and with its delivery queue (a
// quorvane.conf with a SpoolDir), where every event also goes through the journal; the two are
// paired per round, with the scheduler's CPU per event of each as a ratio (queued/plain: the
// queue looks each printer up once, when the event is taken). Then the queue's taking side
// alone: a file of notifications into a queued notifier whose server refuses connections, so
// that nothing is delivered and the run is all taking, each batch synced to disk; against a
// floor that copies the same bytes into a file with as many fdatasyncs. Then the drain after an
// outage: a backlog of 10,000 events waiting in the journal (taken while the server refused),
// delivered by a queued notifier once the server is back, against the plain notifier
// forwarding the same 10,000 as they come. Then the drain rate of a backlog with the answers
// looked up at intake and stored, against the same backlog with its facts file removed, so that
// the look-ups are made as it drains. Then the drain over TLS: a backlog of 10,000 events (taken
// while the server refused, answers stored) delivered by a queued notifier subscribed as
// quorvanes:// to a TLS loopback server (GnuTLS; a self-signed certificate made at start and
// trusted through quorvane.conf's TLSPin; TLS 1.3 tickets and TLS 1.2 session ids), paired per
// round with the same backlog delivered over plain HTTP to the plain loopback server: events/s
// of each and TLS/plain (goal at least 0.6x), against a server that keeps the connection from
// call to call, as HTTP/1.1 servers do (the notifier keeps a quorvanes:// connection while the
// server does), and against one that closes after every answer, so that each call has a
// handshake of its own, resumed. Seen here: kept 11,724 against 7,387 events/s, 1.57x, 3
// handshakes for 30,000 calls; per call 1,404 events/s, 0.19x, 29,997 of 30,000 resumed. A
// resumed TLS 1.3 handshake still costs its key exchange (psk_dhe_ke) and the server's new
// tickets, some 600 us a call. Last, the peak memory at start (VmHWM of the notifier, read
// while it runs): started on a journal filled to its share of the default SpoolLimit while the
// server refuses, with every answer stored beside it and with none (the stage then reads the
// backlog back to look it up), against one started on an empty journal in the same run (goal
// at most 32 MiB). Seen here: empty 8.7 MiB; a full 192 MiB journal of 321,094 events with
// its answers stored 11.9 MiB, looked up at start 10.2 MiB, and the same with one of 256 MiB,
// which cost 127 and 305 MiB when the stage copied the backlog at start.
// Then the look-ups' cost to the scheduler per job, not per event: the events of 1,000 jobs of 4
// printers (job-created, job-state-changed, job-progress and job-completed each, a job's
// events among those of the 8 jobs around it), replayed through the plain notifier and the
// queued one in turn: the scheduler's CPU per job of each and queued/plain (goal at most 0.4x;
// the queue asks once per job, and about many jobs in one question). Last, a burst of 152
// jobs from 8 submitters into a scheduler that keeps 100 (MaxJobs), with a queued notifier
// whose server is down: how many jobs the look-ups fall behind at most, sampled from its files,
// and how many job-completed events were stored without a completion time (goal 0).
//
//   notifier_bench [ROUNDS [EVENTS-PER-ROUND]]        (default 7 rounds of 300 events)
//   notifier_bench queue [ROUNDS [EVENTS-PER-ROUND]]  (the queue's figures alone, on the
//                                                     smallest scheduler)
//   notifier_bench burst [SUBMITTERS-LIST [JOBS]]     (default "1 2 4 8", 300 jobs)
//   notifier_bench memory [ROUNDS]                    (the peak memory at start alone, 3
//                                                     rounds)
//   notifier_bench lookups [ROUNDS]                   (the scheduler's CPU per job and the
//                                                     burst beyond the history alone, 5
//                                                     rounds)
//
// The burst mode installs the notifier in a private scheduler (LogLevel warn, 20 raw queues,
// 500 jobs of history), subscribes it to job-created, job-state-changed and job-completed,
// and has N threads submit jobs as fast as the scheduler takes them; it reports jobs/s and
// whether every event reached the server (the scheduler's event count against the calls
// answered, and no "Unable to send event" in its log).
// Needs root (the private scheduler). Run it on an otherwise idle machine.

#include <arpa/inet.h>
#include <cups/cups.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "EventFacts.h"
#include "FloorClient.h"
#include "Journal.h"
#include "LoopbackServer.h"
#include "NotificationReader.h"
#include "NotifierConfig.h"
#include "PrivateCupsd.h"
#include "ProcessTiming.h"
#include "StatusFile.h"
#include "TempDir.h"
#include "TlsLoopbackServer.h"

namespace {

using quorvane::bench::floorCall;
using quorvane::bench::LoopbackServer;
using quorvane::bench::TlsLoopbackServer;
using quorvane::bench::upperMedian;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

const char kReplyBody[] =
    "<?xml version=\"1.0\"?>\r\n<methodResponse><params><param><value><struct><member><name>"
    "rc</name><value><i4>0</i4></value></member></struct></value></param></params>"
    "</methodResponse>\r\n";

// What the notifier sends for one of these events, prebuilt.
std::string floorRequest(int port, int jobId, const std::string& printer) {
  return quorvane::bench::jobEventRequest(
      port, {"quorvane-backend-mirelstone", std::string(92, 'a'), "job-completed", jobId,
             "bench page", 9, 1700000000, 1700000100, printer, 3});
}

// The floor's connection to the scheduler: one for the run, made anew when a request fails.
http_t* floorConnection = nullptr;

// A request as plainly as it can go: sent with libcups, the response body taken whole and
// parsed from memory (libcups's own reading costs a system call per attribute field).
ipp_t* ask(ipp_t* request) {
  if (!floorConnection) {
    floorConnection = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                                   30000, nullptr);
  }
  http_status_t status = cupsSendRequest(floorConnection, request, "/", ippLength(request));
  ippDelete(request);
  while (status == HTTP_STATUS_CONTINUE) status = httpUpdate(floorConnection);
  std::string body;
  char buffer[16384];
  ssize_t n = 0;
  while (status == HTTP_STATUS_OK && (n = httpRead2(floorConnection, buffer, sizeof buffer)) > 0) {
    body.append(buffer, static_cast<size_t>(n));
  }
  if (status != HTTP_STATUS_OK || n < 0) {
    httpClose(floorConnection);
    floorConnection = nullptr;
    return nullptr;
  }
  return quorvane::notifier::parseIppMessage(body).release();
}

// The floor's look-ups: the two targeted requests, built and read as plainly as libcups allows.
std::string makeAndModel(const char* printer) {
  static const char* const kAttributes[] = {"printer-name", "printer-make-and-model"};
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr,
                kAttributes);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "first-printer-name", nullptr, printer);
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "limit", 1);
  ipp_t* response = ask(request);
  std::string mm;
  if (ipp_attribute_t* a = ippFindAttribute(response, "printer-make-and-model", IPP_TAG_TEXT)) {
    mm = ippGetString(a, 0, nullptr);
  }
  ippDelete(response);
  return mm;
}

long creationTime(const char* printer, int jobId) {
  static const char* const kAttributes[] = {
      "document-format",           "job-id",           "job-k-octets",      "job-name",
      "job-originating-user-name", "job-printer-uri",  "job-priority",      "job-state",
      "time-at-completed",         "time-at-creation", "time-at-processing"};
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", 0,
                   "/printers/%s", printer);
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOBS);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "first-job-id", jobId);
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "limit", 1);
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 11, nullptr,
                kAttributes);
  ipp_t* response = ask(request);
  long created = 0;
  ipp_attribute_t* id = ippFindAttribute(response, "job-id", IPP_TAG_INTEGER);
  ipp_attribute_t* time = ippFindAttribute(response, "time-at-creation", IPP_TAG_INTEGER);
  if (id && time && ippGetInteger(id, 0) == jobId) created = ippGetInteger(time, 0);
  ippDelete(response);
  return created;
}

// What the look-ups cost before, for scale: the whole destination list and the printer's
// whole job list.
void wholeLists(const char* printer, int jobId) {
  cups_dest_t* dests = nullptr;
  int count = cupsGetDests(&dests);
  if (cups_dest_t* dest = cupsGetDest(printer, nullptr, count, dests)) {
    cupsGetOption("printer-make-and-model", dest->num_options, dest->options);
  }
  cupsFreeDests(count, dests);
  cups_job_t* jobs = nullptr;
  count = cupsGetJobs(&jobs, printer, 0, CUPS_WHICHJOBS_ALL);
  for (int i = count - 1; i >= 0 && jobs[i].id != jobId; --i) {
  }
  cupsFreeJobs(count, jobs);
}

// "job-completed" notifications as the scheduler writes them to a notifier.
// One job event to replay.
struct BenchEvent {
  int jobId = 0;
  std::string printer;
  const char* keyword = "job-completed";
  ipp_jstate_t state = IPP_JSTATE_COMPLETED;
};

void writeJobEvents(const std::string& file, const std::vector<BenchEvent>& events) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int sequence = 0;
  for (const BenchEvent& e : events) {
    const std::string printerUri = "ipp://localhost/printers/" + e.printer;
    ipp_t* ipp = ippNew();
    ippSetStatusCode(ipp, IPP_STATUS_OK);
    ippSetRequestId(ipp, ++sequence);
    ippAddString(ipp, IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr, "utf-8");
    ippAddString(ipp, IPP_TAG_OPERATION, IPP_TAG_LANGUAGE, "attributes-natural-language", nullptr,
                 "en-US");
    const ipp_tag_t g = IPP_TAG_EVENT_NOTIFICATION;
    ippAddString(ipp, g, IPP_TAG_CHARSET, "notify-charset", nullptr, "utf-8");
    ippAddString(ipp, g, IPP_TAG_LANGUAGE, "notify-natural-language", nullptr, "en-US");
    ippAddInteger(ipp, g, IPP_TAG_INTEGER, "notify-subscription-id", 1);
    ippAddInteger(ipp, g, IPP_TAG_INTEGER, "notify-sequence-number", sequence);
    ippAddString(ipp, g, IPP_TAG_KEYWORD, "notify-subscribed-event", nullptr, e.keyword);
    ippAddString(ipp, g, IPP_TAG_TEXT, "notify-text", nullptr, "Job event.");
    ippAddString(ipp, g, IPP_TAG_URI, "notify-printer-uri", nullptr, printerUri.c_str());
    ippAddString(ipp, g, IPP_TAG_NAME, "printer-name", nullptr, e.printer.c_str());
    ippAddInteger(ipp, g, IPP_TAG_ENUM, "printer-state", IPP_PSTATE_IDLE);
    ippAddString(ipp, g, IPP_TAG_KEYWORD, "printer-state-reasons", nullptr, "none");
    ippAddBoolean(ipp, g, "printer-is-accepting-jobs", 1);
    ippAddInteger(ipp, g, IPP_TAG_INTEGER, "printer-up-time", 1700000000);
    ippAddInteger(ipp, g, IPP_TAG_INTEGER, "notify-job-id", e.jobId);
    ippAddInteger(ipp, g, IPP_TAG_ENUM, "job-state", e.state);
    ippAddString(ipp, g, IPP_TAG_KEYWORD, "job-state-reasons", nullptr,
                 e.state == IPP_JSTATE_COMPLETED ? "job-completed-successfully" : "none");
    ippAddString(ipp, g, IPP_TAG_NAME, "job-name", nullptr, "bench page");
    ippAddInteger(ipp, g, IPP_TAG_INTEGER, "job-impressions-completed", 1);
    ippWriteFile(fd, ipp);
    ippDelete(ipp);
  }
  ::close(fd);
}

void writeNotifications(const std::string& file, int count, int jobId, const std::string& printer) {
  writeJobEvents(file,
                 std::vector<BenchEvent>(static_cast<size_t>(count), BenchEvent{jobId, printer}));
}

long cpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // Fields after the command name, which is in parentheses and may hold blanks.
  std::string rest = line.substr(line.rfind(')') + 2);
  std::vector<std::string> f;
  size_t at = 0;
  while (at < rest.size()) {
    size_t sp = rest.find(' ', at);
    f.push_back(rest.substr(at, sp - at));
    if (sp == std::string::npos) break;
    at = sp + 1;
  }
  return std::stol(f[11]) + std::stol(f[12]);  // utime, stime
}

// Starts the built notifier for the server on loopback `port` as the scheduler starts it (the
// recipient, then empty user data), reading `inputFd`, its output thrown away; returns its
// process id. The caller closes its own copy of `inputFd`, so that the notifier alone holds
// the input open. With `tls` the recipient is quorvanes://, every call over TLS.
pid_t startNotifier(int port, int inputFd, bool tls = false) {
  const std::string recipient =
      std::string(tls ? "quorvanes" : "quorvane") + "://127.0.0.1:" + std::to_string(port);
  const pid_t pid = fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    dup2(inputFd, 0);
    dup2(null, 1);
    dup2(null, 2);
    execl(QUORVANE_NOTIFIER_BINARY, QUORVANE_NOTIFIER_BINARY, recipient.c_str(), "",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// The notifier reading the file `input` to its end.
pid_t startNotifier(int port, const std::string& input) {
  const int in = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw std::runtime_error("cannot open " + input);
  const pid_t pid = startNotifier(port, in);
  ::close(in);
  return pid;
}

struct NotifierRun {
  double wall = 0;      // seconds
  double cpu = 0;       // the notifier's user+system seconds
  double cupsdCpu = 0;  // the scheduler's user+system seconds meanwhile
};

// The notifications go through a pipe that stays open until the server has answered every
// event, as the scheduler's does: at the end of its input a notifier with a delivery queue
// stops within a few seconds, whatever still waits. `Server` is a LoopbackServer or a
// TlsLoopbackServer, with `tls` set for the latter.
template <typename Server>
NotifierRun runNotifier(const std::string& input, int port, pid_t cupsd, long events,
                        const Server& server, bool tls = false) {
  std::ifstream file(input, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const long before = server.answered();
  const long ticksBefore = cpuTicks(cupsd);
  const auto start = Clock::now();
  const pid_t pid = startNotifier(port, pipeFds[0], tls);
  ::close(pipeFds[0]);
  for (size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::write(pipeFds[1], bytes.data() + at, bytes.size() - at);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  const auto limit = Clock::now() + std::chrono::seconds(120);
  while (server.answered() - before < events && Clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ::close(pipeFds[1]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  NotifierRun run;
  run.wall = seconds(Clock::now() - start);
  run.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  run.cupsdCpu = static_cast<double>(cpuTicks(cupsd) - ticksBefore) /
                 static_cast<double>(sysconf(_SC_CLK_TCK));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || server.answered() - before != events) {
    throw std::runtime_error("notifier: status " + std::to_string(status) + ", " +
                             std::to_string(server.answered() - before) + " of " +
                             std::to_string(events) + " calls answered");
  }
  return run;
}

struct FloorRun {
  double wall = 0, lookups = 0, call = 0;  // seconds
};

FloorRun runFloor(int events, int port, const std::string& request, const std::string& printer,
                  int jobId) {
  FloorRun run;
  const auto start = Clock::now();
  for (int i = 0; i < events; ++i) {
    auto t0 = Clock::now();
    std::string mm = makeAndModel(printer.c_str());
    long created = creationTime(printer.c_str(), jobId);
    auto t1 = Clock::now();
    bool ok = floorCall(port, request);
    auto t2 = Clock::now();
    if (mm.empty() || created == 0 || !ok) {
      throw std::runtime_error("floor: look-up or call failed (make-and-model \"" + mm +
                               "\", creation time " + std::to_string(created) + ")");
    }
    run.lookups += seconds(t1 - t0);
    run.call += seconds(t2 - t1);
  }
  run.wall = seconds(Clock::now() - start);
  return run;
}

struct Setup {
  const char* title;
  int printers;
  int history;
};

// One scheduler of a given size, with what was measured against it.
struct Scenario {
  Setup setup;
  std::unique_ptr<quorvane::testsupport::PrivateCupsd> cupsd;
  int jobId = 0;
  std::string input;    // the notifications, one file per scheduler
  std::string request;  // the floor's prebuilt call
  std::vector<double> notifierRate, floorRate, ratio, lookups, call, cpu, cupsdCpu, perEvent;
  std::vector<double> queuedRate, queuedRatio, queuedCpu, queuedCupsdCpu, cupsdRatio;
};

// The notifier's configuration directories: one without a quorvane.conf, one whose file turns
// the delivery queue on. The notifier finds them through CUPS_SERVERROOT, as the scheduler
// passes it.
class ServerRoots {
 public:
  ServerRoots() {
    std::filesystem::create_directories(_dir / "plain");
    std::filesystem::create_directories(_dir / "queued");
    std::filesystem::create_directories(_dir / "spool");
    quorvane::testsupport::writeFile(_dir / "queued/quorvane.conf",
                                     "SpoolDir " + (_dir / "spool") + "\n");
  }
  void usePlain() const { setenv("CUPS_SERVERROOT", (_dir / "plain").c_str(), 1); }
  void useQueued() const { setenv("CUPS_SERVERROOT", (_dir / "queued").c_str(), 1); }
  std::string spool() const { return _dir / "spool"; }

 private:
  quorvane::testsupport::TempDir _dir{"quorvane-bench-roots"};
};

// Points the notifier (through the environment it inherits) and this process's libcups at the
// scenario's scheduler.
void useScheduler(const Scenario& s) {
  setenv("CUPS_SERVER", s.cupsd->socketPath().c_str(), 1);
  cupsSetServer(s.cupsd->socketPath().c_str());
  if (floorConnection) httpClose(floorConnection);
  floorConnection = nullptr;
}

void measureRound(Scenario& s, const LoopbackServer& server, int events, const ServerRoots& roots) {
  useScheduler(s);
  roots.usePlain();
  NotifierRun n = runNotifier(s.input, server.port(), s.cupsd->pid(), events, server);
  roots.useQueued();
  NotifierRun q = runNotifier(s.input, server.port(), s.cupsd->pid(), events, server);
  roots.usePlain();
  FloorRun f = runFloor(events, server.port(), s.request, "office", s.jobId);
  s.queuedRate.push_back(events / q.wall);
  s.queuedRatio.push_back(q.wall / n.wall);
  s.queuedCpu.push_back(q.cpu / events * 1e6);
  s.queuedCupsdCpu.push_back(q.cupsdCpu / events * 1e6);
  s.cupsdRatio.push_back(q.cupsdCpu / n.cupsdCpu);
  s.notifierRate.push_back(events / n.wall);
  s.floorRate.push_back(events / f.wall);
  s.ratio.push_back(n.wall / f.wall);
  s.perEvent.push_back(n.wall / events * 1e6);
  s.lookups.push_back(f.lookups / events * 1e6);
  s.call.push_back(f.call / events * 1e6);
  s.cpu.push_back(n.cpu / events * 1e6);
  s.cupsdCpu.push_back(n.cupsdCpu / events * 1e6);
}

void report(const Scenario& s, int rounds, int events) {
  useScheduler(s);
  constexpr int kOld = 10;
  const auto oldStart = Clock::now();
  for (int i = 0; i < kOld; ++i) wholeLists("office", s.jobId);
  const double oldLookups = seconds(Clock::now() - oldStart) / kOld * 1e6;

  std::printf("\n%s (%d rounds of %d job-completed events)\n", s.setup.title, rounds, events);
  std::printf("  notifier        %8.0f events/s  (%6.0f us/event)\n", upperMedian(s.notifierRate),
              1e6 / upperMedian(s.notifierRate));
  std::printf("  floor           %8.0f events/s  (%6.0f us/event)\n", upperMedian(s.floorRate),
              1e6 / upperMedian(s.floorRate));
  std::printf("  notifier/floor  %8.2fx  (paired per round; rounds: ", upperMedian(s.ratio));
  for (double x : s.ratio) std::printf("%.2f ", x);
  std::printf(")\n");
  std::printf("  floor, per event: two look-ups %.0f us, call %.0f us\n", upperMedian(s.lookups),
              upperMedian(s.call));
  std::printf("  notifier's own CPU %.0f us/event; scheduler's CPU meanwhile %.0f us/event\n",
              upperMedian(s.cpu), upperMedian(s.cupsdCpu));
  std::printf("  whole destination and job lists, as before: %.0f us/event\n", oldLookups);
  std::printf(
      "  with the delivery queue %8.0f events/s; queued/plain %.2fx (paired; goal at most "
      "1.1x; rounds: ",
      upperMedian(s.queuedRate), upperMedian(s.queuedRatio));
  for (double x : s.queuedRatio) std::printf("%.2f ", x);
  std::printf(")\n  queued notifier's own CPU %.0f us/event\n", upperMedian(s.queuedCpu));
  std::printf(
      "  scheduler's CPU per forwarded event, all of one job: queued %.0f us, plain %.0f us; "
      "queued/plain %.2fx (paired; the queue asks about the job once; rounds: ",
      upperMedian(s.queuedCupsdCpu), upperMedian(s.cupsdCpu), upperMedian(s.cupsdRatio));
  for (double x : s.cupsdRatio) std::printf("%.2f ", x);
  std::printf(")\n");
  std::fflush(stdout);
}

volatile sig_atomic_t schedulerPids[3] = {0, 0, 0};

// The schedulers run in their own process groups, out of reach of Ctrl-C. Killing them makes
// every following look-up fail, and the failure unwinds main, which removes their dirs.
void stopScheduler(int) {
  for (const auto& pid : schedulerPids) {
    if (pid > 0) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
    }
  }
}

void run(int rounds, int events);
void runQueue(int rounds, int events);
void runMemory(int rounds);
void measureTaking(const Scenario& s, const ServerRoots& roots, int rounds);
void measureDrain(const Scenario& s, const ServerRoots& roots, const LoopbackServer& server,
                  int rounds);
void measureDrainAnswers(const Scenario& s, const LoopbackServer& server, int events, int rounds);
void measureTlsDrain(const Scenario& s, const LoopbackServer& server, int rounds);
void measureStartupMemory(const Scenario& s, int rounds);
void measureSchedulerPerJob(const LoopbackServer& server, int rounds);
void measureBurstLookups(int rounds);
void runLookups(int rounds);
void burst(const std::vector<int>& submitterCounts, int jobs);

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "notifier_bench: needs root for the private scheduler\n");
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  signal(SIGINT, stopScheduler);
  signal(SIGTERM, stopScheduler);
  try {
    if (argc > 1 && std::string(argv[1]) == "burst") {
      std::vector<int> submitters;
      for (const char* at = argc > 2 ? argv[2] : "1 2 4 8"; *at;) {
        char* end = nullptr;
        const long n = std::strtol(at, &end, 10);
        if (end == at) break;
        if (n > 0) submitters.push_back(static_cast<int>(n));
        at = end;
      }
      burst(submitters, argc > 3 ? std::atoi(argv[3]) : 300);
    } else if (argc > 1 && std::string(argv[1]) == "queue") {
      runQueue(argc > 2 ? std::atoi(argv[2]) : 7, argc > 3 ? std::atoi(argv[3]) : 300);
    } else if (argc > 1 && std::string(argv[1]) == "lookups") {
      runLookups(argc > 2 ? std::atoi(argv[2]) : 5);
    } else if (argc > 1 && std::string(argv[1]) == "memory") {
      runMemory(argc > 2 ? std::atoi(argv[2]) : 3);
    } else {
      run(argc > 1 ? std::atoi(argv[1]) : 7, argc > 2 ? std::atoi(argv[2]) : 300);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "notifier_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}

namespace {

// On a loaded machine a connect to the scheduler's socket now and then fails outright.
http_t* connectTo(const std::string& socket) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (http_t* http = httpConnect2(socket.c_str(), 0, nullptr, AF_UNSPEC,
                                    HTTP_ENCRYPTION_IF_REQUESTED, 1, 10000, nullptr)) {
      return http;
    }
  }
  return nullptr;
}

// One connection to the scheduler for the set-up, which needs many quick requests.
class SetupConnection {
 public:
  explicit SetupConnection(const std::string& socket) : _http(connectTo(socket)) {
    if (!_http) throw std::runtime_error("cannot connect to the scheduler");
  }
  ~SetupConnection() { httpClose(_http); }
  SetupConnection(const SetupConnection&) = delete;
  SetupConnection& operator=(const SetupConnection&) = delete;

  // An enabled, accepting raw queue printing to /dev/null.
  void addRawPrinter(const std::string& name) {
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", 0,
                     "/printers/%s", name.c_str());
    ipp_t* request = ippNewRequest(IPP_OP_CUPS_ADD_MODIFY_PRINTER);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    ippAddString(request, IPP_TAG_PRINTER, IPP_TAG_URI, "device-uri", nullptr, "file:///dev/null");
    ippAddInteger(request, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", IPP_PSTATE_IDLE);
    ippAddBoolean(request, IPP_TAG_PRINTER, "printer-is-accepting-jobs", 1);
    ippDelete(cupsDoRequest(_http, request, "/admin/"));
    if (cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) {
      throw std::runtime_error("adding " + name + ": " + cupsLastErrorString());
    }
  }

  // A job that never prints: held; canceled later, it stays in the history as a finished job.
  int addHeldJob(const std::string& printer) {
    cups_option_t* options = nullptr;
    const int count = cupsAddOption("job-hold-until", "indefinite", 0, &options);
    const int id = cupsCreateJob(_http, printer.c_str(), "history", count, options);
    cupsFreeOptions(count, options);
    if (id <= 0) throw std::runtime_error(std::string("creating a job: ") + cupsLastErrorString());
    return id;
  }

 private:
  http_t* _http;
};

std::string printerName(int i) {
  char name[16];
  std::snprintf(name, sizeof(name), "p%03d", i);
  return name;
}

// A scheduler with `printers` printers ("office" first) and `history` jobs spread over them;
// the newest job, one of office's, is the one the events name.
Scenario makeScenario(const Setup& setup) {
  quorvane::testsupport::PrivateCupsdOptions options;
  options.logLevel = "warn";
  options.maxJobs = 5000;
  Scenario s;
  s.setup = setup;
  s.cupsd = std::make_unique<quorvane::testsupport::PrivateCupsd>(options);
  s.cupsd->start();
  s.cupsd->addPrinter("office", "Acme LaserWriter 9");
  SetupConnection connection(s.cupsd->socketPath());
  for (int i = 1; i < setup.printers; ++i) connection.addRawPrinter(printerName(i));
  for (int i = 0; i < setup.history; ++i) {
    const bool last = i == setup.history - 1;
    const int at = i % setup.printers;
    const int id = connection.addHeldJob(last || at == 0 ? "office" : printerName(at));
    if (last) s.jobId = id;
    // In batches: canceling a thousand jobs at once outlasts the client's time limit.
    if (last || i % 250 == 249) {
      s.cupsd->clientOk({"cancel", "-h", s.cupsd->socketPath(), "-a"});
    }
  }
  s.input = (s.cupsd->root() / "files/notifications.ipp").string();
  return s;
}

void run(int rounds, int events) {
  // The floor's libcups calls go to the schedulers, and never to a system bus; the notifier
  // inherits the same.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  LoopbackServer server(kReplyBody);
  const Setup setups[] = {{"1 printer, 10 jobs of history", 1, 10},
                          {"100 printers, 500 jobs of history", 100, 500},
                          {"500 printers, 1,000 jobs of history", 500, 1000}};
  std::vector<Scenario> scenarios;
  for (const Setup& setup : setups) {
    std::printf("Setting up a scheduler with %d printers and %d jobs of history...\n",
                setup.printers, setup.history);
    std::fflush(stdout);
    scenarios.push_back(makeScenario(setup));
    schedulerPids[scenarios.size() - 1] = scenarios.back().cupsd->pid();
  }
  const ServerRoots roots;
  for (Scenario& s : scenarios) {
    writeNotifications(s.input, events, s.jobId, "office");
    s.request = floorRequest(server.port(), s.jobId, "office");
    // One warm-up of each, not counted.
    useScheduler(s);
    roots.usePlain();
    runNotifier(s.input, server.port(), s.cupsd->pid(), events, server);
    roots.useQueued();
    runNotifier(s.input, server.port(), s.cupsd->pid(), events, server);
    roots.usePlain();
    runFloor(events / 4, server.port(), s.request, "office", s.jobId);
  }
  // Interleaved rounds, so that load from elsewhere falls on every size alike.
  for (int r = 0; r < rounds; ++r) {
    for (Scenario& s : scenarios) measureRound(s, server, events, roots);
  }
  for (const Scenario& s : scenarios) report(s, rounds, events);

  std::vector<double> flat;
  flat.reserve(static_cast<size_t>(rounds));
  for (int r = 0; r < rounds; ++r) {
    flat.push_back(scenarios.back().perEvent[r] / scenarios.front().perEvent[r]);
  }
  std::printf(
      "\nFlat: the largest case takes %.2fx the notifier's time per event of the "
      "smallest (paired per round, median; goal at most 1.3x)\n",
      upperMedian(flat));

  measureTaking(scenarios.front(), roots, rounds);
  measureDrain(scenarios.front(), roots, server, rounds);
  measureDrainAnswers(scenarios.front(), server, events, rounds);
  measureTlsDrain(scenarios.front(), server, rounds);
  measureStartupMemory(scenarios.front(), rounds);
}

void runQueue(int rounds, int events) {
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  LoopbackServer server(kReplyBody);
  const Setup setup{"1 printer, 10 jobs of history", 1, 10};
  Scenario s = makeScenario(setup);
  schedulerPids[0] = s.cupsd->pid();
  writeNotifications(s.input, events, s.jobId, "office");
  const ServerRoots roots;
  measureTaking(s, roots, rounds);
  measureDrain(s, roots, server, rounds);
  measureDrainAnswers(s, server, events, rounds);
  measureTlsDrain(s, server, rounds);
  measureStartupMemory(s, rounds);
  measureSchedulerPerJob(server, rounds);
  measureBurstLookups(std::min(rounds, 3));
}

void runLookups(int rounds) {
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  LoopbackServer server(kReplyBody);
  measureSchedulerPerJob(server, rounds);
  measureBurstLookups(rounds);
}

void runMemory(int rounds) {
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  Scenario s = makeScenario({"1 printer, 10 jobs of history", 1, 10});
  schedulerPids[0] = s.cupsd->pid();
  measureStartupMemory(s, rounds);
}

// Submits `jobs` jobs from `submitters` threads, each on its own connection, over the queues.
double submitBurst(const quorvane::testsupport::PrivateCupsd& cupsd, int submitters, int jobs,
                   int printers) {
  const std::string file = (cupsd.root() / "files/page.txt").string();
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(submitters));
  for (int t = 0; t < submitters; ++t) {
    threads.emplace_back([&] {
      http_t* http = connectTo(cupsd.socketPath());
      if (!http) {
        failed = true;
        return;
      }
      for (int i = next++; i < jobs; i = next++) {
        const std::string printer = printerName(i % printers + 1);
        if (cupsPrintFile2(http, printer.c_str(), file.c_str(), "burst", 0, nullptr) <= 0) {
          failed = true;
        }
      }
      httpClose(http);
    });
  }
  for (auto& t : threads) t.join();
  if (failed)
    throw std::runtime_error("a submission failed: " + std::string(cupsLastErrorString()));
  return jobs / seconds(Clock::now() - start);
}

void burst(const std::vector<int>& submitterCounts, int jobs) {
  constexpr int kPrinters = 20;
  constexpr int kHistory = 500;
  LoopbackServer server(kReplyBody);
  std::printf("Burst: %d jobs onto %d raw queues with %d jobs of history, LogLevel warn\n", jobs,
              kPrinters, kHistory);
  for (int submitters : submitterCounts) {
    quorvane::testsupport::PrivateCupsdOptions options;
    options.notifier = QUORVANE_NOTIFIER_BINARY;
    options.logLevel = "warn";
    options.maxJobs = 5000;
    quorvane::testsupport::PrivateCupsd cupsd(options);
    cupsd.start();
    schedulerPids[0] = cupsd.pid();
    {
      SetupConnection setup(cupsd.socketPath());
      for (int i = 1; i <= kPrinters; ++i) setup.addRawPrinter(printerName(i));
      for (int i = 0; i < kHistory; ++i) setup.addHeldJob(printerName(i % kPrinters + 1));
    }
    cupsd.clientOk({"cancel", "-h", cupsd.socketPath(), "-a"});
    const int sub = cupsd.subscribe("quorvane://127.0.0.1:" + std::to_string(server.port()),
                                    {"job-created", "job-state-changed", "job-completed"});
    const long before = server.answered();
    const double rate = submitBurst(cupsd, submitters, jobs, kPrinters);
    // Every job makes at least job-created and job-completed; wait for the scheduler's count
    // of the subscription's events to be reached at the server, or for it to stand still.
    auto generated = [&] { return static_cast<long>(cupsd.nextEventId(sub) - 1); };
    quorvane::testsupport::waitFor(
        [&] { return generated() >= 2L * jobs && server.answered() - before >= generated(); },
        std::chrono::seconds(60), std::chrono::milliseconds(100));
    const std::string log = cupsd.errorLog();
    size_t lost = 0;
    for (size_t at = log.find("Unable to send event"); at != std::string::npos;
         at = log.find("Unable to send event", at + 1)) {
      ++lost;
    }
    std::printf(
        "  %d submitter(s): %6.1f jobs/s submitted; %ld of %ld events reached the "
        "server; %zu \"Unable to send event\"%s\n",
        submitters, rate, server.answered() - before, generated(), lost,
        lost == 0 && server.answered() - before == generated() ? "" : "  <- DROPPED");
    std::fflush(stdout);
    cupsd.stop();
  }
}

}  // namespace

namespace {

// A loopback port that refuses connections: bound, never listening.
class RefusingPort {
 public:
  RefusingPort() : _fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(_fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot bind a loopback port");
    }
    _port = ntohs(addr.sin_port);
  }
  ~RefusingPort() { ::close(_fd); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return _port; }

 private:
  int _fd;
  int _port = 0;
};

// What the taking side does at the least: the same bytes into a file, one fdatasync per batch.
double copyWithSyncs(const std::string& input, const std::string& output, long syncs) {
  const auto start = Clock::now();
  std::ifstream in(input, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const size_t step = bytes.size() / static_cast<size_t>(syncs) + 1;
  for (size_t at = 0; at < bytes.size(); at += step) {
    const size_t n = std::min(step, bytes.size() - at);
    if (::write(fd, bytes.data() + at, n) != static_cast<ssize_t>(n) || ::fdatasync(fd) != 0) {
      throw std::runtime_error("floor: cannot write " + output);
    }
  }
  ::close(fd);
  ::unlink(output.c_str());
  return seconds(Clock::now() - start);
}

void measureTaking(const Scenario& s, const ServerRoots& roots, int rounds) {
  constexpr int kNotifications = 20000;
  // The taking side syncs once per 512 notifications when they come faster than it takes them.
  constexpr long kBatches = kNotifications / 512 + 1;
  const std::string input = (s.cupsd->root() / "files/taking.ipp").string();
  writeNotifications(input, kNotifications, s.jobId, "office");
  const RefusingPort refusing;
  const std::string journal = quorvane::notifier::journalPath(
      roots.spool(), "127.0.0.1", static_cast<uint16_t>(refusing.port()));
  useScheduler(s);
  roots.useQueued();
  std::vector<double> rate, floorRate, ratio;
  for (int r = 0; r < rounds; ++r) {
    ::unlink(journal.c_str());
    const auto start = Clock::now();
    const pid_t pid = startNotifier(refusing.port(), input);
    int status = 0;
    waitpid(pid, &status, 0);
    const double wall = seconds(Clock::now() - start);
    std::string error;
    const auto summary = quorvane::notifier::inspectJournal(journal, error);
    if (!WIFEXITED(status) || !summary || summary->waiting != kNotifications) {
      throw std::runtime_error("taking: the journal holds " +
                               std::to_string(summary ? summary->waiting : 0) + " of " +
                               std::to_string(kNotifications) + " notifications " + error);
    }
    const double floor = copyWithSyncs(input, roots.spool() + "/floor", kBatches);
    rate.push_back(kNotifications / wall);
    floorRate.push_back(kNotifications / floor);
    ratio.push_back(wall / floor);
  }
  ::unlink(journal.c_str());
  roots.usePlain();
  std::printf(
      "\nTaking into the journal, synced (%d notifications from a file, server refusing, %d "
      "rounds)\n",
      kNotifications, rounds);
  std::printf("  notifier        %8.0f notifications/s  (goal at least 100,000)\n",
              upperMedian(rate));
  std::printf("  floor           %8.0f notifications/s  (the bytes copied, %ld fdatasyncs)\n",
              upperMedian(floorRate), kBatches);
  std::printf("  notifier/floor  %8.2fx  (paired per round)\n", upperMedian(ratio));
}

// A backlog of kBacklog events, taken while the server refused connections, then delivered once
// it is back: the journal is filled against a refusing port and renamed to the journal of the
// loopback server's port, and a queued notifier started for that server delivers it with no
// new input. Against the plain notifier forwarding the same events from its input.
void measureDrain(const Scenario& s, const ServerRoots& roots, const LoopbackServer& server,
                  int rounds) {
  constexpr int kBacklog = 10000;
  rounds = std::min(rounds, 3);  // each round delivers 20,000 events
  const std::string input = (s.cupsd->root() / "files/backlog.ipp").string();
  const std::string nothing = (s.cupsd->root() / "files/nothing.ipp").string();
  writeNotifications(input, kBacklog, s.jobId, "office");
  quorvane::testsupport::writeFile(nothing, "");
  const RefusingPort refusing;
  const std::string filled = quorvane::notifier::journalPath(
      roots.spool(), "127.0.0.1", static_cast<uint16_t>(refusing.port()));
  const std::string journal = quorvane::notifier::journalPath(roots.spool(), "127.0.0.1",
                                                              static_cast<uint16_t>(server.port()));
  useScheduler(s);
  std::vector<double> drainRate, plainRate, ratio;
  for (int r = 0; r < rounds; ++r) {
    roots.useQueued();
    ::unlink(filled.c_str());
    ::unlink(journal.c_str());
    // No answers from an earlier round: the backlog is looked up as it drains.
    ::unlink(quorvane::notifier::factsPath(filled).c_str());
    ::unlink(quorvane::notifier::factsPath(journal).c_str());
    const pid_t pid = startNotifier(refusing.port(), input);
    int status = 0;
    waitpid(pid, &status, 0);
    std::string error;
    const auto summary = quorvane::notifier::inspectJournal(filled, error);
    if (!WIFEXITED(status) || !summary || summary->waiting != kBacklog ||
        ::rename(filled.c_str(), journal.c_str()) != 0) {
      throw std::runtime_error("drain: the backlog holds " +
                               std::to_string(summary ? summary->waiting : 0) + " of " +
                               std::to_string(kBacklog) + " events " + error);
    }
    const NotifierRun drained =
        runNotifier(nothing, server.port(), s.cupsd->pid(), kBacklog, server);
    roots.usePlain();
    const NotifierRun plain = runNotifier(input, server.port(), s.cupsd->pid(), kBacklog, server);
    drainRate.push_back(kBacklog / drained.wall);
    plainRate.push_back(kBacklog / plain.wall);
    ratio.push_back(drained.wall / plain.wall);
  }
  ::unlink(journal.c_str());
  roots.usePlain();
  std::printf("\nDraining a backlog once the server is back (%d events waiting, %d rounds)\n",
              kBacklog, rounds);
  std::printf("  queued notifier %8.0f events/s  (the backlog delivered from the journal)\n",
              upperMedian(drainRate));
  std::printf("  plain notifier  %8.0f events/s  (the same events from its input)\n",
              upperMedian(plainRate));
  std::printf("  drain/plain     %8.2fx  (time, paired per round; rounds: ", upperMedian(ratio));
  for (double x : ratio) std::printf("%.2f ", x);
  std::printf(")\n");
  std::fflush(stdout);
}

}  // namespace

namespace {

uint64_t waitingIn(const std::string& path) {
  std::string error;
  const auto summary = quorvane::notifier::inspectJournal(path, error);
  return summary ? summary->waiting : 0;
}

// Takes the `events` notifications of the file `input` into the journal in `spool` of the
// port `down`, which refuses connections, and returns that journal's path once every event
// is in it with its look-ups stored beside it (the facts file). CUPS_SERVERROOT names a
// quorvane.conf with that SpoolDir.
std::string takeBacklog(const std::string& spool, const std::string& input, int events,
                        const RefusingPort& down) {
  std::string journal =
      quorvane::notifier::journalPath(spool, "127.0.0.1", static_cast<uint16_t>(down.port()));
  std::ifstream file(input, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = startNotifier(down.port(), fds[0]);
  ::close(fds[0]);
  for (size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::write(fds[1], bytes.data() + at, bytes.size() - at);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  const auto limit = Clock::now() + std::chrono::seconds(120);
  while (waitingIn(quorvane::notifier::factsPath(journal)) < static_cast<uint64_t>(events) &&
         Clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::close(fds[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (waitingIn(journal) != static_cast<uint64_t>(events)) {
    throw std::runtime_error("drain: the backlog was not taken whole");
  }
  return journal;
}

// A backlog drained once the server is back: `events` job-completed events taken while the
// server refused connections, their look-ups made as they came, then delivered by a notifier
// started with the server up. Without the stored answers (the facts file removed), the same
// backlog is looked up as it drains, as when look-ups were made at delivery.
double drainRate(const Scenario& s, const LoopbackServer& server, int events, bool answersStored) {
  quorvane::testsupport::TempDir dir("quorvane-bench-drain");
  std::filesystem::create_directories(dir.path() / "spool");
  quorvane::testsupport::writeFile(
      dir.path() / "quorvane.conf",
      "SpoolDir " + (dir.path() / "spool").string() + "\nRetryInterval 1\n");
  setenv("CUPS_SERVERROOT", dir.path().c_str(), 1);
  useScheduler(s);
  const RefusingPort down;
  const std::string downJournal =
      takeBacklog((dir.path() / "spool").string(), s.input, events, down);
  const std::string upJournal = quorvane::notifier::journalPath(
      (dir.path() / "spool").string(), "127.0.0.1", static_cast<uint16_t>(server.port()));
  std::filesystem::rename(downJournal, upJournal);
  if (answersStored) {
    std::filesystem::rename(quorvane::notifier::factsPath(downJournal),
                            quorvane::notifier::factsPath(upJournal));
  } else {
    std::filesystem::remove(quorvane::notifier::factsPath(downJournal));
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const long before = server.answered();
  const auto start = Clock::now();
  const pid_t pid = startNotifier(server.port(), fds[0]);
  ::close(fds[0]);
  const auto limit = Clock::now() + std::chrono::seconds(120);
  while (server.answered() - before < events && Clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double rate = events / seconds(Clock::now() - start);
  ::close(fds[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (server.answered() - before != events) throw std::runtime_error("drain: calls missing");
  return rate;
}

void measureDrainAnswers(const Scenario& s, const LoopbackServer& server, int events, int rounds) {
  std::vector<double> stored, atDrain, ratio;
  for (int r = 0; r < rounds; ++r) {
    stored.push_back(drainRate(s, server, events, true));
    atDrain.push_back(drainRate(s, server, events, false));
    ratio.push_back(stored.back() / atDrain.back());
  }
  std::printf(
      "\nDraining a backlog of %d events once the server is back (%s): answers stored at "
      "intake %.0f events/s, looked up while draining %.0f events/s; stored/at-drain %.2fx "
      "(paired, median; rounds: ",
      events, s.setup.title, upperMedian(stored), upperMedian(atDrain), upperMedian(ratio));
  for (double x : ratio) std::printf("%.2f ", x);
  std::printf(")\n");
  std::fflush(stdout);
}

}  // namespace

namespace {

struct TlsDrainRound {
  NotifierRun run;
  long handshakes = 0;
  long resumed = 0;
};

// The drain over TLS against the plain one: each round takes one backlog of kBacklog events
// (their look-ups stored, as after a real outage), copied to the journals of a plain loopback
// server and of two TLS ones, and delivered from each by a queued notifier: as quorvane:// to
// the plain server, and as quorvanes:// to the TLS servers, which the notifier trusts by
// quorvane.conf's TLSPin. One TLS server keeps the connection from call to call, as an HTTP/1.1
// server does: the notifier then makes one handshake for the whole drain. The other closes
// after every answer ("Connection: close"), so that every call has a handshake of its own, all
// but the first resuming the session of the call before. The drains of a round take turns at
// going first.
void measureTlsDrain(const Scenario& s, const LoopbackServer& server, int rounds) {
  constexpr int kBacklog = 10000;
  rounds = std::min(rounds, 5);  // each round delivers 30,000 events
  const TlsLoopbackServer keeping(kReplyBody, true);
  const TlsLoopbackServer closing(kReplyBody, false);
  quorvane::testsupport::TempDir dir("quorvane-bench-tls");
  const std::string spool = (dir.path() / "spool").string();
  std::filesystem::create_directories(spool);
  // One configuration for every drain: the pins are only read for quorvanes://.
  quorvane::testsupport::writeFile(
      dir.path() / "quorvane.conf",
      "SpoolDir " + spool + "\nTLSPin " + keeping.pin() + ";" + closing.pin() + "\n");
  const std::string input = (s.cupsd->root() / "files/tls-backlog.ipp").string();
  const std::string nothing = (s.cupsd->root() / "files/nothing.ipp").string();
  writeNotifications(input, kBacklog, s.jobId, "office");
  quorvane::testsupport::writeFile(nothing, "");
  const RefusingPort refusing;
  const auto journalOf = [&](int port) {
    return quorvane::notifier::journalPath(spool, "127.0.0.1", static_cast<uint16_t>(port));
  };
  const std::vector<std::string> journals = {journalOf(server.port()), journalOf(keeping.port()),
                                             journalOf(closing.port())};
  setenv("CUPS_SERVERROOT", dir.path().c_str(), 1);
  useScheduler(s);

  auto drainPlain = [&] {
    return runNotifier(nothing, server.port(), s.cupsd->pid(), kBacklog, server);
  };
  auto drainTls = [&](const TlsLoopbackServer& tls) {
    TlsDrainRound round;
    const long handshakes = tls.handshakes();
    const long resumed = tls.resumed();
    round.run = runNotifier(nothing, tls.port(), s.cupsd->pid(), kBacklog, tls, true);
    round.handshakes = tls.handshakes() - handshakes;
    round.resumed = tls.resumed() - resumed;
    return round;
  };
  std::vector<double> keptRate, closedRate, plainRate, keptRatio, closedRatio, keptCpu, closedCpu,
      plainCpu;
  long keptHandshakes = 0;
  long closedHandshakes = 0;
  long resumed = 0;
  for (int r = 0; r < rounds; ++r) {
    for (const std::string& journal : journals) {
      ::unlink(journal.c_str());
      ::unlink(quorvane::notifier::factsPath(journal).c_str());
    }
    const std::string taken = takeBacklog(spool, input, kBacklog, refusing);
    namespace fs = std::filesystem;
    for (const std::string& journal : journals) {
      fs::copy_file(taken, journal);
      fs::copy_file(quorvane::notifier::factsPath(taken), quorvane::notifier::factsPath(journal));
    }
    ::unlink(taken.c_str());
    ::unlink(quorvane::notifier::factsPath(taken).c_str());
    NotifierRun plain;
    TlsDrainRound kept;
    TlsDrainRound closed;
    if (r % 2 == 0) {
      plain = drainPlain();
      kept = drainTls(keeping);
      closed = drainTls(closing);
    } else {
      closed = drainTls(closing);
      kept = drainTls(keeping);
      plain = drainPlain();
    }
    keptRate.push_back(kBacklog / kept.run.wall);
    closedRate.push_back(kBacklog / closed.run.wall);
    plainRate.push_back(kBacklog / plain.wall);
    keptRatio.push_back(plain.wall / kept.run.wall);
    closedRatio.push_back(plain.wall / closed.run.wall);
    keptCpu.push_back(kept.run.cpu / kBacklog * 1e6);
    closedCpu.push_back(closed.run.cpu / kBacklog * 1e6);
    plainCpu.push_back(plain.cpu / kBacklog * 1e6);
    keptHandshakes += kept.handshakes;
    closedHandshakes += closed.handshakes;
    resumed += closed.resumed;
  }
  for (const std::string& journal : journals) {
    ::unlink(journal.c_str());
    ::unlink(quorvane::notifier::factsPath(journal).c_str());
  }
  std::printf(
      "\nDraining a backlog over TLS against plain HTTP (%d events waiting, answers stored, %d "
      "rounds)\n",
      kBacklog, rounds);
  std::printf(
      "  TLS, kept       %8.0f events/s  (quorvanes://, TLSPin, a server that keeps the "
      "connection: %ld handshakes in all; notifier's CPU %.0f us/event)\n",
      upperMedian(keptRate), keptHandshakes, upperMedian(keptCpu));
  std::printf(
      "  TLS, per call   %8.0f events/s  (a server that closes after each answer: %ld of %ld "
      "handshakes resumed; notifier's CPU %.0f us/event)\n",
      upperMedian(closedRate), resumed, closedHandshakes, upperMedian(closedCpu));
  std::printf("  plain HTTP      %8.0f events/s  (quorvane://; notifier's CPU %.0f us/event)\n",
              upperMedian(plainRate), upperMedian(plainCpu));
  std::printf("  kept TLS/plain  %8.2fx  (rate, paired per round; goal at least 0.6x; rounds: ",
              upperMedian(keptRatio));
  for (double x : keptRatio) std::printf("%.2f ", x);
  std::printf(")\n  per-call TLS/plain %5.2fx  (rounds: ", upperMedian(closedRatio));
  for (double x : closedRatio) std::printf("%.2f ", x);
  std::printf(")\n  the last TLS session: %s\n", closing.lastSession().c_str());
  std::fflush(stdout);
}

}  // namespace

namespace {

// The notifier's peak resident memory so far, in bytes: VmHWM, read while it runs, since a
// child's ru_maxrss after wait4 may carry the peak of the process it was forked from.
uint64_t peakResident(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) << 10;
  }
  throw std::runtime_error("no VmHWM for process " + std::to_string(pid));
}

double mebibytes(uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// A journal filled to `limit` with one job-completed notification over and over, all waiting,
// as after a long outage; with `factsFile`, beside it the answers of every one of them, as the
// look-up stage stores them while the server is away (as many as its file takes under
// `factsLimit`). Returns the events in the journal.
uint64_t fillBacklog(const Scenario& s, const std::string& journalFile, uint64_t limit,
                     const std::string& factsFile, uint64_t factsLimit) {
  const std::string one = journalFile + ".ipp";
  writeNotifications(one, 1, s.jobId, "office");
  std::ifstream file(one, std::ios::binary);
  const std::string payload((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
  ::unlink(one.c_str());
  std::string error;
  bool busy = false;
  std::vector<quorvane::notifier::JournalNote> notes;
  auto journal = quorvane::notifier::Journal::open(journalFile, limit, error, busy, notes);
  std::unique_ptr<quorvane::notifier::Journal> facts;
  if (!factsFile.empty()) {
    facts = quorvane::notifier::Journal::open(factsFile, factsLimit, error, busy, notes);
  }
  if (!journal || (!factsFile.empty() && !facts)) {
    throw std::runtime_error("backlog: cannot open a journal: " + error);
  }
  uint64_t events = 0;
  bool factsFull = false;
  for (;; ++events) {
    const uint64_t sequence = journal->nextSequence();
    if (journal->append(payload, 1700000000) != quorvane::notifier::Journal::AppendResult::Appended)
      break;
    if (facts && !factsFull) {
      quorvane::notifier::EventFacts f;
      f.sequence = sequence;
      f.eventCrc = quorvane::notifier::eventCrc(payload);
      f.answers = {false, 1700000000, 1700000001, "office"};
      factsFull = facts->append(quorvane::notifier::encodeFacts(f), 1700000000) !=
                  quorvane::notifier::Journal::AppendResult::Appended;
    }
  }
  if (!journal->commit() || (facts && !facts->commit())) {
    throw std::runtime_error("backlog: cannot sync a journal");
  }
  return events;
}

// One queued notifier started on what waits in `spool` for the refusing port `down`, its
// input held open: its peak resident memory once it delivers (its status file is out) and,
// with `lookUps`, once the stage has stored that many answers read back from the journal.
uint64_t startupPeak(const std::string& spool, const RefusingPort& down, uint64_t lookUps) {
  const std::string journal =
      quorvane::notifier::journalPath(spool, "127.0.0.1", static_cast<uint16_t>(down.port()));
  const std::string status = quorvane::notifier::statusFilePath(journal);
  ::unlink(status.c_str());
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = startNotifier(down.port(), fds[0]);
  ::close(fds[0]);
  const bool ready = quorvane::testsupport::waitFor(
      [&] {
        return std::filesystem::exists(status) &&
               (lookUps == 0 || waitingIn(quorvane::notifier::factsPath(journal)) >= lookUps);
      },
      std::chrono::seconds(120), std::chrono::milliseconds(20));
  const uint64_t peak = ready ? peakResident(pid) : 0;
  ::close(fds[1]);
  kill(pid, SIGTERM);
  int exitStatus = 0;
  waitpid(pid, &exitStatus, 0);
  if (!ready) throw std::runtime_error("start-up memory: the notifier did not come up");
  return peak;
}

// Peak memory at start: a queued notifier started on a journal filled to its share of the
// default SpoolLimit, as after a long outage, against one started on an empty journal in the
// same run (the floor). Twice: with every answer stored beside the backlog, and with none, so
// that the stage reads the backlog back to look it up (the peak then taken once it has stored
// a thousand answers).
void measureStartupMemory(const Scenario& s, int rounds) {
  rounds = std::min(rounds, 3);
  const quorvane::notifier::QueueSettings defaults;
  quorvane::testsupport::TempDir dir("quorvane-bench-startup");
  const std::string spool = (dir.path() / "spool").string();
  const std::string made = (dir.path() / "made").string();
  std::filesystem::create_directories(spool);
  std::filesystem::create_directories(made);
  quorvane::testsupport::writeFile(dir.path() / "quorvane.conf",
                                   "SpoolDir " + spool + "\nRetryInterval 60\n");
  setenv("CUPS_SERVERROOT", dir.path().c_str(), 1);
  useScheduler(s);
  const RefusingPort down;
  const std::string journal =
      quorvane::notifier::journalPath(spool, "127.0.0.1", static_cast<uint16_t>(down.port()));
  const std::string facts = quorvane::notifier::factsPath(journal);
  const std::string madeJournal = made + "/backlog.journal";
  const std::string madeFacts = made + "/backlog.facts";
  const uint64_t events =
      fillBacklog(s, madeJournal, defaults.journalLimit(), madeFacts, defaults.factsLimit());
  const uint64_t journalBytes = std::filesystem::file_size(madeJournal);
  const uint64_t factsBytes = std::filesystem::file_size(madeFacts);
  const uint64_t stored = waitingIn(madeFacts);

  const auto place = [&](bool withFacts) {
    namespace fs = std::filesystem;
    fs::remove(journal);
    fs::remove(facts);
    fs::copy_file(madeJournal, journal);
    if (withFacts) fs::copy_file(madeFacts, facts);
  };
  std::vector<double> floor, answered, lookedUp, answeredRatio, lookedUpRatio;
  for (int r = 0; r < rounds; ++r) {
    std::filesystem::remove(journal);
    std::filesystem::remove(facts);
    const uint64_t empty = startupPeak(spool, down, 0);
    place(true);
    const uint64_t withAnswers = startupPeak(spool, down, 0);
    place(false);
    const uint64_t withoutAnswers = startupPeak(spool, down, 1000);
    floor.push_back(mebibytes(empty));
    answered.push_back(mebibytes(withAnswers));
    lookedUp.push_back(mebibytes(withoutAnswers));
    answeredRatio.push_back(static_cast<double>(withAnswers) / static_cast<double>(empty));
    lookedUpRatio.push_back(static_cast<double>(withoutAnswers) / static_cast<double>(empty));
  }
  std::filesystem::remove(journal);
  std::filesystem::remove(facts);
  std::printf(
      "\nPeak memory at start (VmHWM, %d rounds): a journal filled to its share of the default "
      "SpoolLimit of %.0f MiB (%.0f MiB, %llu events), answers stored for %llu of them "
      "(%.0f MiB)\n",
      rounds, mebibytes(defaults.spoolLimit), mebibytes(journalBytes),
      static_cast<unsigned long long>(events), static_cast<unsigned long long>(stored),
      mebibytes(factsBytes));
  std::printf("  empty journal (floor)      %6.1f MiB\n", upperMedian(floor));
  std::printf(
      "  full, answers stored       %6.1f MiB  %.2fx the floor (goal at most 32 MiB; rounds: ",
      upperMedian(answered), upperMedian(answeredRatio));
  for (double x : answered) std::printf("%.1f ", x);
  std::printf(
      ")\n  full, looked up at start   %6.1f MiB  %.2fx the floor (goal at most 32 MiB; "
      "rounds: ",
      upperMedian(lookedUp), upperMedian(lookedUpRatio));
  for (double x : lookedUp) std::printf("%.1f ", x);
  std::printf(")\n");
  std::fflush(stdout);
}

// The scheduler's CPU per job, queued against plain: the events of 1,000 jobs of 4 printers
// (job-created, job-state-changed, job-progress, job-completed each), a job's events among
// those of the 8 jobs around it as in a burst, replayed through each notifier in turn.
void measureSchedulerPerJob(const LoopbackServer& server, int rounds) {
  // Enough jobs that the queued run's share of the scheduler spans several clock ticks.
  constexpr int kJobs = 1000;
  constexpr int kPrinters = 4;
  quorvane::testsupport::PrivateCupsdOptions options;
  options.logLevel = "warn";
  options.maxJobs = 5000;
  quorvane::testsupport::PrivateCupsd cupsd(options);
  cupsd.start();
  schedulerPids[1] = cupsd.pid();
  std::vector<BenchEvent> jobs;
  {
    SetupConnection setup(cupsd.socketPath());
    cupsd.addPrinter("office", "Acme LaserWriter 9");
    std::vector<std::string> printers = {"office"};
    for (int i = 1; i < kPrinters; ++i) {
      setup.addRawPrinter(printerName(i));
      printers.push_back(printerName(i));
    }
    for (int i = 0; i < kJobs; ++i) {
      const std::string& printer = printers[static_cast<size_t>(i % kPrinters)];
      jobs.push_back({setup.addHeldJob(printer), printer});
      // In batches: canceling a thousand jobs at once outlasts the client's time limit.
      if (i % 250 == 249 || i == kJobs - 1) {
        cupsd.clientOk({"cancel", "-h", cupsd.socketPath(), "-a"});
      }
    }
  }
  std::vector<BenchEvent> events;
  for (int step = 0; step < kJobs + 8; ++step) {
    if (step < kJobs) {
      BenchEvent e = jobs[static_cast<size_t>(step)];
      e.keyword = "job-created";
      e.state = IPP_JSTATE_PENDING;
      events.push_back(e);
    }
    if (step >= 2 && step - 2 < kJobs) {
      BenchEvent e = jobs[static_cast<size_t>(step - 2)];
      e.state = IPP_JSTATE_PROCESSING;
      e.keyword = "job-state-changed";
      events.push_back(e);
      e.keyword = "job-progress";
      events.push_back(e);
    }
    if (step >= 8) {
      BenchEvent e = jobs[static_cast<size_t>(step - 8)];
      e.state = IPP_JSTATE_CANCELED;
      events.push_back(e);
    }
  }
  const std::string input = (cupsd.root() / "files/job-events.ipp").string();
  writeJobEvents(input, events);
  setenv("CUPS_SERVER", cupsd.socketPath().c_str(), 1);
  const ServerRoots roots;
  const auto count = static_cast<long>(events.size());
  std::vector<double> plain, queued, ratio;
  for (int r = 0; r <= rounds; ++r) {
    roots.usePlain();
    const NotifierRun p = runNotifier(input, server.port(), cupsd.pid(), count, server);
    roots.useQueued();
    const NotifierRun q = runNotifier(input, server.port(), cupsd.pid(), count, server);
    if (r == 0) continue;  // the warm-up
    plain.push_back(p.cupsdCpu / kJobs * 1e6);
    queued.push_back(q.cupsdCpu / kJobs * 1e6);
    ratio.push_back(q.cupsdCpu / p.cupsdCpu);
  }
  roots.usePlain();
  std::printf(
      "\nScheduler's CPU per job (%d rounds; %d jobs of %d printers, 4 events each)\n"
      "  plain %.0f us/job, queued %.0f us/job; queued/plain %.2fx (paired; goal at most 0.4x; "
      "rounds: ",
      rounds, kJobs, kPrinters, upperMedian(plain), upperMedian(queued), upperMedian(ratio));
  for (double x : ratio) std::printf("%.2f ", x);
  std::printf(")\n");
  std::fflush(stdout);
  schedulerPids[1] = 0;
}

// How far the look-ups at intake fall behind a burst of more jobs than the scheduler keeps:
// MaxJobs 100, 152 jobs from 8 submitters over 4 printers, a queued notifier whose server
// refuses connections meanwhile, so that what it takes stays in its files. Sampled while the
// burst runs: the jobs of the events taken whose answers are not stored yet. Then the
// job-completed events whose stored answers have no completion time: jobs purged before they
// were asked about.
void measureBurstLookups(int rounds) {
  constexpr int kPrinters = 4;
  constexpr int kSubmitters = 8;
  constexpr int kJobs = 152;
  std::vector<double> behindJobs;
  std::vector<double> zeroTimes;
  for (int r = 0; r < rounds; ++r) {
    const RefusingPort down;
    quorvane::testsupport::PrivateCupsdOptions options;
    options.notifier = QUORVANE_NOTIFIER_BINARY;
    options.logLevel = "warn";
    options.maxJobs = 100;
    options.notifierConfig = "SpoolDir @T@/quorvane-spool\nRetryInterval 30\n";
    quorvane::testsupport::PrivateCupsd cupsd(options);
    cupsd.start();
    schedulerPids[1] = cupsd.pid();
    {
      SetupConnection setup(cupsd.socketPath());
      for (int i = 1; i <= kPrinters; ++i) setup.addRawPrinter(printerName(i));
    }
    cupsd.subscribe("quorvane://127.0.0.1:" + std::to_string(down.port()),
                    {"job-created", "job-state-changed", "job-progress", "job-completed"});
    const std::string journal =
        quorvane::notifier::journalPath(cupsd.spoolDir(), "127.0.0.1", down.port());
    const std::string facts = quorvane::notifier::factsPath(journal);

    // The job ids of the journal's events, by sequence number, and the last event answered.
    const auto jobOf = [](const std::string& payload) {
      quorvane::notifier::IppMessage message = quorvane::notifier::parseIppMessage(payload);
      if (!message) return 0;
      ipp_attribute_t* id = ippFindAttribute(message.get(), "notify-job-id", IPP_TAG_INTEGER);
      return id ? ippGetInteger(id, 0) : 0;
    };
    const auto behind = [&] {
      std::string error;
      uint64_t answered = 0;
      quorvane::notifier::inspectJournal(facts, error, [&](const auto& record) {
        if (const auto f = quorvane::notifier::decodeFacts(record.payload)) {
          answered = std::max(answered, f->sequence);
        }
      });
      std::set<int> waiting;
      quorvane::notifier::inspectJournal(journal, error, [&](const auto& record) {
        if (record.sequence > answered) waiting.insert(jobOf(record.payload));
      });
      return waiting.size();
    };
    std::atomic<bool> submitting{true};
    size_t most = 0;
    std::thread sampler([&] {
      while (submitting) {
        most = std::max(most, behind());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    submitBurst(cupsd, kSubmitters, kJobs, kPrinters);
    // The last events of the burst come a little after its last submission.
    quorvane::testsupport::waitFor([&] { return behind() == 0; }, std::chrono::seconds(60),
                                   std::chrono::milliseconds(20));
    submitting = false;
    sampler.join();

    // The answers of the job-completed events.
    std::string error;
    std::map<uint64_t, quorvane::notifier::EventFacts> answers;
    quorvane::notifier::inspectJournal(facts, error, [&](const auto& record) {
      if (const auto f = quorvane::notifier::decodeFacts(record.payload)) answers[f->sequence] = *f;
    });
    int zero = 0;
    quorvane::notifier::inspectJournal(journal, error, [&](const auto& record) {
      quorvane::notifier::IppMessage message = quorvane::notifier::parseIppMessage(record.payload);
      if (!message) return;
      ipp_attribute_t* event =
          ippFindAttribute(message.get(), "notify-subscribed-event", IPP_TAG_KEYWORD);
      if (!event || std::strcmp(ippGetString(event, 0, nullptr), "job-completed") != 0) return;
      const auto it = answers.find(record.sequence);
      if (it == answers.end() || it->second.answers.completedTime == 0) ++zero;
    });
    behindJobs.push_back(static_cast<double>(most));
    zeroTimes.push_back(zero);
    cupsd.stop();
    schedulerPids[1] = 0;
  }
  std::printf(
      "\nLook-ups in a burst beyond the history (%d rounds; MaxJobs 100, %d jobs from %d "
      "submitters, server down)\n  behind by at most %.0f jobs (rounds: ",
      rounds, kJobs, kSubmitters, upperMedian(behindJobs));
  for (double x : behindJobs) std::printf("%.0f ", x);
  std::printf(");\n  job-completed events without a completion time: %.0f of %d (goal 0; rounds: ",
              upperMedian(zeroTimes), kJobs);
  for (double x : zeroTimes) std::printf("%.0f ", x);
  std::printf(")\n");
  std::fflush(stdout);
}

}  // namespace
