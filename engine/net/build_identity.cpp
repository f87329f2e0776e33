// The build-identity texts sent to the service at login and vusk start. The
// revision comes from the build (VUSK_GIT_REVISION); "_M" follows it.
#include "net/services_api.h"

#ifndef VUSK_GIT_REVISION
#define VUSK_GIT_REVISION "0000000000000000000000000000000000000000"
#endif

namespace {
// Receivers trim the blanks; the lengths are what the service expects.
constexpr char kSoftware[] = "dralox_linux_64                              ";
constexpr char kVersion[] = "20010700                     ";
constexpr char kGitHash[] = VUSK_GIT_REVISION "_M";
static_assert(sizeof kSoftware - 1 == 45);
static_assert(sizeof kVersion - 1 == 29);
static_assert(sizeof kGitHash - 1 == 42);
}  // namespace

char const* PkgSoftware() { return kSoftware; }
char const* PkgVersion() { return kVersion; }
char const* PkgGitHash() { return kGitHash; }
