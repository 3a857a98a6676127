/*
 * Maps the first argument to one query and turns the outcome into an exit status. Argument counts
 * are checked before a query starts, so argv is never read past its end. Errors travel as NssError
 * from any depth to the single handler, which prints the message and returns 1.
 */
#include "NssMain.h"

#include <string>
#include <string_view>

#include "BaseName.h"
#include "NameServiceQueries.h"
#include "NssError.h"
#include "Usage.h"

namespace quorvane::nss {

namespace {

// Commands with arguments take exactly this many, counted after the command itself.
void requireArguments(int argc, int wanted, const char* message) {
  // For "--is-user-group lp" argc is 3, and 3 - 2 gives the one argument wanted. Too many
  // arguments are refused with the same message as too few.
  if (argc - 2 != wanted) throw NssError(message);
}

void runCommand(std::string_view command, int argc, const char* const* argv, std::FILE* out,
                const std::string& programName, const std::string& version) {
  // The help and the two listing commands make no count check, so extra words after them are
  // ignored.
  if (command == "-h" || command == "--help") {
    printUsage(out, programName, version);
  } else if (command == "--users") {
    listUsers(out);
  } else if (command == "--user-groups") {
    listGroups(out);
  } else if (command == "--user-group-members") {
    requireArguments(argc, 1, "Group name required.");
    listGroupMembers(out, argv[2]);
  } else if (command == "--is-user-group") {
    requireArguments(argc, 1, "Group name required.");
    printIsGroup(out, argv[2]);
  } else if (command == "--is-user-group-member") {
    requireArguments(argc, 2, "Group and user name required.");
    printIsGroupMember(out, argv[2], argv[3]);
  } else if (command == "--user-details") {
    requireArguments(argc, 1, "User name required.");
    printUserDetails(out, argv[2]);
  } else {
    throw NssError("Unknown option.");
  }
}

}  // namespace

int nssMain(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
  const std::string version = "1.7.0";
  // argv[0] may be missing when the parent passes an empty argument vector.
  const std::string programName = common::baseName(argc > 0 && argv[0] != nullptr ? argv[0] : "");

  // Must come before argv[1] is turned into a string_view, which needs a real string.
  if (argc < 2) {
    printUsage(out, programName, version);
    return 1;
  }
  try {
    runCommand(argv[1], argc, argv, out, programName, version);
  } catch (const NssError& error) {
    std::fprintf(err, "%s\n", error.what());
    return 1;
  }
  return 0;
}

}  // namespace quorvane::nss
