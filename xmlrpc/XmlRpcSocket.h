#ifndef QUORVANE_XMLRPC_XMLRPCSOCKET_H_
#define QUORVANE_XMLRPC_XMLRPCSOCKET_H_

#include <sys/socket.h>

#include <cstddef>
#include <string>
#include <vector>

namespace XmlRpc {

// One address a server's name resolved to.
struct XmlRpcAddress {
  sockaddr_storage storage = {};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  // "192.0.2.7:8631", "[2001:db8::7]:8631".
  std::string text() const;
};

// What XmlRpcSocket::connectEarlier found.
struct XmlRpcEarlierConnect {
  int fd = -1;              // connected and non-blocking; -1: none of the earlier addresses took it
  size_t index = 0;         // the address connected to; when none did, the last, still to be tried
  std::vector<int> errors;  // why each address before `index` failed: an errno (ETIMEDOUT ...)
};

// Stateless wrappers over the POSIX socket calls, built for non-blocking use. connectTo,
// nbRead and nbWrite treat a call that would have to wait (EINPROGRESS, EAGAIN, EINTR) as
// success; on a hard failure they return false and leave errno as the failing call set it,
// so callers build their message with errorText() right away.
class XmlRpcSocket {
 public:
  XmlRpcSocket() = delete;

  // A stream socket of the family (IPv4 unless told otherwise); negative on failure.
  static int openSocket(int family = AF_INET);
  // The result of close(2); callers ignore it.
  static int close(int fd);

  // O_NONBLOCK becomes the only status flag of the descriptor; others are not kept.
  static bool setNonBlocking(int fd);

  // For server use; the client needs none of these.
  static bool setReuseAddress(int fd);
  static bool bindPort(int fd, int port);
  static bool listenOn(int fd, int backlog);
  static int acceptConnection(int fd);

  // Every IPv6 and IPv4 address of host (a name, or an address as text: "192.0.2.7",
  // "2001:db8::7"), in the resolver's order, for a TCP connection to port. Empty when the name
  // does not resolve, with `error` saying why.
  static std::vector<XmlRpcAddress> resolve(const std::string& host, int port, std::string& error);

  // An IPv6 address as text, with or without a zone ("fe80::1%eth0"): what URLs and Host
  // headers write in brackets.
  static bool isIpv6Literal(const std::string& host);

  // Starts connecting to the address. True also while the connection is still in progress:
  // the socket turns writable when it completes.
  static bool connectTo(int fd, const XmlRpcAddress& address);
  // The same to the first address of host.
  static bool connectTo(int fd, const std::string& host, int port);

  // A connected non-blocking socket to the address, made within `seconds` (negative: as long
  // as the system tries), or -1 with errno set: ETIMEDOUT when the time ran out.
  static int connectWithin(const XmlRpcAddress& address, double seconds);
  // A host's addresses in their order, every one but the last: each tried for at most `wait`
  // seconds, and none beyond `seconds` from now (negative: no limit on them all), until one
  // connects. The last address is the caller's, with what is left of its own time limit: it
  // may connect it at once or as its event loop goes on. With one address nothing is tried.
  static XmlRpcEarlierConnect connectEarlier(const std::vector<XmlRpcAddress>& addresses,
                                             double wait, double seconds);
  // The error of a connection attempt that has ended (SO_ERROR); 0 when there is none.
  static int pendingError(int fd);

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
