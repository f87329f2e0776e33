// The asset id of a content URL, and the export and Dolby-add calls refusing
// a job before any thread starts.
#include <stdlib.h>

#include <random>
#include <string>

#include "api/export_job_test_support.h"
#include "core/mem.h"
#include "support/test_support.h"

namespace {

using namespace quarlo::capi;

// The QUARLO_SITE value while it lives (null unsets it).
class ExportJobSite {
public:
    // The old value is copied into a string before the environment changes, because the pointer
    // from getenv may not stay valid after setenv or unsetenv.
    explicit ExportJobSite(char const* value) {
        char const* old = getenv("QUARLO_SITE");
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value != nullptr) {
            setenv("QUARLO_SITE", value, 1);
        } else {
            unsetenv("QUARLO_SITE");
        }
    }
    // Puts back what the constructor found, so nested objects must end in reverse order. In the
    // first test the inner one goes back to unset, then the outer one to the value from before the
    // test.
    ~ExportJobSite() {
        if (had_) {
            setenv("QUARLO_SITE", old_.c_str(), 1);
        } else {
            unsetenv("QUARLO_SITE");
        }
    }

private:
    // Tells a variable that was unset from one set to an empty text, which old_ alone could not.
    bool had_ = false;
    std::string old_;
};

}  // namespace

TEST(GetAssetIdFromContentURL, TheIdOrTheReasonItIsRefused) {
    exportjobtest::LoopbackContentHost host;
    // Unset first, since the site decides which host is accepted: the URL that passes in the table
    // is refused further down under another site.
    ExportJobSite site(nullptr);
    std::string const id = exportjobtest::kAssetId;
    // The rows also pin which check answers. A well-formed path on a foreign host gets the host's
    // text, and ".m3u8" as a folder name passes the HLS check but fails on the id. Ids one
    // character short or long are both refused.
    struct Case {
        std::string url;
        int result;
        std::string text;  // the id, or the error text
    } const cases[] = {
        {exportjobtest::content_url(), 0, id},
        {exportjobtest::content_url() + "?token=1", 0, id},
        {exportjobtest::content_url(id.substr(1)), 4, "Invalid Asset ID in content url"},
        {exportjobtest::content_url(id + "0"), 4, "Invalid Asset ID in content url"},
        {"http://127.0.0.1:9/assets/" + id + ".mp4", 4, "Invalid HLS content url"},
        {"http://127.0.0.1:9/a.m3u8/" + id, 4, "Invalid Asset ID in content url"},
        {"http://10.0.0.1/assets/" + id + ".m3u8", 4,
         "Invalid HLS content url, does not appear to be an quarLo Source"},
        {"", 4, "Invalid HLS content url, does not appear to be an quarLo Source"},
    };
    for (auto const& c : cases) {
        // A marker value, so that a refused URL shows it left the caller's string alone.
        std::string asset = "unchanged";
        char* error = nullptr;
        EXPECT_EQ(GetAssetIdFromContentURL(c.url, &asset, &error), c.result) << c.url;
        if (c.result == 0) {
            EXPECT_EQ(asset, c.text) << c.url;
            EXPECT_EQ(error, nullptr) << c.url;
        } else {
            EXPECT_EQ(asset, "unchanged") << c.url;
            ASSERT_NE(error, nullptr) << c.url;
            EXPECT_EQ(std::string(error), c.text) << c.url;
        }
        QuarloFree(error);
    }
    // The alternate site's content host only.
    ExportJobSite morvane("morvane");
    char* error = nullptr;
    std::string asset;
    EXPECT_EQ(GetAssetIdFromContentURL(exportjobtest::content_url(), &asset, &error), 4);
    EXPECT_STREQ(error, "Invalid HLS content url, does not appear to be an quarLo Source");
    QuarloFree(error);
    // A null error pointer is allowed when the caller does not want the text.
    EXPECT_EQ(GetAssetIdFromContentURL("http://127.0.0.2:9/a/" + id + ".m3u8", &asset, nullptr), 0);
    EXPECT_EQ(asset, id);
}

TEST(GetAssetIdFromContentURL, RandomTextsEndInAnAnswer) {
    exportjobtest::LoopbackContentHost host;
    // The fixed seed makes each run try the same 300 texts, so a failure can be repeated.
    std::mt19937 random(94);
    char const alphabet[] = "/.m3u8?127.0.0.1:abcdef0123456789\0\xff";
    for (int i = 0; i < 300; ++i) {
        // Even rounds start on the accepted host, so their random tail reaches the path checks;
        // odd rounds are random from the first character.
        std::string url = i % 2 == 0 ? "http://127.0.0.1:9/" : "";
        size_t const n = random() % 80;
        // Subtracting 1 drops only the literal's closing null. The "\0" written inside it can
        // still be drawn, and push_back keeps it as part of the URL.
        for (size_t k = 0; k < n; ++k) url.push_back(alphabet[random() % (sizeof alphabet - 1)]);
        std::string asset;
        char* error = nullptr;
        int const result = GetAssetIdFromContentURL(url, &asset, &error);
        if (result == 0) {
            EXPECT_EQ(asset.size(), 32u) << url;
        } else {
            EXPECT_EQ(result, 4) << url;
            EXPECT_NE(error, nullptr) << url;
        }
        QuarloFree(error);
    }
}

TEST(QZExportRefusal, NoSourceOrNoAssetIdIsFourWithItsReason) {
    exportjobtest::LoopbackContentHost host;
    _QuarloHandle* handle = apitest::logged_in_handle();
    QZCloseHandle guard(handle);
    struct Case {
        char const* source;
        int (*call)(_QuarloJob*);
        char const* text;
    } const cases[] = {
        {nullptr, &QZExport, "No source path specified"},
        {nullptr, &QZAddDolby, "No source path specified"},
        {"http://127.0.0.1:9/assets/short.m3u8", &QZExport, "Invalid Asset ID in content url"},
        {"http://127.0.0.1:9/assets/short.m3u8", &QZAddDolby, "Invalid Asset ID in content url"},
        {"http://10.0.0.1/assets/x.m3u8", &QZAddDolby,
         "Invalid HLS content url, does not appear to be an quarLo Source"},
    };
    for (auto const& c : cases) {
        _QuarloJob* job = QZNewJob(handle);
        ASSERT_NE(job, nullptr);
        if (c.source != nullptr) {
            // The setter takes even a bad URL with 0; the refusal comes only from the call below.
            ASSERT_EQ(QZSetSourceFile(job, c.source), 0);
        }
        EXPECT_EQ(c.call(job), 4) << c.text;
        EXPECT_STREQ(QZGetErrorMessage(job), c.text);
        // Still in its first state, so the refused call did not move the job on.
        EXPECT_EQ(QZGetJobState(job), kJobMade) << c.text;
        QZCloseJob(job);
    }
    // Without a job there is nowhere to read a message from, so only the code is checked.
    EXPECT_EQ(QZExport(nullptr), 4);
    EXPECT_EQ(QZAddDolby(nullptr), 4);
}
