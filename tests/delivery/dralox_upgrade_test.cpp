// Self-upgrade: a package signed with openssl installs; a wrong signature, a
// missing key, hostile names and plain-HTTP or slash-less URLs run nothing.
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "control/dralox_upgrade.h"
#include "core/utils.h"
#include "delivery/boxcurl.h"

namespace {

// Serves files by URL to the upgrade's handle and records what was asked.
class UpgradeFileBox : public quarlo::BoxInterface {
public:
    // Looks the URL up by exact match and ignores the other arguments. The URL is recorded before
    // the lookup, so a request that ends in 404 counts as asked too; in that case reply is left as
    // it was.
    int respond(std::string& reply, std::string const&, quarlo::CurlParams const&, std::string const&,
                std::string const& url, std::string const&, std::string const&) override {
        asked.push_back(url);
        auto it = files.find(url);
        if (it == files.end()) return 404;
        reply = it->second;
        return 200;
    }
    // Full URL to the raw bytes served. A package and its signature are two entries, the second
    // under the same URL with ".sig" appended.
    std::map<std::string, std::string> files;
    std::vector<std::string> asked;
};

// Reads the whole file as binary. A file that can't be opened gives "", which the version test
// relies on: an absent marker reads as "nothing ran".
std::string upgrade_test_read(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives each test its own scratch folder, a fresh P-256 key pair and one signed package, served
// from memory by the box. The package's install script writes the marker file, so the marker shows
// whether a script ran and what it wrote. Tests may change the box's files after SetUp, since the
// fixture shares ownership of it.
class DraloxUpgrade : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this has to be a writable array, and dir is copied
        // from it only after the call.
        char pattern[] = "/tmp/vusk_upgrade_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        marker = dir + "/installed";
        ASSERT_TRUE(run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                         dir + "/key.pem"}));
        ASSERT_TRUE(run({"openssl", "pkey", "-in", dir + "/key.pem", "-pubout", "-out", dir + "/pub.pem"}));
        ASSERT_TRUE(run({"mkdir", "-p", dir + "/pkg/engine-2"}));
        // The script records its working directory, which tells a test where the package was
        // unpacked. The temporary stream closes at the end of the statement, so the script is
        // complete on disk before tar reads it.
        std::ofstream(dir + "/pkg/engine-2/install_live") << "#!/bin/sh\necho \"$(pwd)\" > '" << marker << "'\n";
        ASSERT_TRUE(run({"chmod", "755", dir + "/pkg/engine-2/install_live"}));
        ASSERT_TRUE(run({"tar", "-c", "-j", "-f", dir + "/engine-2.tbz", "-C", dir + "/pkg", "engine-2"}));
        // The signature covers the compressed archive's bytes, so it has to be made after tar has
        // written them.
        ASSERT_TRUE(run({"openssl", "dgst", "-sha256", "-sign", dir + "/key.pem", "-out", dir + "/engine-2.tbz.sig",
                         dir + "/engine-2.tbz"}));
        box = std::make_shared<UpgradeFileBox>();
        box->files[url] = upgrade_test_read(dir + "/engine-2.tbz");
        box->files[url + ".sig"] = upgrade_test_read(dir + "/engine-2.tbz.sig");
        quarlo::inject_box(box, {"UpgradeDralox"});
        quarlo::set_upgrade_public_key(upgrade_test_read(dir + "/pub.pem"));
    }
    void TearDown() override {
        // The box and the key are set outside the fixture object, so they are taken back here, or
        // they would carry over into later tests.
        quarlo::inject_box(nullptr, {"UpgradeDralox"});
        quarlo::set_upgrade_public_key("");
        NukeDir(dir.c_str());
    }
    static bool run(std::vector<std::string> const& args) {
        std::string out;
        return runCommand(args, &out) == 0;
    }
    // A signed package named name (with an extension) whose folder holds
    // version as its VERSION file; its URL.
    std::string versioned(std::string const& name, std::string const& version) {
        // "old-1.tbz" gives "old-1", used both as the folder inside the archive and as the text
        // the script writes, so the marker names the package that ran.
        std::string const stem = name.substr(0, name.rfind('.'));
        std::string const folder = dir + "/versioned/" + stem;
        // EXPECT rather than ASSERT here, because a fatal assertion returns without a value and
        // this method returns a string.
        EXPECT_TRUE(run({"mkdir", "-p", folder}));
        std::ofstream(folder + "/install_live") << "#!/bin/sh\necho " << stem << " > '" << marker << "'\n";
        std::ofstream(folder + "/VERSION") << version << "\n";
        EXPECT_TRUE(run({"chmod", "755", folder + "/install_live"}));
        EXPECT_TRUE(run({"tar", "-c", "-j", "-f", dir + "/" + name, "-C", dir + "/versioned", stem}));
        EXPECT_TRUE(run({"openssl", "dgst", "-sha256", "-sign", dir + "/key.pem", "-out", dir + "/" + name + ".sig",
                         dir + "/" + name}));
        std::string const u = "https://updates.invalid/dralox/" + name;
        box->files[u] = upgrade_test_read(dir + "/" + name);
        box->files[u + ".sig"] = upgrade_test_read(dir + "/" + name + ".sig");
        return u;
    }
    // The error text of an upgrade, or "" when it returned.
    static std::string upgrade(std::string const& u) {
        try {
            UpgradeDralox(u.c_str());
        } catch (Error* e) {
            // The error is thrown as a pointer that the catcher owns, so its text is copied before
            // the delete.
            std::string const text = e->what();
            delete e;
            return text;
        }
        return "";
    }

    std::string dir;
    std::string marker;
    std::string const url = "https://updates.invalid/dralox/engine-2.tbz";
    std::shared_ptr<UpgradeFileBox> box;
};

}  // namespace

TEST_F(DraloxUpgrade, SignedPackageInstallsInItsOwnFolderAndLeavesNothing) {
    EXPECT_EQ(upgrade(url), "");
    std::string const where = upgrade_test_read(marker);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(where.rfind("/tmp/quarlo_upgrade.", 0), 0u) << where;
    // The newline from echo is part of the search, so the path must end in "/engine-2".
    EXPECT_NE(where.find("/engine-2\n"), std::string::npos) << where;
    EXPECT_FALSE(IsFile((where.substr(0, where.size() - 1) + "/install_live").c_str())) << "the folder is removed";
}

TEST_F(DraloxUpgrade, RefusalsRunNothing) {
    struct Case {
        char const* name;
        std::string url;
        char const* error;
        bool fetches;  // whether anything may be downloaded before the refusal
    } const cases[] = {
        {"no slash", "engine-2.tbz", "Invalid download URL", false},
        {"plain http", "http://updates.invalid/engine-2.tbz", "Invalid download URL", false},
        {"semicolon", "https://updates.invalid/a;touch x.tbz", "Invalid package name", false},
        {"command substitution", "https://updates.invalid/$(touch x).tbz", "Invalid package name", false},
        {"no extension", "https://updates.invalid/engine", "Invalid package name", false},
        {"missing package", "https://updates.invalid/other.tbz", "Unable to download upgrade package", true},
    };
    for (auto const& c : cases) {
        box->asked.clear();
        // Only the beginning is compared, so an error may carry more detail after the expected
        // text.
        EXPECT_EQ(upgrade(c.url).rfind(c.error, 0), 0u) << c.name;
        if (!c.fetches) {
            EXPECT_TRUE(box->asked.empty()) << c.name;
        }
    }
    // A signature made by another key.
    ASSERT_TRUE(run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                     dir + "/other.pem"}));
    ASSERT_TRUE(run({"openssl", "dgst", "-sha256", "-sign", dir + "/other.pem", "-out", dir + "/other.sig",
                     dir + "/engine-2.tbz"}));
    // The package itself stays the same and only its signer differs, so the refusal can come only
    // from the signature.
    box->files[url + ".sig"] = upgrade_test_read(dir + "/other.sig");
    EXPECT_EQ(upgrade(url), "Upgrade package signature is not valid");
    // No key: refused before any download.
    quarlo::set_upgrade_public_key("");
    box->asked.clear();
    EXPECT_EQ(upgrade(url), "Upgrade refused: no package signing key is configured");
    EXPECT_TRUE(box->asked.empty());
    EXPECT_FALSE(IsFile(marker.c_str()));
    // "touch x" in the names above would create this file in the working directory if a name ever
    // reached a shell.
    EXPECT_FALSE(IsFile("x"));
}

// Versions are numbers separated by dots, compared number by number.
TEST(UpgradeVersion, ComparesNumberByNumber) {
    // "2.1.3" is below "2.1.10" because 3 is less than 10, though as text it would sort after. A
    // missing part counts as 0, so "20010700" equals "20010700.0". Empty parts, letters and a
    // number above 9223372036854775807 make a version not comparable.
    struct Case {
        char const* a;
        char const* b;
        int order;  // 2: not comparable
    } const cases[] = {
        {"2.1.3", "2.1.10", -1}, {"20010700", "20010700.0", 0}, {"3", "2.9", 1}, {"20010800", "20010700", 1},
        {"", "1", 2},           {"2..1", "1", 2},              {"v2", "1", 2}, {"1.2-rc", "1", 2},
        {"1.", "1", 2},         {"9999999999999999999", "1", 2},
    };
    for (auto const& c : cases) {
        int order = 7;
        bool const ok = quarlo::compare_upgrade_versions(c.a, c.b, order);
        EXPECT_EQ(ok ? order : 2, c.order) << c.a << " vs " << c.b;
    }
    // Random bytes (a VERSION file is outside input) give an answer, never a crash.
    srand(99);
    for (int i = 0; i < 2000; ++i) {
        std::string text(static_cast<size_t>(rand() % 40), '\0');
        // Odd rounds use only digits and dots, which come closer to real versions; even rounds use
        // any byte, including NUL. The % 11 keeps the index off the literal's terminator.
        for (char& ch : text) ch = static_cast<char>(i % 2 ? "0123456789."[rand() % 11] : rand() % 256);
        int order = 7;
        // 7 is no valid order, so a comparison that reports success without setting the result is
        // noticed.
        if (quarlo::compare_upgrade_versions(text, "20010700", order)) {
            EXPECT_NE(order, 7) << text;
        }
    }
}

// A package that carries a version installs only when that version is not
// below the engine's own and those installed before: an older signed
// package offered again runs nothing.
TEST_F(DraloxUpgrade, SignedVersionMustNotGoDown) {
    // The installed versions outlive a single test, so they are forgotten before and after.
    quarlo::forget_installed_upgrade_versions();
    EXPECT_EQ(quarlo::upgrade_version_floor(), "20010700");
    // The order of the steps matters. Installing 20010800 raises the floor, so 20010750 is refused
    // although it is above the initial 20010700, while 20010800 itself is accepted again.
    struct Step {
        char const* name;
        char const* version;
        char const* error;  // "" installs
    } const steps[] = {
        {"old-1.tbz", "20010600", "Upgrade package version 20010600 is older than 20010700"},
        {"odd-1.tbz", "next", "Upgrade package version is not a version"},
        {"new-1.tbz", "20010800", ""},
        {"back-1.tbz", "20010750", "Upgrade package version 20010750 is older than 20010800"},
        {"same-1.tbz", "20010800", ""},
    };
    for (auto const& step : steps) {
        SCOPED_TRACE(step.name);
        // Without this, a refused step would find the marker of an earlier install.
        unlink(marker.c_str());
        EXPECT_EQ(upgrade(versioned(step.name, step.version)), step.error);
        std::string const stem = std::string(step.name).substr(0, std::string(step.name).rfind('.'));
        EXPECT_EQ(upgrade_test_read(marker), *step.error == '\0' ? stem + "\n" : "");
    }
    EXPECT_EQ(quarlo::upgrade_version_floor(), "20010800");
    // A package without a version still installs.
    EXPECT_EQ(upgrade(url), "");
    quarlo::forget_installed_upgrade_versions();
    EXPECT_EQ(quarlo::upgrade_version_floor(), "20010700");
}
