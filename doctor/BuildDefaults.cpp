#include "BuildDefaults.h"

// The values come from CMake (doctor/CMakeLists.txt), as compile definitions of this file only.
namespace quorvane::doctor {

const char* const kVersion = QUORVANE_VERSION;
const char* const kDefaultServerRoot = QUORVANE_CUPS_SERVERROOT;
const char* const kDefaultServerBin = QUORVANE_CUPS_SERVERBIN;
const char* const kHelperDirFromProgram = QUORVANE_HELPER_DIR_FROM_PROGRAM;
const char* const kHelperDir = QUORVANE_HELPER_DIR;
const char* const kSubscriptionTest = QUORVANE_SUBSCRIPTION_TEST;
const char* const kPamExample = QUORVANE_PAM_EXAMPLE;
const char* const kPamGroup = QUORVANE_PAM_GROUP;

}  // namespace quorvane::doctor
