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

void authenticate() {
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

  status = pam_authenticate(pamHandle, 0);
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
  const std::string programName = baseName(argc > 0 && argv[0] != nullptr ? argv[0] : "");

  const std::string_view option = argc > 1 && argv[1] != nullptr ? argv[1] : "";
  if (argc > 1 && (option == "--help" || option == "-h")) {
    printUsage(stdout, programName, version);
    return 0;
  }
  const bool debug = option == "--debug";

  try {
    const Caller caller = currentCaller();
    checkCaller(caller, allowedGroup, caller.privileged ? programFileGroup() : std::nullopt);
    authenticate();
    writeReply(stdout, true, "");
  } catch (const PamError& error) {
    if (debug) std::fprintf(stderr, "%s\n", error.what());
    writeReply(stdout, false, error.what());
  }
  return 0;
}

}  // namespace quorvane::pam
