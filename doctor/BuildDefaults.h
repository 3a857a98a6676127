#ifndef QUORVANE_DOCTOR_BUILDDEFAULTS_H_
#define QUORVANE_DOCTOR_BUILDDEFAULTS_H_

// Settings fixed when the package was built: the places libcups and this tree were built
// for, and the build options the checks hold the installed files to.
namespace quorvane::doctor {

extern const char* const kVersion;
// What `cups-config --serverroot` and `--serverbin` said at build time: the scheduler's
// defaults where its own files say nothing.
extern const char* const kDefaultServerRoot;
extern const char* const kDefaultServerBin;
// The helpers' directory, relative to the directory the doctor itself runs from, and as an
// absolute path for a copy of the doctor that runs from anywhere else (a build tree).
extern const char* const kHelperDirFromProgram;
extern const char* const kHelperDir;
// The ipptool file that subscribes the scheduler, as installed.
extern const char* const kSubscriptionTest;
// The example PAM service file, as installed.
extern const char* const kPamExample;
// QUORVANE_PAM_GROUP: quorvane-pam is 4750 root:kPamGroup, or 0755 when empty.
extern const char* const kPamGroup;

}  // namespace quorvane::doctor

#endif  // QUORVANE_DOCTOR_BUILDDEFAULTS_H_
