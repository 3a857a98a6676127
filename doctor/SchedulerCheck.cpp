/*
 * Judges one snapshot of the scheduler's state: whether it answers, whether its quorvane
 * subscriptions cover every job and last, and who owns them. subscribedServers first groups the
 * subscriptions by the server they reach; checkSubscriptions then needs that grouping together
 * with the same state, because the groups point into it. A scheduler that did not answer or would
 * not list its subscriptions turns the later checks into skips, so one cause is not reported as
 * several failures. Fixes are only built as command text and are not run here.
 */
#include "SchedulerCheck.h"

#include <grp.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <memory>

#include "Fixes.h"
#include "Report.h"

namespace quorvane::doctor {

namespace {

// These ids leave in the JSON report as "id" and select the title through checkTitle, so renaming
// one changes what readers of the report see.
constexpr const char* kSchedulerCheck = "scheduler.answers";
constexpr const char* kSubscriptionsCheck = "subscriptions.list";
constexpr const char* kOwnersCheck = "subscriptions.owner";

std::string lowerCase(std::string text) {
  // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool wellFormed(const notifier::RecipientAddress& address) {
  return !address.host.empty() && address.port != 0;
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

std::string describe(const Subscription& sub) {
  return "subscription " + std::to_string(sub.id) + " (" + sub.recipient + ")";
}

// Cancels the subscription and subscribes its recipient again, whole.
std::string replaceCommand(const SchedulerTarget& target, const Subscription& sub) {
  // With && a failed cancel stops the line, so the recipient does not end up with two
  // subscriptions and every event twice.
  return cancelCommand(target, sub.id) + " && " + subscribeCommand(target, sub.recipient);
}

// What may be wrong with one well-formed subscription on its own.
void checkOne(const SchedulerTarget& target, const Subscription& sub, const std::string& server,
              int64_t now, CheckResults& results) {
  const std::string id = describe(sub);
  // The scheduler's job-state-changed takes in job-created and job-completed (it delivers
  // both to such a subscription), but not the other way round.
  const bool stateChanges = hasEvent(sub, "job-state-changed");
  const bool created = stateChanges || hasEvent(sub, "job-created");
  const bool completed = stateChanges || hasEvent(sub, "job-completed");
  // The names are gathered in the order of a job's life. A subscription to job-completed alone
  // gives "job-created and job-state-changed" and a warning; one with none of the three gives
  // "job-created, job-state-changed and job-completed" and a failure.
  std::vector<std::string> missing;
  if (!created) missing.emplace_back("job-created");
  if (!stateChanges) missing.emplace_back("job-state-changed");
  if (!completed) missing.emplace_back("job-completed");
  std::string list;
  for (size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) list += i + 1 == missing.size() ? " and " : ", ";
    list += missing[i];
  }
  // Accounting rests on job-completed, so its absence fails whatever else is missing. Scope and
  // lease are judged separately below, so one subscription can yield up to three results.
  if (!completed) {
    results.push_back({Verdict::Fail,
                       kSubscriptionsCheck,
                       id + " leaves out " + list + ": no job is accounted",
                       replaceCommand(target, sub),
                       {},
                       server});
  } else if (!missing.empty()) {
    results.push_back({Verdict::Warn,
                       kSubscriptionsCheck,
                       id + " leaves out " + list + ": the server misses part of each job's life",
                       replaceCommand(target, sub),
                       {},
                       server});
  }
  // A subscription tied to a job is reported for that alone, even if it names a printer too.
  if (sub.jobId != 0) {
    results.push_back({Verdict::Warn,
                       kSubscriptionsCheck,
                       id + " follows job " + std::to_string(sub.jobId) + " only",
                       replaceCommand(target, sub),
                       {},
                       server});
  } else if (!sub.printerUri.empty()) {
    results.push_back({Verdict::Warn,
                       kSubscriptionsCheck,
                       id + " covers " + sub.printerUri + " only",
                       replaceCommand(target, sub),
                       {},
                       server});
  }
  // A lease of 0 never ends and needs no word. For any other, the text depends on whether an
  // expiry time is known; without one only the renewal interval can be given.
  if (sub.leaseDuration > 0) {
    std::string ends = sub.leaseExpiration ? "ends at " + localTime(*sub.leaseExpiration)
                                           : "ends unless renewed within " +
                                                 std::to_string(sub.leaseDuration) + " s";
    // An expiry equal to `now` already counts as ended. Both must be in seconds since the epoch,
    // as localTime takes them.
    if (sub.leaseExpiration && *sub.leaseExpiration <= now) ends = "has ended";
    results.push_back(
        {Verdict::Warn,
         kSubscriptionsCheck,
         id + " has a lease of " + std::to_string(sub.leaseDuration) + " s and " + ends,
         replaceCommand(target, sub),
         {"the new subscription has lease 0: it never ends"},
         server});
  }
}

// Whether the notifier takes the host and port the URI names.
bool callable(const Subscription& sub) {
  const notifier::RecipientAddress address = recipientAddress(sub.recipient);
  const notifier::RecipientAddress notifierReads = notifier::parseRecipientAddress(sub.recipient);
  return wellFormed(address) && notifierReads.host == address.host &&
         notifierReads.port == address.port;
}

// The pointers lead into state.subscriptions, so they hold only while that state lives and its
// list is not changed. The scheduler's order is kept, which decides the order of the results.
std::vector<const Subscription*> quorvaneSubscriptions(const SchedulerState& state) {
  std::vector<const Subscription*> ours;
  for (const Subscription& sub : state.subscriptions) {
    if (isQuorvaneRecipient(sub.recipient)) ours.push_back(&sub);
  }
  return ours;
}

// Whether `user` is root or in one of the groups.
bool isSystemUser(const std::string& user, const std::vector<std::string>& groups) {
  if (user == "root") return true;
  const passwd* pw = getpwnam(user.c_str());
  // An unknown user gets (gid_t)-1, which stands for no group, so only the member lists can still
  // match. The gid is copied out because getpwnam returns static storage that later lookups may
  // overwrite.
  const gid_t primary = pw != nullptr ? pw->pw_gid : static_cast<gid_t>(-1);
  for (const std::string& name : groups) {
    const group* gr = getgrnam(name.c_str());
    if (gr == nullptr) continue;
    // A user's primary group usually does not list them in gr_mem, so both the gid and the member
    // list have to be tried.
    if (gr->gr_gid == primary) return true;
    for (char** member = gr->gr_mem; member != nullptr && *member != nullptr; ++member) {
      if (user == *member) return true;
    }
  }
  return false;
}

}  // namespace

bool isQuorvaneRecipient(const std::string& uri) {
  return uri.rfind("quorvane:", 0) == 0 || uri.rfind("quorvanes:", 0) == 0;
}

notifier::RecipientAddress recipientAddress(const std::string& uri) {
  return notifier::parseRecipientAddress(uri);
}

std::string serverName(const notifier::RecipientAddress& address) {
  // A name never holds a ':', an IPv6 address always; hostAndPort takes a scoped one
  // ("fe80::1%eth0") for a name.
  if (address.host.find(':') != std::string::npos) {
    return "[" + address.host + "]:" + std::to_string(address.port);
  }
  return notifier::hostAndPort(address.host, address.port);
}

// Gives the numeric addresses in the resolver's order, each once, or an empty list when the lookup
// fails; callers treat that as "not known", not as an error.
std::vector<std::string> resolveHost(const std::string& host) {
  addrinfo hints = {};
  // Without a socket type getaddrinfo may return each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<std::string> addresses;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return addresses;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[NI_MAXHOST] = "";
    // NI_NUMERICHOST writes the address itself instead of looking up a name for it, so texts from
    // different lookups can be compared.
    if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) ==
            0 &&
        std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
      addresses.emplace_back(text);
    }
  }
  freeaddrinfo(found);
  return addresses;
}

// Builds one entry per server rather than per URI, so that two spellings of the same server show
// up as duplicates. Each entry takes its name and address from the first subscription that reaches
// it and always holds at least one subscription. `resolve` is passed in and is called once for
// each callable subscription.
std::vector<SubscribedServer> subscribedServers(
    const SchedulerState& state,
    const std::function<std::vector<std::string>(const std::string&)>& resolve) {
  std::vector<SubscribedServer> servers;
  for (const Subscription* sub : quorvaneSubscriptions(state)) {
    const notifier::RecipientAddress address = recipientAddress(sub->recipient);
    // Left out before any lookup; checkSubscriptions reports these from the state instead.
    if (!callable(*sub)) continue;
    const std::vector<std::string> resolved = resolve(address.host);
    const auto same = [&](const SubscribedServer& known) {
      if (known.address.port != address.port) return false;
      if (lowerCase(known.address.host) == lowerCase(address.host)) return true;
      return std::any_of(resolved.begin(), resolved.end(), [&](const std::string& a) {
        return std::find(known.resolved.begin(), known.resolved.end(), a) != known.resolved.end();
      });
    };
    auto it = std::find_if(servers.begin(), servers.end(), same);
    if (it == servers.end()) {
      servers.push_back({serverName(address), address, resolved, {}, {}});
      // push_back may move the elements and invalidate `it`, so it is taken anew from the end.
      it = servers.end() - 1;
    }
    it->subscriptions.push_back(sub);
    // What all its spellings reach.
    std::vector<std::string> shared;
    // Narrows the entry to the addresses common to its spellings: a name reaching A and B followed
    // by one reaching B and C leaves B. Later subscriptions are then matched against B alone,
    // unless the host name is the same.
    for (const std::string& a : resolved) {
      if (std::find(it->resolved.begin(), it->resolved.end(), a) != it->resolved.end()) {
        shared.push_back(a);
      }
    }
    // When nothing is shared, as after a failed lookup of a name already known, the earlier
    // addresses stay.
    if (!shared.empty()) it->resolved = shared;
    const bool spelled = std::any_of(it->spellings.begin(), it->spellings.end(), [&](auto& s) {
      return lowerCase(s.host) == lowerCase(address.host);
    });
    if (!spelled) it->spellings.push_back(address);
  }
  return servers;
}

// Gives exactly one result. The failures are told apart from the most specific down: a hung
// scheduler whose process is stopped, one that hangs while running, and one that gave no answer
// for another reason.
CheckResult checkScheduler(const SchedulerState& state) {
  const std::string chosen =
      state.redirectedBy.empty() ? "" : " (chosen by " + state.redirectedBy + ")";
  if (state.answered) {
    return {Verdict::Ok,
            kSchedulerCheck,
            "answers at " + state.server + chosen + ", " +
                (state.version.empty() ? "version not given" : state.version),
            "",
            {},
            ""};
  }
  CheckResult result{Verdict::Fail, kSchedulerCheck, "", "", {}, ""};
  // The process is looked at only when the scheduler hung; any other error leaves the pid out of
  // it.
  const bool stopped = state.hung && processStopped(state.target.pid);
  if (stopped) {
    // Its notifiers may still run, and deliver what they took; nothing new reaches them.
    const std::string pid = std::to_string(state.target.pid);
    result.found = "no answer at " + state.server + chosen + ": " + state.error +
                   " (stopped or hung): process " + pid +
                   " is stopped (SIGSTOP, or a debugger holds it), and no new event is forwarded";
    result.fix = "kill -CONT " + pid;
    // Returns before the restart advice below, since a stopped process only has to be continued.
    return result;
  }
  if (state.hung) {
    result.found = "no answer at " + state.server + chosen + ": " + state.error +
                   " (stopped or hung); it hangs, and no event is forwarded";
    result.notes.emplace_back(
        "a scheduler that spins often found a notifier it could not trust: see Notifier "
        "installed, then restart it");
  } else {
    result.found =
        "no answer at " + state.server + chosen + " (" + state.error + "): no event is forwarded";
  }
  // No fix command is offered here, because the address came from a setting and restarting the
  // local scheduler might not bring up the one it names.
  if (!state.redirectedBy.empty()) {
    result.notes.push_back("the address was chosen by " + state.redirectedBy +
                           ": start the scheduler there, or remove that setting to ask the "
                           "scheduler of this host");
  } else {
    const bool systemd = systemdRuns();
    result.fix = restartCommand(state.target, systemd);
    // A hung scheduler has not stopped, so the journal hint would mislead there.
    if (systemd && !state.hung)
      result.notes.emplace_back("journalctl -u cups tells why it stopped");
  }
  return result;
}

// Reports in two passes: first the subscriptions with no usable address, straight from the state,
// then each server in `servers`, which must come from subscribedServers on this same state. Every
// server gets at least one line, an ok one if nothing is wrong with it.
CheckResults checkSubscriptions(const SchedulerState& state,
                                const std::vector<SubscribedServer>& servers, int64_t now) {
  if (!state.answered) {
    return {{Verdict::Skip,
             kSubscriptionsCheck,
             "not asked: the scheduler did not answer",
             "",
             {},
             ""}};
  }
  if (!state.listed) {
    return {{Verdict::Skip,
             kSubscriptionsCheck,
             "the scheduler would not list them: " + state.listError,
             "",
             {"run quorvane-doctor as root on the print host"},
             ""}};
  }
  const std::vector<const Subscription*> ours = quorvaneSubscriptions(state);
  int hidden = 0;
  for (const Subscription& sub : state.subscriptions) {
    if (!sub.recipientShown) ++hidden;
  }
  CheckResults results;
  if (ours.empty()) {
    // Finding no quorvane subscription is a failure only if every recipient was visible. With even
    // one kept private, the missing subscription may be among them, so the check is skipped with
    // advice to run as root.
    if (hidden > 0) {
      results.push_back({Verdict::Skip,
                         kSubscriptionsCheck,
                         "none seen; the scheduler kept the recipients of " +
                             std::to_string(hidden) + " subscriptions private",
                         "",
                         {"run quorvane-doctor as root on the print host"},
                         ""});
    } else {
      results.push_back({Verdict::Fail,
                         kSubscriptionsCheck,
                         "no quorvane:// subscription: nothing is forwarded",
                         "",
                         {"subscribe with the print-management server's address: " +
                          subscribeCommand(state.target, "quorvane://SERVER:PORT")},
                         ""});
    }
    return results;
  }

  for (const Subscription* sub : ours) {
    const notifier::RecipientAddress address = recipientAddress(sub->recipient);
    const notifier::RecipientAddress notifierReads =
        notifier::parseRecipientAddress(sub->recipient);
    std::string what;
    if (address.host.empty()) {
      what = "has no host";
    } else if (address.port == 0) {
      what = "has port 0";
    } else if (notifierReads.host != address.host || notifierReads.port != address.port) {
      // The notifier reads a host and port of its own from what it cannot parse.
      what = "reads as " + serverName(address) + ", but the notifier takes host \"" +
             notifierReads.host + "\" and port " + std::to_string(notifierReads.port) + " from it";
    } else {
      // Callable subscriptions are judged in the loop over servers below.
      continue;
    }
    // The right address cannot be derived from a broken one, so the fix only cancels, and
    // subscribing again is left to a note with a placeholder for the server.
    results.push_back({Verdict::Fail,
                       kSubscriptionsCheck,
                       describe(*sub) + " " + what + ": the notifier cannot call it",
                       cancelCommand(state.target, sub->id),
                       {"then subscribe the server's right address: " +
                        subscribeCommand(state.target, "quorvane://SERVER:PORT")},
                       ""});
  }
  for (const SubscribedServer& server : servers) {
    const std::vector<const Subscription*>& subs = server.subscriptions;
    // Remembers the count so that the end of the loop can tell whether this server added any
    // finding.
    const size_t before = results.size();
    if (subs.size() > 1) {
      // The one kept is the first over TLS, if any is: a move to quorvanes:// leaves the old
      // quorvane:// one behind, and that is the one to end.
      size_t keep = 0;
      // With subscriptions 4 (quorvane), 7 (quorvanes) and 9 (quorvane), `keep` becomes 1 and the
      // fix cancels 4 and 9. Without TLS anywhere `keep` stays 0, so the first one survives and
      // exactly one is always left.
      for (size_t i = 0; i < subs.size(); ++i) {
        if (recipientAddress(subs[i]->recipient).tls) {
          keep = i;
          break;
        }
      }
      std::string fix;
      for (size_t i = 0; i < subs.size(); ++i) {
        if (i == keep) continue;
        if (!fix.empty()) fix += " && ";
        fix += cancelCommand(state.target, subs[i]->id);
      }
      std::string spelled;
      for (const Subscription* sub : subs) {
        if (!spelled.empty()) spelled += ", ";
        spelled += std::to_string(sub->id) + " " + sub->recipient;
      }
      // The first address left after subscribedServers narrowed the list explains why different
      // spellings count as one server; if no lookup succeeded, the name has to do.
      const std::string reaches = server.resolved.empty() ? server.name
                                                          : server.resolved[0] + " port " +
                                                                std::to_string(server.address.port);
      std::string found = std::to_string(subs.size()) + " to " + server.name;
      found.append(" (subscriptions ").append(spelled).append("), all reaching ").append(reaches);
      found += ": every event is forwarded " + std::to_string(subs.size()) + " times";
      results.push_back({Verdict::Fail, kSubscriptionsCheck, found, fix, {}, server.name});
    }
    // Each duplicate is still checked on its own, including those the fix above would cancel,
    // since the one kept may have gaps of its own.
    for (const Subscription* sub : subs) checkOne(state.target, *sub, server.name, now, results);
    // Reached without findings only by a server with a single subscription, as duplicates have
    // already added a failure; that is why subs[0] speaks for all. "never ends" holds because a
    // lease above 0 would have added a warning.
    if (results.size() == before) {
      results.push_back({Verdict::Ok,
                         kSubscriptionsCheck,
                         "subscription " + idList(subs) + " to " + server.name + ": " +
                             std::to_string(subs[0]->events.size()) +
                             " events, jobs created, changed and completed; never ends",
                         "",
                         {},
                         server.name});
    }
  }
  return results;
}

// Warns once for each subscription whose owner is neither root nor in `systemGroups`; if there is
// none, a single line sums up. `systemGroups` holds group names, which are looked up on this host.
CheckResults checkSubscriptionOwners(const SchedulerState& state,
                                     const std::vector<std::string>& systemGroups) {
  if (!state.answered || !state.listed) {
    return {{Verdict::Skip,
             kOwnersCheck,
             "not known: the scheduler did not list subscriptions",
             "",
             {},
             ""}};
  }
  CheckResults results;
  std::vector<std::string> owners;
  for (const Subscription* sub : quorvaneSubscriptions(state)) {
    // The placeholder is for display only; the membership test below gets the owner as the
    // scheduler gave it.
    const std::string owner = sub->owner.empty() ? "(not told)" : sub->owner;
    // Collects each owner once, whether accepted or not. The list is printed only in the ok line,
    // and being empty it also tells that no quorvane subscription was seen.
    if (std::find(owners.begin(), owners.end(), owner) == owners.end()) owners.push_back(owner);
    if (isSystemUser(sub->owner, systemGroups)) continue;
    std::string groups;
    for (const std::string& g : systemGroups) groups += (groups.empty() ? "" : " ") + g;
    std::string found = describe(*sub) + " was made by " + owner;
    found.append(", neither root nor in @SYSTEM (").append(groups);
    found += "): whoever owns it can send every job's events to a listener of their choice";
    // Names the server from this subscription's own URI, as no grouping is passed in, so the name
    // may differ from the one checkSubscriptions uses for another spelling.
    results.push_back({Verdict::Warn,
                       kOwnersCheck,
                       found,
                       replaceCommand(state.target, *sub),
                       {"run as root, the new subscription is root's"},
                       serverName(recipientAddress(sub->recipient))});
  }
  const auto hidden = std::count_if(state.subscriptions.begin(), state.subscriptions.end(),
                                    [](const Subscription& sub) { return !sub.recipientShown; });
  // One visible quorvane subscription is enough to give a verdict; hidden recipients matter only
  // when none was seen.
  if (results.empty() && owners.empty() && hidden > 0) {
    // Whose they are cannot be told of subscriptions whose recipients stay unseen.
    results.push_back({Verdict::Skip,
                       kOwnersCheck,
                       "not known: the scheduler kept the recipients of " + std::to_string(hidden) +
                           " subscriptions private",
                       "",
                       {"run quorvane-doctor as root on the print host"},
                       ""});
  }
  // Still empty here means that every owner seen was accepted, or that there was no quorvane
  // subscription and nothing hidden.
  if (results.empty()) {
    std::string list;
    for (const std::string& owner : owners) list += (list.empty() ? "" : ", ") + owner;
    results.push_back(
        {Verdict::Ok,
         kOwnersCheck,
         owners.empty() ? std::string("no quorvane:// subscription") : "made by " + list,
         "",
         {},
         ""});
  }
  return results;
}

}  // namespace quorvane::doctor
