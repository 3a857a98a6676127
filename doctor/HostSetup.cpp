#include "HostSetup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "BuildDefaults.h"
#include "Fixes.h"
#include "NotifierConfig.h"

namespace quorvane::doctor {

namespace {

// The scheduler's own defaults for what cups-config does not tell: Debian's cupsd runs its
// children as lp and logs to /var/log/cups.
constexpr const char* kDefaultRunUser = "lp";
constexpr const char* kDefaultErrorLog = "/var/log/cups/error_log";
constexpr const char* kPamServiceFile = "/etc/pam.d/quorvane";
// The scheduler's SystemGroup when cups-files.conf names none: Debian's and upstream's.
constexpr const char* kDefaultSystemGroups = "lpadmin sys root wheel";

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool isDirectory(const std::string& path) {
  struct stat st = {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An installed doctor finds the helpers beside it, whatever prefix the package was built for;
// a doctor run from elsewhere looks where this build installs them.
std::string installedHelperDir() {
  std::string self(4096, '\0');
  const ssize_t length = readlink("/proc/self/exe", self.data(), self.size());
  if (length > 0 && static_cast<size_t>(length) < self.size()) {
    self.resize(static_cast<size_t>(length));
    std::string candidate = self.substr(0, self.rfind('/') + 1) + kHelperDirFromProgram;
    if (isDirectory(candidate)) return candidate;
  }
  return kHelperDir;
}

}  // namespace

bool readDirectives(const std::string& path, std::map<std::string, std::string>& directives) {
  std::ifstream in(path);
  if (!in) return false;
  for (std::string line; std::getline(in, line);) {
    line = trim(line);
    if (line.empty() || line[0] == '#' || line[0] == '<') continue;
    const auto blank = line.find_first_of(" \t");
    const std::string name = lowerCase(line.substr(0, blank));
    directives[name] = blank == std::string::npos ? "" : trim(line.substr(blank));
  }
  return !in.bad();
}

HostSetup readHostSetup(const std::string& pamService, const std::string& helperDir) {
  HostSetup setup;
  const char* root = std::getenv("CUPS_SERVERROOT");
  setup.serverRoot = root != nullptr && *root != '\0' ? root : kDefaultServerRoot;
  setup.cupsdConf = setup.serverRoot + "/cupsd.conf";
  setup.cupsFilesConf = setup.serverRoot + "/cups-files.conf";

  std::map<std::string, std::string> files;
  setup.cupsFilesConfRead = readDirectives(setup.cupsFilesConf, files);
  const auto setting = [&files](const char* name, const char* fallback) {
    const auto it = files.find(name);
    return it == files.end() || it->second.empty() ? std::string(fallback) : it->second;
  };
  setup.serverBin = setting("serverbin", kDefaultServerBin);
  setup.errorLog = setting("errorlog", kDefaultErrorLog);
  setup.runUser = setting("user", kDefaultRunUser);
  std::istringstream groups(setting("systemgroup", kDefaultSystemGroups));
  for (std::string group; groups >> group;) setup.systemGroups.push_back(group);

  setup.notifierConfig = notifier::notifierConfigPath();
  setup.pamService = pamService.empty() ? kPamServiceFile : pamService;
  // Canonical, as every fix names it: no "sbin/../libexec".
  setup.helperDir = canonicalPath(helperDir.empty() ? installedHelperDir() : helperDir);
  setup.pamGroup = kPamGroup;
  return setup;
}

}  // namespace quorvane::doctor
