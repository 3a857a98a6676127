#ifndef QUORVANE_DOCTOR_SCHEDULERQUERY_H_
#define QUORVANE_DOCTOR_SCHEDULERQUERY_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Fixes.h"

// What the doctor asks the scheduler, over libcups at the address libcups finds (CUPS_SERVER,
// client.conf, else the local socket): one Get-Subscriptions request for every user's
// subscriptions. Nothing is changed and no event is caused.
namespace quorvane::doctor {

struct Subscription {
  int id = 0;
  bool recipientShown = false;  // false: the scheduler kept it private from this caller
  std::string recipient;        // notify-recipient-uri
  std::vector<std::string> events;
  int leaseDuration = 0;                   // seconds; 0: never ends
  std::optional<int64_t> leaseExpiration;  // when the scheduler told it, seconds since the epoch
  std::string owner;                       // notify-subscriber-user-name
  std::string printerUri;                  // set for a subscription to one printer only
  int jobId = 0;                           // set for a subscription to one job only
};

struct SchedulerState {
  std::string server;  // the address asked, as libcups names it
  // What chose that address when it is not the host's own scheduler: "CUPS_SERVER", or
  // "ServerName in /root/.cups/client.conf"; empty when nothing did.
  std::string redirectedBy;
  SchedulerTarget target;  // the same scheduler, for the fixes
  bool answered = false;
  bool hung = false;    // it took the connection but did not answer in time
  std::string version;  // the scheduler's Server header ("CUPS/2.4 IPP/2.1"), if it sent one
  std::string error;    // why it did not answer
  bool listed = false;  // the subscriptions below are the scheduler's whole list
  std::string listError;
  std::vector<Subscription> subscriptions;
};

// Connects within `timeout` and waits at most that long for each answer. As root over the
// local socket the request proves its user by the socket's peer credentials, so that the
// scheduler shows every subscription's recipient, which it keeps private from other callers.
// `serverRoot` is where the scheduler's client.conf is looked for.
SchedulerState askScheduler(std::chrono::milliseconds timeout, const std::string& serverRoot);

// The scheduler tells a lease's length but not its end. It saves the end in its
// subscriptions.conf (ServerRoot), some seconds after each change: fills leaseExpiration from
// there where the file has it.
void addSavedLeaseExpirations(SchedulerState& state, const std::string& subscriptionsConf);

}  // namespace quorvane::doctor

#endif  // QUORVANE_DOCTOR_SCHEDULERQUERY_H_
