#include "Authenticator.h"

#include <pwd.h>
#include <security/pam_appl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "AccountLock.h"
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

// Some lookup sources answer a name with a different account (aliases, prefix matches); only
// a difference in letter case is accepted as the same account.
void checkPasswdEntry(const char* userName) {
  const struct passwd* entry = getpwnam(userName);
  if (entry != nullptr && entry->pw_name != nullptr && strcasecmp(entry->pw_name, userName) != 0) {
    throw PamError("Username not found in database.");
  }
}

// The account a check is about.
struct Account {
  // The name PAM gets: the passwd database's own spelling where the lookup answers with the
  // same name but for letter case. A name service that ignores case (Active Directory through
  // sssd, by default) finds one account under every spelling, and modules that keep state by
  // name, such as pam_faillock's tally, would keep one for each. Other answers leave the name
  // as given: checkPasswdEntry refuses them after PAM, as before.
  std::string pamUser;
  std::uint64_t lockSlot = 0;
};

Account lookUpAccount(const char* userName) {
  Account account{userName};
  const struct passwd* entry = getpwnam(userName);
  if (entry != nullptr && entry->pw_name != nullptr && *entry->pw_name != '\0' &&
      strcasecmp(entry->pw_name, userName) == 0) {
    account.pamUser = entry->pw_name;
  }
  account.lockSlot =
      accountSlot(entry != nullptr, entry != nullptr ? entry->pw_uid : 0, account.pamUser);
  return account;
}

// A PAM context, ended on every way out, so that no module keeps a file or lock of its own
// while the process writes to streams its caller may keep from draining.
struct PamContext {
  PamContext() = default;
  ~PamContext() {
    if (handle != nullptr) pam_end(handle, status);
  }
  PamContext(const PamContext&) = delete;
  PamContext& operator=(const PamContext&) = delete;

  pam_handle_t* handle = nullptr;
  int status = PAM_SUCCESS;
};

// The caller's user name (its uid in decimal where it has none), for the modules' logs: the
// process itself runs as root.
std::string callerName(uid_t uid) {
  const struct passwd* entry = getpwuid(uid);
  if (entry != nullptr && entry->pw_name != nullptr && *entry->pw_name != '\0') {
    return entry->pw_name;
  }
  return std::to_string(uid);
}

void authenticate(const std::string& requester, bool privileged, const Limits& limits) {
  LineBuffer userName;
  LineBuffer password;
  // A caller that never sends its input would otherwise keep a process of root's for good,
  // and the caller's own process limit does not count those.
  const auto deadline = std::chrono::steady_clock::now() + limits.inputTime;
  readInputLine(userName.data(), userName.size(), STDIN_FILENO, LineContent::kName, deadline);
  readInputLine(password.data(), password.size(), STDIN_FILENO, LineContent::kSecret, deadline);
  if (userName.empty()) throw PamError("No username provided.");
  if (password.empty()) throw PamError("No password provided.");

  const Account account = lookUpAccount(userName.c_str());
  // Only a privileged run takes the lock: any other caller could run the modules itself.
  std::optional<AccountLock> lock;
  if (privileged) lock.emplace(limits.lockFile, account.lockSlot, limits.accountWait);

  ConversationBinding binding(password.c_str());
  PamContext context;
  int status =
      pam_start(kServiceName, account.pamUser.c_str(), &conversationRecord, &context.handle);
  if (status != PAM_SUCCESS) {
    context.handle = nullptr;
    throw PamError("Failed to create PAM context.");
  }
  if (pam_set_item(context.handle, PAM_RUSER, requester.c_str()) != PAM_SUCCESS ||
      pam_set_item(context.handle, PAM_TTY, kTerminal) != PAM_SUCCESS) {
    throw PamError("Failed to create PAM context.");
  }

  // An account without a password is no proof of anything here: the flag makes pam_unix
  // refuse it even where the stack says nullok, as the "other" service of Debian does.
  status = context.status = pam_authenticate(context.handle, PAM_DISALLOW_NULL_AUTHTOK);
  if (status != PAM_SUCCESS) throw PamError(pam_strerror(context.handle, status));

  status = context.status = pam_acct_mgmt(context.handle, 0);
  if (status != PAM_SUCCESS) throw PamError(pam_strerror(context.handle, status));

  checkPasswdEntry(userName.c_str());
}

}  // namespace

int runAuthenticator(int argc, char** argv, const char* allowedGroup, const Limits& limits) {
  openStandardDescriptors();
  restrictProcess();
  // An unprivileged run keeps its environment: its caller could run the modules with any
  // environment anyway, and whatever the host's stack relies on stays in place.
  if (runsPrivileged()) replaceEnvironment();

  const std::string version = "1.7.0";
  // argv[0] is the caller's choice, like the name of a link to the program: it is used for
  // nothing, not even the usage text, and ps shows the fixed name instead of the arguments.
  const std::string option = argc > 1 && argv[1] != nullptr ? argv[1] : "";
  hideArguments(argc, argv);
  if (argc > 1 && (option == "--help" || option == "-h")) {
    printUsage(stdout, kProcessName, version);
    return 0;
  }
  const bool debug = option == "--debug";

  try {
    const Caller caller = currentCaller();
    checkCaller(caller, allowedGroup, caller.privileged ? programFileGroup() : std::nullopt);
    if (caller.privileged) takeOverProcess(caller);
    authenticate(callerName(caller.realUid), caller.privileged, limits);
    writeModuleMessages(stderr);
    writeReply(stdout, true, "");
  } catch (const PamError& error) {
    writeModuleMessages(stderr);
    if (debug) std::fprintf(stderr, "%s\n", error.what());
    writeReply(stdout, false, error.what());
  }
  return 0;
}

}  // namespace quorvane::pam
