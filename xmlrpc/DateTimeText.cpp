#include "DateTimeText.h"

#include <algorithm>
#include <cstdio>

namespace XmlRpc {

void appendDateTime(const struct tm& t, std::string& out) {
  // The fields are written as stored; out-of-range ones lengthen the text, which is then cut to
  // 18 characters.
  char buf[19];
  int n = std::snprintf(buf, sizeof buf, "%4d%02d%02dT%02d:%02d:%02d", t.tm_year, t.tm_mon,
                        t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  if (n < 0) return;
  out.append(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
}

}  // namespace XmlRpc
