#ifndef QUORVANE_NOTIFIER_INPUTPIPE_H_
#define QUORVANE_NOTIFIER_INPUTPIPE_H_

namespace quorvane::notifier {

// The scheduler writes notifications into the notifier's input pipe without waiting and drops
// whatever does not fit, so a burst that arrives faster than the notifier forwards it is lost
// unless the pipe can hold it. Raises the capacity of `fd` to the system's limit for
// unprivileged processes (/proc/sys/fs/pipe-max-size); anything that keeps it from doing so
// (not a pipe, no such file, the user's pipe quota spent) leaves the pipe as it was, silently.
void enlargeInputPipe(int fd);

// Whether bytes wait in `fd` now, so that a read would not block.
bool inputWaiting(int fd);

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_INPUTPIPE_H_
