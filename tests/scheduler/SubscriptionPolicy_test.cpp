// The cupsd.conf rule docs/install.md gives against printer subscriptions by local users, under a
// real scheduler.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "PrivateCupsd.h"
#include "TempDir.h"

namespace {

using quorvane::testsupport::PrivateCupsd;
using quorvane::testsupport::PrivateCupsdOptions;
using quorvane::testsupport::RunResult;

// A subscription for every job on the host, of the kind a local user would point at a
// listener of their own. The request claims to come from root; only the peer counts.
constexpr const char* kSubscribeEveryJob = R"({
  NAME "Subscribe to every job"
  OPERATION Create-Printer-Subscriptions
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR name requesting-user-name root
  GROUP subscription-attributes-tag
  ATTR uri notify-recipient-uri "quorvane://127.0.0.1:9"
  ATTR keyword notify-events job-created,job-completed
  ATTR integer notify-lease-duration 0
  STATUS successful-ok
}
)";

RunResult subscribeAs(const PrivateCupsd& cupsd, const std::string& user) {
  const std::string file = (cupsd.root() / "subscribe-every-job.test").string();
  quorvane::testsupport::writeFile(file, kSubscribeEveryJob);
  std::vector<std::string> argv;
  if (user != "root") {
    argv = {"setpriv", "--reuid=" + user, "--regid=nogroup", "--clear-groups", "--"};
  }
  for (const std::string& arg : {std::string("ipptool"), std::string("-t"), std::string("-T"),
                                 std::string("30"), cupsd.serverUri(), file}) {
    argv.push_back(arg);
  }
  return cupsd.client(argv);
}

TEST(SubscriptionPolicy, SystemOnlyPrinterSubscriptionsRefuseOtherLocalUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "a private cupsd and a change of user need root";
  PrivateCupsdOptions options;
  options.notifier = "/bin/cat";  // the scheme must have a notifier for any subscription
  options.systemOnlyPrinterSubscriptions = true;
  PrivateCupsd cupsd(options);
  cupsd.start();

  RunResult user = subscribeAs(cupsd, "nobody");
  EXPECT_FALSE(user.exitedWith(0)) << user;
  EXPECT_NE(user.out.find("client-error-forbidden"), std::string::npos) << user;
  EXPECT_EQ(user.out.find("PASS"), std::string::npos) << user;

  RunResult root = subscribeAs(cupsd, "root");
  EXPECT_TRUE(root.exitedWith(0)) << root;
  EXPECT_NE(root.out.find("PASS"), std::string::npos) << root;
}

// Without the rule, as in Debian's stock configuration, the same user's request goes through:
// the rule, not some other part of the private scheduler's set-up, is what refuses it above.
TEST(SubscriptionPolicy, WithoutTheRuleAnyLocalUserSubscribes) {
  if (geteuid() != 0) GTEST_SKIP() << "a private cupsd and a change of user need root";
  PrivateCupsdOptions options;
  options.notifier = "/bin/cat";
  PrivateCupsd cupsd(options);
  cupsd.start();
  RunResult user = subscribeAs(cupsd, "nobody");
  EXPECT_TRUE(user.exitedWith(0)) << user;
}

}  // namespace
