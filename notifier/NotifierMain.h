#ifndef QUORVANE_NOTIFIER_NOTIFIERMAIN_H_
#define QUORVANE_NOTIFIER_NOTIFIERMAIN_H_

namespace quorvane::notifier {

// The whole program: start-up checks, then the event loop on standard input. Returns the
// exit status: 1 for wrong usage or no default language, 0 at the end of input.
int notifierMain(int argc, char* argv[]);

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_NOTIFIERMAIN_H_
