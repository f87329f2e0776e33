// Self-upgrade: every outside text reaches the programs it starts as one
// argument of an argument vector, never through a shell.
#include "control/dralox_upgrade.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "core/exception.h"
#include "core/utils.h"
#include "net/vuskcurl.h"

extern char** environ;

namespace {

std::mutex upgrade_key_mutex;
std::string upgrade_key_pem;

bool upgrade_name_ok(std::string const& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        bool const ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    size_t const dot = name.rfind('.');
    return dot != std::string::npos && dot > 0;
}

std::string upgrade_read(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool upgrade_signature_ok(std::string const& pem, std::string const& data, std::string const& signature) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    if (!bio) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                            &EVP_PKEY_free);
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 and Ed448 keys sign the message itself, the others its SHA-256.
    int const id = EVP_PKEY_get_id(key.get());
    EVP_MD const* md = (id == EVP_PKEY_ED25519 || id == EVP_PKEY_ED448) ? nullptr : EVP_sha256();
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<unsigned char const*>(signature.data()), signature.size(),
                            reinterpret_cast<unsigned char const*>(data.data()), data.size()) == 1;
}

// Runs args in folder and waits; the exit status, or -1 when it did not run.
int upgrade_run_in(std::string const& folder, std::vector<std::string> args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int const spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Removes the private folder however the upgrade ends.
struct UpgradeFolder {
    std::string path;
    ~UpgradeFolder() {
        if (!path.empty()) NukeDir(path.c_str());
    }
};

}  // namespace

namespace quarlo {

void set_upgrade_public_key(std::string const& pem) {
    std::lock_guard<std::mutex> g(upgrade_key_mutex);
    upgrade_key_pem = pem;
}

std::string upgrade_public_key() {
    std::lock_guard<std::mutex> g(upgrade_key_mutex);
    return upgrade_key_pem;
}

}  // namespace quarlo

void UpgradeDralox(char const* url) {
    std::string const pem = quarlo::upgrade_public_key();
    if (pem.empty()) QZ_FAIL("Upgrade refused: no package signing key is configured");
    std::string const u = url != nullptr ? url : "";
    size_t const slash = u.rfind('/');
    if (slash == std::string::npos) QZ_FAIL("Invalid download URL");
    if (u.rfind("https://", 0) != 0) QZ_FAIL("Invalid download URL: upgrades are fetched over HTTPS only");
    std::string const name = u.substr(slash + 1);
    if (!upgrade_name_ok(name)) QZ_FAIL("Invalid package name");

    char pattern[] = "/tmp/quarlo_upgrade.XXXXXX";
    char* made = mkdtemp(pattern);
    if (made == nullptr) QZ_FAIL("Unable to create upgrade directory");
    UpgradeFolder folder{made};
    std::string const package = folder.path + "/" + name;
    std::string const signature = package + ".sig";

    VuskCurl curl("UpgradeDralox");
    curl->DownloadTo(package.c_str());
    if (curl->Get(u.c_str(), 0) != 200) QZ_FAIL("Unable to download upgrade package");
    curl->DownloadTo(signature.c_str());
    if (curl->Get((u + ".sig").c_str(), 0) != 200) QZ_FAIL("Unable to download upgrade signature");
    if (!upgrade_signature_ok(pem, upgrade_read(package), upgrade_read(signature))) {
        QZ_FAIL("Upgrade package signature is not valid");
    }

    if (upgrade_run_in(folder.path, {"/usr/bin/tar", "-x", "-j", "--no-same-owner", "-f", name}) != 0) {
        QZ_FAIL("Unable to extract upgrade package");
    }
    std::string const packageFolder = folder.path + "/" + name.substr(0, name.rfind('.'));
    std::string const script = packageFolder + "/install_live";
    if (!IsFile(script.c_str())) QZ_FAIL("Unable to install upgrade package");
    if (upgrade_run_in(packageFolder, {script}) != 0) QZ_FAIL("Unable to install upgrade package");
    elog("Upgrade complete, restart to use new version");
}
