#ifndef QUORVANE_DOCTOR_HOSTSETUP_H_
#define QUORVANE_DOCTOR_HOSTSETUP_H_

#include <map>
#include <string>
#include <vector>

// Where the scheduler and the helpers keep their files on this host, found the way the
// scheduler's own tools find them: $CUPS_SERVERROOT (else the directory libcups was built
// with) holds cupsd.conf, cups-files.conf and quorvane.conf; a setting cups-files.conf leaves
// out takes the scheduler's default. The scheduler's address is libcups's business
// (CUPS_SERVER, client.conf, the local socket) and is not kept here.
namespace quorvane::doctor {

struct HostSetup {
  std::string serverRoot;
  std::string cupsdConf;
  std::string cupsFilesConf;
  bool cupsFilesConfRead = false;         // false: missing or unreadable, every setting a default
  std::string serverBin;                  // ServerBin
  std::string errorLog;                   // ErrorLog as written: a path, "syslog" or "stderr"
  std::string runUser;                    // User: the account the scheduler runs notifiers as
  std::vector<std::string> systemGroups;  // SystemGroup: the scheduler's @SYSTEM
  std::string notifierConfig;             // quorvane.conf, as the notifier finds it
  std::string pamService;                 // the PAM service file of quorvane-pam
  std::string helperDir;                  // where quorvane-pam and quorvane-nss are installed
  std::string pamGroup;                   // the group quorvane-pam was built for; empty: none

  std::string notifierPath() const { return serverBin + "/notifier/quorvane"; }
  std::string pamHelperPath() const { return helperDir + "/quorvane-pam"; }
  std::string nssHelperPath() const { return helperDir + "/quorvane-nss"; }
};

// Directives of one of the scheduler's flat files (cups-files.conf, client.conf): the first
// word of each line, in lower case, to the rest of the line with surrounding blanks removed;
// comments and blank lines are passed over, and a directive given twice keeps its last value.
// Block lines ("<Policy ...>") are ignored. Returns false when the file cannot be read.
bool readDirectives(const std::string& path, std::map<std::string, std::string>& directives);

// Reads the host's setup. Empty `pamService` and `helperDir` take the installed places.
HostSetup readHostSetup(const std::string& pamService, const std::string& helperDir);

}  // namespace quorvane::doctor

#endif  // QUORVANE_DOCTOR_HOSTSETUP_H_
