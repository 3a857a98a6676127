#ifndef QUORVANE_XMLRPC_XMLRPCSOCKET_H_
#define QUORVANE_XMLRPC_XMLRPCSOCKET_H_

#include <cstddef>
#include <string>

namespace XmlRpc {

// Stateless wrappers over the POSIX socket calls, built for non-blocking use. connectTo,
// nbRead and nbWrite treat a call that would have to wait (EINPROGRESS, EAGAIN, EINTR) as
// success; on a hard failure they return false and leave errno as the failing call set it,
// so callers build their message with errorText() right away.
class XmlRpcSocket {
 public:
  XmlRpcSocket() = delete;

  // An IPv4 stream socket; negative on failure.
  static int openSocket();
  // The result of close(2); callers ignore it.
  static int close(int fd);

  // O_NONBLOCK becomes the only status flag of the descriptor; others are not kept.
  static bool setNonBlocking(int fd);

  // For server use; the client needs none of these.
  static bool setReuseAddress(int fd);
  static bool bindPort(int fd, int port);
  static bool listenOn(int fd, int backlog);
  static int acceptConnection(int fd);

  // Resolves host (IPv4) and starts connecting. True also while the connection is still in
  // progress: the socket turns writable when it completes.
  static bool connectTo(int fd, const std::string& host, int port);

  // Appends what the socket has now to s, until s holds at least limit bytes (it may then hold
  // up to one read more); the rest waits in the socket. eof tells whether the peer has closed;
  // bytes read before the end of file stay appended.
  static bool nbRead(int fd, std::string& s, bool& eof, size_t limit);

  // Writes s from offset bytesSoFar on, advancing bytesSoFar, until the socket would block
  // or everything is sent. Call again with the same count after the next writable event.
  static bool nbWrite(int fd, const std::string& s, int& bytesSoFar);

  static int lastErrno();
  // "error %d": messages carry the number, never the system's sentence.
  static std::string errorText(int err);
  static std::string errorText() { return errorText(lastErrno()); }
};

}  // namespace XmlRpc

#endif  // QUORVANE_XMLRPC_XMLRPCSOCKET_H_
