// A test fixture that gives each test a fresh folder under the temporary
// folder and removes it, with everything in it, afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vusk_test_XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(root_, ec);
    }
    std::string path(std::string const& rel) const { return root_ + "/" + rel; }
    void write(std::string const& rel, std::string const& text) const { std::ofstream(path(rel)) << text; }

    std::string root_;
};
