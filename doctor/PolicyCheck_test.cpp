/*
 * Feeds short cupsd.conf texts to openSubscriptionPolicies() and compares the names it returns, in
 * order. An empty list means that each policy in the text keeps printer subscriptions to chosen
 * users.
 */
#include "PolicyCheck.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::doctor {
namespace {

// The block of docs/install.md, as an administrator pastes it.
constexpr const char* kRule =
    "  <Limit Create-Printer-Subscriptions>\n"
    "    AuthType Default\n"
    "    Require user @SYSTEM\n"
    "    Order deny,allow\n"
    "  </Limit>\n";

// The closing <Limit All> has no Require line, so it admits anyone. A policy is therefore open
// unless `body`, placed before it, restricts the operation.
std::string policy(const std::string& name, const std::string& body) {
  return "<Policy " + name + ">\n" + body + "  <Limit All>\n    Order deny,allow\n  </Limit>\n" +
         "</Policy>\n";
}

TEST(PolicyCheck, FindsThePoliciesThatLetAnyUserSubscribe) {
  using Names = std::vector<std::string>;
  // The cases turn on who a rule admits, not on whether one exists: @OWNER and valid-user leave
  // the policy open, a named group closes it. <LimitExcept> covers all operations but the one it
  // names, so that one falls through to <Limit All>. One case writes its policy out in full,
  // because there <Limit All> itself must carry the Require line.
  const struct {
    const char* name;
    std::string conf;
    Names open;
  } cases[] = {
      {"the rule in the only policy", policy("default", kRule), {}},
      {"no rule", policy("default", ""), {"default"}},
      {"no policy at all: the built-in one", "LogLevel warn\n", {"(built-in)"}},
      {"the rule in one policy of two",
       policy("default", kRule) + policy("kerberos", ""),
       {"kerberos"}},
      {"Debian's stock limit, which lets the owner (anyone) subscribe",
       policy("default",
              "  <Limit Create-Job-Subscription Create-Printer-Subscriptions Renew-Subscription>\n"
              "    Require user @OWNER @SYSTEM\n    Order deny,allow\n  </Limit>\n"),
       {"default"}},
      {"any authenticated user",
       policy("default",
              "  <Limit Create-Printer-Subscriptions>\n"
              "    AuthType Default\n    Require valid-user\n"
              "  </Limit>\n"),
       {"default"}},
      {"a named group, in other letter case",
       policy("default",
              "  <limit create-printer-subscriptions>\n    require group lpadmin\n  </limit>\n"),
       {}},
      {"a commented-out rule",
       policy("default",
              "#  <Limit Create-Printer-Subscriptions>\n#    Require user @SYSTEM\n#  </Limit>\n"),
       {"default"}},
      {"Limit All itself keeps everything to the system group",
       "<Policy default>\n  <Limit All>\n    Require user @SYSTEM\n  </Limit>\n</Policy>\n",
       {}},
      {"LimitExcept that leaves the operation to anyone",
       policy("default",
              "  <LimitExcept Create-Printer-Subscriptions>\n    Require user @SYSTEM\n"
              "  </LimitExcept>\n"),
       {"default"}},
  };
  for (const auto& c : cases) {
    // A failure prints the case's name and its whole configuration text, since the cases share one
    // assertion.
    EXPECT_EQ(openSubscriptionPolicies(c.conf), c.open) << c.name << "\n" << c.conf;
  }
}

}  // namespace
}  // namespace quorvane::doctor
