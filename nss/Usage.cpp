/*
 * Prints the banner, licence note and option table to a stream the caller picks. The program name
 * appears only in the usage line and the version only in the banner.
 */
#include "Usage.h"

namespace quorvane::nss {

void printUsage(std::FILE* out, const std::string& programName, const std::string& version) {
  std::fprintf(out, "%s\n", std::string(76, '_').c_str());
  std::fprintf(out, "Quorvane Name Service Switch Module v%s\n", version.c_str());
  // The same wording as the other Quorvane programs.
  std::fprintf(out, "Copyright (C) The Quorvane developers. All rights reserved.\n\n");
  std::fprintf(out,
               "Licensed under the Apache License, Version 2.0 (the file LICENSE, or\n"
               "         copyright in the package documentation). Distributed in the hope\n"
               "         that it will be useful, but WITHOUT ANY WARRANTY of any kind.\n\n");
  std::fprintf(out, "Usage: %s [command] [option]...\n\n", programName.c_str());
  // Pads the option to 40 columns, so descriptions start in the 42nd. The longest option,
  // "--is-user-group-member <group> <user>", takes 37; one beyond 40 would not be cut but would
  // push its description right.
  std::fprintf(out, "%-40s %s\n", "--users", "Lists details of all users, one per line.");
  std::fprintf(out, "%-40s %s\n", "--user-groups", "Lists names of all user groups, one per line.");
  std::fprintf(out, "%-40s %s\n", "--user-group-members <group>",
               "Lists details about group members, one per line.");
  std::fprintf(out, "%-40s %s\n", "--is-user-group <group>",
               "Echoes 'Y' if group is present, 'N' if not.");
  std::fprintf(out, "%-40s %s\n", "--is-user-group-member <group> <user>",
               "Echoes 'Y' if user is member of group, 'N' if not.");
  std::fprintf(out, "%-40s %s\n", "--user-details <user>", "Echoes user details on stdout.");
  // The second newline closes the table with an empty line.
  std::fprintf(out, "%-40s %s\n\n", "-h,--help", "Shows this help text.");
}

}  // namespace quorvane::nss
