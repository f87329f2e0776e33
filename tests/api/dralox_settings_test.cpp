// The settings store: ranking by source, numbers and texts read either way,
// the shared answer of text reads, the environment fill and the aliases.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "vusk-dralox.h"

namespace {

// The store's environment variables, set as a case asks and restored after.
class SettingsEnv {
public:
    // Notes the value of each variable in kNames, then clears it, so a case starts with none of
    // the three set whatever the shell exported. An unset variable is kept as nullopt, apart from
    // one set to an empty text.
    SettingsEnv() {
        for (char const* name : kNames) {
            char const* v = std::getenv(name);
            // The value is copied because the pointer from getenv may no longer hold once the
            // environment is changed.
            saved_.push_back(v != nullptr ? std::optional<std::string>(v) : std::nullopt);
            unsetenv(name);
        }
    }
    // Puts back what the constructor found: the old text where there was one, otherwise no
    // variable at all, which also removes what the case itself set.
    ~SettingsEnv() {
        for (size_t n = 0; n < saved_.size(); ++n) {
            if (saved_[n]) {
                setenv(kNames[n], saved_[n]->c_str(), 1);
            } else {
                unsetenv(kNames[n]);
            }
        }
    }
    // Not copyable, since a second destructor would write the saved values over the environment
    // again at a later moment.
    SettingsEnv(SettingsEnv const&) = delete;
    SettingsEnv& operator=(SettingsEnv const&) = delete;

    static constexpr char const* kNames[] = {"DRALOX_USER", "DRALOX_APIKEY", "DRALOX_PASS"};

private:
    // Parallel to kNames: entry n belongs to kNames[n].
    std::vector<std::optional<std::string>> saved_;
};

class DraloxSettingsTest : public quarlo_test::LogCaptureTest {};

// A lower number is a better rank. Key "a" goes 5 at rank 300, then 7 at rank 100; the later 9 at
// 100 and 11 at 400 both leave 7 in place.
TEST_F(DraloxSettingsTest, TheLowestRankWinsAndEqualRanksKeepTheFirstValue) {
    DraloxSettings s;
    s.setSignedIntForKey(5, "a", 300);
    EXPECT_EQ(s.intForKey("a", 0), 5);
    s.setSignedIntForKey(7, "a", 100);
    EXPECT_EQ(s.intForKey("a", 0), 7);
    s.setSignedIntForKey(9, "a", 100);  // same rank, added later
    EXPECT_EQ(s.intForKey("a", 0), 7);
    s.setSignedIntForKey(11, "a", 400);  // worse rank, added last
    EXPECT_EQ(s.intForKey("a", 0), 7);

    // Source 150 ranks 500: below the environment's 300.
    s.setCStrForKey("from-150", "b", 150);
    s.setCStrForKey("from-env", "b", 300);
    EXPECT_STREQ(s.cStrForKey("b", ""), "from-env");
    // A value ranked like the default never beats it.
    s.setSignedIntForKey(1, "c", INT32_MAX);
    EXPECT_EQ(s.intForKey("c", 42), 42);
    EXPECT_EQ(s.intForKey("missing", -8), -8);

    // Of these sources only 150 maps to another number; its neighbour 151, zero and the negative
    // one rank as themselves.
    struct {
        SSSource source;
        int32_t rank;
    } const ranks[] = {{150, 500}, {100, 100}, {300, 300}, {0, 0}, {-4, -4}, {151, 151}};
    for (auto const& r : ranks) EXPECT_EQ(DraloxSettings::priorityForSource(r.source), r.rank) << r.source;
}

TEST_F(DraloxSettingsTest, NumbersAndTextsReadBothWays) {
    DraloxSettings s;
    s.setUnsignedIntForKey(UINT64_MAX, "u", 100);
    EXPECT_STREQ(s.cStrForKey("u", ""), "18446744073709551615");
    // The same 64 bits read as signed: all ones give -1, with no clamping to INT64_MAX.
    EXPECT_EQ(s.intForKey("u", 0), -1);
    s.setSignedIntForKey(INT64_MIN, "i", 100);
    EXPECT_STREQ(s.cStrForKey("i", ""), "-9223372036854775808");

    // Leading blanks and a sign are accepted and reading stops at the first character that is no
    // digit, so "12.9" gives 12 and "0x1F" gives 0. Text without a leading number gives 0, not the
    // caller's default, and a number too large stops at INT64_MAX.
    struct {
        char const* text;
        int64_t value;
    } const texts[] = {{"42abc", 42},      {"  -17 apples", -17},       {"+5", 5},
                       {"abc", 0},         {"", 0},                     {"0x1F", 0},
                       {"12.9", 12},       {"99999999999999999999", INT64_MAX}};
    for (auto const& t : texts) {
        // A fresh store for each text: in a shared one the first text would stay, as equal ranks
        // keep the first value.
        DraloxSettings one;
        one.setCStrForKey(t.text, "t", 100);
        testing::internal::CaptureStdout();
        // The default 3 is none of the expected values, so falling back to it would fail the
        // check.
        int64_t const read = one.intForKey("t", 3);
        std::string const out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(read, t.value) << t.text;
        EXPECT_EQ(out, "warning, returning int stored as a string, data could be not great...\n") << t.text;
        // Reading the text as a number leaves the stored text as it was.
        EXPECT_STREQ(one.cStrForKey("t", "x"), t.text);
    }
    // A number read as a number prints nothing.
    testing::internal::CaptureStdout();
    EXPECT_EQ(s.intForKey("i", 0), INT64_MIN);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(DraloxSettingsTest, RandomTextsReadBackWhole) {
    // The fixed seed gives the same texts on each run, so a failing round can be repeated.
    std::mt19937 random(86);
    for (int round = 0; round < 200; ++round) {
        std::string text(random() % 80, ' ');
        for (char& c : text) c = static_cast<char>(1 + random() % 255);  // any byte but NUL
        DraloxSettings s;
        // The text serves as both key and value, so odd bytes and lengths from 0 to 79 are tried
        // in both places.
        s.setCStrForKey(text.c_str(), text.c_str(), static_cast<SSSource>(random()));
        // Captured only to keep the warning about a number stored as text out of the test output.
        testing::internal::CaptureStdout();
        s.intForKey(text.c_str(), 0);  // whatever it reads, it ends
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(std::string(s.cStrForKey(text.c_str(), "")), text) << round;
    }
}

TEST_F(DraloxSettingsTest, TextReadsShareOneAnswer) {
    DraloxSettings s;
    DraloxSettings other;
    char const def[] = "fallback";
    char const* missing = s.cStrForKey("missing", def);
    ASSERT_NE(missing, nullptr);
    EXPECT_NE(missing, def);  // a copy
    EXPECT_STREQ(missing, "fallback");

    s.setCStrForKey("one", "k", 100);
    other.setCStrForKey("two", "k", 100);
    s.cStrForKey("k", "");
    char const* second = other.cStrForKey("k", "");  // on another store: still the one buffer
    EXPECT_STREQ(second, "two");
    // A null default comes back as null, so a caller who passes one must check the answer.
    EXPECT_EQ(s.cStrForKey("missing", nullptr), nullptr);
}

// Setters refuse a null key or value with a log line, and reads treat a null key like a missing
// one and give the default.
TEST_F(DraloxSettingsTest, NullTextsAreRefusedAndNothingIsStored) {
    DraloxSettings s;
    s.setCStrForKey(nullptr, "k", 100);
    s.setCStrForKey("v", nullptr, 100);
    s.setSignedIntForKey(1, nullptr, 100);
    s.setUnsignedIntForKey(1, nullptr, 100);
    EXPECT_TRUE(logged("DraloxSettings::setCStrForKey: a value is required for k"));
    EXPECT_TRUE(logged("DraloxSettings::setSignedIntForKey: a key is required"));
    EXPECT_EQ(s.intForKey("k", 4), 4);
    EXPECT_EQ(s.intForKey(nullptr, 4), 4);
    EXPECT_STREQ(s.cStrForKey(nullptr, "d"), "d");

    s.registerAliasForKey(nullptr, "x");
    s.registerAliasForKey("k", nullptr);
    EXPECT_EQ(s.aliasForKey(nullptr, nullptr), nullptr);
    s.parseSettingsFromConfigFile(nullptr);
    s.parseSettingsFromConfigFile("DRALOX_USER=someone\n");
    EXPECT_EQ(s.intForKey("DRALOX_USER", -1), -1);
}

TEST_F(DraloxSettingsTest, AliasesNameTheirKeyOrTheKeyItself) {
    DraloxSettings s;
    char const key[] = "plain";
    // Compares addresses: without an alias the caller's own key pointer is returned, not a copy of
    // it.
    EXPECT_EQ(s.aliasForKey("ignored", key), key);
    s.registerAliasForKey("DRALOX_APIKEY", "DRALOX_PASS");
    EXPECT_STREQ(s.aliasForKey(nullptr, "DRALOX_APIKEY"), "DRALOX_PASS");
    // A second alias for the same key replaces the first, unlike values of equal rank, where the
    // first one stays.
    s.registerAliasForKey("DRALOX_APIKEY", "apikey");
    EXPECT_STREQ(s.aliasForKey(nullptr, "DRALOX_APIKEY"), "apikey");
}

// DRALOX_USER is stored as DRALOX_USERNAME, and DRALOX_PASS stands in under DRALOX_APIKEY when
// that variable gives no key. In the second case both are set and "apikey-secret" wins.
TEST_F(DraloxSettingsTest, TheEnvironmentFillsUserAndKeyWithoutLoggingThem) {
    struct EnvCase {
        char const* user;
        char const* apikey;
        char const* pass;
        char const* wantUser;  // "" when nothing may be stored
        char const* wantKey;
    } const cases[] = {
        {nullptr, nullptr, "pass-only-secret", "", "pass-only-secret"},
        {"op", "apikey-secret", "pass-secret", "op", "apikey-secret"},
        {"op", "", "pass-secret", "op", "pass-secret"},  // empty counts as unset
        {"", nullptr, nullptr, "", ""},
    };
    for (auto const& c : cases) {
        // Made anew for each case, so variables set by one case can't reach the next.
        SettingsEnv env;
        if (c.user != nullptr) setenv("DRALOX_USER", c.user, 1);
        if (c.apikey != nullptr) setenv("DRALOX_APIKEY", c.apikey, 1);
        if (c.pass != nullptr) setenv("DRALOX_PASS", c.pass, 1);
        DraloxSettings s;
        s.settingsFromEnv();
        std::string const what = std::string("case with key ") + c.wantKey;
        EXPECT_STREQ(s.cStrForKey("DRALOX_USERNAME", ""), c.wantUser) << what;
        EXPECT_STREQ(s.cStrForKey("DRALOX_APIKEY", ""), c.wantKey) << what;
        EXPECT_STREQ(s.cStrForKey("DRALOX_PASS", ""), "") << what;  // never under its own name
        EXPECT_STREQ(s.cStrForKey("DRALOX_USER", ""), "") << what;
        // A value set by code with a better rank wins over the environment.
        s.setCStrForKey("code-key", "DRALOX_APIKEY", 100);
        EXPECT_STREQ(s.cStrForKey("DRALOX_APIKEY", ""), "code-key") << what;
        // A refused null value makes the store log a line about the key that holds a secret, which
        // gives the check after the loop something to look at.
        s.setCStrForKey(nullptr, "DRALOX_APIKEY", 100);
    }
    // Each key and password in the cases contains "secret", so this one word finds any of them in
    // the log.
    for (auto const& line : lines()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

// The process-wide store fills itself once, at its first use: a process of
// its own for each case.
TEST(GlobalDraloxSettingsTest, TheFirstUseReadsTheEnvironmentOnce) {
    // Ends the process it runs in, so it may only be called inside EXPECT_EXIT, whose child
    // process takes the exit code as the result.
    auto first_use = [](char const* apikey, char const* pass, char const* want) {
        SettingsEnv env;
        if (apikey != nullptr) setenv("DRALOX_APIKEY", apikey, 1);
        setenv("DRALOX_PASS", pass, 1);
        // The variables must be set before this call, because the first use is what reads them.
        DraloxSettings& global = GlobalDraloxSettings();
        bool ok = std::string(global.cStrForKey("DRALOX_APIKEY", "")) == want;
        // Changing the variable after the first use must have no effect: the next call has to give
        // the same object with the old key.
        setenv("DRALOX_APIKEY", "changed", 1);
        ok = ok && &GlobalDraloxSettings() == &global &&
             std::string(GlobalDraloxSettings().cStrForKey("DRALOX_APIKEY", "")) == want;
        // _Exit skips destructors, so env restores nothing here; the changes end with the child
        // process and the parent never sees them.
        std::_Exit(ok ? 0 : 1);
    };
    // With no API key set the password fills in; the next case sets both, and the API key "k" is
    // used.
    EXPECT_EXIT(first_use(nullptr, "p", "p"), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(first_use("k", "p", "k"), testing::ExitedWithCode(0), "");
}

}  // namespace
