#include "EventForwarder.h"

namespace notifier {

void processEvent(ipp_t* /*message*/) {}

}  // namespace notifier
