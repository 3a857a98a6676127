/*
 * Reads the text of a cupsd.conf line by line, gathers for each policy block the rule that governs
 * creating printer subscriptions, and returns the names of the policies whose rule is missing or
 * leaves the operation open. The checking function feeds it the file and turns the list into one
 * result: Skip when the file cannot be opened, Ok when the list is empty, Warn otherwise. The
 * parser works on text alone, so it can be tested without a file. The name "(built-in)" links the
 * two halves: the parser emits it, and the check words its advice by it.
 */
#include "PolicyCheck.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

namespace quorvane::doctor {

namespace {

constexpr const char* kCheck = "policy.subscriptions";

std::string lowerCase(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values other than EOF, so a byte above 127 must become
  // unsigned first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// One <Limit> of a policy: whether it names the operation, and whether its Require lines
// keep it to chosen users. "Require valid-user" and "@OWNER" do not: the owner of a new
// subscription is whoever asks for it.
struct LimitRule {
  bool namesOperation = false;
  bool namesAll = false;
  bool restricted = false;
};

struct PolicyRules {
  std::string name;
  std::optional<LimitRule> own;  // the <Limit> naming Create-Printer-Subscriptions
  std::optional<LimitRule> all;  // <Limit All>
};

bool restricting(const std::vector<std::string>& require) {
  // require[0] is "Require"; then "user"/"group"/"valid-user", then names.
  if (require.size() < 3) return false;
  const std::string kind = lowerCase(require[1]);
  if (kind != "user" && kind != "group") return false;
  // One "@owner" spoils the whole list: "Require user @OWNER @SYSTEM" returns false although
  // @SYSTEM is there, because matching one name of the line is enough to pass.
  for (size_t i = 2; i < require.size(); ++i) {
    if (lowerCase(require[i]) == "@owner") return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> openSubscriptionPolicies(std::string_view cupsdConf) {
  std::vector<PolicyRules> policies;
  std::optional<PolicyRules> policy;
  std::optional<LimitRule> limit;
  std::istringstream in{std::string(cupsdConf)};
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> w = words(line);
    if (w.empty() || w[0][0] == '#') continue;
    std::string head = lowerCase(w[0]);
    // Closing tags and one-word tags are compared without their bracket: "</Policy>" becomes
    // "</policy". The last word loses its bracket on the next line, so "<Limit All>" yields "All".
    if (!head.empty() && head.back() == '>') head.pop_back();
    if (!w.empty() && !w.back().empty() && w.back().back() == '>') w.back().pop_back();
    if (head == "<policy") {
      policy.emplace();
      policy->name = w.size() > 1 ? w[1] : "";
    } else if (head == "</policy" && policy) {
      policies.push_back(std::move(*policy));
      policy.reset();
    } else if ((head == "<limit" || head == "<limitexcept") && policy) {
      limit.emplace();
      for (size_t i = 1; i < w.size(); ++i) {
        const std::string op = lowerCase(w[i]);
        if (op == "create-printer-subscriptions") limit->namesOperation = true;
        if (op == "all") limit->namesAll = true;
      }
      // <LimitExcept X> covers every operation but X.
      if (head == "<limitexcept") {
        // The words after LimitExcept are the exceptions, so the flag is turned round:
        // "<LimitExcept Print-Job>" covers the operation, "<LimitExcept
        // Create-Printer-Subscriptions>" does not.
        limit->namesOperation = !limit->namesOperation;
        limit->namesAll = false;
      }
    } else if ((head == "</limit" || head == "</limitexcept") && policy && limit) {
      // The first block that names the operation is kept and later ones are passed over; the same
      // holds for Limit All.
      if (limit->namesOperation && !policy->own) policy->own = limit;
      if (limit->namesAll && !policy->all) policy->all = limit;
      limit.reset();
    } else if (head == "require" && limit) {
      limit->restricted = limit->restricted || restricting(w);
    }
  }
  std::vector<std::string> open;
  if (policies.empty()) open.emplace_back("(built-in)");
  for (const PolicyRules& rules : policies) {
    // A policy's own limit wins even when it is open and Limit All is restricted. With neither
    // block, the policy counts as open.
    const std::optional<LimitRule>& rule = rules.own ? rules.own : rules.all;
    if (!rule || !rule->restricted) open.push_back(rules.name);
  }
  return open;
}

CheckResult checkSubscriptionPolicy(const std::string& cupsdConfPath,
                                    const SchedulerTarget& scheduler) {
  std::ifstream in(cupsdConfPath);
  if (!in) {
    // Saved at once, since building the strings below may change errno.
    const int error = errno;
    return {Verdict::Skip,
            kCheck,
            cupsdConfPath + ": " + std::strerror(error) + ": not read",
            "",
            {"run quorvane-doctor as root, with CUPS_SERVERROOT naming the scheduler's directory"},
            ""};
  }
  std::ostringstream text;
  text << in.rdbuf();
  const std::vector<std::string> open = openSubscriptionPolicies(text.str());
  if (open.empty()) {
    return {Verdict::Ok,
            kCheck,
            "every <Policy> in " + cupsdConfPath +
                " keeps Create-Printer-Subscriptions to chosen users",
            "",
            {},
            ""};
  }
  std::string names;
  for (const std::string& name : open) {
    if (!names.empty()) names += ", ";
    names += name == "(built-in)" ? "the built-in default policy" : "<Policy " + name + ">";
  }
  CheckResult result{Verdict::Warn,
                     kCheck,
                     names + " in " + cupsdConfPath +
                         " let any local user subscribe to every job's events, and have the "
                         "notifier send them to a listener of the user's choice",
                     "",
                     {},
                     ""};
  // Without a policy block there is no <Limit All> line for the sed command to insert before, so
  // this case gets a note and leaves the fix empty.
  const bool builtIn = open.size() == 1 && open[0] == "(built-in)";
  if (builtIn) {
    result.notes.push_back(
        "add a <Policy default> with a <Limit Create-Printer-Subscriptions> "
        "block that has \"Require user @SYSTEM\" to " +
        cupsdConfPath + " (see cupsd.conf(5)), then restart the scheduler");
    return result;
  }
  // Before each <Limit All>: the first <Limit> that names the operation is the one that holds.
  result.fix =
      "sed -i.bak '/^[[:space:]]*<Limit[[:space:]]\\+All>/Ii\\  <Limit "
      "Create-Printer-Subscriptions>\\n    AuthType Default\\n    Require user "
      "@SYSTEM\\n    Order deny,allow\\n  </Limit>' " +
      shellWord(cupsdConfPath) + " && " + reloadCommand(scheduler);
  result.notes.push_back("puts the block before every <Limit All> of " + cupsdConfPath +
                         " (the old file stays as " + cupsdConfPath +
                         ".bak); a policy without <Limit All> needs it by hand");
  return result;
}

}  // namespace quorvane::doctor
