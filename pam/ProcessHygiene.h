#ifndef QUORVANE_PAM_PROCESSHYGIENE_H_
#define QUORVANE_PAM_PROCESSHYGIENE_H_

#include "CallerCheck.h"

namespace quorvane::pam {

// The name the process goes by in ps and in the logs, whatever it was started as.
constexpr char kProcessName[] = "quorvane-pam";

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
// Also names the process kProcessName and makes "/" its current directory.
void restrictProcess();

// Overwrites the argument strings, which ps and /proc/PID/cmdline show and the caller chose,
// with kProcessName (cut to fit the space they took) and NUL bytes. Anything needed of them
// must be copied first. Leaves them alone unless they lie one after the other, as the kernel
// lays them out.
void hideArguments(int argc, char** argv);

// True when the process runs with rights its caller lacks: the kernel marked the start as
// secure (setuid, setgid, file capabilities), or the effective ids differ from the real ones.
bool runsPrivileged();

// The environment every privileged run gets instead of the caller's, so that no variable of
// the caller steers a PAM module, the dynamic loader of a helper or the C library: a fixed
// PATH for modules that start helpers, and the C locale, whose texts the reply carries.
void replaceEnvironment();

// What a privileged run does once its caller has been accepted, before it reads a byte: from
// here on nothing the caller set may change how the PAM modules behave, and the caller may no
// longer stop, kill or inspect the process. Otherwise a member of the allowed group could,
// say, make pam_faillock's tally writes fail with a file size limit, or stop the process while
// it holds the lock on a user's tally file, which hangs every service that uses pam_faillock
// for that user. In order: becomeRoot, resetSignals, resetLimits, closeInheritedDescriptors,
// leaveCallerControlGroup (see ControlGroup.h), resetScheduling, leaveCallerSession. Raises
// PamError when one of the steps that must succeed fails.
void takeOverProcess(const Caller& caller);

// Real, effective and saved ids all root's and no supplementary groups: a caller may signal
// a process whose real or saved uid is its own, and files that modules create get the
// process's gid. Also marks the process not dumpable, so that the caller cannot read its
// memory through /proc. Raises PamError ("Failed to become root.") when any step fails.
void becomeRoot();

// Every signal to its default action, none blocked, and no interval timer left running
// (they survive exec, so a caller could have one end the process at a chosen moment). Then
// ignores the signals that others than root can still send without a permission check: the
// terminal's SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGTTIN and SIGTTOU, which reach the whole
// foreground process group of a terminal the caller may control, and SIGPIPE, which the
// caller raises by closing its end of standard output or error while a module still talks.
void resetSignals();

// The limits the PAM stack needs: no bound on file size, CPU time, data and address space, an
// 8 MiB stack and 1024 descriptors (what select() can handle). Raises PamError ("Failed to
// raise the resource limits.") when one reads back lower.
void resetLimits();

// Closes every descriptor from 3 up. Raises PamError ("Failed to close inherited
// descriptors.") when that cannot be done.
void closeInheritedDescriptors();

// The normal scheduling policy, nice value 0, the default I/O priority and every CPU, so that
// a caller cannot slow the process down while it holds a lock others wait for, and an OOM
// score adjustment of 0, so that a caller cannot make it the first process the kernel kills
// when memory runs out. Best effort: where root may not raise priorities (a container), a
// slow check is better than none.
void resetScheduling();

// A session of its own (setsid), so that no process of the caller's session can send it
// SIGCONT, which needs no other permission, and no terminal of the caller's reaches it. A
// process group leader forks first: the parent waits for the child and exits with its status,
// and the child goes on. Raises PamError ("Failed to leave the caller's session.") when that
// cannot be done.
void leaveCallerSession();

}  // namespace quorvane::pam

#endif  // QUORVANE_PAM_PROCESSHYGIENE_H_
