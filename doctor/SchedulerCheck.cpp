#include "SchedulerCheck.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <map>

#include "BuildDefaults.h"

namespace quorvane::doctor {

namespace {

constexpr const char* kSchedulerCheck = "Scheduler";
constexpr const char* kSubscriptionsCheck = "Subscriptions";

std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string serverName(const notifier::RecipientAddress& address) {
  return address.host + ":" + std::to_string(address.port);
}

bool wellFormed(const notifier::RecipientAddress& address) {
  return !address.host.empty() && address.port != 0;
}

// The README's commands, with the example file where the package installs it.
std::string subscribeCommand(const std::string& recipient) {
  return "ipptool -t -d recipient=" + recipient + " ipp://localhost/ " + kSubscriptionTest;
}
std::string cancelCommand(int id) {
  return "ipptool -t -d cancel=" + std::to_string(id) + " ipp://localhost/ " + kSubscriptionTest;
}
std::string replaceCommand(const Subscription& sub) {
  return cancelCommand(sub.id) + " && " + subscribeCommand(sub.recipient);
}

std::string localTime(int64_t when) {
  const auto t = static_cast<std::time_t>(when);
  std::tm tm = {};
  localtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &tm);
  return text;
}

bool hasEvent(const Subscription& sub, const char* event) {
  return std::find(sub.events.begin(), sub.events.end(), event) != sub.events.end();
}

std::string idList(const std::vector<const Subscription*>& subs) {
  std::string out;
  for (const Subscription* sub : subs) {
    if (!out.empty()) out += ", ";
    out += std::to_string(sub->id);
  }
  return out;
}

// What may be wrong with one well-formed subscription on its own.
void checkOne(const Subscription& sub, int64_t now, CheckResults& results) {
  const std::string id = "subscription " + std::to_string(sub.id) + " (" + sub.recipient + ")";
  // The scheduler's job-state-changed takes in job-created and job-completed (it delivers
  // both to such a subscription), but not the other way round.
  const bool stateChanges = hasEvent(sub, "job-state-changed");
  const bool created = stateChanges || hasEvent(sub, "job-created");
  const bool completed = stateChanges || hasEvent(sub, "job-completed");
  std::vector<std::string> missing;
  if (!created) missing.emplace_back("job-created");
  if (!stateChanges) missing.emplace_back("job-state-changed");
  if (!completed) missing.emplace_back("job-completed");
  std::string list;
  for (size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) list += i + 1 == missing.size() ? " and " : ", ";
    list += missing[i];
  }
  if (!completed) {
    results.push_back({Verdict::Fail, kSubscriptionsCheck,
                       id + " leaves out " + list + ": no job is accounted", replaceCommand(sub)});
  } else if (!missing.empty()) {
    results.push_back({Verdict::Warn, kSubscriptionsCheck,
                       id + " leaves out " + list + ": the server misses part of each job's life",
                       replaceCommand(sub)});
  }
  if (sub.jobId != 0) {
    results.push_back({Verdict::Warn, kSubscriptionsCheck,
                       id + " follows job " + std::to_string(sub.jobId) + " only",
                       replaceCommand(sub)});
  } else if (!sub.printerUri.empty()) {
    results.push_back({Verdict::Warn, kSubscriptionsCheck,
                       id + " covers " + sub.printerUri + " only", replaceCommand(sub)});
  }
  if (sub.leaseDuration > 0) {
    std::string ends = sub.leaseExpiration ? "ends at " + localTime(*sub.leaseExpiration)
                                           : "ends unless renewed within " +
                                                 std::to_string(sub.leaseDuration) + " s";
    if (sub.leaseExpiration && *sub.leaseExpiration <= now) ends = "has ended";
    results.push_back(
        {Verdict::Warn, kSubscriptionsCheck,
         id + " has a lease of " + std::to_string(sub.leaseDuration) + " s and " + ends,
         replaceCommand(sub) + " (lease 0: never ends)"});
  }
}

}  // namespace

bool isQuorvaneRecipient(const std::string& uri) { return uri.rfind("quorvane:", 0) == 0; }

CheckResult checkScheduler(const SchedulerState& state) {
  if (state.answered) {
    return {Verdict::Ok, kSchedulerCheck,
            "answers at " + state.server + ", " +
                (state.version.empty() ? "version not given" : state.version),
            ""};
  }
  const char* set = std::getenv("CUPS_SERVER");
  std::string fix = "systemctl restart cups; then journalctl -u cups tells why it stopped";
  if (set != nullptr && *set != '\0') {
    fix = "start the scheduler at " + state.server +
          ", or unset CUPS_SERVER to ask the one of this host";
  }
  return {Verdict::Fail, kSchedulerCheck,
          "no answer at " + state.server + " (" + state.error + "): no event is forwarded", fix};
}

std::vector<notifier::RecipientAddress> subscribedServers(const SchedulerState& state) {
  std::vector<notifier::RecipientAddress> servers;
  for (const Subscription& sub : state.subscriptions) {
    if (!isQuorvaneRecipient(sub.recipient)) continue;
    const notifier::RecipientAddress address = notifier::parseRecipientAddress(sub.recipient);
    if (!wellFormed(address)) continue;
    const bool seen = std::any_of(servers.begin(), servers.end(), [&](const auto& known) {
      return lowerCase(known.host) == lowerCase(address.host) && known.port == address.port;
    });
    if (!seen) servers.push_back(address);
  }
  return servers;
}

CheckResults checkSubscriptions(const SchedulerState& state, int64_t now) {
  if (!state.answered) {
    return {{Verdict::Warn, kSubscriptionsCheck, "not asked: the scheduler did not answer",
             "mend the Scheduler line first"}};
  }
  if (!state.listed) {
    return {{Verdict::Fail, kSubscriptionsCheck,
             "the scheduler would not list them: " + state.listError,
             "run quorvane-doctor as root on the print host"}};
  }
  std::vector<const Subscription*> ours;
  int hidden = 0;
  for (const Subscription& sub : state.subscriptions) {
    if (!sub.recipientShown) ++hidden;
    if (isQuorvaneRecipient(sub.recipient)) ours.push_back(&sub);
  }
  CheckResults results;
  if (ours.empty()) {
    if (hidden > 0) {
      results.push_back({Verdict::Warn, kSubscriptionsCheck,
                         "none seen; the scheduler kept the recipients of " +
                             std::to_string(hidden) + " subscriptions private",
                         "run quorvane-doctor as root on the print host"});
    } else {
      results.push_back({Verdict::Fail, kSubscriptionsCheck,
                         "no quorvane:// subscription: nothing is forwarded",
                         subscribeCommand("quorvane://SERVER:PORT") +
                             "   (SERVER:PORT: the print-management server's address)"});
    }
    return results;
  }

  // Subscriptions grouped by the server they call, in the scheduler's order.
  std::vector<std::string> order;
  std::map<std::string, std::vector<const Subscription*>> byServer;
  for (const Subscription* sub : ours) {
    const notifier::RecipientAddress address = notifier::parseRecipientAddress(sub->recipient);
    if (!wellFormed(address)) {
      const std::string what = address.host.empty() ? "has no host" : "has port 0";
      results.push_back(
          {Verdict::Fail, kSubscriptionsCheck,
           "subscription " + std::to_string(sub->id) + " (" + sub->recipient + ") " + what +
               ": the notifier cannot call it",
           cancelCommand(sub->id) + " && " + subscribeCommand("quorvane://SERVER:PORT")});
      continue;
    }
    const std::string key = lowerCase(address.host) + ":" + std::to_string(address.port);
    if (byServer.find(key) == byServer.end()) order.push_back(key);
    byServer[key].push_back(sub);
  }
  for (const std::string& key : order) {
    const std::vector<const Subscription*>& subs = byServer[key];
    const std::string server = serverName(notifier::parseRecipientAddress(subs[0]->recipient));
    const size_t before = results.size();
    if (subs.size() > 1) {
      std::string fix;
      for (size_t i = 1; i < subs.size(); ++i) {
        if (!fix.empty()) fix += " && ";
        fix += cancelCommand(subs[i]->id);
      }
      results.push_back({Verdict::Fail, kSubscriptionsCheck,
                         std::to_string(subs.size()) + " to " + server + " (subscriptions " +
                             idList(subs) + "): every event is forwarded " +
                             std::to_string(subs.size()) + " times",
                         fix});
    }
    for (const Subscription* sub : subs) checkOne(*sub, now, results);
    if (results.size() == before) {
      results.push_back({Verdict::Ok, kSubscriptionsCheck,
                         "subscription " + idList(subs) + " to " + server + ": " +
                             std::to_string(subs[0]->events.size()) +
                             " events, jobs created, changed and completed; never ends",
                         ""});
    }
  }
  return results;
}

}  // namespace quorvane::doctor
