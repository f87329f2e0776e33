// Self-upgrade: every outside text reaches the programs it starts as one
// argument of an argument vector, never through a shell.
#include "control/dralox_upgrade.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "core/exception.h"
#include "core/utils.h"
#include "net/services_api.h"
#include "net/vuskcurl.h"

// Fetches a package and its detached signature into a fresh private folder, verifies the
// signature, unpacks the archive and runs the install script inside it. UpgradeDralox leads
// through these steps in order, and each failure ends the upgrade with an error while the folder
// is removed on the way out. The signing key and the highest version installed so far are
// process-wide and share one mutex. A key has to be set before an upgrade is accepted, and a
// package that states a version must not be older than the floor.
extern char** environ;

namespace {

// A package or signature longer than these is no upgrade of ours: the
// download ends there rather than filling the disk.
constexpr long long kUpgradePackageLimit = 1LL << 30;
constexpr long long kUpgradeSignatureLimit = 64LL << 10;
// A download slower than this over the low-speed time has stalled.
constexpr long long kUpgradeLowSpeedBytes = 1024;
constexpr int kUpgradeLowSpeedSeconds = 60;
std::atomic<int> upgrade_low_speed_seconds{kUpgradeLowSpeedSeconds};

std::mutex upgrade_key_mutex;
std::string upgrade_key_pem;
std::string upgrade_installed_version;  // the highest installed since start; guarded by upgrade_key_mutex

// The numbers of a version text, or false when it is none.
bool upgrade_version_parts(std::string const& text, std::vector<unsigned long long>& parts) {
    parts.clear();
    std::string digits;
    // The loop runs one step past the end so that the last number is stored like those before a
    // dot. "1.20" gives 1 and 20, while "", ".1", "1." and "1..2" meet an empty number and are
    // refused.
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            digits += text[i];
            // Eighteen digits fit in 64 bits, so stoull below cannot throw for a number out of
            // range.
            if (digits.size() > 18) return false;
            continue;
        }
        if (digits.empty() || (i < text.size() && text[i] != '.')) return false;
        parts.push_back(std::stoull(digits));
        digits.clear();
    }
    return !parts.empty();
}

std::string upgrade_trim(std::string const& text) {
    size_t const b = text.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    return text.substr(b, text.find_last_not_of(" \t\r\n") - b + 1);
}

bool upgrade_name_ok(std::string const& name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The allowed characters leave out the slash, so the name adds no directory level, and also
    // "?", so a URL with a query is refused.
    for (char c : name) {
        bool const ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    size_t const dot = name.rfind('.');
    // The part before the last dot becomes the folder name, so it must not be empty: ".tbz" is
    // refused.
    return dot != std::string::npos && dot > 0;
}

std::string upgrade_read(std::string const& path) {
    // A file that cannot be opened reads as an empty string, with no error raised. The whole
    // content is held in memory.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool upgrade_signature_ok(std::string const& pem, std::string const& data, std::string const& signature) {
    // The BIO reads straight from pem without copying it, so pem must outlive it. Each failure
    // from here on counts as an invalid signature.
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
    // EVP_DigestVerify takes the message in one call, which Ed25519 and Ed448 need, hence the data
    // as one string. Failures can be negative as well as 0, so the result is compared with 1.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<unsigned char const*>(signature.data()), signature.size(),
                            reinterpret_cast<unsigned char const*>(data.data()), data.size()) == 1;
}

// Runs args in folder and waits; the exit status, or -1 when it did not run.
int upgrade_run_in(std::string const& folder, std::vector<std::string> args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The folder changes in the child alone; the working folder of this process, shared by its
    // threads, stays as it is.
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    std::vector<char*> argv;
    // The pointers refer into args, which is this function's own copy and must not change until
    // the program has been spawned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so the first argument has to be a path to the program.
    int const spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        // A signal can interrupt the wait while the child still runs, so that case waits again.
        if (errno != EINTR) return -1;
    }
    // A child ended by a signal has no exit status and gives -1, which callers testing for 0 take
    // as a failure.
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
    // The key is parsed before the stored one is touched, so a bad text leaves the earlier key in
    // force. An empty text removes the key, after which UpgradeDralox refuses to run.
    if (!pem.empty()) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                      &BIO_free);
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
            bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr, &EVP_PKEY_free);
        if (!key) QZ_FAIL("The upgrade signing key is not a PEM public key");
    }
    std::lock_guard<std::mutex> g(upgrade_key_mutex);
    upgrade_key_pem = pem;
}

bool compare_upgrade_versions(std::string const& a, std::string const& b, int& out) {
    std::vector<unsigned long long> x, y;
    if (!upgrade_version_parts(a, x) || !upgrade_version_parts(b, y)) return false;
    size_t const n = std::max(x.size(), y.size());
    // The shorter version is filled with zeros, so "1.2" equals "1.2.0". Parts compare as numbers,
    // which puts "1.10" above "1.9". When either text is no version, out is left unchanged.
    x.resize(n, 0);
    y.resize(n, 0);
    out = x < y ? -1 : x > y ? 1 : 0;
    return true;
}

void forget_installed_upgrade_versions() {
    std::lock_guard<std::mutex> g(upgrade_key_mutex);
    upgrade_installed_version.clear();
}

std::string upgrade_version_floor() {
    std::string const own = upgrade_trim(PkgVersion());
    std::lock_guard<std::mutex> g(upgrade_key_mutex);
    int order = 0;
    // Until the restart this process still reports its old version. With 1.4 running and 1.6
    // already installed the floor is therefore 1.6, and a 1.5 package cannot replace it.
    if (!upgrade_installed_version.empty() && compare_upgrade_versions(upgrade_installed_version, own, order) &&
        order > 0) {
        return upgrade_installed_version;
    }
    return own;
}

void set_upgrade_low_speed_time(int seconds) {
    // Values below 1 bring back the default of 60 seconds.
    upgrade_low_speed_seconds = seconds >= 1 ? seconds : kUpgradeLowSpeedSeconds;
}

int upgrade_low_speed_time() { return upgrade_low_speed_seconds.load(); }

std::string upgrade_public_key() {
    std::lock_guard<std::mutex> g(upgrade_key_mutex);
    return upgrade_key_pem;
}

}  // namespace quarlo

void UpgradeDralox(char const* url, std::function<bool()> const& abort) {
    // The key is copied once, so a change made during the download does not affect this upgrade.
    std::string const pem = quarlo::upgrade_public_key();
    if (pem.empty()) QZ_FAIL("Upgrade refused: no package signing key is configured");
    std::string const u = url != nullptr ? url : "";
    size_t const slash = u.rfind('/');
    if (slash == std::string::npos) QZ_FAIL("Invalid download URL");
    if (u.rfind("https://", 0) != 0) QZ_FAIL("Invalid download URL: upgrades are fetched over HTTPS only");
    std::string const name = u.substr(slash + 1);
    if (!upgrade_name_ok(name)) QZ_FAIL("Invalid package name");

    // mkdtemp replaces the X characters in place, so this must be a writable array. The folder it
    // makes is open to its owner alone.
    char pattern[] = "/tmp/quarlo_upgrade.XXXXXX";
    char* made = mkdtemp(pattern);
    if (made == nullptr) QZ_FAIL("Unable to create upgrade directory");
    // Declared right after the folder exists, so that its destructor covers each failure from here
    // on.
    UpgradeFolder folder{made};
    std::string const package = folder.path + "/" + name;
    std::string const signature = package + ".sig";

    VuskCurl curl("UpgradeDralox");
    // No time limit on the whole download, but one on a server that stops sending.
    curl->set_low_speed(kUpgradeLowSpeedBytes, upgrade_low_speed_seconds.load());
    if (abort) curl->set_abort_check(abort);
    curl->set_response_limit(kUpgradePackageLimit);
    curl->DownloadTo(package.c_str());
    if (curl->Get(u.c_str(), 0) != 200) QZ_FAIL("Unable to download upgrade package");
    // The same transfer object fetches both files, so the limit and the target are set anew before
    // the second request.
    curl->set_response_limit(kUpgradeSignatureLimit);
    curl->DownloadTo(signature.c_str());
    if (curl->Get((u + ".sig").c_str(), 0) != 200) QZ_FAIL("Unable to download upgrade signature");
    // This has to precede the extraction: until it passes, the archive is just bytes from the
    // network and neither tar nor its script may touch them.
    if (!upgrade_signature_ok(pem, upgrade_read(package), upgrade_read(signature))) {
        QZ_FAIL("Upgrade package signature is not valid");
    }

    // The bare name works because tar runs inside the folder. Run as root, tar would otherwise
    // give the files the owners recorded in the archive.
    if (upgrade_run_in(folder.path, {"/usr/bin/tar", "-x", "-j", "--no-same-owner", "-f", name}) != 0) {
        QZ_FAIL("Unable to extract upgrade package");
    }
    // The archive must unpack into a folder named like itself without the last extension:
    // "pkg-2.1.tbz" needs "pkg-2.1".
    std::string const packageFolder = folder.path + "/" + name.substr(0, name.rfind('.'));
    // The version, when the package carries one, came with the signed bytes.
    std::string const versionFile = packageFolder + "/VERSION";
    std::string version;
    if (IsFile(versionFile.c_str())) {
        version = upgrade_trim(upgrade_read(versionFile));
        std::string const floor = quarlo::upgrade_version_floor();
        int order = 0;
        if (!quarlo::compare_upgrade_versions(version, floor, order)) {
            QZ_FAIL("Upgrade package version is not a version");
        }
        // An equal version passes, so the same package can be installed again.
        if (order < 0) QZ_FAIL("Upgrade package version %s is older than %s", version.c_str(), floor.c_str());
    }
    std::string const script = packageFolder + "/install_live";
    if (!IsFile(script.c_str())) QZ_FAIL("Unable to install upgrade package");
    if (upgrade_run_in(packageFolder, {script}) != 0) QZ_FAIL("Unable to install upgrade package");
    if (!version.empty()) {
        // The record is compared again under the mutex, as another upgrade may have stored a
        // higher version since the floor was read. It moves upwards here, and a package without a
        // version leaves it alone.
        std::lock_guard<std::mutex> g(upgrade_key_mutex);
        int order = 0;
        if (upgrade_installed_version.empty() ||
            (quarlo::compare_upgrade_versions(version, upgrade_installed_version, order) && order > 0)) {
            upgrade_installed_version = version;
        }
    }
    elog("Upgrade complete, restart to use new version");
}
