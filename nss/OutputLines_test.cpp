/*
 * Checks through a real pipe that the line writers flush each finished line. Every table case
 * writes one line to a shared PipeStream and at once drains the read end, comparing exact bytes. A
 * missing flush shows up as empty text, not as a hang, since reads do not block.
 */
#include "OutputLines.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace quorvane::nss {
namespace {

// A fully buffered stream over a pipe, as stdout is when the server reads it: whatever a
// line writer leaves in the stream's buffer never reaches the non-blocking read end.
class PipeStream {
 public:
  PipeStream() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    _readFd = fds[0];
    // Without this the read that finds the pipe empty would wait forever, as the write end stays
    // open in this same process.
    fcntl(_readFd, F_SETFL, O_NONBLOCK);
    _stream = fdopen(fds[1], "w");
    setvbuf(_stream, nullptr, _IOFBF, BUFSIZ);
  }
  ~PipeStream() {
    // Closes the write descriptor too, which the stream took over from fdopen.
    std::fclose(_stream);
    close(_readFd);
  }
  PipeStream(const PipeStream&) = delete;
  PipeStream& operator=(const PipeStream&) = delete;

  std::FILE* stream() { return _stream; }

  std::string available() {
    std::string text;
    char buffer[256];
    // Ends at the first read that returns no bytes or fails, as it does on an empty pipe.
    for (ssize_t n; (n = read(_readFd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    return text;
  }

 private:
  int _readFd = -1;
  std::FILE* _stream = nullptr;
};

TEST(OutputLines, EachLineReachesTheReaderAsSoonAsItIsWritten) {
  const struct {
    const char* what;
    std::function<void(std::FILE*)> write;
    const char* expected;
  } cases[] = {
      {"detail", [](std::FILE* out) { printDetailLine(out, "alice", "Alice, Room 1,,"); },
       "alice\tAlice, Room 1,,\n"},
      {"empty details", [](std::FILE* out) { printDetailLine(out, "bob", ""); }, "bob\t\n"},
      {"absent details", [](std::FILE* out) { printDetailLine(out, "carol", nullptr); },
       "carol\t\n"},
      {"name", [](std::FILE* out) { printNameLine(out, "staff"); }, "staff\n"},
      {"yes", [](std::FILE* out) { printYesNo(out, true); }, "Y\n"},
      {"no", [](std::FILE* out) { printYesNo(out, false); }, "N\n"},
  };
  // Shared by the cases: each drains what it wrote, so the next starts empty.
  PipeStream pipe;
  for (const auto& c : cases) {
    c.write(pipe.stream());
    EXPECT_EQ(pipe.available(), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace quorvane::nss
