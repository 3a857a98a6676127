/*
 * Runs a real cupsd as a child process out of a temporary directory, with its own configuration,
 * spool, logs and domain socket. The constructor writes the whole directory, and start() launches
 * the scheduler and waits until it answers. After that the methods mostly run the CUPS
 * command-line programs through client() or clientOk() and parse what they print. A few read what
 * the scheduler leaves on disk instead, such as its log and its subscriptions file. Methods that
 * talk to the scheduler need start() first.
 */
#include "PrivateCupsd.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace quorvane::testsupport {

namespace fs = std::filesystem;

namespace {

// Bounds for a scheduler that is stuck, far above what a loaded machine needs.
constexpr std::chrono::milliseconds kReadyLimit{60000};
// Bounds the repeated tries in client() as a whole; each single run has its own limit,
// clientTimeout.
constexpr std::chrono::milliseconds kConnectRetryLimit{30000};

// cupsd switches to User for its children; Group must differ from SystemGroup. The system bus
// must point nowhere, or cupsd and the notifier's destination look-ups go looking for it.
constexpr const char* kCupsFilesConf = R"(ServerRoot @T@/etc
RequestRoot @T@/spool
TempDir @T@/spool/tmp
CacheDir @T@/cache
StateDir @T@/run
ServerBin @T@/lib
AccessLog @T@/log/access_log
ErrorLog @T@/log/error_log
PageLog @T@/log/page_log
Printcap @T@/etc/printcap
User lp
Group lp
SystemGroup root
LogFileGroup root
SetEnv DBUS_SYSTEM_BUS_ADDRESS unix:path=@T@/no-such-bus
)";

// Domain socket only: a TCP Listen on a taken port fails silently. Anyone may see and cancel
// any job and subscription, so the tests need no authentication.
constexpr const char* kCupsdConf = R"(LogLevel @LOGLEVEL@
MaxLogSize 0
Listen @T@/cupsd.sock
Browsing No
BrowseLocalProtocols none
DefaultShared No
WebInterface No
IdleExitTimeout 0
DirtyCleanInterval 0
DefaultAuthType None
<Location />
  Order allow,deny
  Allow localhost
</Location>
<Policy default>
  JobPrivateAccess all
  JobPrivateValues none
  SubscriptionPrivateAccess all
  SubscriptionPrivateValues none
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
)";

// The rule of docs/install.md, placed before the policy's <Limit All>, which it keeps.
constexpr const char* kSystemOnlyPrinterSubscriptions = R"(  <Limit Create-Printer-Subscriptions>
    AuthType Default
    Require user @SYSTEM
    Order deny,allow
  </Limit>
  <Limit All>)";

// The search goes on behind the inserted text, so a replacement may contain what it replaces. The
// subscription rule needs this: it takes the place of "  <Limit All>" and ends with that same
// line. `from` must not be empty, or the loop would not end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Text of white space alone gives an empty string, as there is no first character to start from.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  size_t e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The socket's path stands where a URI has its host, so its slashes must not look like the start
// of the URI's path: /tmp/x/cupsd.sock becomes %2Ftmp%2Fx%2Fcupsd.sock. Other characters pass
// through unchanged.
std::string percentEncodeHost(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '/') {
      out += "%2F";
    } else {
      out += c;
    }
  }
  return out;
}

std::string join(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

// ipptool's -c output: a header line of names, then one line per job, comma-separated, with
// values that hold commas in double quotes and backslash escapes inside those.
std::vector<std::string> splitCsv(const std::string& line) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      // The character after a backslash is taken as it is, so an escaped quote does not end the
      // field. A backslash at the very end of the line is kept.
      if (c == '\\' && i + 1 < line.size()) {
        fields.back() += line[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        fields.back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

// The IPP job states are numbered from 3, in the order of this table: pending-held at index 1
// gives 4 and completed at index 6 gives 9. An unknown keyword gives 0, which is no job state.
int jobStateValue(const std::string& keyword) {
  static const char* const kStates[] = {
      "pending",  "pending-held", "processing", "processing-stopped",
      "canceled", "aborted",      "completed"};
  for (int i = 0; i < 7; ++i) {
    if (keyword == kStates[i]) return 3 + i;
  }
  return 0;
}

// ipptool prints no-value for a time not yet reached, such as the completion of a held job. Other
// text that is not a number makes std::stol throw.
long timeValue(const std::string& text) {
  return text.empty() || text == "no-value" ? 0 : std::stol(text);
}

std::string requireServerBin() {
  RunResult r = run({"cups-config", "--serverbin"}, Environment());
  std::string dir = trim(r.out);
  if (!r.exitedWith(0) || dir.empty()) throw std::runtime_error("cups-config --serverbin failed");
  return dir;
}

}  // namespace

// Leaves the scheduler prepared but not running. The directory has to exist before prepare() fills
// it, which the initialiser list ensures.
PrivateCupsd::PrivateCupsd(PrivateCupsdOptions options)
    : _options(std::move(options)), _dir("quorvane-cupsd") {
  prepare();
}

// The body of a destructor runs before the members are destroyed, so the scheduler is stopped
// while its directory is still there.
PrivateCupsd::~PrivateCupsd() { stop(); }

void PrivateCupsd::prepare() {
  const fs::path& t = _dir.path();
  // The lp user runs the notifier: every directory on the way must be searchable by others.
  chmod(t.c_str(), 0755);
  for (const char* sub :
       {"etc/ppd", "etc/ssl", "spool/tmp", "cache", "run", "log", "lib/notifier", "files"}) {
    fs::create_directories(t / sub);
  }
  // create_directories obeys the umask, so the modes are set afterwards. This must come before the
  // links below are made: is_directory() and chmod() follow links, and would change the system's
  // own directories.
  for (const auto& entry : fs::recursive_directory_iterator(t)) {
    if (entry.is_directory()) chmod(entry.path().c_str(), 0755);
  }
  // cupsd starts every child through daemon/cups-exec, and printers need the file backend.
  const std::string serverBin = requireServerBin();
  fs::create_symlink(serverBin + "/daemon", t / "lib/daemon");
  // Without extra backends one link to the system's directory is enough. With them the directory
  // must be a real one, or the scripts would be written into the system's.
  if (_options.backends.empty()) {
    fs::create_symlink(serverBin + "/backend", t / "lib/backend");
  } else {
    // The system's backends one by one, and beside them the extra ones, root-owned and not
    // writable by others as cupsd demands.
    fs::create_directories(t / "lib/backend");
    chmod((t / "lib/backend").c_str(), 0755);
    for (const auto& entry : fs::directory_iterator(serverBin + "/backend")) {
      fs::create_symlink(entry.path(), t / "lib/backend" / entry.path().filename());
    }
    for (const auto& [scheme, script] : _options.backends) {
      writeFile((t / "lib/backend" / scheme).string(), script, 0755);
    }
  }
  if (!_options.notifier.empty()) {
    // Needs no scheduler, as clientOk() just runs a program and checks its exit status. The
    // notifier is copied rather than linked, so that its running processes show notifierPath() as
    // their executable, which notifierPids() compares.
    clientOk(
        {"install", "-o", "root", "-g", "root", "-m", "0755", _options.notifier, notifierPath()});
    // The second scheme is a relative link to the same copy, so its processes also resolve to
    // notifierPath().
    fs::create_symlink("quorvane", t / "lib/notifier/quorvanes");
  }

  // @T@ stands for the scheduler's directory.
  const std::string T = t.string();
  writeFile(T + "/etc/cups-files.conf", replaceAll(kCupsFilesConf, "@T@", T));
  std::string cupsdConf =
      replaceAll(replaceAll(kCupsdConf, "@T@", T), "@LOGLEVEL@", _options.logLevel);
  // With maxJobs at 0 the line is left out and cupsd's own default applies.
  if (_options.maxJobs > 0) cupsdConf += "MaxJobs " + std::to_string(_options.maxJobs) + "\n";
  if (_options.systemOnlyPrinterSubscriptions) {
    // The rule says AuthType Default, which takes its meaning from this setting. With None there
    // would be no authentication to prove who the user is.
    cupsdConf = replaceAll(cupsdConf, "DefaultAuthType None", "DefaultAuthType Basic");
    cupsdConf = replaceAll(cupsdConf, "  <Limit All>", kSystemOnlyPrinterSubscriptions);
  }
  writeFile(T + "/etc/cupsd.conf", cupsdConf);
  if (!_options.subscriptionsConf.empty()) {
    // Written before the scheduler starts, because cupsd loads its saved subscriptions when it
    // reads its configuration.
    writeFile(T + "/etc/subscriptions.conf", _options.subscriptionsConf, 0600);
  }
  writeFile(T + "/files/page.txt", "Quorvane test page\n");
  if (!_options.notifierConfig.empty()) {
    // The notifier's configuration may use @T@ too. Its spool directory belongs to lp, the user
    // the scheduler runs the notifier as, since mode 0700 shuts out others.
    writeFile(T + "/etc/quorvane.conf", replaceAll(_options.notifierConfig, "@T@", T));
    clientOk({"install", "-d", "-o", "lp", "-g", "lp", "-m", "0700", spoolDir()});
  }
}

// Starts `submitters` shell loops at once, each sending jobsEach jobs to the printers in turn.
// With three printers and jobsEach at 5, each loop prints to the first, second, third, first and
// second. The ids come back in the order lp's lines arrived, which need not be ascending.
std::vector<int> PrivateCupsd::printInParallel(const std::vector<std::string>& printers,
                                               int submitters, int jobsEach,
                                               std::chrono::milliseconds limit) const {
  // A connect that fails outright on a loaded machine never reached the scheduler and is
  // tried again.
  std::string printerList;
  for (const auto& p : printers) printerList += p + " ";
  // The printer names go into the script unquoted, so they must be plain words, and there must be
  // at least one or the while loop makes no progress. Each job gets up to five tries, 0.2 seconds
  // apart. Its title, burst- and the submitter's number, tells the loops apart.
  const std::string script =
      "submit() { i=0; while [ $i -lt " + std::to_string(jobsEach) + " ]; do for p in " +
      printerList + "; do [ $i -lt " + std::to_string(jobsEach) +
      " ] || break; n=0; until lp -h \"$SOCK\" -d $p -t burst-$1 \"$FILE\"; do n=$((n+1)); "
      "[ $n -lt 5 ] || exit 1; sleep 0.2; done; i=$((i+1)); done; done; }\n"
      "for w in $(seq " +
      std::to_string(submitters) + "); do submit $w & done; wait\n";
  // The paths reach the script as environment variables, so they need no quoting of their own in
  // its text.
  Environment env = clientEnvironment();
  env.set("SOCK", socketPath());
  env.set("FILE", (_dir.path() / "files/page.txt").string());
  RunOptions options;
  options.stdinFromNull = true;
  options.timeout = limit;
  const RunResult submitted = run({"sh", "-c", script}, env, options);
  if (!submitted.exitedWith(0)) {
    std::ostringstream msg;
    msg << "parallel lp failed: " << submitted;
    throw std::runtime_error(msg.str());
  }
  // The ids in lp's "request id is p003-57 (1 file(s))" lines.
  std::vector<int> ids;
  std::istringstream lines(submitted.out);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("request id is ");
    if (at == std::string::npos) continue;
    // The id follows the first hyphen after the phrase, so these printers' names must not contain
    // one. In p003-57, atoi starts at 57 and stops at the space.
    const size_t dash = line.find('-', at);
    if (dash != std::string::npos) ids.push_back(std::atoi(line.c_str() + dash + 1));
  }
  return ids;
}

std::string PrivateCupsd::spoolDir() const { return (_dir.path() / "quorvane-spool").string(); }

// Finds the notifiers by the executable that /proc shows for each process, not by name, so those
// of another scheduler do not count. A notifier that is a script would show its interpreter and
// not be found.
std::vector<pid_t> PrivateCupsd::notifierPids() const {
  std::vector<pid_t> pids;
  const std::string notifier = notifierPath();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and this look-up. The error code keeps that from
    // throwing, and the empty path it leaves matches nothing.
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "exe", ec).string() == notifier) {
      pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return pids;
}

// Makes the text for the subscriptionsConf option: one subscription with id 1 that exists as soon
// as the scheduler starts. NextSubscriptionId is 2, so that one made later does not take the same
// id. Events are separated by spaces here, but by commas in ipptool's files.
std::string PrivateCupsd::subscriptionsConf(const std::string& recipient,
                                            const std::vector<std::string>& events) {
  std::string conf = R"(NextSubscriptionId 2
<Subscription 1>
Events @EVENTS@
Owner root
Recipient @RECIPIENT@
LeaseDuration 0
Interval 0
ExpirationTime 0
NextEventId 1
</Subscription>
)";
  conf = replaceAll(conf, "@EVENTS@", join(events, " "));
  return replaceAll(conf, "@RECIPIENT@", recipient);
}

std::string PrivateCupsd::socketPath() const { return (_dir.path() / "cupsd.sock").string(); }

std::string PrivateCupsd::serverUri() const {
  return "ipp://" + percentEncodeHost(socketPath()) + "/";
}

std::string PrivateCupsd::printerUri(const std::string& printer) const {
  return serverUri() + "printers/" + printer;
}

std::string PrivateCupsd::errorLogPath() const { return (_dir.path() / "log/error_log").string(); }

std::string PrivateCupsd::errorLog() const { return readFile(errorLogPath()); }

std::string PrivateCupsd::notifierPath() const {
  return (_dir.path() / "lib/notifier/quorvane").string();
}

// The C locale matters because the methods parse what the programs print, such as "request id is",
// which would otherwise be translated.
Environment PrivateCupsd::clientEnvironment() const {
  Environment env;
  env.set("CUPS_SERVER", socketPath());
  env.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (_dir.path() / "no-such-bus").string());
  env.set("LC_ALL", "C");
  env.unset("LANG");
  return env;
}

RunResult PrivateCupsd::client(const std::vector<std::string>& argv) const {
  RunOptions options;
  options.stdinFromNull = true;
  options.timeout = _options.clientTimeout;
  // On a loaded machine a connect to the scheduler's socket now and then fails outright
  // ("Unable to connect to server: Bad file descriptor"). Such a request never reached the
  // scheduler, so sending it again is safe, for as long as the scheduler might be busy.
  RunResult r;
  waitFor(
      [&] {
        // Ends the wait on success and also on any failure other than a failed connect, so a
        // refusal by the scheduler comes back at once for the caller to check. The last run's
        // result is what client() returns, whether it succeeded or not.
        r = run(argv, clientEnvironment(), options);
        return r.exitedWith(0) || r.err.find("Unable to connect") == std::string::npos;
      },
      kConnectRetryLimit, std::chrono::milliseconds(200));
  return r;
}

// For steps that must succeed: a nonzero exit throws with the command and its full result. The
// caller gets standard output alone.
std::string PrivateCupsd::clientOk(const std::vector<std::string>& argv) const {
  RunResult r = client(argv);
  if (!r.exitedWith(0)) {
    std::ostringstream msg;
    msg << join(argv, " ") << " failed: " << r;
    throw std::runtime_error(msg.str());
  }
  return r.out;
}

// Uses run() and not client(), whose repeated tries would hide the answer: while the scheduler
// starts or reloads, a failed connect is simply a no.
bool PrivateCupsd::answers() const {
  RunOptions options;
  options.stdinFromNull = true;
  options.timeout = std::chrono::milliseconds(10000);
  return run({"lpstat", "-h", socketPath(), "-r"}, clientEnvironment(), options).exitedWith(0);
}

void PrivateCupsd::start() {
  if (_process && _process->running()) return;
  Environment env = clientEnvironment();
  // The setting is meant for client programs; the scheduler takes its address from the Listen
  // line.
  env.unset("CUPS_SERVER");
  // A wrapper, if given, comes first and gets the cupsd command as its arguments. The -f keeps
  // cupsd in the foreground, so _process stands for the scheduler itself and not for a parent that
  // has already exited.
  std::vector<std::string> argv = _options.wrapper;
  argv.insert(argv.end(), {"cupsd", "-f", "-c", (_dir.path() / "etc/cupsd.conf").string(), "-s",
                           (_dir.path() / "etc/cups-files.conf").string()});
  _process =
      std::make_unique<BackgroundProcess>(argv, env, (_dir.path() / "log/cupsd.out").string(),
                                          (_dir.path() / "log/cupsd.err").string());
  // An exit also ends the wait, so a scheduler that rejects its configuration is reported at once
  // and not after 60 seconds. That is why running() is asked again below.
  bool ready = waitFor([this] { return !_process->running() || answers(); }, kReadyLimit);
  if (!ready || !_process->running()) {
    _process->stop();
    throw std::runtime_error("private cupsd did not start; its stderr:\n" +
                             readFile((_dir.path() / "log/cupsd.err").string()) + "\nerror_log:\n" +
                             errorLog());
  }
}

// Does nothing before the first start(). The process object is kept, so running() then gives false
// and start() can launch a new one on the same directory.
void PrivateCupsd::stop() {
  if (_process) _process->stop();
}

bool PrivateCupsd::running() { return _process && _process->running(); }

void PrivateCupsd::restart() {
  if (!running()) throw std::runtime_error("restart: cupsd is not running");
  // A reload closes the listener and binds its socket anew, whatever the log level: the reload
  // is over once the socket file is a new one and the scheduler answers on it. Until then the
  // old listener may still answer.
  const auto socketFile = [this] {
    // Identifies the socket file by inode and change time together, since a new file may get the
    // inode number of the one just removed. No file gives an empty string, which the wait below
    // takes as not ready yet.
    struct stat st = {};
    if (stat(socketPath().c_str(), &st) != 0) return std::string();
    return std::to_string(st.st_ino) + "@" + std::to_string(st.st_ctim.tv_sec) + "." +
           std::to_string(st.st_ctim.tv_nsec);
  };
  // Must be read before the signal goes out. Read afterwards, it might already describe the new
  // socket, and the wait would then see no change until its limit.
  const std::string before = socketFile();
  _process->signal(SIGHUP);
  if (!waitFor(
          [&] {
            const std::string now = socketFile();
            return !now.empty() && now != before && answers();
          },
          kReadyLimit)) {
    throw std::runtime_error("cupsd did not come back after SIGHUP; error_log:\n" + errorLog());
  }
}

std::string PrivateCupsd::ppd(const std::string& nickName) {
  // The "*/* 0 -" filter line sends any document straight to the backend: no filter runs.
  return replaceAll(R"PPD(*PPD-Adobe: "4.3"
*FormatVersion: "4.3"
*FileVersion: "1.0"
*LanguageVersion: English
*LanguageEncoding: ISOLatin1
*PCFileName: "TEST.PPD"
*Manufacturer: "Test"
*Product: "(Test)"
*ModelName: "Test Printer"
*ShortNickName: "Test Printer"
*NickName: "@NICKNAME@"
*PSVersion: "(3010.000) 0"
*ColorDevice: False
*cupsFilter: "*/* 0 -"
*OpenUI *PageSize/Media Size: PickOne
*OrderDependency: 10 AnySetup *PageSize
*DefaultPageSize: A4
*PageSize A4/A4: "<</PageSize[595 842]>>setpagedevice"
*CloseUI: *PageSize
*DefaultPageRegion: A4
*DefaultImageableArea: A4
*ImageableArea A4: "0 0 595 842"
*DefaultPaperDimension: A4
*PaperDimension A4: "595 842"
)PPD",
                    "@NICKNAME@", nickName);
}

// The name also names the PPD file under files/. The make and model go in as the PPD's NickName,
// which is where the scheduler takes printer-make-and-model from.
void PrivateCupsd::addPrinter(const std::string& name, const std::string& makeAndModel,
                              const std::string& deviceUri) {
  const std::string file = (_dir.path() / ("files/" + name + ".ppd")).string();
  writeFile(file, ppd(makeAndModel));
  // -E after -p: enable and accept this printer (before -p it would mean encryption).
  clientOk({"lpadmin", "-h", socketPath(), "-p", name, "-E", "-v", deviceUri, "-P", file});
}

// Without -P the queue gets no PPD, and so no make and model from one.
void PrivateCupsd::addRawPrinter(const std::string& name) {
  clientOk({"lpadmin", "-h", socketPath(), "-p", name, "-E", "-v", "file:///dev/null"});
}

// lpadmin creates the class when its first printer is added. A new class is stopped and rejects
// jobs, so it is enabled and set to accept here; doing this again for a later printer changes
// nothing.
void PrivateCupsd::addToClass(const std::string& className, const std::string& printer) {
  clientOk({"lpadmin", "-h", socketPath(), "-p", printer, "-c", className});
  clientOk({"cupsenable", "-h", socketPath(), className});
  clientOk({"cupsaccept", "-h", socketPath(), className});
}

void PrivateCupsd::deletePrinter(const std::string& name) {
  clientOk({"lpadmin", "-h", socketPath(), "-x", name});
}

int PrivateCupsd::print(const std::string& printer, const std::vector<std::string>& extra) {
  std::vector<std::string> argv{"lp", "-h", socketPath(), "-d", printer};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back((_dir.path() / "files/page.txt").string());
  // "request id is office-3 (1 file(s))"
  std::string out = clientOk(argv);
  // Searching for the printer's whole name lets it contain hyphens. For office-3 the match is at
  // 14, the number starts at 14 + 6 + 1 = 21, and stoi stops at the space after the 3.
  size_t start = out.find(printer + "-");
  if (start == std::string::npos) throw std::runtime_error("lp: unexpected output: " + out);
  return std::stoi(out.substr(start + printer.size() + 1));
}

std::string PrivateCupsd::ipptoolFile(const std::string& name, const std::string& body) const {
  // The process id keeps test processes apart. Within one process a second call with the same name
  // overwrites the file, so two threads must not share a name.
  std::string file =
      (_dir.path() / ("files/" + name + "-" + std::to_string(getpid()) + ".test")).string();
  writeFile(file, body);
  return file;
}

int PrivateCupsd::subscribe(const std::string& recipient, const std::vector<std::string>& events,
                            const std::string& printer, const std::string& userData) {
  return createSubscription("  ATTR uri notify-recipient-uri \"" + recipient + "\"\n", events,
                            printer, userData);
}

int PrivateCupsd::subscribePull(const std::vector<std::string>& events,
                                const std::string& printer) {
  return createSubscription("  ATTR keyword notify-pull-method ippget\n", events, printer, "");
}

// Serves both kinds of subscription, which differ in the delivery line alone. An empty printer
// name subscribes to the whole server. The recipient and user data end up inside double quotes, so
// they must not contain any.
int PrivateCupsd::createSubscription(const std::string& delivery,
                                     const std::vector<std::string>& events,
                                     const std::string& printer, const std::string& userData) {
  std::string body = R"({
  NAME "Create subscription"
  OPERATION Create-Printer-Subscriptions
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR name requesting-user-name root
  GROUP subscription-attributes-tag
@DELIVERY@  ATTR keyword notify-events @EVENTS@
  ATTR integer notify-lease-duration 0
@USERDATA@  STATUS successful-ok
  EXPECT notify-subscription-id OF-TYPE integer
  DISPLAY notify-subscription-id
}
)";
  // The delivery and user data texts bring their own indentation and line end, which is why the
  // template has none around them. Empty user data thus leaves no blank or half-finished line.
  body = replaceAll(body, "@DELIVERY@", delivery);
  body = replaceAll(body, "@EVENTS@", join(events, ","));
  body = replaceAll(
      body, "@USERDATA@",
      userData.empty() ? "" : "  ATTR octetString notify-user-data \"" + userData + "\"\n");
  const std::string uri = printer.empty() ? serverUri() : printerUri(printer);
  // The CSV output: the attribute's name, then its value.
  std::string out = clientOk({"ipptool", "-c", "-T", "30", uri, ipptoolFile("subscribe", body)});
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    line = trim(line);
    // The header line has letters in it, so the first line made of digits alone is the id. A
    // refused request does not get this far, as clientOk() has already thrown.
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
      return std::stoi(line);
    }
  }
  throw std::runtime_error("ipptool: no subscription id in: " + out);
}

RunResult PrivateCupsd::ippOperation(const std::string& operation) {
  const std::string body = replaceAll(R"({
  NAME "Operation @OP@"
  OPERATION @OP@
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
}
)",
                                      "@OP@", operation);
  // Returns the result without throwing, so a test can also send an operation it expects to fail.
  return client({"ipptool", "-T", "30", serverUri(), ipptoolFile("operation", body)});
}

// The attributes cupsGetJobs asks for. The scheduler drops a finished job's attributes from
// memory about a second after it completes; a request for fewer attributes then gets the job
// without its name and creation time, while this set makes it load them again.
std::vector<PrivateCupsd::Job> PrivateCupsd::jobs(const std::string& printer) const {
  const std::string body = R"({
  NAME "Get jobs"
  OPERATION Get-Jobs
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR name requesting-user-name root
  ATTR keyword which-jobs all
  ATTR keyword requested-attributes document-format,job-id,job-k-octets,job-name,job-originating-user-name,job-printer-uri,job-priority,job-state,time-at-completed,time-at-creation,time-at-processing
  STATUS successful-ok
  DISPLAY job-id
  DISPLAY job-printer-uri
  DISPLAY job-name
  DISPLAY job-state
  DISPLAY time-at-creation
  DISPLAY time-at-completed
}
)";
  // The columns come in the order of the DISPLAY lines, and the parsing below counts on that: id,
  // printer URI, name, state, creation and completion. A change there must be made here too.
  std::string out =
      clientOk({"ipptool", "-c", "-T", "30", printerUri(printer), ipptoolFile("jobs", body)});
  std::vector<Job> result;
  std::istringstream lines(out);
  std::string line;
  bool header = true;
  while (std::getline(lines, line)) {
    if (header) {  // the names of the displayed attributes
      header = false;
      continue;
    }
    std::vector<std::string> f = splitCsv(line);
    // Skips lines that are not a full job record, such as an empty one, before stoi can throw on
    // them.
    if (f.size() < 6 || f[0].empty()) continue;
    Job job;
    job.id = std::stoi(f[0]);
    job.dest = f[1].substr(f[1].rfind('/') + 1);
    job.title = f[2];
    job.state = jobStateValue(f[3]);
    job.creationTime = timeValue(f[4]);
    job.completedTime = timeValue(f[5]);
    result.push_back(job);
  }
  return result;
}

// Reads the count from the scheduler's saved subscriptions instead of asking it, so the number can
// lag behind events just sent and callers should poll. An unknown id gives 0, below the 1 that a
// new subscription starts with.
int PrivateCupsd::nextEventId(int subscriptionId) const {
  std::istringstream conf(readFile((_dir.path() / "etc/subscriptions.conf").string()));
  const std::string start = "<Subscription " + std::to_string(subscriptionId) + ">";
  bool inside = false;
  std::string line;
  while (std::getline(conf, line)) {
    line = trim(line);
    // Whole lines are compared, closing bracket included, so subscription 1 does not match the
    // block of subscription 12.
    if (line == start) inside = true;
    if (line == "</Subscription>") inside = false;
    // The key and its space are 12 characters long, so "NextEventId 2" gives 2. The `inside` flag
    // keeps other subscriptions' counters out.
    if (inside && line.rfind("NextEventId ", 0) == 0) return std::stoi(line.substr(12));
  }
  return 0;
}

}  // namespace quorvane::testsupport
