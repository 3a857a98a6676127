// Arbitrary bytes as the notifier's standard input: ippReadFile, the event loop, the
// classification and forwarding of every event it reads, and the attribute dump of those that
// lack a subject or text. Nothing answers, as when both peers are down: CUPS_SERVER names a
// socket no scheduler listens on, and the server's port is bound on the loopback address but
// never listens, so every lookup finds nothing and every call is refused at once.

#include <cups/cups.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "EventLoop.h"
#include "Settings.h"

namespace {

// A loopback port with nothing listening; kept bound so that no one else can take it.
uint16_t refusingPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  return ntohs(addr.sin_port);
}

cups_lang_t* language = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("CUPS_SERVER", "/nonexistent/quorvane-fuzz/cupsd.sock", 1);
  ::setenv("CUPS_SERVERROOT", "/nonexistent/quorvane-fuzz", 1);
  ::setenv("HOME", "/nonexistent/quorvane-fuzz", 1);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quorvane-fuzz/bus", 1);
  ::unsetenv("LANG");
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  std::signal(SIGPIPE, SIG_IGN);
  quorvane::notifier::programName = "quorvane";
  quorvane::notifier::serverHost = "127.0.0.1";
  quorvane::notifier::serverPort = refusingPort();
  language = cupsLangDefault();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (language == nullptr) LLVMFuzzerInitialize(nullptr, nullptr);
  int fd = ::memfd_create("notifier-input", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  // Returns at the end of the input, after as many messages as it held.
  quorvane::notifier::runEventLoop(fd, language);
  ::close(fd);
  return 0;
}
