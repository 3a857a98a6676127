/*
 * Prints the banner, the licence note and the option list to the stream the caller picks, which is
 * not flushed here.
 */
#include "Usage.h"

namespace quorvane::pam {

void printUsage(std::FILE* out, const std::string& programName, const std::string& version) {
  // The temporary string of 76 underscores lives until fprintf has returned, so its c_str() stays
  // valid.
  std::fprintf(out, "%s\n", std::string(76, '_').c_str());
  std::fprintf(out, "Quorvane Pluggable Authentication Module v%s\n", version.c_str());
  std::fprintf(out, "Copyright (C) The Quorvane developers. All rights reserved.\n");
  std::fprintf(out, "\n");
  std::fprintf(out, "Licensed under the Apache License, Version 2.0 (the file LICENSE, or\n");
  std::fprintf(out, "         copyright in the package documentation). Distributed in the hope\n");
  std::fprintf(out, "         that it will be useful, but WITHOUT ANY WARRANTY of any kind.\n");
  std::fprintf(out, "\n");
  std::fprintf(out, "Usage: %s [option]\n", programName.c_str());
  std::fprintf(out, "\n");
  // Names are padded to 20 columns, so both descriptions start in the same one.
  std::fprintf(out, "%-20s %s\n", "--debug", "Echoes debug messages to stdout.");
  std::fprintf(out, "%-20s %s\n\n", "-h,--help", "Shows this help text.");
}

}  // namespace quorvane::pam
