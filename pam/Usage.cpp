#include "Usage.h"

std::string baseName(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string(path);
  return std::string(path.substr(slash + 1));
}

void printUsage(std::FILE* out, const std::string& programName, const std::string& version) {
  std::fprintf(out, "%s\n", std::string(76, '_').c_str());
  std::fprintf(out, "Quorvane Pluggable Authentication Module v%s\n", version.c_str());
  std::fprintf(out, "Copyright (C) The Quorvane developers. All rights reserved.\n");
  std::fprintf(out, "\n");
  std::fprintf(out, "This program is distributed in the hope that it will be useful, but\n");
  std::fprintf(out, "WITHOUT ANY WARRANTY; without even the implied warranty of MERCHANTABILITY\n");
  std::fprintf(out, "or FITNESS FOR A PARTICULAR PURPOSE. See the licence for details.\n");
  std::fprintf(out, "\n");
  std::fprintf(out, "Usage: %s [option]\n", programName.c_str());
  std::fprintf(out, "\n");
  std::fprintf(out, "%-20s %s\n", "--debug", "Echoes debug messages to stdout.");
  std::fprintf(out, "%-20s %s\n\n", "-h,--help", "Shows this help text.");
}
