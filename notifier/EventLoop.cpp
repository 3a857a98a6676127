#include "EventLoop.h"

#include <cups/cups.h>

#include "AttributeDump.h"
#include "CupsHandles.h"
#include "EventForwarder.h"
#include "NotificationReader.h"
#include "NotifierLog.h"

namespace quorvane::notifier {

int runEventLoop(int fd, cups_lang_t* language) {
  NotificationReader reader(fd);
  for (;;) {
    IppMessage message(ippNew());
    ipp_state_t state;
    do {
      state = reader.read(message.get());
    } while (state != IPP_STATE_DATA && state > IPP_STATE_IDLE);

    printStderr("DEBUG: state=%d\n", static_cast<int>(state));
    if (state == IPP_STATE_ERROR) printStderr("DEBUG: ippReadFile() returned IPP_ERROR!\n");
    // The scheduler closing the pipe reads as the error state: this is the normal end.
    if (state <= IPP_STATE_IDLE) return 0;

    CupsText subject(cupsNotifySubject(language, message.get()));
    CupsText text(cupsNotifyText(language, message.get()));

    // The event may be forwarded even when no subject or text can be made of it.
    processEvent(message.get());

    if (!subject || !text) {
      printStderr("ERROR: Missing attributes in event notification!\n");
      dumpAttributes(message.get(), 4);
    }
  }
}

}  // namespace quorvane::notifier
