/*
 * Checks message formatting, the verbosity threshold and truncation through a recording sink, then
 * the exact bytes the default sinks put on stdout and stderr. The fixture swaps the process-wide
 * sinks for its capture object and puts the previous ones back, so tests without the fixture reach
 * the defaults. Verbosity is process-wide too: a test that raises it must bring it back to 0, the
 * value the first test expects.
 */
#include "XmlRpcDiagnostics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "XmlRpcException.h"

namespace {

using namespace XmlRpc;

// Stores the text as std::string because msg points into a stack buffer of rpcLog or rpcError that
// is gone once they return.
struct Capture : XmlRpcLogHandler, XmlRpcErrorHandler {
  std::vector<std::pair<int, std::string>> logs;
  std::vector<std::string> errors;
  void log(int level, const char* msg) override { logs.emplace_back(level, msg); }
  void error(const char* msg) override { errors.emplace_back(msg); }
};

class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _oldLog = setRpcLogHandler(&_capture);
    _oldError = setRpcErrorHandler(&_capture);
  }
  void TearDown() override {
    // Must happen before _capture is destroyed with the fixture, or the global pointers would
    // dangle.
    setRpcLogHandler(_oldLog);
    setRpcErrorHandler(_oldError);
    setRpcVerbosity(0);
  }
  Capture _capture;
  XmlRpcLogHandler* _oldLog = nullptr;
  XmlRpcErrorHandler* _oldError = nullptr;
};

// A %s with a null pointer would crash if the message were formatted; at verbosity 0 it must
// not even be looked at.
TEST_F(DiagnosticsTest, LogAboveVerbosityDoesNotFormat) {
  EXPECT_EQ(rpcVerbosity(), 0);
  for (int level = 1; level <= 5; ++level) {
    // Address 1 faults if %s reads it, whereas glibc would print a null pointer as "(null)" and
    // carry on.
    rpcLog(level, "%s", reinterpret_cast<const char*>(uintptr_t{1}));
  }
  EXPECT_TRUE(_capture.logs.empty());
}

TEST_F(DiagnosticsTest, LogUpToVerbosityReachesTheSink) {
  setRpcVerbosity(3);
  rpcLog(3, "level %d", 3);
  rpcLog(4, "level %d", 4);
  ASSERT_EQ(_capture.logs.size(), 1u);
  EXPECT_EQ(_capture.logs[0], std::make_pair(3, std::string("level 3")));
}

TEST_F(DiagnosticsTest, LongMessagesAreCutAt1022Characters) {
  std::string text(1500, 'x');
  // Index 1021 is the last character kept and 1022 the first one dropped, so a cut one place off
  // in either direction changes the result.
  text[1021] = 'y';
  text[1022] = 'z';
  rpcError("%s", text.c_str());
  setRpcVerbosity(1);
  rpcLog(1, "%s", text.c_str());
  ASSERT_EQ(_capture.errors.size(), 1u);
  EXPECT_EQ(_capture.errors[0], text.substr(0, 1022));
  ASSERT_EQ(_capture.logs.size(), 1u);
  EXPECT_EQ(_capture.logs[0].second, text.substr(0, 1022));
}

TEST_F(DiagnosticsTest, ErrorIsAlwaysFormatted) {
  rpcError("Error in XmlRpcDispatch::work: error in select (%d).", -1);
  ASSERT_EQ(_capture.errors.size(), 1u);
  EXPECT_EQ(_capture.errors[0], "Error in XmlRpcDispatch::work: error in select (-1).");
}

// The default sinks write the text and one newline, nothing else.
TEST(DefaultHandlers, WriteTheMessageAndANewline) {
  setRpcVerbosity(5);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  rpcLog(5, "trace %s", "line\nsecond");
  rpcError("broken %d", 7);
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string out = ::testing::internal::GetCapturedStdout();
  setRpcVerbosity(0);
  EXPECT_EQ(out, "trace line\nsecond\n");
  EXPECT_EQ(err, "broken 7\n");
}

// The sink writes whatever it is given; only rpcError's formatting cuts at 1022 characters.
TEST(DefaultHandlers, ErrorHandlerWritesLongMessagesWhole) {
  // With its newline this needs 3001 bytes, more than writeLine's 1025-byte stack buffer, so it
  // takes the heap path.
  std::string text(3000, 'x');
  ::testing::internal::CaptureStderr();
  DefaultErrorHandler handler;
  handler.error(text.c_str());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), text + "\n");
}

TEST(DefaultHandlers, LogHandlerRepeatsTheThresholdTest) {
  ::testing::internal::CaptureStdout();
  DefaultLogHandler handler;
  // Bypasses rpcLog's own check: at verbosity 0, level 2 must be stopped inside the sink.
  handler.log(2, "hidden");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(XmlRpcExceptionTest, CodeDefaultsToMinusOne) {
  XmlRpcException e("type error");
  EXPECT_EQ(e.message(), "type error");
  EXPECT_EQ(e.code(), -1);
  EXPECT_EQ(XmlRpcException("x", 5).code(), 5);
}

}  // namespace
