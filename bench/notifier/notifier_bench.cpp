// Events per second through quorvane-notifier, against the floor, with a real scheduler for
// the look-ups and a minimal loopback server for the calls.
//
//   notifier      the built program reading pregenerated "job-completed" notifications (for a
//                 job of a printer that is not the system's own, so every event is forwarded)
//                 from a file on stdin, CUPS_SERVER at a private scheduler
//   floor         a plain loop in this process doing, per event, the same look-ups through
//                 libcups (cupsGetDests, cupsGetDest, cupsGetOption, cupsFreeDests; cupsGetJobs
//                 for the printer, all jobs; cupsFreeJobs) and one plain blocking call with a
//                 prebuilt request (connect, write, read to the end, close)
//
// Both run against the same scheduler and server, in interleaved rounds, with 1 printer and
// then with 100 printers; the printer looked up holds a few hundred jobs of history. Reported
// per scenario: events/s of each (median over rounds), the notifier/floor time ratio (paired
// per round, median), and where the time goes: the floor's look-ups and call per event, the
// notifier's own CPU per event and the scheduler's CPU per event during the notifier's runs.
//
//   notifier_bench [ROUNDS [EVENTS-PER-ROUND [HISTORY-JOBS]]]   (default 5 rounds, 100, 300)
// Needs root (the private scheduler). Run it on an otherwise idle machine.

#include <cups/cups.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "floor_client.h"
#include "loopback_server.h"
#include "private_cupsd.h"
#include "process_timing.h"

namespace {

using benchcommon::floorCall;
using benchcommon::LoopbackServer;
using benchcommon::upperMedian;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

const char kReplyBody[] =
    "<?xml version=\"1.0\"?>\r\n<methodResponse><params><param><value><struct><member><name>"
    "rc</name><value><i4>0</i4></value></member></struct></value></param></params>"
    "</methodResponse>\r\n";

// What the notifier sends for one of these events, prebuilt.
std::string floorRequest(int port, int jobId, const std::string& printer) {
  return benchcommon::jobEventRequest(
      port, {"quorvane-backend-mirelstone", std::string(92, 'a'), "job-completed", jobId,
             "bench page", 9, 1700000000, 1700000100, printer, 3});
}

// The notifier's look-ups for one job event, as plain libcups calls.
std::string makeAndModel(const char* printer) {
  cups_dest_t* dests = nullptr;
  int count = cupsGetDests(&dests);
  std::string mm;
  if (cups_dest_t* dest = cupsGetDest(printer, nullptr, count, dests)) {
    const char* value = cupsGetOption("printer-make-and-model", dest->num_options, dest->options);
    if (value != nullptr) mm = value;
  }
  cupsFreeDests(count, dests);
  return mm;
}

long creationTime(const char* printer, int jobId) {
  cups_job_t* jobs = nullptr;
  int count = cupsGetJobs(&jobs, printer, 0, -1);
  long created = 0;
  for (int i = count - 1; i >= 0; --i) {
    if (jobs[i].id == jobId) {
      created = static_cast<long>(jobs[i].creation_time);
      break;
    }
  }
  cupsFreeJobs(count, jobs);
  return created;
}

// "job-completed" notifications as the scheduler writes them to a notifier.
void writeNotifications(const std::string& file, int count, int jobId, const std::string& printer) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const std::string printerUri = "ipp://localhost/printers/" + printer;
  for (int i = 0; i < count; ++i) {
    ipp_t* ipp = ippNew();
    ippSetStatusCode(ipp, IPP_STATUS_OK);
    ippSetRequestId(ipp, i + 1);
    ippAddString(ipp, IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr, "utf-8");
    ippAddString(ipp, IPP_TAG_OPERATION, IPP_TAG_LANGUAGE, "attributes-natural-language", nullptr,
                 "en-US");
    const ipp_tag_t g = IPP_TAG_EVENT_NOTIFICATION;
    ippAddString(ipp, g, IPP_TAG_CHARSET, "notify-charset", nullptr, "utf-8");
    ippAddString(ipp, g, IPP_TAG_LANGUAGE, "notify-natural-language", nullptr, "en-US");
    ippAddInteger(ipp, g, IPP_TAG_INTEGER, "notify-subscription-id", 1);
    ippAddInteger(ipp, g, IPP_TAG_INTEGER, "notify-sequence-number", i + 1);
    ippAddString(ipp, g, IPP_TAG_KEYWORD, "notify-subscribed-event", nullptr, "job-completed");
    ippAddString(ipp, g, IPP_TAG_TEXT, "notify-text", nullptr, "Job completed.");
    ippAddString(ipp, g, IPP_TAG_URI, "notify-printer-uri", nullptr, printerUri.c_str());
    ippAddString(ipp, g, IPP_TAG_NAME, "printer-name", nullptr, printer.c_str());
    ippAddInteger(ipp, g, IPP_TAG_ENUM, "printer-state", IPP_PSTATE_IDLE);
    ippAddString(ipp, g, IPP_TAG_KEYWORD, "printer-state-reasons", nullptr, "none");
    ippAddBoolean(ipp, g, "printer-is-accepting-jobs", 1);
    ippAddInteger(ipp, g, IPP_TAG_INTEGER, "printer-up-time", 1700000000);
    ippAddInteger(ipp, g, IPP_TAG_INTEGER, "notify-job-id", jobId);
    ippAddInteger(ipp, g, IPP_TAG_ENUM, "job-state", IPP_JSTATE_COMPLETED);
    ippAddString(ipp, g, IPP_TAG_KEYWORD, "job-state-reasons", nullptr,
                 "job-completed-successfully");
    ippAddString(ipp, g, IPP_TAG_NAME, "job-name", nullptr, "bench page");
    ippAddInteger(ipp, g, IPP_TAG_INTEGER, "job-impressions-completed", 1);
    ippWriteFile(fd, ipp);
    ippDelete(ipp);
  }
  ::close(fd);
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

struct NotifierRun {
  double wall = 0;      // seconds
  double cpu = 0;       // the notifier's user+system seconds
  double cupsdCpu = 0;  // the scheduler's user+system seconds meanwhile
};

NotifierRun runNotifier(const std::string& input, int port, pid_t cupsd, long events,
                        const LoopbackServer& server) {
  const long before = server.answered();
  const long ticksBefore = cpuTicks(cupsd);
  const std::string recipient = "quorvane://127.0.0.1:" + std::to_string(port);
  const auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int in = ::open(input.c_str(), O_RDONLY);
    int null = ::open("/dev/null", O_WRONLY);
    dup2(in, 0);
    dup2(null, 1);
    dup2(null, 2);
    execl(QUORVANE_NOTIFIER_BINARY, QUORVANE_NOTIFIER_BINARY, recipient.c_str(), "",
          static_cast<char*>(nullptr));
    _exit(127);
  }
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
  double wall = 0, dests = 0, jobs = 0, call = 0;  // seconds
};

FloorRun runFloor(int events, int port, const std::string& request, const std::string& printer,
                  int jobId) {
  FloorRun run;
  const auto start = Clock::now();
  for (int i = 0; i < events; ++i) {
    auto t0 = Clock::now();
    std::string mm = makeAndModel(printer.c_str());
    auto t1 = Clock::now();
    long created = creationTime(printer.c_str(), jobId);
    auto t2 = Clock::now();
    bool ok = floorCall(port, request);
    auto t3 = Clock::now();
    if (mm.empty() || created == 0 || !ok) {
      throw std::runtime_error("floor: look-up or call failed (make-and-model \"" + mm +
                               "\", creation time " + std::to_string(created) + ")");
    }
    run.dests += seconds(t1 - t0);
    run.jobs += seconds(t2 - t1);
    run.call += seconds(t3 - t2);
  }
  run.wall = seconds(Clock::now() - start);
  return run;
}

void scenario(const char* title, testsupport::PrivateCupsd& cupsd, pid_t cupsdPid,
              const LoopbackServer& server, int rounds, int events, const std::string& printer,
              int jobId) {
  const std::string input = (cupsd.root() / "files/notifications.ipp").string();
  writeNotifications(input, events, jobId, printer);
  const std::string request = floorRequest(server.port(), jobId, printer);
  std::vector<double> notifierRate, floorRate, ratio, dests, jobs, call, cpu, cupsdCpu;
  // One warm-up of each, not counted.
  runNotifier(input, server.port(), cupsdPid, events, server);
  runFloor(events / 4, server.port(), request, printer, jobId);
  for (int r = 0; r < rounds; ++r) {
    NotifierRun n = runNotifier(input, server.port(), cupsdPid, events, server);
    FloorRun f = runFloor(events, server.port(), request, printer, jobId);
    notifierRate.push_back(events / n.wall);
    floorRate.push_back(events / f.wall);
    ratio.push_back(n.wall / f.wall);
    dests.push_back(f.dests / events * 1e6);
    jobs.push_back(f.jobs / events * 1e6);
    call.push_back(f.call / events * 1e6);
    cpu.push_back(n.cpu / events * 1e6);
    cupsdCpu.push_back(n.cupsdCpu / events * 1e6);
  }
  std::printf("\n%s (%d rounds of %d job-completed events)\n", title, rounds, events);
  std::printf("  notifier        %8.0f events/s  (%6.0f us/event)\n", upperMedian(notifierRate),
              1e6 / upperMedian(notifierRate));
  std::printf("  floor           %8.0f events/s  (%6.0f us/event)\n", upperMedian(floorRate),
              1e6 / upperMedian(floorRate));
  std::printf("  notifier/floor  %8.2fx  (paired per round; rounds: ", upperMedian(ratio));
  for (double x : ratio) std::printf("%.2f ", x);
  std::printf(")\n");
  std::printf("  floor, per event: destinations %.0f us, job list %.0f us, call %.0f us\n",
              upperMedian(dests), upperMedian(jobs), upperMedian(call));
  std::printf("  notifier's own CPU %.0f us/event; scheduler's CPU meanwhile %.0f us/event\n",
              upperMedian(cpu), upperMedian(cupsdCpu));
}

volatile sig_atomic_t schedulerPid = 0;

// The scheduler runs in its own process group, out of reach of Ctrl-C. Killing it makes every
// following look-up fail, and the failure unwinds main, which removes the scheduler's dir.
void stopScheduler(int) {
  if (schedulerPid > 0) {
    kill(-schedulerPid, SIGKILL);
    kill(schedulerPid, SIGKILL);
  }
}

void run(int rounds, int events, int history);

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int events = argc > 2 ? std::atoi(argv[2]) : 100;
  const int history = argc > 3 ? std::atoi(argv[3]) : 300;
  if (geteuid() != 0) {
    std::fprintf(stderr, "notifier_bench: needs root for the private scheduler\n");
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  signal(SIGINT, stopScheduler);
  signal(SIGTERM, stopScheduler);
  try {
    run(rounds, events, history);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "notifier_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}

namespace {

void run(int rounds, int events, int history) {
  testsupport::PrivateCupsd cupsd;
  cupsd.start();
  schedulerPid = cupsd.pid();
  // The floor's libcups calls go to the same scheduler, and never to a system bus; the
  // notifier inherits the same.
  setenv("CUPS_SERVER", cupsd.socketPath().c_str(), 1);
  setenv("DBUS_SYSTEM_BUS_ADDRESS",
         ("unix:path=" + (cupsd.root() / "no-such-bus").string()).c_str(), 1);
  LoopbackServer server(kReplyBody);

  std::printf("Setting up: printer \"office\" with %d jobs of history...\n", history);
  std::fflush(stdout);
  cupsd.addPrinter("office", "Acme LaserWriter 9");
  int jobId = 0;
  for (int i = 0; i < history; ++i) jobId = cupsd.print("office");
  // The events name a job in the middle of the history: the search of the job list, which
  // starts at its end, walks half of it.
  const int eventJob = jobId - history / 2;
  testsupport::waitFor([&] { return cupsd.jobs("office").back().completedTime != 0; },
                       std::chrono::milliseconds(30000));
  const pid_t cupsdPid = cupsd.pid();

  scenario("1 printer", cupsd, cupsdPid, server, rounds, events, "office", eventJob);

  std::printf("\nSetting up: 99 more printers...\n");
  std::fflush(stdout);
  for (int i = 1; i < 100; ++i)
    cupsd.addPrinter("printer" + std::to_string(i), "Acme Model " + std::to_string(i));
  scenario("100 printers", cupsd, cupsdPid, server, rounds, events, "office", eventJob);
}

}  // namespace
