#ifndef QUORVANE_DOCTOR_DEADLINE_H_
#define QUORVANE_DOCTOR_DEADLINE_H_

#include <chrono>
#include <functional>
#include <string>

namespace quorvane::doctor {

// The moment by which something must end, on the steady clock: a wall clock set back while the
// doctor runs must not stretch its bound. The clock is read through `now`, which a test may
// replace to pass the moment where it likes.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  explicit Deadline(Clock::time_point at, Now now = &Clock::now);
  // `span` from now on, on the steady clock.
  static Deadline after(Clock::duration span);
  // One that never passes.
  static Deadline never();

  Clock::time_point at() const { return _at; }
  bool passed() const { return _now() >= _at; }
  // What is left until it passes; zero once it has.
  Clock::duration left() const;
  // `limit`, or what is left when that is less; at least a millisecond, as a wait of zero
  // means "no limit" to some of the calls it bounds.
  std::chrono::milliseconds cap(std::chrono::milliseconds limit) const;
  // The same clock, `by` sooner.
  Deadline earlier(Clock::duration by) const { return Deadline(_at - by, _now); }

 private:
  Clock::time_point _at;
  Now _now;
};

// "8 s", "2.5 s": whole seconds without a fraction, else tenths.
std::string secondsText(std::chrono::duration<double> span);

}  // namespace quorvane::doctor

#endif  // QUORVANE_DOCTOR_DEADLINE_H_
