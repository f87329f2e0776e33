// The slice handler's keys, IVs, site rotation and upload rules without a
// graph running, and the Dolby-add and export graphs as built: their
// components in order, and nothing for a source that is not an HLS URL.
#include <json/value.h>

#include <string>
#include <vector>

#include "core/exception.h"
#include "delivery/encrypt.h"
#include "dolby_export_test_support.h"
#include "pipelines/m3u8demux.h"
#include "pipelines/slice_handler.h"
#include "support/component_harness.h"
#include "support/test_support.h"

namespace {

// Settings with just a keypack: tests that need storages or a push method add those keys to the
// returned object themselves.
Json::Value slice_handler_keypack(std::string const& keypack) {
    Json::Value s(Json::objectValue);
    s["keypack"] = keypack;
    return s;
}

// Follows the next pointers from the head, so the names come back in chain order and comparing the
// vectors checks the order too. A graph without a head gives an empty vector.
std::vector<std::string> slice_handler_components(Graph const& g) {
    std::vector<std::string> names;
    for (QuarloComponent* c = g.head(); c != nullptr; c = c->next) names.push_back(c->current_name());
    return names;
}

// 64 hex digits are 32 bytes, which is two 16-byte keys. The second half is in capitals, so both
// cases of hex digit have to parse.
std::string const kSliceHandlerKey64 = "00112233445566778899aabbccddeeffFFEEDDCCBBAA99887766554433221100";

}  // namespace

class SliceHandlerKeys : public quarlo_test::LogCaptureTest {
protected:
    SliceHandlerKeys() : LogCaptureTest(2) {}
};

// The constructor unpacks the keypack and logs the count without throwing, even for bad input; the
// missing key turns into an error in Init. Keys are counted in whole 32-digit groups: 48 digits
// give 48 / 32 = 1 key.
TEST_F(SliceHandlerKeys, KeypackGivesWholeKeysOrAnInitError) {
    struct Case {
        std::string keypack;
        size_t keys;
    } const cases[] = {
        {kSliceHandlerKey64, 2},
        {kSliceHandlerKey64.substr(0, 48), 1},  // the last 8 bytes are dropped
        {kSliceHandlerKey64.substr(0, 32), 1},
        {kSliceHandlerKey64.substr(0, 31), 0},  // odd: never read past the end
        {kSliceHandlerKey64.substr(0, 30), 0},  // shorter than one key
        {"zz" + kSliceHandlerKey64.substr(2, 30), 0},
        {"", 0},
    };
    for (auto const& c : cases) {
        // Several cases expect the same count, so a line logged by the case before could otherwise
        // satisfy this one.
        clear();
        SliceHandler h(slice_handler_keypack(c.keypack));
        EXPECT_EQ(h.keys.size(), c.keys) << c.keypack;
        EXPECT_TRUE(logged("[M3u8Demux] Unpacked " + std::to_string(c.keys) + " Keys")) << c.keypack;
        std::string const error = quarlo_test::error_text([&] { h.Init(); });
        if (c.keys == 0) {
            EXPECT_NE(error.find("SliceHandler has no content key"), std::string::npos) << c.keypack;
        } else {
            EXPECT_EQ(error, "") << c.keypack;
        }
    }
    SliceHandler two(slice_handler_keypack(kSliceHandlerKey64));
    ASSERT_EQ(two.keys.size(), 2u);
    // Digits 0 and 1 give byte 0 of the first key, digits 30 and 31 its byte 15, and digit 32
    // starts the second key. Checking both sides of that border shows that the split falls at 16
    // bytes.
    EXPECT_EQ(two.keys[0][0], 0x00);
    EXPECT_EQ(two.keys[0][15], 0xff);
    EXPECT_EQ(two.keys[1][0], 0xff);
    // Settings that are a plain JSON string must still construct, ending with no keys.
    SliceHandler none(Json::Value("not an object"));
    EXPECT_TRUE(none.keys.empty());
}

// The first argument fills bytes 0 to 7 and the second bytes 8 to 15, highest byte first. For
// slice 26, which is 0x1A, just byte 15 is set.
TEST(SliceHandlerIV, EightZeroBytesThenTheSliceNumberBigEndian) {
    auto const iv = SliceHandler::MakeIV(0, 26);
    for (int i = 0; i < 15; ++i) EXPECT_EQ(iv[size_t(i)], 0) << i;
    EXPECT_EQ(iv[15], 0x1A);
    // All sixteen bytes differ, so swapped halves or a reversed byte order would show: byte 0 is
    // 0x01, byte 7 is 0x08, byte 8 is 0x11 and byte 15 is 0x18.
    auto const both = SliceHandler::MakeIV(0x0102030405060708ull, 0x1112131415161718ull);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(both[size_t(i)], 1 + i);
        EXPECT_EQ(both[size_t(8 + i)], 0x11 + i);
    }
}

TEST(SliceHandlerSites, AlternateStoragesRotateThroughTheMainSite) {
    Json::Value s = slice_handler_keypack(kSliceHandlerKey64);
    dolbytest::ScriptedStorage storage(0);
    // With no alternates the index has to stay on the main site, 0.
    SliceHandler without(s);
    without.TryAlternateStorage(&storage);
    EXPECT_EQ(storage.altIndex, 0);
    s["alt_storages"].append(Json::Value(Json::objectValue));
    s["alt_storages"].append(Json::Value(Json::objectValue));
    SliceHandler with(s);
    std::vector<int> seen;
    // Two alternates and the main site make a circle of three. Five calls pass its end once: 1, 2,
    // back to 0, then 1 and 2 again.
    for (int i = 0; i < 5; ++i) {
        with.TryAlternateStorage(&storage);
        seen.push_back(storage.altIndex);
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 0, 1, 2}));
}

class SliceHandlerUpload : public quarlo_test::LogCaptureTest {};

TEST_F(SliceHandlerUpload, RetriesUntilAnAttemptSucceeds) {
    SliceHandler h(slice_handler_keypack(kSliceHandlerKey64));
    EXPECT_EQ(h.retryPauseMs, 500);  // the prescribed pause
    // Two retries follow, and each would otherwise wait the full pause.
    h.retryPauseMs = 1;
    auto* storage = new dolbytest::ScriptedStorage(2);
    // The handler owns the storage from here on. The raw pointer is kept to read the attempts and
    // is valid as long as the handler holds the storage.
    h.storage.reset(storage);
    unsigned char data[4] = {1, 2, 3, 4};
    char name[] = "A00000001.ac3";
    EXPECT_TRUE(h.UploadData(data, 4, name));
    auto const attempts = storage->attempts();
    ASSERT_EQ(attempts.size(), 3u);
    // The time limit grows by 120000 ms with each attempt, so the third one gets 3 * 120000 =
    // 360000.
    EXPECT_EQ(attempts[2].timeoutMs, 360000);
    EXPECT_EQ(attempts[2].bytes, std::string("\x01\x02\x03\x04", 4));
    EXPECT_TRUE(logged("Error uploading slice A00000001.ac3, will retry"));
}

// No storage is set on the first handler, so UploadData has to create one from push_method and
// returns false for a method it does not know. The second handler sits in a graph that already
// holds an error: there UploadData returns true without trying, so true does not prove that the
// bytes were stored.
TEST_F(SliceHandlerUpload, NoStorageIsAFailedUploadAndAFailedGraphUploadsNothing) {
    Json::Value s = slice_handler_keypack(kSliceHandlerKey64);
    s["push_method"] = "carrier-pigeon";
    SliceHandler h(s);
    unsigned char data[1] = {0};
    char name[] = "A00000001.ac3";
    EXPECT_FALSE(h.UploadData(data, 1, name));
    EXPECT_TRUE(logged("[SliceHandler] UploadData - Failed to create storage, could not upload"));

    SliceHandler failed(slice_handler_keypack(kSliceHandlerKey64));
    harnesstest::ComponentHarness harness(&failed);
    harness.graph.add_error(new Error("earlier failure"));
    // This storage would refuse every attempt, so a true result can come just from skipping the
    // upload.
    auto* storage = new dolbytest::ScriptedStorage(-1);
    failed.storage.reset(storage);
    EXPECT_TRUE(failed.UploadData(data, 1, name));
    EXPECT_TRUE(storage->attempts().empty());
}

// Padding always adds 1 to 16 bytes, so the encrypted size is (length / 16 + 1) * 16. 100 bytes
// become 112, 96 also become 112 because a full block gets another whole block, and an empty
// rendition still uploads 16.
TEST(SliceHandlerUploadRendition, PaddedToTheNextBlockAndDecryptsBack) {
    SliceHandler h(slice_handler_keypack(kSliceHandlerKey64));
    auto* storage = new dolbytest::ScriptedStorage(0);
    h.storage.reset(storage);
    auto const iv = SliceHandler::MakeIV(0, 26);
    std::vector<uint8_t> data(100);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
    char name[] = "A0000001A.ac3";
    struct Case {
        int32_t length;
        size_t encrypted;
    } const cases[] = {{100, 112}, {96, 112}, {0, 16}};
    for (auto const& c : cases) {
        ASSERT_TRUE(h.UploadRendition(data.data(), c.length, iv, name));
        // The storage collects the attempts of all cases, so the newest one belongs to this case.
        // It is copied because the decryption below works in place.
        std::string bytes = storage->attempts().back().bytes;
        ASSERT_EQ(bytes.size(), c.encrypted) << c.length;
        auto* p = reinterpret_cast<unsigned char*>(bytes.data());
        // The first key of the pack is the one that encrypts, and the returned length no longer
        // counts the padding.
        EXPECT_EQ(DecryptData(p, bytes.size(), h.keys[0].data(), iv.data()), uint64_t(c.length));
        EXPECT_EQ(bytes.substr(0, size_t(c.length)), std::string(data.begin(), data.begin() + c.length));
    }
    // Without a key the call must end in an error, not upload plain data.
    SliceHandler keyless(slice_handler_keypack(""));
    EXPECT_NE(quarlo_test::error_text([&] { keyless.UploadRendition(data.data(), 100, iv, name); }), "");
}

// Flush sets the progress to 100 even though no slice was delivered. Another key is refused with
// false.
TEST(SliceHandlerProgress, AnsweredOnlyForUploadProgress) {
    SliceHandler h(slice_handler_keypack(kSliceHandlerKey64));
    double out = -1;
    EXPECT_TRUE(h.QueryDouble("upload_progress", out));
    EXPECT_EQ(out, 0.0);
    EXPECT_FALSE(h.QueryDouble("progress", out));
    h.Flush();
    EXPECT_TRUE(h.QueryDouble("upload_progress", out));
    EXPECT_EQ(out, 100.0);
}

// The two AudioEncoder entries match the two renditions, six and two channels. The graphs are
// built but not run, so nothing has to answer at these URLs, and a query after .m3u8 is accepted.
TEST(DolbyAddGraphBuild, HlsUrlsBuildTheChainInOrderAndOtherSourcesNothing) {
    std::vector<std::string> const chain = {"Demux", "StreamTypeFilter", "AudioDecoder", "DolbyConditioner",
                                            "AudioEncoder", "AudioEncoder", "Breaks", "Dralox", "Mux",
                                            "SliceHandler"};
    Json::Value const settings = slice_handler_keypack(kSliceHandlerKey64);
    for (char const* url : {"http://127.0.0.1:1/a/0123456789abcdef0123456789abcdef.m3u8",
                            "https://127.0.0.1:1/a/index.m3u8?token=1"}) {
        DolbyAddGraph g(url, settings, false, 0);
        g.BuildGraph();
        EXPECT_EQ(slice_handler_components(g), chain) << url;
        // The name alone does not tell which class reads the source, so the type of the head is
        // checked as well.
        EXPECT_NE(dynamic_cast<M3u8Demux*>(g.head()), nullptr) << url;
    }
    // Both conditions are needed: the first two are local paths, one of them even ending in .m3u8,
    // and the third is an HTTP URL whose extension runs on by one letter.
    for (char const* source : {"/tmp/clip.m3u8.ts", "/tmp/index.m3u8", "http://127.0.0.1:1/a/index.m3u8x"}) {
        // A bad source is reported on stdout and leaves the graph empty instead of throwing. Each
        // capture has to be ended by GetCapturedStdout before the next begins.
        testing::internal::CaptureStdout();
        DolbyAddGraph g(source, settings, false, 0);
        g.BuildGraph();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: invalid source\n") << source;
        EXPECT_EQ(g.head(), nullptr) << source;
    }
}

TEST(ExportGraphBuild, NoUploadBuildsFourComponentsAndUploadFive) {
    Json::Value settings(Json::objectValue);
    settings["keypack"] = kSliceHandlerKey64;
    std::string const url = "http://127.0.0.1:1/a/0123456789abcdef0123456789abcdef.m3u8";
    // The flag before the last argument turns the upload off; with false the same chain gets
    // Upload as its fifth component.
    ExportGraph local(nullptr, url.c_str(), settings, true, 0);
    local.BuildGraph();
    auto names = slice_handler_components(local);
    ASSERT_EQ(names.size(), 4u);
    // The comparison starts at the second name, leaving the source component's name unchecked.
    EXPECT_EQ(std::vector<std::string>(names.begin() + 1, names.end()),
              (std::vector<std::string>{"Sync", "CC Export", "Mux"}));
    ExportGraph upload(nullptr, url.c_str(), settings, false, 0);
    upload.BuildGraph();
    names = slice_handler_components(upload);
    ASSERT_EQ(names.size(), 5u);
    EXPECT_EQ(names[4], "Upload");

    testing::internal::CaptureStdout();
    ExportGraph file(nullptr, "/tmp/movie.mp4", settings, true, 0);
    file.BuildGraph();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: invalid source\n");
    EXPECT_EQ(file.head(), nullptr);
}
