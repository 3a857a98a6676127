#include "XmlRpcDiagnostics.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

DefaultLogHandler defaultLogHandler;
DefaultErrorHandler defaultErrorHandler;

int verbosity = 0;
XmlRpc::XmlRpcLogHandler* logHandler = &defaultLogHandler;
XmlRpc::XmlRpcErrorHandler* errorHandler = &defaultErrorHandler;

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
  char line[kMessageBuffer + 1];
  size_t len = strnlen(msg, kMessageBuffer);
  memcpy(line, msg, len);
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
  XmlRpcLogHandler* old = logHandler;
  logHandler = handler;
  return old;
}

XmlRpcErrorHandler* setRpcErrorHandler(XmlRpcErrorHandler* handler) {
  XmlRpcErrorHandler* old = errorHandler;
  errorHandler = handler;
  return old;
}

void rpcLog(int level, const char* fmt, ...) {
  if (level > verbosity) return;
  char buf[kMessageBuffer];
  va_list ap;
  va_start(ap, fmt);
  format(buf, fmt, ap);
  va_end(ap);
  logHandler->log(level, buf);
}

void rpcError(const char* fmt, ...) {
  char buf[kMessageBuffer];
  va_list ap;
  va_start(ap, fmt);
  format(buf, fmt, ap);
  va_end(ap);
  errorHandler->error(buf);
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
