/*
 * Pins down the text that monitoring systems parse. The plugin line is compared whole, so order,
 * spacing and the final newline count; the Prometheus text is searched for single lines, since it
 * also carries samples for other check ids.
 */
#include "MonitoringOutput.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::doctor {
namespace {

// Only verdict and id vary; the "found" text must not turn up in the expected lines, which are
// built from titles.
CheckResult result(Verdict verdict, const char* id) { return {verdict, id, "found", "", {}, ""}; }

TEST(MonitoringOutput, ThePluginLineNamesTheWorstChecksUnderTheExitStatusWord) {
  // In the last case five FAIL results have four distinct titles, because queue.waiting comes
  // twice: three are named, one is counted, and the warning is left out.
  struct Case {
    const char* what;
    CheckResults results;
    std::string line;
  } cases[] = {
      {"all ok",
       {result(Verdict::Ok, "doctor.privileges"), result(Verdict::Ok, "queue.waiting")},
       "QUORVANE OK - all 2 checks ok\n"},
      {"a warning",
       {result(Verdict::Ok, "doctor.privileges"), result(Verdict::Warn, "queue.waiting")},
       "QUORVANE WARNING - warn: Queue waiting\n"},
      {"a skip outranks a warning, as the exit status does",
       {result(Verdict::Skip, "doctor.privileges"), result(Verdict::Warn, "queue.waiting")},
       "QUORVANE UNKNOWN - skip: Privileges\n"},
      {"each FAIL once, at most three named",
       {result(Verdict::Fail, "queue.waiting"), result(Verdict::Fail, "queue.waiting"),
        result(Verdict::Fail, "queue.space"), result(Verdict::Fail, "server.xmlrpc"),
        result(Verdict::Fail, "log.errors"), result(Verdict::Warn, "pam.service")},
       "QUORVANE CRITICAL - FAIL: Queue waiting, Queue space, Server answers and 1 more\n"},
  };
  // No metrics are passed, so the expected lines have neither a bar nor performance data.
  for (const Case& c : cases) EXPECT_EQ(pluginLine(c.results, {}), c.line) << c.what;
}

TEST(MonitoringOutput, PerformanceDataAndMetricsPerServerKeepToTheirFormats) {
  ServerMetrics m;
  // The single quote and equals sign must become underscores in the performance data but stay in
  // Prometheus; the double quote and backslash are kept in the first and escaped in the second.
  m.server = "odd'na=me\"\\:8631";
  m.backlog = 12;
  m.oldestWait = 95;
  m.deadLetters = 1;
  m.accepted = 4000;
  m.refused = 2;
  m.setAside = 1;
  // A zero is still printed, as 0c;;;0.
  m.lost = 0;
  const CheckResults results = {result(Verdict::Warn, "queue.waiting")};
  EXPECT_EQ(pluginLine(results, {m}),
            "QUORVANE WARNING - warn: Queue waiting | 'odd_na_me\"\\:8631 backlog'=12;;;0 "
            "'odd_na_me\"\\:8631 oldest_wait'=95s;;;0 'odd_na_me\"\\:8631 dead_letters'=1;;;0 "
            "'odd_na_me\"\\:8631 accepted'=4000c;;;0 'odd_na_me\"\\:8631 refused'=2c;;;0 "
            "'odd_na_me\"\\:8631 set_aside'=1c;;;0 'odd_na_me\"\\:8631 lost'=0c;;;0\n");

  const std::string metrics = renderPrometheus(results, {m});
  EXPECT_NE(metrics.find("quorvane_check_status{check=\"queue.waiting\"} 1\n"), std::string::npos);
  EXPECT_NE(metrics.find("quorvane_check_status{check=\"doctor.privileges\"} 3\n"),
            std::string::npos)
      << "an id without a result is reported as not checked";
  // Read past the C++ escapes, the expected label holds a backslash before the quote and two
  // backslashes before the colon.
  EXPECT_NE(metrics.find("quorvane_backlog_events{server=\"odd'na=me\\\"\\\\:8631\"} 12\n"),
            std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("# TYPE quorvane_events_total counter\n"), std::string::npos);
  EXPECT_NE(metrics.find(
                "quorvane_events_total{server=\"odd'na=me\\\"\\\\:8631\",result=\"refused\"} 2\n"),
            std::string::npos)
      << metrics;
}

}  // namespace
}  // namespace quorvane::doctor
