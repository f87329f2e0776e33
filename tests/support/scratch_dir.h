// A private folder under the temporary folder for one test, removed with
// everything in it when the test is done.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace quarlo_test {

class ScratchDir {
public:
    // prefix names the folder ("vusk_captions" -> /tmp/vusk_captions_Ab12Cd).
    explicit ScratchDir(char const* prefix = "vusk_test") {
        std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "_XXXXXX")).string();
        if (mkdtemp(tmpl.data()) != nullptr) root_ = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    }
    ScratchDir(ScratchDir const&) = delete;
    ScratchDir& operator=(ScratchDir const&) = delete;
    std::string path(std::string const& name) const { return root_ + "/" + name; }

private:
    std::string root_;
};

}  // namespace quarlo_test
