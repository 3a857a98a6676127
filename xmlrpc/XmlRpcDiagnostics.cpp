#include "XmlRpcDiagnostics.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

DefaultLogHandler defaultLogHandler;
DefaultErrorHandler defaultErrorHandler;

int verbosity = 0;
XmlRpc::XmlRpcLogHandler* rpcLogHandler = &defaultLogHandler;
XmlRpc::XmlRpcErrorHandler* rpcErrorHandler = &defaultErrorHandler;

constexpr size_t kMessageBuffer = 1024;

// At most 1022 characters survive: vsnprintf is limited to 1023 bytes and the last byte of
// the buffer is then forced to NUL.
void format(char (&buf)[kMessageBuffer], const char* fmt, va_list ap) {
  vsnprintf(buf, kMessageBuffer - 1, fmt, ap);
  buf[kMessageBuffer - 1] = '\0';
}

// Writes the message and its newline with one write(2); retries only what is left after an
// interruption or a short write. Output failures are not reported.
void writeLine(int fd, const char* msg) {
  size_t len = std::strlen(msg);
  // Messages from rpcError fit the stack buffer; a sink called directly may get more.
  char small[kMessageBuffer + 1];
  std::string large;
  char* line = small;
  if (len + 1 > sizeof small) {
    large.resize(len + 1);
    line = large.data();
  }
  std::memcpy(line, msg, len);
  line[len++] = '\n';
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::write(fd, line + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

namespace XmlRpc {

int rpcVerbosity() { return verbosity; }
void setRpcVerbosity(int level) { verbosity = level; }

XmlRpcLogHandler* setRpcLogHandler(XmlRpcLogHandler* handler) {
  XmlRpcLogHandler* old = rpcLogHandler;
  rpcLogHandler = handler;
  return old;
}

XmlRpcErrorHandler* setRpcErrorHandler(XmlRpcErrorHandler* handler) {
  XmlRpcErrorHandler* old = rpcErrorHandler;
  rpcErrorHandler = handler;
  return old;
}

void rpcLog(int level, const char* fmt, ...) {
  if (level > verbosity) return;
  char buf[kMessageBuffer];
  va_list ap;
  va_start(ap, fmt);
  format(buf, fmt, ap);
  va_end(ap);
  rpcLogHandler->log(level, buf);
}

void rpcError(const char* fmt, ...) {
  char buf[kMessageBuffer];
  va_list ap;
  va_start(ap, fmt);
  format(buf, fmt, ap);
  va_end(ap);
  rpcErrorHandler->error(buf);
}

}  // namespace XmlRpc

void DefaultLogHandler::log(int level, const char* msg) {
  if (level > XmlRpc::rpcVerbosity()) return;
  // Trace lines go through stdio so they keep their order with other stdout output.
  fputs(msg, stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

void DefaultErrorHandler::error(const char* msg) {
  fflush(stderr);  // anything already buffered goes out first
  writeLine(STDERR_FILENO, msg);
}
