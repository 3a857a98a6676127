// What modules say through the conversation: everything but a single echo-off prompt is
// refused with one "ERROR: text[style]" line on stderr, and the verdict is whatever the module
// makes of the refusal. Prompts are answered with the password, as often as they come.

#include <gtest/gtest.h>

#include "PamHarness.h"

namespace {

using quorvane::testsupport::failureReply;
using quorvane::testsupport::PamHarness;
using quorvane::testsupport::validReply;
using quorvane::testsupport::writeFile;

struct ConversationCase {
  const char* name;
  const char* service;
  const char* password;
  const char* err;    // standard error, exactly
  const char* error;  // "" when the credentials are valid
};

const ConversationCase kConversations[] = {
    {"informational text in auth",
     "auth optional pam_echo.so Hello %u\n"
     "auth required {matrix}\naccount required {matrix}\n",
     PamHarness::kAlicePassword, "ERROR: Hello alice[4]\n", ""},
    {"informational text in account",
     "auth required {matrix}\n"
     "account optional pam_echo.so Account %u\n"
     "account required {matrix}\n",
     PamHarness::kAlicePassword, "ERROR: Account alice[4]\n", ""},
    {"verbose module on success", "auth required {matrix} verbose\naccount required {matrix}\n",
     PamHarness::kAlicePassword, "ERROR: Authentication succeeded[4]\n", ""},
    {"verbose module on failure", "auth required {matrix} verbose\naccount required {matrix}\n",
     "not-the-password", "ERROR: Authentication failed[3]\n", "Authentication failure"},
    {"three separate messages",
     "auth required {modules}/pam_chatty.so info\n"
     "auth required {matrix}\naccount required {matrix}\n",
     PamHarness::kAlicePassword,
     "ERROR: Authentication succeeded[4]\nERROR: Authentication succeeded[4]\n"
     "ERROR: Authentication succeeded[4]\n",
     ""},
    // pam_nologin sends the file as it is, final LF and all, before the style.
    {"error text in account",
     "auth required {matrix}\n"
     "account required pam_nologin.so file={dir}/nologin\n",
     PamHarness::kAlicePassword, "ERROR: Down for maintenance.\n[3]\n", "Authentication failure"},
    {"echo-on prompt", "auth required {scripted} text=Login: style=2\naccount required {matrix}\n",
     PamHarness::kAlicePassword, "ERROR: Login:[2]\n", "Conversation error"},
    {"two prompts in one call", "auth required {scripted} batch=2\naccount required {matrix}\n",
     PamHarness::kAlicePassword, "ERROR: Password: [1]\n", "Conversation error"},
    {"no message at all", "auth required {scripted} empty\naccount required {matrix}\n",
     PamHarness::kAlicePassword, "", "Conversation error"},
    {"message without text",
     "auth required {scripted} text=null style=4\n"
     "account required {matrix}\n",
     PamHarness::kAlicePassword, "ERROR: [4]\n", "Conversation error"},
    {"repeated prompts in both steps",
     "auth required {scripted} expect=s3cr3t-Pa55 prompts=3\n"
     "account required {scripted} expect=s3cr3t-Pa55 prompts=2\n",
     PamHarness::kAlicePassword, "", ""},
    {"repeated prompts, wrong password",
     "auth required {scripted} expect=s3cr3t-Pa55 prompts=3\naccount required {matrix}\n",
     "not-the-password", "", "Authentication failure"},
};

TEST(PamConversationTest, RefusesAllButSingleEchoOffPrompts) {
  for (const auto& c : kConversations) {
    SCOPED_TRACE(c.name);
    PamHarness pam;
    pam.setService(c.service);
    writeFile(pam.path("nologin"), "Down for maintenance.\n");

    const auto result = pam.runAuthenticator(std::string("alice\n") + c.password + "\n");
    EXPECT_TRUE(result.exitedWith(0)) << result;
    EXPECT_EQ(result.out, *c.error == '\0' ? validReply() : failureReply(c.error));
    EXPECT_EQ(result.err, c.err);
  }
}

// The refusal lines come first, as the module sends them; the debug echo of the verdict last.
TEST(PamConversationTest, DebugEchoFollowsTheRefusals) {
  PamHarness pam;
  pam.setService("auth required {scripted} text=Login: style=2\naccount required {matrix}\n");
  const auto result =
      pam.runAuthenticator(std::string("alice\n") + PamHarness::kAlicePassword + "\n", {"--debug"});
  EXPECT_TRUE(result.exitedWith(0)) << result;
  EXPECT_EQ(result.out, failureReply("Conversation error"));
  EXPECT_EQ(result.err, "ERROR: Login:[2]\nConversation error\n");
}

}  // namespace
