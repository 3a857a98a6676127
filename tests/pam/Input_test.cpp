// The two input lines, their limits and line ends, and the command-line options.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PamHarness.h"

namespace {

using quorvane::testsupport::failureReply;
using quorvane::testsupport::PamHarness;
using quorvane::testsupport::validReply;
using quorvane::testsupport::writeFile;

const std::string kPassword = PamHarness::kAlicePassword;
// 1022 bytes is the longest value a 1024-byte buffer takes together with its LF.
const std::string kLongest(1022, 'u');
// With its LF this fills all 1024 bytes, where kLongest with its LF leaves one free.
const std::string kTooLong(1023, 'u');

// The input is a std::string because some cases hold a NUL byte, which would end a C string early.
// There is no field for standard error: without --debug it has to stay empty in each case.
struct InputCase {
  const char* name;
  std::string input;
  std::string out;
};

// A refusal shows only in the reply: the exit status is 0 for valid and refused input alike.
TEST(PamInputTest, LinesAndLimits) {
  // The NUL cases pass an explicit length, as the constructor would otherwise stop at the NUL:
  // "alice\0x\n" is 5 + 1 + 1 + 1 = 8 bytes. The last cases fix which failure wins. Two bare LFs
  // report the user name, not the password. "alice\n" alone has no second line at all and counts
  // as no input, while "alice\n\n" has an empty one and counts as no password.
  const InputCase cases[] = {
      {"LF line ends", "alice\n" + kPassword + "\n", validReply()},
      {"CR LF line ends", "alice\r\n" + kPassword + "\r\n", validReply()},
      // A CR counts only right before the LF: a value cut at an inner one would not be the
      // one sent.
      {"user name with an inner CR", "alice\rbob\n" + kPassword + "\n",
       failureReply("Input limit exceeded")},
      {"password with an inner CR", "alice\n" + kPassword + "\rrest\n",
       failureReply("Input limit exceeded")},
      {"user name ending in two CRs", "alice\r\r\n" + kPassword + "\n",
       failureReply("Input limit exceeded")},
      // A name holds no control byte; a password may hold any but NUL and CR.
      {"user name with a tab", "alice\tx\n" + kPassword + "\n",
       failureReply("Input limit exceeded")},
      {"user name with an escape", "alice\x1b[0m\n" + kPassword + "\n",
       failureReply("Input limit exceeded")},
      {"user name with DEL", "alice\x7f\n" + kPassword + "\n",
       failureReply("Input limit exceeded")},
      {"user name with NUL", std::string("alice\0x\n", 8) + kPassword + "\n",
       failureReply("Input limit exceeded")},
      {"password with NUL", "alice\n" + std::string("pw\0x\n", 5),
       failureReply("Input limit exceeded")},
      {"password with a tab and an escape",
       "alice3\npw\tof\x1b"
       "alice3\n",
       validReply()},
      {"input after the two lines is left alone", "alice\n" + kPassword + "\nmore\n", validReply()},
      {"user name of 1022 bytes", kLongest + "\n" + kPassword + "\n", validReply()},
      {"password of 1022 bytes", "alice2\n" + kLongest + "\n", validReply()},
      {"user name of 1023 bytes", kTooLong + "\n" + kPassword + "\n",
       failureReply("Input limit exceeded")},
      {"password of 1023 bytes", "alice2\n" + kTooLong + "\n",
       failureReply("Input limit exceeded")},
      {"password without final LF", "alice\n" + kPassword, failureReply("Input limit exceeded")},
      {"user name without LF", "alice", failureReply("Input limit exceeded")},
      {"empty input", "", failureReply("No input detected")},
      {"user name line only", "alice\n", failureReply("No input detected")},
      {"two bare LFs", "\n\n", failureReply("No username provided.")},
      {"user name stripped to nothing", "\r\n" + kPassword + "\n",
       failureReply("No username provided.")},
      {"bare LF for the password", "alice\n\n", failureReply("No password provided.")},
  };

  PamHarness pam;
  // The long entries give the limit cases their force. kTooLong begins with the same 1022 bytes as
  // kLongest, so a program that cut an overlong line instead of refusing it would match an entry
  // and answer valid. The literal is split after \x1b because the a of alice3 is a hex digit and
  // would be read as part of the escape.
  writeFile(pam.path("passdb"), "alice:" + kPassword + ":quorvane\n" + kLongest + ":" + kPassword +
                                    ":quorvane\nalice2:" + kLongest +
                                    ":quorvane\nalice3:pw\tof\x1b"
                                    "alice3:quorvane\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = pam.runAuthenticator(c.input);
    EXPECT_TRUE(result.exitedWith(0)) << result;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
  }
}

// Output and standard error are separate fields because the same failure gives the same reply with
// or without --debug; only the echo differs.
struct OptionCase {
  const char* name;
  std::vector<std::string> args;
  std::string input;
  std::string out;
  std::string err;
};

// Only an exact --debug in first place turns the echo on; what follows it is ignored, even -h. The
// echo is the failure text and an LF, and a valid login echoes nothing.
TEST(PamInputTest, DebugEchoesFailuresOnStderr) {
  const OptionCase cases[] = {
      {"--debug, wrong password",
       {"--debug"},
       "alice\nnot-the-password\n",
       failureReply("Authentication failure"),
       "Authentication failure\n"},
      {"--debug, input failure",
       {"--debug"},
       "",
       failureReply("No input detected"),
       "No input detected\n"},
      {"--debug, valid", {"--debug"}, "alice\n" + kPassword + "\n", validReply(), ""},
      {"--debug, ignored arguments after it",
       {"--debug", "-h", "x"},
       "alice\n\n",
       failureReply("No password provided."),
       "No password provided.\n"},
      {"--debug as second argument",
       {"x", "--debug"},
       "alice\nnot-the-password\n",
       failureReply("Authentication failure"),
       ""},
      {"--DEBUG is not --debug",
       {"--DEBUG"},
       "alice\nnot-the-password\n",
       failureReply("Authentication failure"),
       ""},
      {"unknown option", {"--verbose"}, "alice\n" + kPassword + "\n", validReply(), ""},
  };

  // No passdb is written here: the valid cases rely on the account that the harness sets up for
  // alice by itself.
  PamHarness pam;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = pam.runAuthenticator(c.input, c.args);
    EXPECT_TRUE(result.exitedWith(0)) << result;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

TEST(PamInputTest, HelpPrintsUsageWithoutReadingInput) {
  // The whole text is compared byte for byte, version number and closing blank line included, so a
  // change to the program's help has to be made here too.
  const std::string usage =
      std::string(76, '_') +
      "\n"
      "Quorvane Pluggable Authentication Module v1.7.0\n"
      "Copyright (C) The Quorvane developers. All rights reserved.\n"
      "\n"
      "Licensed under the Apache License, Version 2.0 (the file LICENSE, or\n"
      "         copyright in the package documentation). Distributed in the hope\n"
      "         that it will be useful, but WITHOUT ANY WARRANTY of any kind.\n"
      "\n"
      "Usage: quorvane-pam [option]\n"
      "\n"
      "--debug              Echoes debug messages to stdout.\n"
      "-h,--help            Shows this help text.\n"
      "\n";

  PamHarness pam;
  // The type is spelled out because a range-for cannot deduce one from nested braces. The
  // two-argument cases show that help wins when it comes first, whatever follows, --debug
  // included.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--help"}, {"-h", "--debug"}, {"--help", "extra"}}) {
    // The second argument goes into the trace only when there is one; args[1] does not exist in
    // the one-argument cases.
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    // Valid credentials on stdin: a program that read them would answer instead.
    const auto result = pam.runAuthenticator("alice\n" + kPassword + "\n", args);
    EXPECT_TRUE(result.exitedWith(0)) << result;
    // Equality, not a search, so a reply printed before or after the usage would fail as well.
    EXPECT_EQ(result.out, usage);
    EXPECT_EQ(result.err, "");
  }
}

}  // namespace
