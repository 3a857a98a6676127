// The notifier's look-ups of one printer and one job against the whole-list look-ups they
// replace, asked of the same private scheduler back to back: every printer name and every job
// id of the table must get the same answer from both.
//
// The list-based look-ups live here only, as the reference: the destination list
// (cupsGetDests, cupsGetDest, the "printer-make-and-model" option) and the printer's job list
// (cupsGetJobs, all users, every state). The test speaks to the scheduler as the notifier does,
// as user lp, since the scheduler leaves printers out of a user's list by their access lists.
//
// Each printer here holds a handful of jobs: the scheduler cuts a whole job list that it must
// read from disk at 500 jobs, so beyond that the list misses jobs that the targeted look-up
// finds.

#include <cups/cups.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Events.h"
#include "PrivateCupsd.h"
#include "SchedulerQueries.h"

namespace quorvane::notifier {
namespace {

using testsupport::PrivateCupsd;

// The destination's "printer-make-and-model" option from the whole destination list.
std::string listMakeAndModel(const std::string& printer) {
  cups_dest_t* dests = nullptr;
  const int count = cupsGetDests(&dests);
  std::string makeAndModel;
  if (cups_dest_t* dest = cupsGetDest(printer.c_str(), nullptr, count, dests)) {
    const char* value = cupsGetOption("printer-make-and-model", dest->num_options, dest->options);
    if (value) makeAndModel = value;
  }
  cupsFreeDests(count, dests);
  return makeAndModel;
}

struct JobAnswer {
  std::string printer;
  int32_t creationTime = 0;
  int32_t completedTime = 0;
  bool operator==(const JobAnswer&) const = default;
};

std::ostream& operator<<(std::ostream& os, const JobAnswer& a) {
  return os << "{" << a.printer << ", " << a.creationTime << ", " << a.completedTime << "}";
}

// The job as the printer's whole job list holds it, searched from its end.
JobAnswer listLookup(const std::string& printer, int jobId) {
  JobAnswer answer{printer, 0, 0};
  cups_job_t* jobs = nullptr;
  const int count = cupsGetJobs(&jobs, printer.c_str(), 0, CUPS_WHICHJOBS_ALL);
  for (int i = count - 1; i >= 0; --i) {
    if (jobs[i].id != jobId) continue;
    answer = {jobs[i].dest ? jobs[i].dest : "", static_cast<int32_t>(jobs[i].creation_time),
              static_cast<int32_t>(jobs[i].completed_time)};
    break;
  }
  cupsFreeJobs(count, jobs);
  return answer;
}

JobAnswer targetedLookup(const std::string& printer, int jobId) {
  JobEvent event;
  event.printerName = printer;
  event.jobId = jobId;
  lookupJob(event);
  return {event.printerName, event.creationTime, event.completedTime};
}

// A backend that never finishes: its job stays processing on the printer it was given to.
constexpr const char* kStallBackend = "#!/bin/sh\nexec sleep 300\n";

class SchedulerLookupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    testsupport::PrivateCupsdOptions options;
    options.backends["stall"] = kStallBackend;
    _cupsd = std::make_unique<PrivateCupsd>(options);
    _cupsd->start();
    // The library reads these once per thread: the private scheduler, no system bus, no
    // lpoptions of this machine.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + _cupsd->root().string() + "/no-bus").c_str(),
           1);
    setenv("CUPS_SERVERROOT", (_cupsd->root() / "etc").c_str(), 1);
    setenv("HOME", (_cupsd->root() / "files").c_str(), 1);
    cupsSetServer(_cupsd->socketPath().c_str());
    cupsSetUser("lp");
  }
  static void TearDownTestSuite() { _cupsd.reset(); }
  void SetUp() override {
    if (!_cupsd) GTEST_SKIP() << "a private cupsd needs root";
  }

  // Each name as given, in capitals and with only its first letter in capitals.
  static std::vector<std::string> spellings(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const std::string& name : names) {
      std::string upper = name;
      upperCase(upper);
      std::string first = name;
      if (!first.empty()) first[0] = upper[0];
      out.insert(out.end(), {name, upper, first});
    }
    return out;
  }

  void expectSameAnswers(const std::vector<std::string>& names, const std::vector<int>& jobIds) {
    for (const std::string& name : names) {
      SCOPED_TRACE("printer \"" + name + "\"");
      EXPECT_EQ(printerMakeAndModel(name), listMakeAndModel(name));
      for (int id : jobIds) {
        EXPECT_EQ(targetedLookup(name, id), listLookup(name, id)) << "job " << id;
      }
    }
  }

  static std::unique_ptr<PrivateCupsd> _cupsd;
};

std::unique_ptr<PrivateCupsd> SchedulerLookupTest::_cupsd;

TEST_F(SchedulerLookupTest, PrintersAndClassesGetTheDestinationListsMakeAndModel) {
  PrivateCupsd& cupsd = *_cupsd;
  cupsd.addPrinter("own", "QUORVANE Print Gateway");
  cupsd.addPrinter("mixed", "QuorVane gateway");
  cupsd.addPrinter("near", "QUORVAN");
  cupsd.addPrinter("acme", "Acme LaserWriter");
  cupsd.addRawPrinter("raw");
  cupsd.addPrinter("b\xc3\xbcro", "QUORVANE B\xc3\xbcro");
  // Left out of lp's destination list, and so never own to the notifier; and one lp may use.
  cupsd.addPrinter("locked", "QUORVANE Locked");
  cupsd.clientOk({"lpadmin", "-h", cupsd.socketPath(), "-p", "locked", "-u", "allow:root"});
  cupsd.addPrinter("shared", "QUORVANE Shared");
  cupsd.clientOk({"lpadmin", "-h", cupsd.socketPath(), "-p", "shared", "-u", "allow:lp"});
  cupsd.addToClass("pool", "own");
  cupsd.addToClass("pool", "acme");

  std::vector<std::string> names =
      spellings({"own", "mixed", "near", "acme", "raw", "b\xc3\xbcro", "locked", "shared", "pool"});
  // Unknown names, and names that only look like known ones.
  names.insert(names.end(), {"", "gone", "ow", "owner", "own ", "own/x", "B\xc3\x9cRO", "%6Fwn"});
  expectSameAnswers(names, {});

  // The look-ups must see what the test meant to set up.
  EXPECT_TRUE(isOwnPrinter("OWN"));
  EXPECT_TRUE(isOwnPrinter("mixed"));
  EXPECT_TRUE(isOwnPrinter("shared"));
  EXPECT_FALSE(isOwnPrinter("near"));
  EXPECT_FALSE(isOwnPrinter("locked"));
  EXPECT_FALSE(isOwnPrinter("gone"));
  EXPECT_EQ(printerMakeAndModel("raw"), "Local Raw Printer");
  EXPECT_EQ(printerMakeAndModel("Pool"), "Local Printer Class");
}

TEST_F(SchedulerLookupTest, JobsGetTheJobListsTimesAndDestination) {
  PrivateCupsd& cupsd = *_cupsd;
  cupsd.addPrinter("office", "Acme LaserWriter");
  cupsd.addPrinter("lobby", "Acme InkJet");
  cupsd.addPrinter("annex", "Acme Plotter");
  cupsd.addPrinter("caf\xc3\xa9", "Acme Caf\xc3\xa9");
  cupsd.addToClass("team", "office");
  cupsd.addToClass("team", "lobby");
  // A class whose one member keeps its job processing: the member's job list holds the
  // class's job for as long as the member prints it.
  cupsd.addPrinter("stuck", "Acme Stuck", "stall:/");
  cupsd.addToClass("slow", "stuck");

  const int done = cupsd.print("office", {"-t", "done"});
  const int held = cupsd.print("office", {"-H", "hold"});
  const int canceled = cupsd.print("office", {"-H", "hold"});
  cupsd.clientOk({"cancel", "-h", cupsd.socketPath(), std::to_string(canceled)});
  // Purge-Jobs takes every job of the printer out of the history, finished ones included.
  cupsd.addPrinter("purged", "Acme Shredder");
  const int purged = cupsd.print("purged", {"-H", "hold"});
  cupsd.clientOk({"cancel", "-h", cupsd.socketPath(), "-a", "-x", "purged"});
  const int lobby = cupsd.print("lobby");
  const int annexHeld = cupsd.print("annex", {"-H", "hold"});
  const int classJob = cupsd.print("team");
  const int cafe = cupsd.print("caf\xc3\xa9");
  const int printing = cupsd.print("slow");
  const std::vector<int> jobs{done,     held, canceled, purged, lobby, annexHeld,
                              classJob, cafe, printing, 999999, 0,     -1};

  auto state = [](int id) {
    cups_job_t* all = nullptr;
    const int count = cupsGetJobs(&all, nullptr, 0, CUPS_WHICHJOBS_ALL);
    int found = 0;
    for (int i = 0; i < count; ++i) {
      if (all[i].id == id) found = all[i].state;
    }
    cupsFreeJobs(count, all);
    return found;
  };
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        return state(done) == 9 && state(lobby) == 9 && state(classJob) == 9 && state(cafe) == 9 &&
               state(printing) == 5;
      },
      std::chrono::seconds(60)));
  ASSERT_EQ(state(held), 4);
  ASSERT_EQ(state(canceled), 7);

  const std::vector<std::string> names =
      spellings({"office", "lobby", "annex", "caf\xc3\xa9", "team", "stuck", "slow", "purged"});
  expectSameAnswers(names, jobs);
  expectSameAnswers({"", "gone", "offic", "office "}, jobs);

  // The cases the table must hold, as the scheduler gives them.
  const JobAnswer heldAnswer = targetedLookup("OFFICE", held);
  EXPECT_EQ(heldAnswer.printer, "office");
  EXPECT_GT(heldAnswer.creationTime, 0);
  EXPECT_EQ(heldAnswer.completedTime, 0);
  EXPECT_GT(targetedLookup("office", canceled).completedTime, 0);
  EXPECT_EQ(targetedLookup("purged", purged), (JobAnswer{"purged", 0, 0}));
  EXPECT_EQ(targetedLookup("office", lobby), (JobAnswer{"office", 0, 0}));
  EXPECT_EQ(targetedLookup("gone", done), (JobAnswer{"gone", 0, 0}));
  EXPECT_EQ(targetedLookup("Team", classJob).printer, "team");
  EXPECT_EQ(targetedLookup("Stuck", printing).printer, "slow");
  // The job list names the destination as its job's printer URI spells it.
  EXPECT_EQ(targetedLookup("caf\xc3\xa9", cafe).printer, "caf%C3%A9");

  // After a restart the finished jobs are known from the scheduler's cache until a request
  // needs their records from disk.
  cupsd.clientOk({"cancel", "-h", cupsd.socketPath(), std::to_string(printing)});
  cupsd.stop();
  cupsd.start();
  // The first request after the restart finds the library's old connection closed.
  ASSERT_TRUE(testsupport::waitFor([&] { return state(done) == 9; }, std::chrono::seconds(60)));
  expectSameAnswers(names, jobs);
}

}  // namespace
}  // namespace quorvane::notifier
