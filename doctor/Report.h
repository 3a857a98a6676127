#ifndef QUORVANE_DOCTOR_REPORT_H_
#define QUORVANE_DOCTOR_REPORT_H_

#include <cstdint>
#include <string>

#include "CheckResult.h"

namespace quorvane::doctor {

// The results as text for a person: one line per result, verdict, check and finding in
// aligned columns, and under anything not ok a "fix:" line with the command that mends it (a
// block's further lines follow as they are) and a "note:" line for each note. With `colour` the
// verdict words are coloured (ANSI). Control bytes from the files read (an error log line, say) are
// shown as '?', so that no finding can move the cursor or pass for a line of its own.
std::string renderText(const CheckResults& results, bool colour);

// The same results as one JSON document, for monitoring systems:
//   {"status": "ok"|"warn"|"FAIL"|"unknown", "exit_status": 0..3, "version": ...,
//    "checks": [{"id": ..., "verdict": "ok"|"warn"|"FAIL"|"skip", "check": ..., "server": ...,
//                "found": ..., "fix": ..., "notes": [...]}, ...]}
// "server" only where the result concerns one server; "fix" is "" and "notes" [] for a result
// that is ok. Text that is not UTF-8 is carried with U+FFFD in place
// of each bad byte, so that the document is always valid JSON.
std::string renderJson(const CheckResults& results, const std::string& version);

// Colour only for a terminal, and never when NO_COLOR is set to anything but "".
bool useColour(int fd);

// A time in seconds since the epoch as the report writes it, in local time; "never" for 0.
std::string localTime(int64_t when);

// "0 B", "512 B", "3.5 KiB", "256.0 MiB", ...
std::string byteSize(uint64_t bytes);

// "45 s", "12 min", "3 h 5 min", "2 d 4 h".
std::string duration(int64_t seconds);

}  // namespace quorvane::doctor

#endif  // QUORVANE_DOCTOR_REPORT_H_
