// The slice handler over real slices of the Dolby-add chain: each slice's two
// E-AC-3 renditions, encrypted under the slice's IV, decrypt with openssl
// and read as six- and two-channel E-AC-3 as ffprobe reads them; the upload progress;
// and the whole Dolby-add graph over a media file into local storage.
#include <json/value.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "captions/transcode_command.h"
#include "core/exception.h"
#include "core/monoclock.h"
#include "dolby_export_test_support.h"
#include "media/aplofile.h"
#include "net/http_mock_server.h"
#include "pipelines/slice_handler.h"
#include "support/component_harness.h"
#include "support/ffmpeg_view.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/test_support.h"

namespace {

// The slice messages of the clip, made once per process.
std::vector<quarlo::AutoRefPtr<GraphMessage>> const& slice_handler_slices() {
    static auto const slices = dolbytest::dolby_slices(dolbytest::clip());
    return slices;
}

// A message for the handler: a slice of the clip under another slice number.
GraphMessage* slice_handler_message(GraphMessage const* slice, int number) {
    GraphMessage* m = slice->Copy();
    auto tm = std::make_shared<APTimeMarker>(*slice->tm);
    tm->sliceNumber = number;
    m->tm = tm;
    return m;
}

// openssl's decryption of file under key and iv (hex) into out: "" or what
// went wrong.
std::string slice_handler_decrypt(std::string const& file, std::string const& ivHex, std::string const& out) {
    auto const d = quarlo_test::run_program({"openssl", "aes-128-cbc", "-d", "-K", dolbytest::kKey, "-iv", ivHex,
                                             "-in", file, "-out", out});
    return d.status == 0 ? "" : "openssl failed: " + d.output;
}

// The decryption as above; then ffprobe's "codec,channels" line of each
// stream of out ("-show_entries stream=codec_name,channels -of csv=p=0"),
// read in this process as ffprobe reads it (see support/ffmpeg_view.h): a
// start of ffprobe costs more CPU than these small files.
std::string slice_handler_decrypt_and_probe(std::string const& file, std::string const& ivHex,
                                            std::string const& out) {
    std::string const failed = slice_handler_decrypt(file, ivHex, out);
    if (!failed.empty()) return failed;
    Json::Value const view = ffview::read(out, false);
    if (!view.isMember("streams")) return "ffprobe failed: " + out;
    std::string lines;
    for (auto const& s : view["streams"]) {
        lines += s["codec_name"].asString();
        if (s.isMember("channels")) lines += "," + std::to_string(s["channels"].asInt());
        lines += "\n";
    }
    return lines;
}

Json::Value slice_handler_settings(std::string const& folder) {
    Json::Value s(Json::objectValue);
    s["keypack"] = std::string(dolbytest::kKey) + "ffeeddccbbaa99887766554433221100";
    s["push_method"] = "local";
    s["push_info"] = folder;
    s["vuskID"] = "V";
    return s;
}

}  // namespace

TEST(SliceHandlerSlices, Slice26UploadsBothRenditionsEncryptedUnderItsIV) {
    auto const& slices = slice_handler_slices();
    ASSERT_FALSE(slices.empty());
    quarlo_test::ScratchDir dir("vusk_slice_handler");
    SliceHandler handler(slice_handler_settings(dir.path("store")));
    harnesstest::ComponentHarness h(&handler);
    h.graph.answer("slice_count", 40);
    handler.Init();
    for (int i = 0; i < 10; ++i) {
        int const number = i == 0 ? 26 : 100 + i;
        ASSERT_EQ("", quarlo_test::error_text([&] { h.deliver(slice_handler_message(slices.front().get(), number)); }));
    }
    EXPECT_TRUE(h.forwarded().empty());  // the end of the chain
    double progress = -1;
    ASSERT_TRUE(handler.QueryDouble("upload_progress", progress));
    EXPECT_DOUBLE_EQ(progress, 25.0);
    handler.Flush();
    ASSERT_TRUE(handler.QueryDouble("upload_progress", progress));
    EXPECT_DOUBLE_EQ(progress, 100.0);

    std::string const six = dir.path("store") + "/V/A0000001A.ac3";
    std::string const two = dir.path("store") + "/V/S_A0000001A.ac3";
    ASSERT_TRUE(std::filesystem::exists(six));
    ASSERT_TRUE(std::filesystem::exists(two));
    EXPECT_EQ(nettest::read_file(six).size() % 16, 0u);
    std::string const iv = "0000000000000000000000000000001A";
    EXPECT_EQ(slice_handler_decrypt_and_probe(six, iv, dir.path("six.ec3")), "eac3,6\n");
    EXPECT_EQ(slice_handler_decrypt_and_probe(two, iv, dir.path("two.ec3")), "eac3,2\n");
    // The packed audio starts with its ID3 timestamp tag; under another
    // slice's IV the first block comes out wrong.
    EXPECT_EQ(nettest::read_file(dir.path("six.ec3")).substr(0, 3), "ID3");
    slice_handler_decrypt(six, "0000000000000000000000000000001B", dir.path("bad.ec3"));
    EXPECT_NE(nettest::read_file(dir.path("bad.ec3")).substr(0, 16), nettest::read_file(dir.path("six.ec3")).substr(0, 16));
}

TEST(SliceHandlerSlices, WithoutASliceCountProgressStaysAndUploadsGoOn) {
    auto const& slices = slice_handler_slices();
    ASSERT_FALSE(slices.empty());
    quarlo_test::ScratchDir dir("vusk_slice_handler");
    SliceHandler handler(slice_handler_settings(dir.path("store")));
    harnesstest::ComponentHarness h(&handler);  // answers no "slice_count"
    handler.Init();
    ASSERT_EQ("", quarlo_test::error_text([&] { h.deliver(slice_handler_message(slices.front().get(), 3)); }));
    double progress = -1;
    ASSERT_TRUE(handler.QueryDouble("upload_progress", progress));
    EXPECT_EQ(progress, 0.0);
    EXPECT_TRUE(std::filesystem::exists(dir.path("store") + "/V/A00000003.ac3"));
}

TEST(SliceHandlerSlices, FailedUploadsFailTheSliceAfterSixAttempts) {
    auto const& slices = slice_handler_slices();
    ASSERT_FALSE(slices.empty());
    Json::Value settings = slice_handler_settings("unused");
    settings["alt_storages"].append(Json::Value(Json::objectValue));
    settings["alt_storages"].append(Json::Value(Json::objectValue));
    SliceHandler handler(settings);
    handler.retryPauseMs = 1;
    auto* storage = new dolbytest::ScriptedStorage(-1);
    handler.storage.reset(storage);
    harnesstest::ComponentHarness h(&handler);
    handler.Init();
    EXPECT_EQ(quarlo_test::error_text([&] { h.deliver(slice_handler_message(slices.front().get(), 5)); }),
              "Unknown upload error: A00000005.ac3 could not be uploaded after 6 attempts (the storage refused it)");
    auto const attempts = storage->attempts();
    ASSERT_EQ(attempts.size(), 6u);
    for (size_t i = 0; i < attempts.size(); ++i) {
        EXPECT_EQ(attempts[i].name, "A00000005.ac3");
        EXPECT_EQ(attempts[i].timeoutMs, 120000 * static_cast<int>(i + 1));
        EXPECT_EQ(attempts[i].site, static_cast<int>(i % 3));
    }
    EXPECT_TRUE(storage->isPublic);
}

// A slice container is read from the slice writer's bytes; random bytes in
// its place fail the slice with an Error at once.
TEST(SliceHandlerSlices, RandomBytesForASliceFailWithAClearError) {
    auto const& slices = slice_handler_slices();
    ASSERT_FALSE(slices.empty());
    quarlo_test::ScratchDir dir("vusk_slice_handler");
    SliceHandler handler(slice_handler_settings(dir.path("store")));
    harnesstest::ComponentHarness h(&handler);
    handler.Init();
    std::mt19937 random(94);
    for (size_t size : {0u, 1u, 64u, 4096u}) {
        GraphMessage* m = slice_handler_message(slices.front().get(), 7);
        m->slice = std::make_shared<APMemoryWriter>();
        std::vector<unsigned char> bytes(size);
        for (auto& b : bytes) b = static_cast<unsigned char>(random());
        if (size > 0) m->slice->AddData(bytes.data(), static_cast<unsigned>(size));
        long long const t0 = MonotonicTime();
        EXPECT_NE(quarlo_test::error_text([&] { h.deliver(m); }), "") << size;
        EXPECT_LT(MonotonicTime() - t0, 10 * 1000000LL) << size;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path("store") + "/V/A00000007.ac3"));
}

TEST(DolbyAddGraphRun, FileAudioBecomesEncryptedEac3ObjectsPerSlice) {
    quarlo_test::ScratchDir dir("vusk_dolby_add");
    dolbytest::FromFile<DolbyAddGraph> g(dolbytest::clip(), dolbytest::kHlsUrl, slice_handler_settings(dir.path("store")), false, 0);
    g.BuildGraph();
    dolbytest::apply_dolby_job_settings(g);
    g.Run();
    ASSERT_TRUE(g.Wait(120000));
    for (auto const& e : g.get_errors()) ADD_FAILURE() << e->what();
    std::vector<std::string> names;
    for (auto const& e : std::filesystem::directory_iterator(dir.path("store") + "/V")) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    ASSERT_GE(names.size(), 4u);  // 9 s: at least two slices
    EXPECT_EQ(names.size() % 2, 0u);
    // Both renditions of every slice, each under its own slice's IV.
    for (std::string const& name : names) {
        bool const six = name[0] == 'A';
        std::string const hex = name.substr(six ? 1 : 3, 8);
        ASSERT_EQ(name, (six ? "A" : "S_A") + hex + ".ac3");
        EXPECT_EQ(slice_handler_decrypt_and_probe(dir.path("store") + "/V/" + name, std::string(24, '0') + hex,
                                                  dir.path(name + ".ec3")),
                  six ? "eac3,6\n" : "eac3,2\n")
            << name;
    }
}

TEST(DolbyAddGraphRun, Ac3OnlySourceUploadsNothing) {
    quarlo_test::ScratchDir dir("vusk_dolby_add");
    dolbytest::FromFile<DolbyAddGraph> g(dolbytest::ac3_clip(), dolbytest::kHlsUrl,
                                         slice_handler_settings(dir.path("store")), false, 0);
    g.BuildGraph();
    dolbytest::apply_dolby_job_settings(g);
    g.Run();
    ASSERT_TRUE(g.Wait(120000));
    for (auto const& e : g.get_errors()) ADD_FAILURE() << e->what();
    EXPECT_FALSE(std::filesystem::exists(dir.path("store") + "/V"));
}
