// The Debian package that cpack builds from the install rules (the package_build fixture):
// its control fields, its files installed by dpkg into a scratch root (place, owner, mode),
// removal, and the installed notifier under a private scheduler.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "PrivateCupsd.h"
#include "Process.h"
#include "TempDir.h"
#include "XmlRpcReceiver.h"

namespace {

namespace fs = std::filesystem;
using quorvane::testsupport::Environment;
using quorvane::testsupport::run;
using quorvane::testsupport::RunResult;

const std::string kPackage = "quorvane-host-helpers";
constexpr std::chrono::milliseconds kDpkgTimeout{60000};
// lintian reads the whole package with perl; a loaded machine can take a minute or two.
constexpr std::chrono::milliseconds kLintianTimeout{150000};

std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\n");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\n") - first + 1);
}

std::string debPath() {
  return std::string(QUORVANE_DEB_DIR) + "/" + kPackage + "_" + QUORVANE_VERSION + "_" +
         trim(run({"dpkg", "--print-architecture"}, Environment()).out) + ".deb";
}

// "0755" rather than 493 in failure messages.
std::string octalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// A configure_file placeholder left unfilled: "@NAME@" with NAME of capitals and '_'. (Not
// std::regex: g++ 12 warns falsely inside it under the sanitizers.)
bool hasPlaceholder(const std::string& text) {
  for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
    size_t end = at + 1;
    while (end < text.size() && ((text[end] >= 'A' && text[end] <= 'Z') || text[end] == '_')) {
      ++end;
    }
    if (end > at + 1 && end < text.size() && text[end] == '@') return true;
  }
  return false;
}

std::string controlField(const std::string& deb, const std::string& field) {
  RunResult r = run({"dpkg-deb", "--field", deb, field}, Environment());
  EXPECT_TRUE(r.exitedWith(0)) << r;
  return trim(r.out);
}

// A dpkg database of its own in a temp dir; the package is installed below it as below /.
// dpkg writes its log there too, not to the machine's.
class ScratchRoot {
  static constexpr const char* kAccountFiles[] = {"etc/passwd", "etc/group"};

 public:
  ScratchRoot() {
    for (const char* dir :
         {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers", "var/log"}) {
      fs::create_directories(_dir.path() / dir);
    }
    quorvane::testsupport::writeFile(_dir / "var/lib/dpkg/status", "");
    // The maintainer scripts take users and groups from the root's own account files, which
    // every installed system has: here the machine's.
    fs::create_directories(_dir.path() / "etc");
    for (const char* file : kAccountFiles) {
      fs::copy_file(fs::path("/") / file, _dir.path() / file);
    }
  }

  const fs::path& path() const { return _dir.path(); }

  RunResult dpkg(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"dpkg", "--root=" + _dir.path().string(),
                                     "--log=" + (_dir / "var/log/dpkg.log")};
    argv.insert(argv.end(), args.begin(), args.end());
    quorvane::testsupport::RunOptions options;
    options.stdinFromNull = true;
    options.timeout = kDpkgTimeout;
    return run(argv, Environment(), options);
  }

  // The dependencies are the machine's libraries, which this root does not hold; nor has it a
  // shell for the maintainer scripts, which run outside it and work below DPKG_ROOT.
  RunResult install(const std::string& deb) const {
    return dpkg({"--force-depends", "--force-script-chrootless", "-i", deb});
  }
  RunResult remove() const { return dpkg({"--force-script-chrootless", "-r", kPackage}); }
  RunResult purge() const { return dpkg({"--force-script-chrootless", "--purge", kPackage}); }

  // Every entry outside var/ (dpkg's own state, and the spool), relative to the root, but
  // the account files that were there before the package and their folder.
  std::map<std::string, struct stat> entries() const {
    std::map<std::string, struct stat> result;
    for (auto it = fs::recursive_directory_iterator(_dir.path()); it != fs::end(it); ++it) {
      // Lexically: relative() would follow a symbolic link to its target's name.
      const std::string rel = it->path().lexically_relative(_dir.path()).string();
      if (rel == "var") {
        it.disable_recursion_pending();
        continue;
      }
      if (rel == "etc" || std::find(std::begin(kAccountFiles), std::end(kAccountFiles), rel) !=
                              std::end(kAccountFiles)) {
        continue;
      }
      struct stat st = {};
      EXPECT_EQ(lstat(it->path().c_str(), &st), 0) << rel;
      result[rel] = st;
    }
    return result;
  }

 private:
  quorvane::testsupport::TempDir _dir{"quorvane-package"};
};

class Package : public ::testing::Test {
 protected:
  void SetUp() override {
    _deb = debPath();
    ASSERT_TRUE(fs::exists(_deb)) << _deb
                                  << " is missing: ctest builds it first (test package_build)";
  }
  std::string _deb;
};

// One entry of a Depends field: "name" or "name (op version)".
struct Dependency {
  std::string name, op, version;
};

std::vector<Dependency> parseDepends(const std::string& field) {
  std::vector<Dependency> result;
  std::stringstream list(field);
  std::string item;
  while (std::getline(list, item, ',')) {
    item = trim(item);
    Dependency d;
    const auto paren = item.find(" (");
    d.name = item.substr(0, paren);
    if (paren != std::string::npos && item.back() == ')') {
      std::stringstream relation(item.substr(paren + 2, item.size() - paren - 3));
      relation >> d.op >> d.version;
    }
    result.push_back(d);
  }
  return result;
}

TEST_F(Package, NamesItselfAndDependsOnTheLibrariesItLinks) {
  EXPECT_EQ(controlField(_deb, "Package"), kPackage);
  EXPECT_EQ(controlField(_deb, "Version"), QUORVANE_VERSION);
  const std::string depends = controlField(_deb, "Depends");
  const std::vector<Dependency> dependencies = parseDepends(depends);
  for (const std::string library : {"libc6", "libcups2", "libpam0g"}) {
    // Debian 13 renamed libraries whose interface holds a time_t when it moved to a 64-bit
    // one: libcups2 there is libcups2t64.
    EXPECT_TRUE(std::any_of(
        dependencies.begin(), dependencies.end(),
        [&](const Dependency& d) { return d.name == library || d.name == library + "t64"; }))
        << library << " missing in: " << depends;
  }
  // Every dependency is one this machine satisfies: dpkg -i would accept the package here.
  for (const Dependency& d : dependencies) {
    RunResult installed =
        run({"dpkg-query", "--show", "--showformat=${Version}", d.name}, Environment());
    ASSERT_TRUE(installed.exitedWith(0)) << d.name << " is not installed here: " << installed;
    if (!d.op.empty()) {
      EXPECT_TRUE(run({"dpkg", "--compare-versions", installed.out, d.op, d.version}, Environment())
                      .exitedWith(0))
          << d.name << " " << installed.out << " does not meet " << d.op << " " << d.version;
    }
  }
}

// Debian's own checks of a package. Errors and warnings are faults; pedantic and info tags
// are advice and stay out of the verdict.
TEST_F(Package, LintianReportsNoErrorOrWarning) {
  quorvane::testsupport::RunOptions options;
  options.stdinFromNull = true;
  options.timeout = kLintianTimeout;
  RunResult r = run({"lintian", "--fail-on", "none", _deb}, Environment(), options);
  ASSERT_TRUE(r.exitedWith(0)) << r;
  std::vector<std::string> faults;
  std::stringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0) faults.push_back(line);
  }
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
}

TEST_F(Package, InstallsEachFileInPlaceOwnedByRootAndRemovesCleanly) {
  if (geteuid() != 0) GTEST_SKIP() << "dpkg needs root to give the files their owners";
  ScratchRoot root;
  RunResult installed = root.install(_deb);
  ASSERT_TRUE(installed.exitedWith(0)) << installed;

  const std::string notifierDir = std::string(QUORVANE_CUPS_SERVERBIN).substr(1) + "/notifier";
  const std::map<std::string, std::string> expectedFiles = {
      {notifierDir + "/quorvane", "0755"},
      {"etc/cups/quorvane.conf", "0644"},
      {"etc/pam.d/quorvane", "0644"},
      {"usr/libexec/quorvane/quorvane-pam", "0755"},
      {"usr/libexec/quorvane/quorvane-nss", "0755"},
      {"usr/sbin/quorvane-doctor", "0755"},
      {"usr/lib/systemd/system/quorvane-doctor-metrics.service", "0644"},
      {"usr/lib/systemd/system/quorvane-doctor-metrics.timer", "0644"},
      {"usr/share/doc/" + kPackage + "/copyright", "0644"},
      {"usr/share/doc/" + kPackage + "/changelog.gz", "0644"},
      {"usr/share/doc/" + kPackage + "/examples/quorvane.pam", "0644"},
      {"usr/share/doc/" + kPackage + "/examples/quorvane-subscription.test", "0644"},
      {"usr/share/man/man8/quorvane-notifier.8.gz", "0644"},
      {"usr/share/man/man8/quorvane-pam.8.gz", "0644"},
      {"usr/share/man/man8/quorvane-nss.8.gz", "0644"},
      {"usr/share/man/man8/quorvane-doctor.8.gz", "0644"},
  };
  // The scheduler finds a notifier by the recipient's scheme: quorvanes:// is the same one.
  const std::map<std::string, std::string> expectedLinks = {
      {notifierDir + "/quorvanes", "quorvane"}};
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> links;
  for (const auto& [rel, st] : root.entries()) {
    EXPECT_EQ(st.st_uid, 0u) << rel;
    EXPECT_EQ(st.st_gid, 0u) << rel;
    if (S_ISDIR(st.st_mode)) {
      EXPECT_EQ(octalMode(st.st_mode), "0755") << rel;
    } else if (S_ISLNK(st.st_mode)) {
      links[rel] = fs::read_symlink(root.path() / rel).string();
    } else {
      EXPECT_TRUE(S_ISREG(st.st_mode)) << rel << " is neither a file nor a directory";
      files[rel] = octalMode(st.st_mode);
    }
  }
  // Exactly these: no tests, benchmarks or build leftovers, nothing outside /usr but the
  // configuration.
  EXPECT_EQ(files, expectedFiles);
  EXPECT_EQ(links, expectedLinks);
  EXPECT_NE(quorvane::testsupport::readFile((root.path() / "etc/cups/quorvane.conf").string())
                .find("\nSpoolDir /var/spool/quorvane\n"),
            std::string::npos);
  // The delivery queue's spool, for the user the scheduler runs notifiers as.
  struct stat spool = {};
  ASSERT_EQ(lstat((root.path() / "var/spool/quorvane").c_str(), &spool), 0);
  EXPECT_TRUE(S_ISDIR(spool.st_mode));
  EXPECT_EQ(octalMode(spool.st_mode), "0700");
  EXPECT_EQ(spool.st_uid, getpwnam("lp")->pw_uid);

  // Stripped, as Debian ships programs; the notifier needs a rule of its own for that.
  for (const auto& [rel, mode] : files) {
    if (mode != "0755") continue;
    RunResult sections = run(
        {"readelf", "--section-headers", "--wide", (root.path() / rel).string()}, Environment());
    ASSERT_TRUE(sections.exitedWith(0)) << sections;
    EXPECT_EQ(sections.out.find(".symtab"), std::string::npos) << rel << " is not stripped";
  }

  // The installed programs run, and the pages are filled-in roff.
  for (const char* program : {"quorvane-pam", "quorvane-nss"}) {
    RunResult help =
        run({(root.path() / "usr/libexec/quorvane" / program).string(), "--help"}, Environment());
    EXPECT_TRUE(help.exitedWith(0)) << program << ": " << help;
    EXPECT_NE(help.out.find(std::string(" v") + QUORVANE_VERSION + "\n"), std::string::npos)
        << help.out;
  }
  RunResult doctorHelp =
      run({(root.path() / "usr/sbin/quorvane-doctor").string(), "--help"}, Environment());
  EXPECT_TRUE(doctorHelp.exitedWith(0)) << doctorHelp;
  EXPECT_NE(doctorHelp.out.find(std::string(" v") + QUORVANE_VERSION + "\n"), std::string::npos)
      << doctorHelp.out;
  for (const char* page :
       {"quorvane-notifier", "quorvane-pam", "quorvane-nss", "quorvane-doctor"}) {
    const std::string path = (root.path() / "usr/share/man/man8" / page).string() + ".8.gz";
    RunResult text = run({"gzip", "-dc", path}, Environment());
    ASSERT_TRUE(text.exitedWith(0)) << text;
    EXPECT_EQ(text.out.find(".TH "), text.out.find('\n') + 1) << page;
    // @SYSTEM, cupsd's system group, is text; @NAME@ would be a placeholder left unfilled.
    EXPECT_FALSE(hasPlaceholder(text.out)) << page << ": a placeholder was left";
  }

  // Removing keeps the configuration (a conffile) and what waits in the spool; purging takes
  // both.
  RunResult removed = root.remove();
  ASSERT_TRUE(removed.exitedWith(0)) << removed;
  std::vector<std::string> left;
  for (const auto& entry : root.entries()) left.push_back(entry.first);
  EXPECT_EQ(left, (std::vector<std::string>{"etc/cups", "etc/cups/quorvane.conf", "etc/pam.d",
                                            "etc/pam.d/quorvane"}));
  EXPECT_TRUE(fs::exists(root.path() / "var/spool/quorvane"));
  RunResult purged = root.purge();
  ASSERT_TRUE(purged.exitedWith(0)) << purged;
  left.clear();
  for (const auto& entry : root.entries()) left.push_back(entry.first);
  EXPECT_TRUE(left.empty()) << "left after dpkg --purge: " << ::testing::PrintToString(left);
  EXPECT_FALSE(fs::exists(root.path() / "var/spool/quorvane"));
  RunResult status = root.dpkg({"--status", kPackage});
  EXPECT_FALSE(status.exitedWith(0)) << status;
}

TEST_F(Package, SchedulerRunsTheInstalledNotifierForAQuorvaneSubscription) {
  if (geteuid() != 0) GTEST_SKIP() << "dpkg and a private cupsd need root";
  ScratchRoot root;
  RunResult installed = root.install(_deb);
  ASSERT_TRUE(installed.exitedWith(0)) << installed;
  const fs::path notifier =
      root.path() / (std::string(QUORVANE_CUPS_SERVERBIN).substr(1) + "/notifier/quorvane");

  quorvane::testsupport::XmlRpcReceiver receiver;
  quorvane::testsupport::PrivateCupsdOptions options;
  options.notifier = notifier.string();  // copied in as ServerBin/notifier/quorvane
  quorvane::testsupport::PrivateCupsd cupsd(options);
  cupsd.start();
  // Accepted only because an executable notifier of the scheme is in place.
  EXPECT_GT(cupsd.subscribe(receiver.recipient(), {"printer-added"}), 0);
  cupsd.addPrinter("office", "Acme LaserWriter 9");
  ASSERT_TRUE(receiver.waitForCalls(1)) << cupsd.errorLog();
  auto calls = receiver.calls();
  EXPECT_EQ(calls[0].method, "cups-event.printerEvent");
  ASSERT_GE(calls[0].params.size(), 4u) << calls[0];
  EXPECT_EQ(calls[0].params[2], (quorvane::testsupport::Param{"string", "printer-added"}));
  EXPECT_EQ(calls[0].params[3], (quorvane::testsupport::Param{"string", "office"}));
  cupsd.stop();

  RunResult removed = root.remove();
  EXPECT_TRUE(removed.exitedWith(0)) << removed;
  EXPECT_FALSE(fs::exists(notifier));
}

}  // namespace
