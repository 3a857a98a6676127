#ifndef QUORVANE_PAM_PROCESSHYGIENE_H_
#define QUORVANE_PAM_PROCESSHYGIENE_H_

namespace quorvane::pam {

// The first steps of a program that may run with more rights than its caller (installed
// setuid root so that PAM modules can read the shadow database). The caller chose
// everything the process inherits; none of it may reach what runs with root's rights.

// Opens /dev/null on whichever of descriptors 0, 1 and 2 is closed. Otherwise the first file
// a PAM module opens would become standard output or error and receive the reply or an error
// line. Ends the process with status 1, having written nothing, when /dev/null cannot be
// opened. Must run before anything else touches a descriptor or a stdio stream.
void openStandardDescriptors();

// Files created from here on are private to their owner (PAM modules that keep failure
// counts or logs create them), and a crash leaves no core file that could hold a password.
void restrictProcess();

// True when the process runs with rights its caller lacks: the kernel marked the start as
// secure (setuid, setgid, file capabilities), or the effective ids differ from the real ones.
bool runsPrivileged();

// The environment every privileged run gets instead of the caller's, so that no variable of
// the caller steers a PAM module, the dynamic loader of a helper or the C library: a fixed
// PATH for modules that start helpers, and the C locale, whose texts the reply carries.
void replaceEnvironment();

}  // namespace quorvane::pam

#endif  // QUORVANE_PAM_PROCESSHYGIENE_H_
