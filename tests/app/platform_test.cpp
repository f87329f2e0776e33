// The platform layer without a toolkit: the preferences file and the secret
// stores (the fallback file, and the session keyring when the test runs
// under the keyring wrapper).
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <random>

#include "app_core_fakes.h"
#include "app_log.h"
#include "instance_lock.h"
#include "json_user_defaults.h"
#include "secret_store.h"
#include "support/scratch_dir.h"

namespace {

using camdralox::JsonUserDefaults;

// Binary mode keeps the bytes as they lie on disk, so the result can be compared with exactly what
// a test wrote. A file that cannot be opened gives an empty string, the same as an empty file.
std::string platform_read(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Uses lstat, so a link at the path reports its own mode and not that of its target. The mask
// drops the file type and keeps the permission bits: a regular file with st_mode 0100600 gives
// 0600. A failed lstat gives 0, which no expected mode here equals.
mode_t platform_mode(std::string const& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Swaps the log sink for the lifetime of the object and puts the previous one back at the end. The
// sink holds this object's address, so the object must stay where it was built. Captures that
// overlap must end in reverse order, or a finished one would be put back. No lock guards the
// lines.
struct PlatformLogCapture {
    std::vector<std::string> lines;
    camdralox::LogSink previous;
    PlatformLogCapture() {
        previous = camdralox::set_log_sink([this](int, std::string const& l) { lines.push_back(l); });
    }
    ~PlatformLogCapture() { camdralox::set_log_sink(previous); }
};

TEST(JsonUserDefaults, RoundTripAndAtomicWrite) {
    quarlo_test::ScratchDir dir("vusk_app_prefs");
    std::string const path = dir.path("cfg/CameraDralox/preferences.json");
    {
        JsonUserDefaults d(path);
        d.set(camdralox::kPrefsUsername, "op\u00e9");
        d.set(camdralox::kPrefsRememberMe, true);
        d.set(camdralox::kPrefsQualityLevel, 3);
        ASSERT_TRUE(d.synchronize());
        EXPECT_EQ(platform_mode(dir.path("cfg/CameraDralox")), 0700u);
        EXPECT_EQ(platform_mode(path), 0600u);
        // The file on disk holds three keys by now. Removing one and writing again must replace
        // the file as a whole, which the count of two after reloading shows.
        d.remove(camdralox::kPrefsQualityLevel);
        ASSERT_TRUE(d.synchronize());
    }
    // The first object is gone, so whatever this one returns was read from the file.
    JsonUserDefaults again(path);
    EXPECT_EQ(again.string(camdralox::kPrefsUsername), "op\u00e9");
    EXPECT_TRUE(again.boolean(camdralox::kPrefsRememberMe));
    EXPECT_FALSE(again.value(camdralox::kPrefsQualityLevel));
    EXPECT_EQ(again.keys().size(), 2u);
    // No temporary file is left beside it.
    EXPECT_EQ(access((path + ".broken").c_str(), F_OK), -1);
    int files = 0;
    for (auto const& e : std::filesystem::directory_iterator(dir.path("cfg/CameraDralox"))) files += e.is_regular_file();
    EXPECT_EQ(files, 1);
}

TEST(JsonUserDefaults, XdgConfigHomeNamesTheFolder) {
    char const* old = std::getenv("XDG_CONFIG_HOME");
    // Copied before setenv, which may invalidate the text that getenv returned. Afterwards the old
    // pointer is tested for null but not read, which is enough to tell an unset variable from an
    // empty one.
    std::string const saved = old ? old : "";
    setenv("XDG_CONFIG_HOME", "/some/where", 1);
    EXPECT_EQ(JsonUserDefaults::defaultPath(), "/some/where/CameraDralox/preferences.json");
    // The one-copy lock lies beside the preferences it guards.
    EXPECT_EQ(camdralox::InstanceLock::defaultFolder(), "/some/where/CameraDralox");
    if (old) setenv("XDG_CONFIG_HOME", saved.c_str(), 1); else unsetenv("XDG_CONFIG_HOME");
}

// One copy at a time: a second taker is told who holds the lock and takes
// nothing; the lock ends with its holder, whatever the way.
TEST(InstanceLock, OneHolderAtATime) {
    using camdralox::InstanceLock;
    quarlo_test::ScratchDir dir("vusk_app_lock");
    std::string const folder = dir.path("cfg/CameraDralox");
    // Starts at a value other than the expected one, so that Taken below has to come from the
    // call.
    InstanceLock::Result result = InstanceLock::Result::Unavailable;
    std::string detail;
    auto first = InstanceLock::take(folder, result, detail);
    ASSERT_TRUE(first != nullptr) << detail;
    EXPECT_EQ(result, InstanceLock::Result::Taken);
    EXPECT_EQ(platform_mode(folder), 0700u);
    EXPECT_EQ(platform_mode(folder + "/instance.lock"), 0600u);
    // The second taker is in the same process, so the lock has to tell holders apart and not just
    // processes. A record lock from fcntl would let this one through.
    EXPECT_TRUE(InstanceLock::take(folder, result, detail) == nullptr);
    EXPECT_EQ(result, InstanceLock::Result::Held);
    EXPECT_EQ(detail, std::to_string(getpid()));
    first.reset();
    auto again = InstanceLock::take(folder, result, detail);
    EXPECT_TRUE(again != nullptr);
    // Let go before the fork; a lock still held here would make the child's attempt fail and send
    // back 'n'.
    again.reset();

    // A holder that ends without a word (killed) lets go too.
    int ready[2];
    // The pipe makes the parent wait until the child has tried for the lock. Without it the parent
    // could get there first.
    ASSERT_EQ(pipe(ready), 0);
    pid_t const child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child works on its own variables and reports one byte through the pipe, leaving the
        // test assertions to the parent. It then sleeps in pause with the lock held; _exit would
        // end it without running destructors or the test runner's exit handlers.
        InstanceLock::Result r;
        std::string d;
        auto held = InstanceLock::take(folder, r, d);
        char const c = held ? 'y' : 'n';
        [[maybe_unused]] ssize_t const n = write(ready[1], &c, 1);
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(c, 'y');
    EXPECT_TRUE(InstanceLock::take(folder, result, detail) == nullptr);
    EXPECT_EQ(result, InstanceLock::Result::Held);
    EXPECT_EQ(detail, std::to_string(child));
    kill(child, SIGKILL);
    int status = 0;
    // kill returns before the child is necessarily gone. Waiting for it ensures that its
    // descriptors are closed, and so that the next attempt does not meet a lock still on its way
    // out.
    waitpid(child, &status, 0);
    EXPECT_TRUE(InstanceLock::take(folder, result, detail) != nullptr);

    // A lock file that is a link, or a folder that cannot be made: no lock,
    // said why.
    std::string const linked = dir.path("linked");
    ASSERT_TRUE(std::filesystem::create_directories(linked));
    // The target does not exist. Opening the lock through the link with creation allowed would
    // make it, which the access check below would notice.
    std::filesystem::create_symlink(dir.path("elsewhere"), linked + "/instance.lock");
    EXPECT_TRUE(InstanceLock::take(linked, result, detail) == nullptr);
    EXPECT_EQ(result, InstanceLock::Result::Unavailable);
    EXPECT_NE(detail.find("instance.lock"), std::string::npos) << detail;
    EXPECT_EQ(access(dir.path("elsewhere").c_str(), F_OK), -1);
    // A regular file in the place of a parent folder makes creating the subfolder fail for root
    // too, where permission bits would not.
    std::ofstream(dir.path("file")) << "x";
    EXPECT_TRUE(InstanceLock::take(dir.path("file/sub"), result, detail) == nullptr);
    EXPECT_EQ(result, InstanceLock::Result::Unavailable);
}

TEST(JsonUserDefaults, BrokenFileIsKeptAndUnwritableFolderIsReported) {
    quarlo_test::ScratchDir dir("vusk_app_prefs_bad");
    std::string const path = dir.path("preferences.json");
    // The last one nests deeper than the JSON reader goes.
    for (std::string const& broken : {std::string("{\"kPrefsUsername\": "), std::string("[1,2]"),
                                     std::string("\x00\xff\x13garbage", 10),
                                     "{\"kPrefsUsername\": " + std::string(100000, '[')}) {
        // The temporary stream closes at the end of the statement, so the bytes are on disk before
        // the preferences load. Each round also truncates the good file that the round before left
        // here.
        std::ofstream(path, std::ios::binary) << broken;
        // Set up before the preferences object, because the line about the broken file is logged
        // while that object is constructed.
        PlatformLogCapture log;
        JsonUserDefaults d(path);
        EXPECT_TRUE(d.keys().empty());
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_NE(log.lines[0].find(".broken"), std::string::npos);
        d.set(camdralox::kPrefsDraloxId, "cam");
        ASSERT_TRUE(d.synchronize());
        // Compares with this round's bytes, so a copy kept from an earlier round must have been
        // replaced. The third input was built with an explicit length of 10, which keeps its
        // leading zero byte in the comparison.
        EXPECT_EQ(platform_read(path + ".broken"), broken);
        EXPECT_EQ(JsonUserDefaults(path).string(camdralox::kPrefsDraloxId), "cam");
    }
    // A folder that cannot be made: false and a log line, the values stay.
    std::ofstream(dir.path("file")) << "x";
    PlatformLogCapture log;
    JsonUserDefaults d(dir.path("file/sub/preferences.json"));
    d.set(camdralox::kPrefsUsername, "op");
    EXPECT_FALSE(d.synchronize());
    ASSERT_FALSE(log.lines.empty());
    // Searching backwards from position 0 can match at the start alone, so this tests for a
    // prefix.
    EXPECT_EQ(log.lines.back().rfind("cannot write the preferences: ", 0), 0u) << log.lines.back();
    EXPECT_EQ(d.string(camdralox::kPrefsUsername), "op");
}

TEST(JsonUserDefaults, RandomBytesEndCleanly) {
    quarlo_test::ScratchDir dir("vusk_app_prefs_random");
    std::string const path = dir.path("preferences.json");
    // The fixed seed gives the same inputs on each run, so a failure can be repeated. Lengths run
    // from 0 to 199.
    std::mt19937 rng(1087);
    for (int i = 0; i < 200; ++i) {
        std::string bytes(rng() % 200, '\0');
        for (auto& b : bytes) b = static_cast<char>(rng());
        // Even rounds open like an object, to get the parser past the first character. An empty
        // string has no first byte to set.
        if (i % 2 == 0 && !bytes.empty()) bytes[0] = '{';
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        PlatformLogCapture log;
        JsonUserDefaults d(path);
        EXPECT_LE(log.lines.size(), 1u);
        camdralox::FileSecretStore secrets(path);
        std::string pw;
        int status = 0;
        // A loose mode is refused by itself, as a later test shows, so a file still at this path
        // is made private to let the lookup reach its contents. Not found and failed are both
        // accepted; finding a secret in noise is not.
        chmod(path.c_str(), 0600);
        EXPECT_NE(secrets.lookup(camdralox::kAppName, pw, status), camdralox::SecretStore::kFound);
    }
}

// The remember-me cases a secret store must hold.
void platform_secret_cases(camdralox::SecretStore& store) {
    using camdralox::QuarloKeychain;
    // The caller owns the store, so the shared pointer gets a deleter that does nothing. The store
    // must therefore outlive its use by the keychain, which ends with the setStore(nullptr) below.
    auto shared = std::shared_ptr<camdralox::SecretStore>(&store, [](camdralox::SecretStore*) {});
    QuarloKeychain::setStore(shared);
    std::vector<std::string> alerts;
    QuarloKeychain::setAlertSink([&](std::string const&, std::string const& m) { alerts.push_back(m); });
    // Clears what earlier cases may have left in the same store, so that the first lookup starts
    // from nothing.
    QuarloKeychain::RemovePassword(camdralox::kAppName);
    EXPECT_FALSE(QuarloKeychain::GetPassword(camdralox::kAppName));
    // Has characters of two, three and four bytes in UTF-8 and a trailing space, so recoding,
    // cutting or trimming would show.
    std::string const nonAscii = "cl\u00e9 \u00fcber \u4e2d\u6587 \U0001F511 ";
    EXPECT_TRUE(QuarloKeychain::SavePassword(camdralox::kAppName, nonAscii));
    EXPECT_EQ(QuarloKeychain::GetPassword(camdralox::kAppName).value_or(""), nonAscii);
    EXPECT_TRUE(QuarloKeychain::SavePassword(camdralox::kAppName, "second"));
    EXPECT_EQ(QuarloKeychain::GetPassword(camdralox::kAppName).value_or(""), "second");
    EXPECT_TRUE(QuarloKeychain::RemovePassword(camdralox::kAppName));
    EXPECT_FALSE(QuarloKeychain::GetPassword(camdralox::kAppName));
    EXPECT_TRUE(QuarloKeychain::RemovePassword(camdralox::kAppName));  // nothing to remove is success
    // Leaves one item behind on purpose: the callers look at the stored account or count the items
    // afterwards.
    EXPECT_TRUE(QuarloKeychain::SavePassword(camdralox::kAppName, "kept"));
    EXPECT_TRUE(alerts.empty());
    // The sink refers to the local list of alerts, so it must be taken out before this function
    // returns.
    QuarloKeychain::setAlertSink(nullptr);
    QuarloKeychain::setStore(nullptr);
}

// The remember-me rule over a real store.
void platform_remember_cases(std::shared_ptr<camdralox::SecretStore> store) {
    apptest::CoreRig rig;
    // Goes in after the rig is built, so that this store is the one in place when the cases run.
    camdralox::QuarloKeychain::setStore(std::move(store));
    apptest::remember_me_cases(rig);
}

TEST(FileSecretStore, PrivateFileRoundTrips) {
    quarlo_test::ScratchDir dir("vusk_app_secret");
    std::string const path = dir.path("data/CameraDralox/secrets/secrets.json");
    auto shared = std::make_shared<camdralox::FileSecretStore>(path);
    platform_remember_cases(shared);
    camdralox::FileSecretStore& store = *shared;
    platform_secret_cases(store);
    EXPECT_EQ(platform_mode(path), 0600u);
    EXPECT_EQ(platform_mode(dir.path("data/CameraDralox/secrets")), 0700u);
    std::string const text = platform_read(path);
    EXPECT_EQ(text.find("second"), std::string::npos);  // the old secret is gone, not appended
    // The secret file is a JSON object keyed by application name, so the preferences reader can
    // open it for a look at the stored account.
    Json::Value root = camdralox::JsonUserDefaults(path).value(camdralox::kAppName).value_or(Json::Value());
    EXPECT_EQ(root["account"].asString(), camdralox::kKeychainAccount);
}

TEST(FileSecretStore, RefusesLinksLooseModesAndDamagedFiles) {
    quarlo_test::ScratchDir dir("vusk_app_secret_bad");
    std::string const path = dir.path("secrets.json");
    std::string pw;
    int status = 0;
    {
        std::ofstream(dir.path("elsewhere")) << "{}";
        ASSERT_EQ(symlink(dir.path("elsewhere").c_str(), path.c_str()), 0);
        camdralox::FileSecretStore store(path);
        EXPECT_EQ(store.lookup(camdralox::kAppName, pw, status), camdralox::SecretStore::kFailed);
        EXPECT_NE(store.store(camdralox::kAppName, "a", "x", false), 0);
        EXPECT_EQ(platform_read(dir.path("elsewhere")), "{}");
        // Removes the link and leaves its target. Otherwise the next block would write its file
        // through the link.
        unlink(path.c_str());
    }
    {
        std::ofstream(path) << R"({"QuarloCameraDralox":{"account":"a","password":"p"}})";
        // Set explicitly, since the mode of a new file depends on the umask. The content is well
        // formed, so the refusal comes from the mode alone.
        chmod(path.c_str(), 0644);
        camdralox::FileSecretStore store(path);
        EXPECT_EQ(store.lookup(camdralox::kAppName, pw, status), camdralox::SecretStore::kFailed);
        EXPECT_EQ(store.message(status), "the secret file is not a private file of this user");
    }
    // The second nests deeper than the JSON reader goes.
    for (std::string const& damaged : {std::string("{\"QuarloCamera"), "{\"QuarloCameraDralox\":" + std::string(100000, '[')}) {
        std::ofstream(path, std::ios::trunc) << damaged;
        // Truncating keeps the 0644 from the block above, and that would be refused before the
        // damage is looked at.
        chmod(path.c_str(), 0600);
        camdralox::FileSecretStore store(path);
        EXPECT_EQ(store.lookup(camdralox::kAppName, pw, status), camdralox::SecretStore::kFailed);
        int const s = store.store(camdralox::kAppName, "a", "new", false);
        EXPECT_EQ(store.message(s), "the secret file is damaged");
        EXPECT_EQ(platform_read(path), damaged);  // kept for the user to recover
    }
    {
        // Items of the wrong shape beside a good one: the good one is read,
        // an account that is no text counts as none.
        std::ofstream(path, std::ios::trunc)
            << R"({"QuarloCameraDralox":{"account":["a"],"password":"kept"},"other":{"account":{},"password":"o"},)"
               R"("third":[1],"fourth":{"account":"a","password":7}})";
        chmod(path.c_str(), 0600);
        camdralox::FileSecretStore store(path);
        ASSERT_EQ(store.lookup(camdralox::kAppName, pw, status), camdralox::SecretStore::kFound);
        EXPECT_EQ(pw, "kept");
        // A password that is a number counts as no secret, while the file as a whole stays
        // readable: not found, and not failed.
        EXPECT_EQ(store.lookup("fourth", pw, status), camdralox::SecretStore::kNotFound);
        EXPECT_EQ(store.store(camdralox::kAppName, "acct", "new", true), 0);
        ASSERT_EQ(store.lookup(camdralox::kAppName, pw, status), camdralox::SecretStore::kFound);
        EXPECT_EQ(pw, "new");
    }
}

TEST(FileSecretStore, EnvironmentSelectsTheFile) {
    quarlo_test::ScratchDir dir("vusk_app_secret_env");
    setenv("CAMDRALOX_SECRET_FILE", dir.path("s.json").c_str(), 1);
    // The variable is needed during this call alone, so it is unset before any assertion can leave
    // the test.
    auto store = camdralox::make_secret_store();
    unsetenv("CAMDRALOX_SECRET_FILE");
    // The cast gives null for a null store as well as for another type, so one check covers both.
    ASSERT_TRUE(dynamic_cast<camdralox::FileSecretStore*>(store.get()));
}

TEST(FileSecretStore, FallbackWithoutSecretServiceIsLoggedOnce) {
    quarlo_test::ScratchDir dir("vusk_app_secret_fallback");
    char const* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    char const* data = std::getenv("XDG_DATA_HOME");
    std::string const savedBus = bus ? bus : "", savedData = data ? data : "";
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("XDG_DATA_HOME", dir.path("data").c_str(), 1);
    PlatformLogCapture log;
    auto store = camdralox::make_secret_store();
    // The environment is put back before the first ASSERT, which returns from the test when it
    // fails. The bus variable was merely unset, so there is nothing to undo if it was missing; the
    // data folder was set and has to be unset in that case.
    if (bus) setenv("DBUS_SESSION_BUS_ADDRESS", savedBus.c_str(), 1);
    if (data) setenv("XDG_DATA_HOME", savedData.c_str(), 1); else unsetenv("XDG_DATA_HOME");
    ASSERT_TRUE(dynamic_cast<camdralox::FileSecretStore*>(store.get()));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].find(dir.path("data/CameraDralox/secrets/secrets.json")), std::string::npos);
    EXPECT_NE(log.lines[0].find("mode 0600"), std::string::npos);
}

// Runs only under tests/app/with_keyring.sh: a private session bus with its
// own unlocked gnome-keyring.
TEST(LibsecretStore, SessionKeyringRoundTrips) {
    if (std::getenv("VUSK_TEST_KEYRING") == nullptr) VUSK_MISSING_PEER() << "needs the keyring wrapper";
    std::string reason;
    ASSERT_TRUE(camdralox::LibsecretStore::reachable(&reason)) << reason;
    auto shared = std::make_shared<camdralox::LibsecretStore>();
    platform_remember_cases(shared);
    camdralox::LibsecretStore& store = *shared;
    platform_secret_cases(store);
    // Saving again keeps one item.
    EXPECT_EQ(store.countItems(camdralox::kAppName), 1);
}

}  // namespace
