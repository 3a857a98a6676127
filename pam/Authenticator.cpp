#include "Authenticator.h"

#include <pwd.h>
#include <security/pam_appl.h>
#include <strings.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "BaseName.h"
#include "CallerCheck.h"
#include "Conversation.h"
#include "InputLine.h"
#include "LineBuffer.h"
#include "PamError.h"
#include "ProcessHygiene.h"
#include "Reply.h"
#include "Usage.h"

namespace quorvane::pam {

namespace {

constexpr char kServiceName[] = "quorvane";
// What modules log and check as the terminal. Left unset, some of them ask ttyname(0), which
// names whatever terminal the caller put on standard input.
constexpr char kTerminal[] = "quorvane";

// A context that fails a check is deliberately not ended: the process answers and exits at
// once. Holding it here keeps it reachable until then, so leak checkers do not report it.
pam_handle_t* pamHandle = nullptr;

// Some lookup sources answer a name with a different account (aliases, prefix matches); only
// a difference in letter case is accepted as the same account.
void checkPasswdEntry(const char* userName) {
  const struct passwd* entry = getpwnam(userName);
  if (entry != nullptr && entry->pw_name != nullptr && strcasecmp(entry->pw_name, userName) != 0) {
    throw PamError("Username not found in database.");
  }
}

// The caller's user name (its uid in decimal where it has none), for the modules' logs: the
// process itself runs as root.
std::string callerName(uid_t uid) {
  const struct passwd* entry = getpwuid(uid);
  if (entry != nullptr && entry->pw_name != nullptr && *entry->pw_name != '\0') {
    return entry->pw_name;
  }
  return std::to_string(uid);
}

void authenticate(const std::string& requester) {
  // Unbuffered, so that no stdio buffer keeps a copy of the password once it has been read.
  std::setvbuf(stdin, nullptr, _IONBF, 0);

  LineBuffer userName;
  LineBuffer password;
  readInputLine(userName.data(), userName.size());
  readInputLine(password.data(), password.size());
  if (userName.empty()) throw PamError("No username provided.");
  if (password.empty()) throw PamError("No password provided.");

  ConversationBinding binding(password.c_str());
  int status = pam_start(kServiceName, userName.c_str(), &conversationRecord, &pamHandle);
  if (status != PAM_SUCCESS) throw PamError("Failed to create PAM context.");
  if (pam_set_item(pamHandle, PAM_RUSER, requester.c_str()) != PAM_SUCCESS ||
      pam_set_item(pamHandle, PAM_TTY, kTerminal) != PAM_SUCCESS) {
    throw PamError("Failed to create PAM context.");
  }

  // An account without a password is no proof of anything here: the flag makes pam_unix
  // refuse it even where the stack says nullok, as the "other" service of Debian does.
  status = pam_authenticate(pamHandle, PAM_DISALLOW_NULL_AUTHTOK);
  if (status != PAM_SUCCESS) throw PamError(pam_strerror(pamHandle, status));

  status = pam_acct_mgmt(pamHandle, 0);
  if (status != PAM_SUCCESS) throw PamError(pam_strerror(pamHandle, status));

  checkPasswdEntry(userName.c_str());

  pam_end(pamHandle, status);
  pamHandle = nullptr;
}

}  // namespace

int runAuthenticator(int argc, char** argv, const char* allowedGroup) {
  openStandardDescriptors();
  restrictProcess();
  // An unprivileged run keeps its environment: its caller could run the modules with any
  // environment anyway, and whatever the host's stack relies on stays in place.
  if (runsPrivileged()) replaceEnvironment();

  const std::string version = "1.7.0";
  const std::string programName = common::baseName(argc > 0 && argv[0] != nullptr ? argv[0] : "");

  const std::string_view option = argc > 1 && argv[1] != nullptr ? argv[1] : "";
  if (argc > 1 && (option == "--help" || option == "-h")) {
    printUsage(stdout, programName, version);
    return 0;
  }
  const bool debug = option == "--debug";

  try {
    const Caller caller = currentCaller();
    checkCaller(caller, allowedGroup, caller.privileged ? programFileGroup() : std::nullopt);
    if (caller.privileged) takeOverProcess();
    authenticate(callerName(caller.realUid));
    writeReply(stdout, true, "");
  } catch (const PamError& error) {
    if (debug) std::fprintf(stderr, "%s\n", error.what());
    writeReply(stdout, false, error.what());
  }
  return 0;
}

}  // namespace quorvane::pam
