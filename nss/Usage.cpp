#include "Usage.h"

namespace quorvane::nss {

void printUsage(std::FILE* out, const std::string& programName, const std::string& version) {
  std::fprintf(out, "%s\n", std::string(76, '_').c_str());
  std::fprintf(out, "Quorvane Name Service Switch Module v%s\n", version.c_str());
  std::fprintf(out, "Copyright (c) 2026 The Quorvane Authors.\n\n");
  std::fprintf(out,
               "This program is free software: you may use, copy and distribute it under the\n"
               "terms of the licence that accompanies it. It comes without any warranty, to\n"
               "the extent permitted by law; see the licence for details.\n\n");
  std::fprintf(out, "Usage: %s [command] [option]...\n\n", programName.c_str());
  std::fprintf(out, "%-40s %s\n", "--users", "Lists details of all users, one per line.");
  std::fprintf(out, "%-40s %s\n", "--user-groups", "Lists names of all user groups, one per line.");
  std::fprintf(out, "%-40s %s\n", "--user-group-members <group>",
               "Lists details about group members, one per line.");
  std::fprintf(out, "%-40s %s\n", "--is-user-group <group>",
               "Echoes 'Y' if group is present, 'N' if not.");
  std::fprintf(out, "%-40s %s\n", "--is-user-group-member <group> <user>",
               "Echoes 'Y' if user is member of group, 'N' if not.");
  std::fprintf(out, "%-40s %s\n", "--user-details <user>", "Echoes user details on stdout.");
  std::fprintf(out, "%-40s %s\n\n", "-h,--help", "Shows this help text.");
}

}  // namespace quorvane::nss
