#include "PrivateHosts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "Process.h"

namespace quorvane::testsupport {

PrivateHosts::PrivateHosts(const std::string& content)
    : _dir("quorvane-hosts"), _file(_dir / "hosts"), _content(content) {
  char name[256] = "";
  if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') {
    bool named = false;
    std::istringstream lines(content);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string word;
      words >> word;
      while (words >> word) named = named || word == name;
    }
    if (!named) _content += std::string("127.0.0.1 ") + name + "\n";
  }
  ::chmod(_dir.path().c_str(), 0755);
  writeFile(_file, _content, 0644);
}

std::vector<std::string> PrivateHosts::wrapper() const {
  // unshare makes the mounts private, so the bind stays inside the namespace.
  return {"unshare", "--mount", "sh", "-c", "mount --bind \"$0\" /etc/hosts && exec \"$@\"", _file};
}

std::optional<std::string> PrivateHosts::unavailable() const {
  std::vector<std::string> argv = wrapper();
  argv.insert(argv.end(), {"cat", "/etc/hosts"});
  const RunResult r = run(argv, Environment());
  if (!r.exitedWith(0)) return "no private mount namespace with its own /etc/hosts: " + r.err;
  if (r.out != _content) return "the private /etc/hosts does not show";
  // A name service cache (nscd) would answer from the machine's file: the names of this one,
  // in the order it gives them, must be what a program finds.
  std::istringstream lines(_content);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string address;
    std::string name;
    if (!(words >> address) || address[0] == '#') continue;
    while (words >> name) {
      bool found = false;
      for (const std::string& a : addresses(name)) found = found || a == address;
      if (!found) {
        std::string why = name;
        why += " does not resolve to " + address + " under the private file";
        return why;
      }
    }
  }
  return std::nullopt;
}

std::vector<std::string> PrivateHosts::addresses(const std::string& name) const {
  std::vector<std::string> argv = wrapper();
  argv.insert(argv.end(), {"getent", "ahosts", name});
  const RunResult r = run(argv, Environment());
  // One line per address and socket type: "::1   STREAM localhost", then DGRAM and RAW.
  std::vector<std::string> found;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string address;
    std::string type;
    if (words >> address >> type && type == "STREAM") found.push_back(address);
  }
  return found;
}

}  // namespace quorvane::testsupport
