#include "SchedulerQuery.h"

#include <cups/cups.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>

#include "CupsHandles.h"
#include "Deadline.h"
#include "HostSetup.h"

namespace quorvane::doctor {

namespace {

struct HttpCloser {
  void operator()(http_t* http) const { httpClose(http); }
};
using HttpConnection = std::unique_ptr<http_t, HttpCloser>;

std::string text(ipp_attribute_t* attribute, int index = 0) {
  const char* value = ippGetString(attribute, index, nullptr);
  return value != nullptr ? value : "";
}

void takeAttribute(ipp_attribute_t* attribute, Subscription& sub) {
  const char* name = ippGetName(attribute);
  if (name == nullptr) return;
  const ipp_tag_t tag = ippGetValueTag(attribute);
  const bool integer = tag == IPP_TAG_INTEGER;
  if (std::strcmp(name, "notify-subscription-id") == 0 && integer) {
    sub.id = ippGetInteger(attribute, 0);
  } else if (std::strcmp(name, "notify-recipient-uri") == 0) {
    sub.recipientShown = true;
    sub.recipient = text(attribute);
  } else if (std::strcmp(name, "notify-events") == 0) {
    for (int i = 0; i < ippGetCount(attribute); ++i) sub.events.push_back(text(attribute, i));
  } else if (std::strcmp(name, "notify-lease-duration") == 0 && integer) {
    sub.leaseDuration = ippGetInteger(attribute, 0);
  } else if (std::strcmp(name, "notify-lease-expiration-time") == 0 && integer) {
    sub.leaseExpiration = ippGetInteger(attribute, 0);
  } else if (std::strcmp(name, "notify-subscriber-user-name") == 0) {
    sub.owner = text(attribute);
  } else if (std::strcmp(name, "notify-printer-uri") == 0) {
    sub.printerUri = text(attribute);
  } else if (std::strcmp(name, "notify-job-id") == 0 && integer) {
    sub.jobId = ippGetInteger(attribute, 0);
  }
}

// Each subscription is one subscription-attributes group of the answer.
std::vector<Subscription> subscriptionsIn(ipp_t* response) {
  std::vector<Subscription> result;
  std::optional<Subscription> current;
  for (ipp_attribute_t* attribute = ippFirstAttribute(response); attribute != nullptr;
       attribute = ippNextAttribute(response)) {
    if (ippGetGroupTag(attribute) != IPP_TAG_SUBSCRIPTION) {
      if (current) result.push_back(std::move(*current));
      current.reset();
      continue;
    }
    if (!current) current.emplace();
    takeAttribute(attribute, *current);
  }
  if (current) result.push_back(std::move(*current));
  return result;
}

// libcups takes the address from CUPS_SERVER, else from ServerName in ~/.cups/client.conf, else
// in the one of the configuration directory, else the local socket.
std::string redirection(const std::string& serverRoot) {
  const char* set = std::getenv("CUPS_SERVER");
  if (set != nullptr && *set != '\0') return "CUPS_SERVER";
  std::vector<std::string> files;
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') files.push_back(std::string(home) + "/.cups/client.conf");
  files.push_back(serverRoot + "/client.conf");
  for (const std::string& file : files) {
    std::map<std::string, std::string> directives;
    if (readDirectives(file, directives) && !directives["servername"].empty()) {
      return "ServerName in " + file;
    }
  }
  return "";
}

// The process at the other end of the scheduler's socket.
pid_t socketPeer(const std::string& path) {
  sockaddr_un address = {};
  if (path.size() >= sizeof address.sun_path) return -1;
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  pid_t pid = -1;
  ucred peer = {};
  socklen_t length = sizeof peer;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.pid > 0) {
    pid = peer.pid;
  }
  close(fd);
  return pid;
}

std::string userName() {
  const passwd* pw = getpwuid(geteuid());
  return pw != nullptr ? pw->pw_name : cupsUser();
}

}  // namespace

SchedulerState askScheduler(std::chrono::milliseconds timeout, const std::string& serverRoot) {
  SchedulerState state;
  state.server = cupsServer();
  state.redirectedBy = redirection(serverRoot);
  state.target.uri = schedulerUri(state.server, ippPort());
  if (state.server.front() == '/') state.target.pid = socketPeer(state.server);
  if (state.server.front() != '/') state.server += ":" + std::to_string(ippPort());
  const int timeoutMs = static_cast<int>(timeout.count());
  HttpConnection http(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                                   timeoutMs, nullptr));
  if (!http) {
    // libcups tries each address in turn and leaves no reason of its own.
    state.error = "cannot connect";
    return state;
  }
  // A wait that runs out ends the request; a scheduler that spins must not hold the doctor.
  // A request to a scheduler that never answers returns about a second after the timeout set
  // here (libcups waits on its own before it sends the request's body): that second is taken
  // from it, so that the request ends within `timeout`.
  const auto wait =
      timeout > std::chrono::seconds{2} ? timeout - std::chrono::seconds{1} : timeout / 2;
  httpSetTimeout(http.get(), std::chrono::duration<double>(wait).count(), nullptr, nullptr);
  // Unless a request proves its user, the scheduler takes requesting-user-name on trust and
  // applies its privacy rules (SubscriptionPrivateAccess) to that name. Over the local
  // socket the kernel's word on the caller is the proof, so the rules see who really asks.
  if (state.server.front() == '/') httpSetAuthString(http.get(), "PeerCred", userName().c_str());

  ipp_t* request = ippNewRequest(IPP_OP_GET_SUBSCRIPTIONS);
  // The scheduler's URI: every subscription, of printers, jobs and the server alike.
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
               state.target.uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               userName().c_str());
  ippAddBoolean(request, IPP_TAG_OPERATION, "my-subscriptions", 0);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "all");
  const auto asked = std::chrono::steady_clock::now();
  notifier::IppMessage response(cupsDoRequest(http.get(), request, "/"));
  if (!response) {
    // A scheduler that takes the connection and then says nothing leaves libcups with no error
    // of its own ("Success"): the time it took tells.
    const bool timedOut = std::chrono::steady_clock::now() - asked >= timeout;
    const int error = httpError(http.get());
    if (timedOut || error == ETIMEDOUT) {
      state.hung = true;
      state.error = "connected, but no answer within " + secondsText(timeout);
    } else if (error != 0) {
      state.error = std::strerror(error);
    } else {
      state.error = cupsLastErrorString();
    }
    return state;
  }
  state.answered = true;
  state.version = httpGetField(http.get(), HTTP_FIELD_SERVER);
  const ipp_status_t status = cupsLastError();
  if (status == IPP_STATUS_ERROR_NOT_FOUND) {
    state.listed = true;  // "No subscriptions found."
  } else if (status > IPP_STATUS_OK_CONFLICTING) {
    state.listError = cupsLastErrorString();
  } else {
    state.listed = true;
    state.subscriptions = subscriptionsIn(response.get());
  }
  return state;
}

void addSavedLeaseExpirations(SchedulerState& state, const std::string& subscriptionsConf) {
  // "<Subscription 2>" opens a subscription's block, "ExpirationTime 1711102272" within it.
  std::map<int, int64_t> expirations;
  std::ifstream in(subscriptionsConf);
  int id = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("<Subscription ", 0) == 0) {
      id = std::atoi(line.c_str() + 14);
    } else if (line.rfind("ExpirationTime ", 0) == 0 && id > 0) {
      const int64_t when = std::atoll(line.c_str() + 15);
      if (when > 0) expirations[id] = when;
    }
  }
  for (Subscription& sub : state.subscriptions) {
    const auto it = expirations.find(sub.id);
    if (sub.leaseDuration > 0 && !sub.leaseExpiration && it != expirations.end()) {
      sub.leaseExpiration = it->second;
    }
  }
}

}  // namespace quorvane::doctor
