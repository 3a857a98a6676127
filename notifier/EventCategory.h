#ifndef QUORVANE_NOTIFIER_EVENTCATEGORY_H_
#define QUORVANE_NOTIFIER_EVENTCATEGORY_H_

#include <string_view>

namespace quorvane::notifier {

enum class EventCategory { None, Job, Printer, Server };

// The category of a "notify-subscribed-event" keyword (exact, case-sensitive match); None
// for keywords the server has no method for.
EventCategory eventCategory(std::string_view keyword);

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_EVENTCATEGORY_H_
