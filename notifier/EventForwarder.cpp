#include "EventForwarder.h"

#include <cstring>
#include <string>

#include "EventCategory.h"
#include "SchedulerQueries.h"
#include "ServerCall.h"
#include "Settings.h"
#include "XmlRpcValue.h"

using XmlRpc::XmlRpcValue;

namespace quorvane::notifier {

namespace {

// A value without text (a NULL from the library) reads as empty.
std::string firstText(ipp_attribute_t* attribute) {
  const char* text = ippGetString(attribute, 0, nullptr);
  return text ? text : "";
}

Delivery outcome(int callResult) {
  return callResult == kCallUnreachable ? Delivery::ServerUnreachable : Delivery::Done;
}

// With a queue behind the calls, an event whose look-ups went unanswered waits for a scheduler
// that answers; without one it goes out as the look-ups left it.
bool lookupsUnanswered() { return schedulerUnanswered() && callPolicy().holdUnreachable; }

// An event that needs no look-up: a server event, or none the server has a method for.
Delivery sendPlainEvent(const NotifiedEvent& event) {
  if (event.isServer) {
    // Server events are never filtered, whatever printer the notification names.
    XmlRpcValue params;
    params[0] = apiId;
    params[1] = apiKey;
    params[2] = event.keyword.c_str();
    return outcome(callServer("cups-event.serverEvent", params));
  }
  return Delivery::Done;
}

}  // namespace

int sendJobEvent(const JobEvent& event) {
  XmlRpcValue params;
  params[0] = apiId;
  params[1] = apiKey;
  params[2] = event.eventName.c_str();
  params[3] = event.jobId;
  params[4] = event.jobName.c_str();
  params[5] = event.jobState;
  params[6] = event.creationTime;
  params[7] = event.completedTime;
  params[8] = event.printerName.c_str();
  params[9] = event.printerState;
  return callServer("cups-event.jobEvent", params);
}

int sendPrinterEvent(const PrinterEvent& event) {
  XmlRpcValue params;
  params[0] = apiId;
  params[1] = apiKey;
  params[2] = event.eventName.c_str();
  params[3] = event.printerName.c_str();
  params[4] = event.printerState;
  return callServer("cups-event.printerEvent", params);
}

NotifiedEvent readNotification(ipp_t* message) {
  NotifiedEvent event;
  for (ipp_attribute_t* attribute = ippFirstAttribute(message); attribute;
       attribute = ippNextAttribute(message)) {
    const char* name = ippGetName(attribute);
    if (!name || ippGetGroupTag(attribute) != IPP_TAG_EVENT_NOTIFICATION) continue;
    if (std::strcmp(name, "notify-subscribed-event") == 0) {
      event.keyword = firstText(attribute);
      // A later keyword replaces the text, but a category once seen stays set.
      switch (eventCategory(event.keyword)) {
        case EventCategory::Job:
          event.isJob = true;
          break;
        case EventCategory::Printer:
          event.isPrinter = true;
          break;
        case EventCategory::Server:
          event.isServer = true;
          break;
        case EventCategory::None:
          break;
      }
    } else if (std::strcmp(name, "notify-subscription-id") == 0) {
      event.subscriptionId = ippGetInteger(attribute, 0);
    } else if (std::strcmp(name, "notify-job-id") == 0) {
      event.job.jobId = ippGetInteger(attribute, 0);
    } else if (std::strcmp(name, "job-state") == 0) {
      event.job.jobState = ippGetInteger(attribute, 0);
    } else if (std::strcmp(name, "job-name") == 0) {
      event.job.jobName = firstText(attribute);
    } else if (std::strcmp(name, "printer-name") == 0) {
      event.job.printerName = firstText(attribute);
      event.printer.printerName = event.job.printerName;
    } else if (std::strcmp(name, "printer-state") == 0) {
      event.job.printerState = ippGetInteger(attribute, 0);
      event.printer.printerState = event.job.printerState;
    }
  }
  return event;
}

Delivery processEvent(ipp_t* message) {
  NotifiedEvent event = readNotification(message);
  JobEvent& job = event.job;
  PrinterEvent& printer = event.printer;

  if (event.isJob) {
    // Decided on the printer the notification names, before the job list may change it.
    schedulerUnanswered();
    if (isOwnPrinter(job.printerName)) return Delivery::Done;
    job.eventName = event.keyword;
    lookupJob(job);
    if (lookupsUnanswered()) return Delivery::SchedulerUnreachable;
    return outcome(sendJobEvent(job));
  }
  if (event.isPrinter) {
    schedulerUnanswered();
    if (isOwnPrinter(printer.printerName)) return Delivery::Done;
    if (lookupsUnanswered()) return Delivery::SchedulerUnreachable;
    printer.eventName = event.keyword;
    return outcome(sendPrinterEvent(printer));
  }
  return sendPlainEvent(event);
}

Delivery forwardLookedUp(const NotifiedEvent& event, const LookedUp& answers) {
  if (event.isJob) {
    if (answers.ownPrinter) return Delivery::Done;
    JobEvent job = event.job;
    job.eventName = event.keyword;
    job.printerName = answers.jobPrinter;
    job.creationTime = answers.creationTime;
    job.completedTime = answers.completedTime;
    return outcome(sendJobEvent(job));
  }
  if (event.isPrinter) {
    if (answers.ownPrinter) return Delivery::Done;
    PrinterEvent printer = event.printer;
    printer.eventName = event.keyword;
    return outcome(sendPrinterEvent(printer));
  }
  return sendPlainEvent(event);
}

}  // namespace quorvane::notifier
