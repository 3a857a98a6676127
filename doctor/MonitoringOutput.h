#ifndef QUORVANE_DOCTOR_MONITORINGOUTPUT_H_
#define QUORVANE_DOCTOR_MONITORINGOUTPUT_H_

#include <string>
#include <vector>

#include "CheckResult.h"
#include "QueueMetrics.h"

// The report in the shapes monitoring systems read.
namespace quorvane::doctor {

// A plugin's status line, the first line that Nagios, Icinga, Naemon, Checkmk and Zabbix's
// agent show:
//   QUORVANE OK|WARNING|CRITICAL|UNKNOWN - SUMMARY | PERFDATA
// The word follows the exit status (exitStatusFor); the summary names the checks of the worst
// verdict. The performance data follows the monitoring-plugins guidelines,
// 'LABEL'=VALUE[UOM];[warn];[crit];[min];[max], per server with a queue: "HOST:PORT backlog",
// "HOST:PORT oldest_wait" (s), "HOST:PORT dead_letters", and the totals "HOST:PORT accepted",
// "refused", "set_aside" and "lost" (counters, c). Ends with a newline.
std::string pluginLine(const CheckResults& results, const std::vector<ServerMetrics>& metrics);

// The Prometheus text format, with HELP and TYPE lines: quorvane_check_status{check="ID"} per
// check id (0 ok, 1 warn, 2 fail, 3 skip; the worst of its results, as the exit status ranks
// them), and per server with a queue, labelled server="HOST:PORT":
// quorvane_backlog_events, quorvane_oldest_waiting_seconds, quorvane_dead_letter_events and
// quorvane_events_total{result="accepted|refused|set_aside|lost"}.
std::string renderPrometheus(const CheckResults& results,
                             const std::vector<ServerMetrics>& metrics);

}  // namespace quorvane::doctor

#endif  // QUORVANE_DOCTOR_MONITORINGOUTPUT_H_
