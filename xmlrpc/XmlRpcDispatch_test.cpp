#include "XmlRpcDispatch.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <utility>
#include <vector>

#include "DiagnosticsCapture.h"
#include "XmlRpcSource.h"

// Observes every select call the dispatcher makes, and can make one fail. It forwards to the
// real select, so the loop still waits on real descriptors.
namespace {
struct SelectProbe {
  bool recording = false;
  bool failNext = false;
  std::vector<std::pair<long, long>> timeouts;  // {-1, -1}: no time limit
};
SelectProbe selectProbe;
}  // namespace

extern "C" int select(int nfds, fd_set* readFds, fd_set* writeFds, fd_set* exceptFds,
                      timeval* timeout) {
  using SelectFn = int (*)(int, fd_set*, fd_set*, fd_set*, timeval*);
  static SelectFn realSelect = reinterpret_cast<SelectFn>(dlsym(RTLD_NEXT, "select"));
  if (selectProbe.recording) {
    selectProbe.timeouts.emplace_back(timeout ? timeout->tv_sec : -1,
                                      timeout ? timeout->tv_usec : -1);
    if (selectProbe.failNext) {
      selectProbe.failNext = false;
      errno = EINTR;
      return -1;
    }
  }
  return realSelect(nfds, readFds, writeFds, exceptFds, timeout);
}

namespace {

using namespace XmlRpc;
constexpr unsigned kRead = XmlRpcDispatch::EventReadable;
constexpr unsigned kWrite = XmlRpcDispatch::EventWritable;
constexpr unsigned kExcept = XmlRpcDispatch::EventException;

// A source on a descriptor the test owns: close only counts, the socket stays with the test.
class TestSource : public XmlRpcSource {
 public:
  using Handler = std::function<unsigned(TestSource&, unsigned)>;
  TestSource(int fd, Handler handler) : XmlRpcSource(fd), _handler(std::move(handler)) {}

  unsigned handleEvent(unsigned eventType) override {
    events.push_back(eventType);
    return _handler(*this, eventType);
  }
  void close() override {
    ++closes;
    _fd = -1;
  }

  std::vector<unsigned> events;
  int closes = 0;

 private:
  Handler _handler;
};

// Both ends writable; end 0 also readable once the test has written to end 1.
struct SocketPair {
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  ~SocketPair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void makeReadable() { ASSERT_EQ(::write(fds[1], "x", 1), 1); }
  int fds[2] = {-1, -1};
};

class DispatchTest : public ::testing::Test {
 protected:
  // A dispatcher that never returns must fail the test, not hang it.
  void SetUp() override { ::alarm(20); }
  void TearDown() override {
    ::alarm(0);
    selectProbe.recording = false;
    selectProbe.failNext = false;
    selectProbe.timeouts.clear();
  }

  XmlRpcDispatch _dispatch;
  quorvane::testsupport::DiagnosticsCapture _capture;
};

TEST_F(DispatchTest, EmptyDispatcherReturnsAtOnce) {
  selectProbe.recording = true;
  _dispatch.work(-1.0);
  EXPECT_TRUE(selectProbe.timeouts.empty());
}

TEST_F(DispatchTest, HandlerReturningZeroEndsWorkAfterOneSelect) {
  SocketPair sp;
  sp.makeReadable();
  TestSource source(sp.fds[0], [](TestSource&, unsigned) { return 0u; });
  TestSource kept(sp.fds[1], [](TestSource&, unsigned) { return 0u; });
  kept.setKeepOpen(true);
  _dispatch.addSource(&source, kRead);
  _dispatch.addSource(&kept, kWrite);

  selectProbe.recording = true;
  _dispatch.work(-1.0);

  EXPECT_EQ(selectProbe.timeouts.size(), 1u);
  EXPECT_EQ(source.events, std::vector<unsigned>{kRead});
  EXPECT_EQ(kept.events, std::vector<unsigned>{kWrite});
  EXPECT_EQ(source.closes, 1);  // removed and closed
  EXPECT_EQ(kept.closes, 0);    // removed, left open
}

// Each set that holds the descriptor gets its own call, and the results are combined.
TEST_F(DispatchTest, MaskIsTheAndOfEveryHandlerResult) {
  SocketPair sp;
  sp.makeReadable();
  TestSource source(sp.fds[0], [](TestSource&, unsigned ev) {
    return ev == kRead ? (kRead | kWrite) : 0xFFFFFFFFu;
  });
  _dispatch.addSource(&source, kRead | kWrite);

  // work(0.0) runs until the clock has passed its end time, which on a fast machine can take
  // more than one cycle: every cycle must show both events, once each, in that order. The
  // combined mask is read|write, so the source stays registered for every later cycle.
  const auto expectBothEventsPerCycle = [&] {
    ASSERT_FALSE(selectProbe.timeouts.empty());
    std::vector<unsigned> expected;
    for (size_t i = 0; i < selectProbe.timeouts.size(); ++i) {
      expected.push_back(kRead);
      expected.push_back(kWrite);
    }
    EXPECT_EQ(source.events, expected);
    source.events.clear();
    selectProbe.timeouts.clear();
  };
  selectProbe.recording = true;
  _dispatch.work(0.0);
  expectBothEventsPerCycle();
  _dispatch.work(0.0);
  expectBothEventsPerCycle();
  EXPECT_EQ(source.closes, 0);
}

TEST_F(DispatchTest, SourceWithMaskZeroIsNeverCalledAndStaysRegistered) {
  SocketPair sp;
  sp.makeReadable();
  TestSource source(sp.fds[0], [](TestSource&, unsigned) { return 0u; });
  _dispatch.addSource(&source, 0);

  selectProbe.recording = true;
  _dispatch.work(0.01);
  EXPECT_TRUE(source.events.empty());
  ASSERT_FALSE(selectProbe.timeouts.empty());

  _dispatch.setSourceMask(&source, kRead);
  _dispatch.work(-1.0);
  EXPECT_EQ(source.events, std::vector<unsigned>{kRead});
}

TEST_F(DispatchTest, StopWorkFromHandlerEndsAnUnlimitedWork) {
  SocketPair sp;
  sp.makeReadable();
  TestSource source(sp.fds[0], [this](TestSource&, unsigned) {
    _dispatch.stopWork();
    return kRead;  // still wants events
  });
  _dispatch.addSource(&source, kRead);
  _dispatch.work(-1.0);
  EXPECT_EQ(source.events.size(), 1u);
  EXPECT_EQ(source.closes, 0);
}

// The reconnect case: the handler drops its own entry and registers anew. Its result (0) is
// discarded, nothing is closed, and the new entry keeps its mask until the next cycle.
TEST_F(DispatchTest, HandlerReplacingItsOwnEntryKeepsTheNewEntry) {
  SocketPair sp;
  sp.makeReadable();
  TestSource source(sp.fds[0], [this](TestSource& self, unsigned ev) {
    if (ev == kRead) {
      _dispatch.removeSource(&self);
      _dispatch.addSource(&self, kWrite | kExcept);
    }
    return 0u;
  });
  _dispatch.addSource(&source, kRead);
  _dispatch.work(-1.0);
  EXPECT_EQ(source.events, (std::vector<unsigned>{kRead, kWrite}));
  EXPECT_EQ(source.closes, 1);  // only for the second entry's 0
}

// A handler removing its own entry and returning 0 must not cause a second removal; a later
// entry for the same source is the one lookups find afterwards.
TEST_F(DispatchTest, HandlerRemovingItselfIsNotClosed) {
  SocketPair sp;
  sp.makeReadable();
  TestSource source(sp.fds[0], [this](TestSource& self, unsigned) {
    _dispatch.removeSource(&self);
    return 0u;
  });
  _dispatch.addSource(&source, kRead | kWrite);
  _dispatch.work(-1.0);
  // Removed during the read call: the write call does not happen.
  EXPECT_EQ(source.events, std::vector<unsigned>{kRead});
  EXPECT_EQ(source.closes, 0);
}

TEST_F(DispatchTest, HandlerRemovingTheNextEntryIsSafe) {
  SocketPair sp;
  sp.makeReadable();
  TestSource second(sp.fds[1], [](TestSource&, unsigned) { return 0u; });
  TestSource first(sp.fds[0], [&](TestSource&, unsigned) {
    _dispatch.removeSource(&second);
    return 0u;
  });
  _dispatch.addSource(&first, kRead);
  _dispatch.addSource(&second, kWrite);
  _dispatch.work(-1.0);
  EXPECT_EQ(first.events.size(), 1u);
  EXPECT_TRUE(second.events.empty());
  EXPECT_EQ(second.closes, 0);
}

TEST_F(DispatchTest, CloseAllSourcesFromHandlerWaitsForTheEndOfTheCycle) {
  SocketPair sp;
  sp.makeReadable();
  TestSource first(sp.fds[0], [this](TestSource&, unsigned) {
    _dispatch.closeAllSources();
    return kRead;
  });
  TestSource second(sp.fds[1], [](TestSource&, unsigned) { return kWrite; });
  _dispatch.addSource(&first, kRead);
  _dispatch.addSource(&second, kWrite);
  _dispatch.work(-1.0);
  EXPECT_EQ(second.events.size(), 1u);  // still handled in that cycle
  EXPECT_EQ(first.closes, 1);
  EXPECT_EQ(second.closes, 1);
}

// A source that deletes itself on close, closed by the dispatcher: ASan checks that nothing
// touches it afterwards.
TEST_F(DispatchTest, DeleteOnCloseSourceIsDestroyed) {
  class SelfDeleting : public XmlRpcSource {
   public:
    SelfDeleting(int fd, bool* destroyed) : XmlRpcSource(fd, true), _destroyed(destroyed) {}
    ~SelfDeleting() override { *_destroyed = true; }
    unsigned handleEvent(unsigned) override { return 0; }

   private:
    bool* _destroyed;
  };
  SocketPair sp;
  bool destroyed = false;
  _dispatch.addSource(new SelfDeleting(::dup(sp.fds[0]), &destroyed), kWrite);
  _dispatch.work(-1.0);
  EXPECT_TRUE(destroyed);
}

TEST_F(DispatchTest, TimeoutIsSplitIntoSecondsAndMicroseconds) {
  struct Case {
    double timeout;
    long sec, usec;
  };
  for (const Case& c :
       {Case{2.5, 2, 500000}, Case{0.25, 0, 250000}, Case{0.0, 0, 0}, Case{-1.0, -1, -1}}) {
    SocketPair sp;
    sp.makeReadable();
    TestSource source(sp.fds[0], [](TestSource&, unsigned) { return 0u; });
    _dispatch.addSource(&source, kRead);
    selectProbe.timeouts.clear();
    selectProbe.recording = true;
    _dispatch.work(c.timeout);
    selectProbe.recording = false;
    ASSERT_EQ(selectProbe.timeouts.size(), 1u) << c.timeout;
    EXPECT_EQ(selectProbe.timeouts[0], std::make_pair(c.sec, c.usec)) << c.timeout;
  }
}

// Every cycle may wait the whole timeout; work ends in the first cycle that ends past it.
TEST_F(DispatchTest, TimeLimitPassesWithoutEvents) {
  SocketPair sp;  // nothing to read
  TestSource source(sp.fds[0], [](TestSource&, unsigned) { return 0u; });
  _dispatch.addSource(&source, kRead);
  double start = XmlRpcDispatch::currentTime();
  _dispatch.work(0.2);
  double elapsed = XmlRpcDispatch::currentTime() - start;
  EXPECT_GE(elapsed, 0.2);
  EXPECT_LT(elapsed, 60.0);  // it ended at all: a loaded machine may be slow to show it
  EXPECT_TRUE(source.events.empty());
  EXPECT_TRUE(_capture.errors.empty());
}

TEST_F(DispatchTest, SelectFailureEndsWorkAndKeepsEntries) {
  SocketPair sp;
  sp.makeReadable();
  TestSource source(sp.fds[0], [](TestSource&, unsigned) { return 0u; });
  _dispatch.addSource(&source, kRead);
  selectProbe.recording = true;
  selectProbe.failNext = true;
  _dispatch.work(-1.0);
  EXPECT_EQ(_capture.errors,
            std::vector<std::string>{"Error in XmlRpcDispatch::work: error in select (-1)."});
  EXPECT_TRUE(source.events.empty());

  // Still registered: the next work handles it.
  _dispatch.work(-1.0);
  EXPECT_EQ(source.events, std::vector<unsigned>{kRead});
}

// fd_set is a fixed bitmap: a descriptor beyond it is refused, never set.
TEST_F(DispatchTest, DescriptorsBeyondSelectCapacityAreRefused) {
  TestSource big(FD_SETSIZE, [](TestSource&, unsigned) { return 0u; });
  EXPECT_FALSE(_dispatch.addSource(&big, kRead));
  ASSERT_EQ(_capture.errors.size(), 1u);
  _dispatch.work(-1.0);  // nothing was added
  EXPECT_TRUE(big.events.empty());

  SocketPair sp;
  sp.makeReadable();
  TestSource moved(sp.fds[0], [](TestSource&, unsigned) { return 0u; });
  ASSERT_TRUE(_dispatch.addSource(&moved, kRead));
  moved.setFd(FD_SETSIZE + 10);
  _dispatch.work(-1.0);
  EXPECT_TRUE(moved.events.empty());
  ASSERT_EQ(_capture.errors.size(), 2u);
  EXPECT_NE(_capture.errors[1].find("Error in XmlRpcDispatch::work: "), std::string::npos);
  _dispatch.removeSource(&moved);
}

}  // namespace
