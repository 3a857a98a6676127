/*
 * Builds IPP event messages in memory and turns them into the byte stream a notifier reads on its
 * standard input. The printer and job builders start from the subscription attributes of baseEvent
 * and append their own to the same group, so call order is attribute order on the wire. A test may
 * then remove or add attributes before encoding. Encoding goes through libcups itself, so the
 * bytes follow the library's own format.
 */
#include "IppEvents.h"

#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>

namespace quorvane::testsupport {

namespace {

constexpr ipp_tag_t kEvent = IPP_TAG_EVENT_NOTIFICATION;

void addPrinterAttributes(ipp_t* event, const std::string& printer, int printerState) {
  std::string uri = "ipp://localhost/printers/" + printer;
  ippAddString(event, kEvent, IPP_TAG_URI, "notify-printer-uri", nullptr, uri.c_str());
  ippAddString(event, kEvent, IPP_TAG_NAME, "printer-name", nullptr, printer.c_str());
  ippAddInteger(event, kEvent, IPP_TAG_ENUM, "printer-state", printerState);
  ippAddString(event, kEvent, IPP_TAG_KEYWORD, "printer-state-reasons", nullptr, "none");
  ippAddBoolean(event, kEvent, "printer-is-accepting-jobs", 1);
}

}  // namespace

Ipp baseEvent(const std::string& keyword, const std::string& text) {
  Ipp event(ippNew());
  ipp_t* e = event.get();
  // The scheduler sends version 2.0 messages with a zero operation and request id.
  ippSetVersion(e, 2, 0);
  ippAddString(e, kEvent, IPP_TAG_CHARSET, "notify-charset", nullptr, "utf-8");
  ippAddString(e, kEvent, IPP_TAG_LANGUAGE, "notify-natural-language", nullptr, "en-us");
  ippAddInteger(e, kEvent, IPP_TAG_INTEGER, "notify-subscription-id", 1);
  ippAddInteger(e, kEvent, IPP_TAG_INTEGER, "notify-sequence-number", 1);
  ippAddString(e, kEvent, IPP_TAG_KEYWORD, "notify-subscribed-event", nullptr, keyword.c_str());
  // Fixed rather than taken from the clock, so that tests can compare a dump of the event as exact
  // text.
  ippAddInteger(e, kEvent, IPP_TAG_INTEGER, "printer-up-time", 1700000000);
  ippAddString(e, kEvent, IPP_TAG_TEXT, "notify-text", nullptr, text.c_str());
  return event;
}

Ipp printerEvent(const std::string& keyword, const std::string& printer, int printerState) {
  Ipp event = baseEvent(keyword);
  addPrinterAttributes(event.get(), printer, printerState);
  return event;
}

Ipp jobEvent(const std::string& keyword, const std::string& printer, int jobId,
             const std::string& jobName, int jobState, int printerState) {
  Ipp event = baseEvent(keyword);
  ipp_t* e = event.get();
  addPrinterAttributes(e, printer, printerState);
  ippAddInteger(e, kEvent, IPP_TAG_INTEGER, "notify-job-id", jobId);
  ippAddInteger(e, kEvent, IPP_TAG_ENUM, "job-state", jobState);
  ippAddString(e, kEvent, IPP_TAG_NAME, "job-name", nullptr, jobName.c_str());
  ippAddString(e, kEvent, IPP_TAG_KEYWORD, "job-state-reasons", nullptr, "none");
  ippAddInteger(e, kEvent, IPP_TAG_INTEGER, "job-impressions-completed", 0);
  return event;
}

void removeAttribute(ipp_t* event, const std::string& name) {
  // The search restarts after each deletion because the deleted attribute's pointer is no longer
  // valid. IPP_TAG_ZERO matches any value type, and a name that is absent leaves the event
  // unchanged.
  while (ipp_attribute_t* attr = ippFindAttribute(event, name.c_str(), IPP_TAG_ZERO)) {
    ippDeleteAttribute(event, attr);
  }
}

std::string encode(ipp_t* event) {
  // ippWriteFile into a memory file, as the scheduler writes into the notifier's pipe.
  int fd = memfd_create("ipp-event", 0);
  if (fd < 0) throw std::runtime_error("memfd_create failed");
  // Writing leaves the message in the data state, from which a second write would produce nothing.
  // Going back to idle lets the same event be encoded again.
  ippSetState(event, IPP_STATE_IDLE);
  ipp_state_t state = ippWriteFile(fd, event);
  std::string bytes;
  if (state == IPP_STATE_DATA) {
    off_t size = lseek(fd, 0, SEEK_END);
    bytes.resize(static_cast<size_t>(size));
    // A short read becomes an error state instead of throwing here, so the descriptor is closed
    // below before the exception leaves.
    if (pread(fd, bytes.data(), bytes.size(), 0) != size) state = IPP_STATE_ERROR;
  }
  close(fd);
  if (state != IPP_STATE_DATA) throw std::runtime_error("ippWriteFile failed");
  return bytes;
}

std::string encode(const std::vector<Ipp>& events) {
  std::string bytes;
  // IPP messages mark their own end, so they need no separator; an empty vector gives an empty
  // string.
  for (const Ipp& event : events) bytes += encode(event.get());
  return bytes;
}

}  // namespace quorvane::testsupport
