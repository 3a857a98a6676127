/*
 * Renders the same check results and queue metrics in two text forms: one plugin status line, and
 * a set of Prometheus series. Both pick the worst verdict with rank(), but the number Prometheus
 * receives comes from metricValue(), whose scale differs. Server names pass through perfLabel()
 * for the plugin line, which replaces characters, and through labelValue() for Prometheus, which
 * escapes them.
 */
#include "MonitoringOutput.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace quorvane::doctor {

namespace {

// How bad a verdict is, as the exit status ranks them: a check not made outranks a warning.
int rank(Verdict verdict) {
  // Skip is 2 and Fail 3 here, while metricValue() gives them 3 and 2. Compare verdicts with this
  // scale only, and never export it.
  switch (verdict) {
    case Verdict::Ok:
      return 0;
    case Verdict::Warn:
      return 1;
    case Verdict::Skip:
      return 2;
    case Verdict::Fail:
      return 3;
  }
  return 0;
}

// The value Prometheus gets for a verdict.
int metricValue(Verdict verdict) {
  switch (verdict) {
    case Verdict::Ok:
      return 0;
    case Verdict::Warn:
      return 1;
    case Verdict::Fail:
      return 2;
    case Verdict::Skip:
      return 3;
  }
  // Reached only by a value outside the enumerators, which is then reported like a skip.
  return 3;
}

std::string_view pluginWord(int exitStatus) {
  switch (exitStatus) {
    case 0:
      return "OK";
    case 1:
      return "WARNING";
    case 2:
      return "CRITICAL";
    default:
      return "UNKNOWN";
  }
}

// A label may hold neither of the two characters that end it, nor a line break.
std::string perfLabel(const std::string& server, const char* figure) {
  // The label holds a space, hence the quotes around it. The bar is replaced as well, because it
  // parts the summary from the performance data: "a=b" with "lost" becomes 'a_b lost'.
  std::string label = server + " " + figure;
  for (char& c : label) {
    if (c == '\'' || c == '=' || c == '\n' || c == '|') c = '_';
  }
  return "'" + label + "'";
}

std::string number(uint64_t value) { return std::to_string(value); }

// Works in one pass, so a backslash it adds is not escaped again. A quote or backslash gets a
// backslash before it, and a line break becomes a backslash and the letter n.
std::string labelValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

std::string pluginLine(const CheckResults& results, const std::vector<ServerMetrics>& metrics) {
  const int status = exitStatusFor(results);
  // With no results this stays 0 and the summary reads "all 0 checks ok"; the status word is
  // worked out separately, from exitStatusFor().
  int worst = 0;
  for (const CheckResult& r : results) worst = std::max(worst, rank(r.verdict));
  std::vector<std::string> named;
  for (const CheckResult& r : results) {
    if (rank(r.verdict) != worst) continue;
    const std::string title = checkTitle(r.id);
    // Duplicates are dropped by title, not by result, and the order of first appearance is kept.
    if (std::find(named.begin(), named.end(), title) == named.end()) named.push_back(title);
  }
  std::string summary;
  if (worst == 0) {
    summary = "all " + std::to_string(results.size()) + " checks ok";
  } else {
    constexpr size_t kNamed = 3;
    for (size_t i = 0; i < named.size() && i < kNamed; ++i) {
      summary += (i == 0 ? "" : ", ") + named[i];
    }
    // The remainder counts distinct titles: five titles name three and add "and 2 more".
    if (named.size() > kNamed) summary += " and " + std::to_string(named.size() - kNamed) + " more";
    // Turns the rank back into a verdict, so it must change together with rank().
    const Verdict verdict = worst == 3 ? Verdict::Fail : worst == 2 ? Verdict::Skip : Verdict::Warn;
    summary = std::string(verdictName(verdict)) + ": " + summary;
  }
  // A bar in the summary would start the performance data early, and a line break would end the
  // status line.
  for (char& c : summary) {
    if (c == '|' || c == '\n') c = ' ';
  }
  std::string perf;
  for (const ServerMetrics& m : metrics) {
    // The value brings its unit and its limits: a wait of 95 becomes 95s;;;0, with the warning and
    // critical fields left empty and a minimum of 0. The unit c marks a running counter.
    const auto add = [&](const char* figure, const std::string& value) {
      perf += (perf.empty() ? "" : " ") + perfLabel(m.server, figure) + "=" + value;
    };
    add("backlog", number(m.backlog) + ";;;0");
    add("oldest_wait", std::to_string(m.oldestWait) + "s;;;0");
    add("dead_letters", number(m.deadLetters) + ";;;0");
    add("accepted", number(m.accepted) + "c;;;0");
    add("refused", number(m.refused) + "c;;;0");
    add("set_aside", number(m.setAside) + "c;;;0");
    add("lost", number(m.lost) + "c;;;0");
  }
  std::string line = "QUORVANE " + std::string(pluginWord(status)) + " - " + summary;
  if (!perf.empty()) line += " | " + perf;
  return line + "\n";
}

std::string renderPrometheus(const CheckResults& results,
                             const std::vector<ServerMetrics>& metrics) {
  std::string out;
  out +=
      "# HELP quorvane_check_status Verdict of a quorvane-doctor check: 0 ok, 1 warn, 2 fail, "
      "3 skip.\n# TYPE quorvane_check_status gauge\n";
  // Walks the known ids rather than the results, so an id appears even when its check gave
  // nothing, and then counts as a skip. Several results for one id become one sample: Warn and
  // Skip together export 3.
  for (const std::string& id : checkIds()) {
    bool seen = false;
    Verdict worst = Verdict::Ok;
    for (const CheckResult& r : results) {
      if (r.id != id) continue;
      if (!seen || rank(r.verdict) > rank(worst)) worst = r.verdict;
      seen = true;
    }
    if (!seen) worst = Verdict::Skip;
    out += "quorvane_check_status{check=\"" + labelValue(id) + "\"} " +
           std::to_string(metricValue(worst)) + "\n";
  }
  struct Gauge {
    const char* name;
    const char* help;
    const char* type;
  };
  // Writes HELP and TYPE once and then a sample for each server, since the format wants the lines
  // of one metric kept together. Without servers the two header lines still appear.
  const auto series = [&](const Gauge& g, const auto& value) {
    out +=
        std::string("# HELP ") + g.name + " " + g.help + "\n# TYPE " + g.name + " " + g.type + "\n";
    for (const ServerMetrics& m : metrics) value(m);
  };
  // `extra` lands inside the braces right after the server label, so it must bring its own leading
  // comma.
  const auto sample = [&](const char* name, const ServerMetrics& m, const std::string& extra,
                          const std::string& value) {
    out += std::string(name) + "{server=\"" + labelValue(m.server) + "\"" + extra + "} " + value +
           "\n";
  };
  series(
      {"quorvane_backlog_events", "Events waiting in the delivery queue.", "gauge"},
      [&](const ServerMetrics& m) { sample("quorvane_backlog_events", m, "", number(m.backlog)); });
  series(
      {"quorvane_oldest_waiting_seconds", "How long the oldest waiting event has waited.", "gauge"},
      [&](const ServerMetrics& m) {
        sample("quorvane_oldest_waiting_seconds", m, "", std::to_string(m.oldestWait));
      });
  series({"quorvane_dead_letter_events", "Events set aside for a re-queue.", "gauge"},
         [&](const ServerMetrics& m) {
           sample("quorvane_dead_letter_events", m, "", number(m.deadLetters));
         });
  series({"quorvane_events_total", "Events since the journal was made, by what became of them.",
          "counter"},
         [&](const ServerMetrics& m) {
           // The four outcomes share one metric name and are told apart by the result label, so
           // they can be summed.
           sample("quorvane_events_total", m, ",result=\"accepted\"", number(m.accepted));
           sample("quorvane_events_total", m, ",result=\"refused\"", number(m.refused));
           sample("quorvane_events_total", m, ",result=\"set_aside\"", number(m.setAside));
           sample("quorvane_events_total", m, ",result=\"lost\"", number(m.lost));
         });
  return out;
}

}  // namespace quorvane::doctor
