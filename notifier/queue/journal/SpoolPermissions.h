#ifndef QUORVANE_NOTIFIER_SPOOLPERMISSIONS_H_
#define QUORVANE_NOTIFIER_SPOOLPERMISSIONS_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

// Who may own the spool and its journals. A journal is trusted as it stands: every record in
// it goes to the server as an event of this host. So the spool directory must be the
// notifier's user's own and closed to everyone else's writes (else anyone could plant or swap
// a journal in it, sticky bit or not), and a journal must belong to that user, have no other
// name and be writable by nobody else. The notifier refuses the queue on any of these, with one
// ERROR line, and forwards without it; quorvane-doctor reports them with the same words.
//
// Each function returns what is wrong, as a phrase for the log ("owned by uid 65534, not by
// uid 7"), or an empty string when nothing is.
namespace quorvane::notifier {

// A spool directory, from an fstat of it, for a notifier running as `uid`.
std::string spoolDirectoryFault(const struct stat& st, uid_t uid);
// The spool directory at `path` (followed if a symbolic link), for a notifier running as `uid`:
// also that it exists and that the process may create files in it.
std::string spoolDirectoryFault(const std::string& path, uid_t uid);

// An existing journal, from an fstat of its open descriptor, for a notifier running as `uid`.
std::string journalFileFault(const struct stat& st, uid_t uid);

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_SPOOLPERMISSIONS_H_
