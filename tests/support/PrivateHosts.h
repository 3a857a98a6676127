#ifndef QUORVANE_TESTS_SUPPORT_PRIVATEHOSTS_H_
#define QUORVANE_TESTS_SUPPORT_PRIVATEHOSTS_H_

// A hosts file of the test's own, which the programs started through wrapper() see as
// /etc/hosts: they run in a private mount namespace (unshare -m) over whose /etc/hosts the
// file is bound. The machine's /etc/hosts stays as it is for every other process.
//
//   PrivateHosts hosts("::1 localhost\n127.0.0.1 localhost\n");
//   if (auto why = hosts.unavailable()) GTEST_SKIP() << *why;
//   auto order = hosts.addresses("localhost");     // {"::1", "127.0.0.1"}, the resolver's order
//   runner.runWith(args, input, hosts.wrapper());
//
// Making the namespace needs root.

#include <optional>
#include <string>
#include <vector>

#include "TempDir.h"

namespace quorvane::testsupport {

class PrivateHosts {
 public:
  // `content` in /etc/hosts' form; the file is readable by every user. The machine's own name
  // is added as 127.0.0.1 where `content` does not name it: a scheduler looks it up, and would
  // otherwise ask the network's name servers.
  explicit PrivateHosts(const std::string& content);

  // The command prefix: wrapper() followed by a program and its arguments runs that program
  // with the file as its /etc/hosts.
  std::vector<std::string> wrapper() const;

  // Why programs cannot be run that way here, or nothing when they can: the namespace cannot
  // be made, or a name service cache answers instead of the file.
  std::optional<std::string> unavailable() const;

  // The addresses that `name` resolves to under wrapper(), in the resolver's order, each once:
  // what getaddrinfo gives a program for a TCP connection.
  std::vector<std::string> addresses(const std::string& name) const;

 private:
  TempDir _dir;
  std::string _file;
  std::string _content;
};

}  // namespace quorvane::testsupport

#endif  // QUORVANE_TESTS_SUPPORT_PRIVATEHOSTS_H_
