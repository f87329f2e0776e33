// Where the engine's sources live, for tests that read files beside them. The
// path comes from the build (VUSK_ENGINE_SOURCE_DIR, set on this file alone),
// not from __FILE__: with a shared compiler cache the compiler may see this
// file under a relative path, which means nothing once the process runs.
#include "core/utils.h"

namespace quarlo::test {

std::string const& get_libvusk_folder() {
    static std::string const folder = VUSK_ENGINE_SOURCE_DIR;
    return folder;
}

}  // namespace quarlo::test
