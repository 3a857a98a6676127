#include "SetuidWorld.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "PamHarness.h"

namespace quorvane::testsupport {

namespace {

// Run by root inside the new mount namespace: $1 is the world, $2 the file for standard input
// ("" for the one given), $3 the account's ids as setpriv takes them, $4 and $5 the control
// groups of process 1 and of the program ("" for no move), the rest the command. With control
// groups the shell is process 1 of a PID namespace of its own, which the program takes for the
// system's service manager, and the program runs as its child.
constexpr const char* kEnterWorld = R"(set -e
for file in passwd group shadow pam.d; do mount --bind "$1/$file" "/etc/$file"; done
mount --bind "$1/run" /run
[ -z "$2" ] || exec <"$2" 7<"$1/passwd"
ids=$3
manager=$4
group=$5
shift 5
if [ -n "$manager" ]; then
  echo 0 >"$manager/cgroup.procs"
  (echo 0 >"$group/cgroup.procs"; exec setpriv $ids "$@")
  exit
fi
exec setpriv $ids "$@"
)";

std::string setprivIds(const SetuidWorld::Account& account) {
  return "--reuid=" + std::to_string(account.uid) + " --regid=" + std::to_string(account.gid) +
         (account.supplementary != 0 ? " --groups=" + std::to_string(account.supplementary)
                                     : " --clear-groups");
}

}  // namespace

std::string SetuidWorld::unavailable() {
  if (geteuid() != 0) return "setuid files and mount namespaces need root";
  struct statvfs fs = {};
  if (statvfs(std::filesystem::temp_directory_path().c_str(), &fs) != 0 ||
      (fs.f_flag & ST_NOSUID) != 0) {
    return "the temp dir ignores setuid bits";
  }
  // In a chroot "/" is no mount point, so its mounts cannot be made private, and bind mounts
  // over /etc could reach the host's own namespace through a shared parent mount.
  if (!run({"unshare", "--mount", "--propagation", "private", "true"}, environment())
           .exitedWith(0)) {
    return "no private mount namespace here (a chroot whose root is no mount point?)";
  }
  return "";
}

SetuidWorld::SetuidWorld(const std::string& build) {
  // The accounts must reach the program through the directory.
  std::filesystem::permissions(_dir.path(), std::filesystem::perms(0755));
  const std::string program = path("quorvane-pam");
  std::filesystem::copy_file(build, program);
  // chown clears the setuid bit, so the mode comes second.
  EXPECT_EQ(chown(program.c_str(), 0, kQuorvaneGid), 0);
  EXPECT_EQ(chmod(program.c_str(), 04750), 0);

  writeFile(path("passwd"),
            "root:x:0:0:root:/root:/bin/sh\n"
            "qvserver:x:4242:4243::/nonexistent:/usr/sbin/nologin\n"
            "qvoutsider:x:4250:4250::/nonexistent:/usr/sbin/nologin\n"
            "qvuser:x:4300:4300::/nonexistent:/usr/sbin/nologin\n"
            "qvempty:x:4301:4301::/nonexistent:/usr/sbin/nologin\n"
            "qvsystem:x:999:999::/nonexistent:/usr/sbin/nologin\n");
  writeFile(path("group"),
            "root:x:0:\nqvserver:x:4243:\nquorvane:x:4244:qvserver\nqvoutsider:x:4250:\n"
            "qvuser:x:4300:\nqvempty:x:4301:\nqvsystem:x:999:\n");
  writeFile(path("shadow"),
            "root:*:19000:0:99999:7:::\n"
            "qvserver:*:19000:0:99999:7:::\n"
            "qvoutsider:*:19000:0:99999:7:::\n"
            "qvuser:" +
                std::string(PamHarness::kDaveHash) +
                ":19000:0:99999:7:::\n"
                "qvempty::19000:0:99999:7:::\n"
                "qvsystem:" +
                std::string(PamHarness::kDaveHash) + ":19000:0:99999:7:::\n",
            0640);
  std::filesystem::copy(
      "/etc/pam.d", path("pam.d"),
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
  removeService();
  std::filesystem::create_directory(tallyDir());
  std::filesystem::create_directory(path("run"));
  std::filesystem::permissions(path("run"), std::filesystem::perms(0755));
}

void SetuidWorld::setService(const std::string& lines) {
  std::string text = lines;
  for (const auto& [token, value] :
       {std::pair<std::string, std::string>{"{tally}", tallyDir()},
        std::pair<std::string, std::string>{"{scripted}", QUORVANE_PAM_SCRIPTED_MODULE}}) {
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at)) {
      text.replace(at, token.size(), value);
      at += value.size();
    }
  }
  writeFile(path("pam.d/quorvane"), text);
}

void SetuidWorld::useShippedService() {
  std::filesystem::copy_file(QUORVANE_PAM_SHIPPED_SERVICE, path("pam.d/quorvane"),
                             std::filesystem::copy_options::overwrite_existing);
}

void SetuidWorld::removeService() { std::filesystem::remove(path("pam.d/quorvane")); }

Environment SetuidWorld::environment() {
  Environment env = Environment::empty();
  env.set("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
  // A sanitizer's leak check cannot stop the threads of a process it may not trace.
  env.set("ASAN_OPTIONS", "detect_leaks=0");
  return env;
}

std::vector<std::string> SetuidWorld::commandAs(const Account& account,
                                                const std::vector<std::string>& wrappers,
                                                const std::string& stdinPath) const {
  std::vector<std::string> argv = {"unshare", "--mount", "--propagation", "private"};
  if (!_managerGroup.empty()) argv.insert(argv.end(), {"--pid", "--fork", "--mount-proc"});
  argv.insert(argv.end(), {"/bin/sh", "-c", kEnterWorld, "sh"});
  argv.insert(argv.end(),
              {_dir.path().string(), stdinPath, setprivIds(account), _managerGroup, _programGroup});
  argv.insert(argv.end(), wrappers.begin(), wrappers.end());
  argv.push_back(path("quorvane-pam"));
  return argv;
}

RunResult SetuidWorld::runAs(const Account& account, const std::string& input,
                             const std::vector<std::string>& wrappers,
                             const std::string& arg) const {
  std::vector<std::string> argv = commandAs(account, wrappers, "");
  if (!arg.empty()) argv.push_back(arg);
  RunOptions options;
  options.input = input;
  options.timeout = std::chrono::seconds(60);
  RunResult result = run(argv, environment(), options);
  const auto lineEnd = input.find('\n');
  if (lineEnd != std::string::npos) {
    const std::string password =
        input.substr(lineEnd + 1, input.find('\n', lineEnd + 1) - lineEnd - 1);
    if (password.size() >= 6) {
      EXPECT_EQ(result.out.find(password), std::string::npos) << "password on stdout";
      EXPECT_EQ(result.err.find(password), std::string::npos) << "password on stderr";
    }
  }
  return result;
}

}  // namespace quorvane::testsupport
