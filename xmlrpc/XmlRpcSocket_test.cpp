/*
 * Runs the socket wrappers against real kernel objects: Unix socket pairs for reading and writing,
 * a temporary file for the descriptor flags, and loopback TCP for listening and connecting. The
 * tests pin down the contract callers build on: a call that would wait counts as success, a hard
 * failure returns false with errno set, and byte counts and buffers carry over from one call to
 * the next. Ports are chosen by the kernel, so no fixed port has to be free.
 */
#include "XmlRpcSocket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "TempDir.h"

namespace {

using namespace XmlRpc;

// Non-blocking socketpair ends owned by the test.
struct NonBlockingPair {
  // EXPECT rather than ASSERT, here and in RefusingPort: a fatal assertion returns from the
  // function, which a constructor does not allow.
  NonBlockingPair() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    EXPECT_TRUE(XmlRpcSocket::setNonBlocking(fds[0]));
    EXPECT_TRUE(XmlRpcSocket::setNonBlocking(fds[1]));
  }
  ~NonBlockingPair() {
    closeEnd(0);
    closeEnd(1);
  }
  void closeEnd(int i) {
    if (fds[i] >= 0) ::close(fds[i]);
    // Marks the end as closed, so that the destructor does not close a number the system may have
    // handed out again.
    fds[i] = -1;
  }
  int fds[2] = {-1, -1};
};

TEST(SocketTest, ErrorTextShowsTheNumberOnly) {
  EXPECT_EQ(XmlRpcSocket::errorText(111), "error 111");
  // The overload without an argument reads errno at the time of the call; EPIPE is 32 on Linux.
  errno = EPIPE;
  EXPECT_EQ(XmlRpcSocket::errorText(), "error 32");
}

TEST(SocketTest, NbReadDrainsDataThenReportsEndOfFile) {
  NonBlockingPair p;
  std::string s = "kept:";
  // Starts out true to show that nbRead clears it even when there is nothing to read.
  bool eof = true;
  EXPECT_TRUE(XmlRpcSocket::nbRead(p.fds[0], s, eof, SIZE_MAX));  // nothing waiting
  EXPECT_FALSE(eof);
  EXPECT_EQ(s, "kept:");

  // More than one 4095-byte read's worth, then the peer closes.
  std::string data(10000, 'a');
  // A distinct last byte, so that a lost or misplaced tail shows in the comparison.
  data.back() = 'z';
  ASSERT_EQ(::write(p.fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  p.closeEnd(1);
  // One call takes it all: full reads would give 4095, 4095 and 1810 bytes, and then a read of 0
  // sets eof. The "kept:" prefix proves that data is appended.
  EXPECT_TRUE(XmlRpcSocket::nbRead(p.fds[0], s, eof, SIZE_MAX));
  EXPECT_TRUE(eof);
  EXPECT_EQ(s, "kept:" + data);
}

TEST(SocketTest, NbReadFailsOnABadDescriptor) {
  std::string s;
  bool eof = true;
  // EBADF is not among the errors that mean waiting, so this is a hard failure; eof is cleared
  // before the read.
  EXPECT_FALSE(XmlRpcSocket::nbRead(-1, s, eof, SIZE_MAX));
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(eof);
}

TEST(SocketTest, NbWriteResumesAtTheCountWhenTheSocketIsFull) {
  NonBlockingPair p;
  // A small send buffer, so that the 200000 bytes cannot go out in one call and nbWrite has to
  // stop midway.
  int sndbuf = 4096;
  ::setsockopt(p.fds[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
  std::string data;
  // Running through the alphabet makes a resume at a wrong offset visible, where a single repeated
  // letter would hide it.
  for (int i = 0; i < 200000; ++i) data += static_cast<char>('a' + i % 26);

  int written = 0;
  std::string received;
  bool eof = false;
  // Each round fills the socket and then drains the other end to make room. The bound turns a
  // transfer that stalls into a failure instead of an endless loop.
  for (int round = 0; round < 1000 && written < static_cast<int>(data.size()); ++round) {
    int before = written;
    ASSERT_TRUE(XmlRpcSocket::nbWrite(p.fds[0], data, written));
    ASSERT_GE(written, before);
    ASSERT_TRUE(XmlRpcSocket::nbRead(p.fds[1], received, eof, SIZE_MAX));
  }
  ASSERT_EQ(written, static_cast<int>(data.size()));
  ASSERT_TRUE(XmlRpcSocket::nbRead(p.fds[1], received, eof, SIZE_MAX));
  EXPECT_EQ(received, data);

  // Nothing left: no write happens (it would fail on the bad descriptor).
  EXPECT_TRUE(XmlRpcSocket::nbWrite(-1, data, written));
}

TEST(SocketTest, NbWriteToAClosedPeerFails) {
  // nbWrite uses plain write, so the signal's default action would end the test process before
  // EPIPE could be seen.
  signal(SIGPIPE, SIG_IGN);  // as the notifier does for the whole process
  NonBlockingPair p;
  p.closeEnd(1);
  int written = 0;
  EXPECT_FALSE(XmlRpcSocket::nbWrite(p.fds[0], "request", written));
  EXPECT_EQ(errno, EPIPE);
  EXPECT_EQ(written, 0);
}

TEST(SocketTest, SetNonBlockingReplacesEveryStatusFlag) {
  quorvane::testsupport::TempDir dir;
  // O_APPEND serves as the flag to be lost: F_SETFL can change it and F_GETFL reports it.
  int fd = ::open((dir / "f").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(XmlRpcSocket::setNonBlocking(fd));
  int flags = ::fcntl(fd, F_GETFL);
  EXPECT_TRUE(flags & O_NONBLOCK);
  EXPECT_FALSE(flags & O_APPEND);
  ::close(fd);
}

TEST(SocketTest, ConnectToAnUnknownHostFails) {
  int fd = XmlRpcSocket::openSocket();
  ASSERT_GE(fd, 0);
  // The .invalid domain is reserved never to resolve, so the call fails before any connect.
  EXPECT_FALSE(XmlRpcSocket::connectTo(fd, "no-such-host.invalid", 80));
  XmlRpcSocket::close(fd);
}

// The server-side helpers and the client-side connect meet on loopback.
TEST(SocketTest, ListenAcceptAndConnectOnLoopback) {
  int listener = XmlRpcSocket::openSocket();
  ASSERT_GE(listener, 0);
  ASSERT_TRUE(XmlRpcSocket::setReuseAddress(listener));
  // With port 0 the kernel chooses; getsockname below finds out which port the client has to use.
  ASSERT_TRUE(XmlRpcSocket::bindPort(listener, 0));
  ASSERT_TRUE(XmlRpcSocket::listenOn(listener, 5));
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  int client = XmlRpcSocket::openSocket();
  ASSERT_TRUE(XmlRpcSocket::setNonBlocking(client));
  // True may only mean that the connection is under way.
  ASSERT_TRUE(XmlRpcSocket::connectTo(client, "127.0.0.1", ntohs(addr.sin_port)));
  int server = XmlRpcSocket::acceptConnection(listener);  // blocking; the connect is queued
  ASSERT_GE(server, 0);

  ASSERT_EQ(::write(server, "hello", 5), 5);
  std::string s;
  bool eof = false;
  // nbRead also succeeds with nothing to read, so the data is polled for, up to 1000 times with 1
  // ms pauses.
  for (int i = 0; i < 1000 && s.size() < 5; ++i) {
    ASSERT_TRUE(XmlRpcSocket::nbRead(client, s, eof, SIZE_MAX));
    if (s.size() < 5) ::usleep(1000);
  }
  EXPECT_EQ(s, "hello");
  XmlRpcSocket::close(server);
  XmlRpcSocket::close(client);
  XmlRpcSocket::close(listener);
}

// A loopback port that refuses connections for as long as it lives: bound, never listening.
class RefusingPort {
 public:
  RefusingPort() : _fd(XmlRpcSocket::openSocket()) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays 0 from the initializer, so each object gets its own. Keeping it bound stops
    // another socket from taking it over and accepting.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    _port = ntohs(addr.sin_port);
  }
  ~RefusingPort() { XmlRpcSocket::close(_fd); }
  // A copy would close the same descriptor a second time.
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return _port; }

 private:
  int _fd;
  int _port = 0;
};

// An address as text needs no name lookup and yields exactly one result.
XmlRpcAddress loopback(int port) {
  std::string error;
  const std::vector<XmlRpcAddress> found = XmlRpcSocket::resolve("127.0.0.1", port, error);
  EXPECT_EQ(found.size(), 1u) << error;
  return found.empty() ? XmlRpcAddress() : found[0];
}

// The earlier addresses are tried in order up to the first that connects, and the last is
// never touched: the caller connects it in its own way.
TEST(SocketTest, ConnectEarlierStopsAtTheFirstThatConnectsAndLeavesTheLast) {
  const int listener = XmlRpcSocket::openSocket();
  ASSERT_TRUE(XmlRpcSocket::bindPort(listener, 0));
  ASSERT_TRUE(XmlRpcSocket::listenOn(listener, 5));
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const XmlRpcAddress open = loopback(ntohs(addr.sin_port));
  // Both must outlive the loop below, since their ports refuse only while they are held.
  RefusingPort first, second;
  const XmlRpcAddress refused = loopback(first.port());
  const XmlRpcAddress alsoRefused = loopback(second.port());

  // For each list: whether an address connects, the final index, and the errors before it. In the
  // fourth row the listener comes last, so both refusals are recorded and index 2 is left
  // unconnected. With one address or none, the loop in connectEarlier never runs.
  const struct {
    std::vector<XmlRpcAddress> addresses;
    bool connected;
    size_t index;
    std::vector<int> errors;
  } cases[] = {
      {{refused, open, alsoRefused}, true, 1, {ECONNREFUSED}},
      {{open, refused}, true, 0, {}},
      {{refused, alsoRefused}, false, 1, {ECONNREFUSED}},
      {{refused, alsoRefused, open}, false, 2, {ECONNREFUSED, ECONNREFUSED}},
      {{open}, false, 0, {}},
      {{}, false, 0, {}},
  };
  for (const auto& c : cases) {
    // Loopback answers at once, so these limits are far from reached and the errors are refusals,
    // not ETIMEDOUT.
    const XmlRpcEarlierConnect found = XmlRpcSocket::connectEarlier(c.addresses, 5.0, 30.0);
    EXPECT_EQ(found.fd >= 0, c.connected) << c.addresses.size() << " addresses";
    EXPECT_EQ(found.index, c.index);
    EXPECT_EQ(found.errors, c.errors);
    if (found.fd >= 0) {
      // The connection is complete, not just started, and the descriptor comes back non-blocking.
      EXPECT_EQ(XmlRpcSocket::pendingError(found.fd), 0);
      EXPECT_TRUE(::fcntl(found.fd, F_GETFL) & O_NONBLOCK);
      XmlRpcSocket::close(found.fd);
    }
  }
  XmlRpcSocket::close(listener);
}

}  // namespace
