#ifndef QUORVANE_PAM_ACCOUNTLOCK_H_
#define QUORVANE_PAM_ACCOUNTLOCK_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string_view>

namespace quorvane::pam {

// The slot in the lock file that stands for an account: its uid where the passwd database
// knows it, so that every spelling of one account shares it, and otherwise one of 65536 slots
// above every uid, chosen by the name, so that names nobody has cannot make the file grow.
std::uint64_t accountSlot(bool known, uid_t uid, std::string_view name);

// At most one PAM conversation at a time per account: a guesser who starts many checks at once
// gets no more answers per second than one who waits for each, and pam_faildelay's pause holds
// up every later check of the account. Holds an exclusive lock on byte `slot` of the file
// `path` (open file description locks, released when the descriptor closes, also when the
// process dies) for the lifetime of the object. The file is created root's and 0600 where it
// is missing; one that is not a regular file of root's, writable by no one else, is refused.
// Waits at most `wait` for another process to release the slot. Raises PamError ("Another
// check of this account is in progress." after the wait, "Failed to lock the account." when
// the file cannot be used).
class AccountLock {
 public:
  AccountLock(const char* path, std::uint64_t slot, std::chrono::milliseconds wait);
  ~AccountLock();
  AccountLock(const AccountLock&) = delete;
  AccountLock& operator=(const AccountLock&) = delete;

 private:
  int _fd = -1;
};

}  // namespace quorvane::pam

#endif  // QUORVANE_PAM_ACCOUNTLOCK_H_
