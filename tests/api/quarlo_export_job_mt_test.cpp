// The export and Dolby-add jobs through the C interface against the service
// mock: the begin and end calls with their values, the job's state and
// result, the refused begin that fails the job (the process lives on), the
// placeholder id of an export without upload, and a failed Dolby-add graph
// reported to the service. Most cases read a media file in place of the HLS
// source; the last two run the engine's own graphs over a served HLS asset.
#include <json/value.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "api/export_job_test_support.h"
#include "api/quarlo_job.h"
#include "graph/graph.h"
#include "graph/media_census.h"
#include "media/sysinfo.h"
#include "net/storage_peers.h"
#include "support/ffmpeg_view.h"
#include "support/peer_process.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/test_support.h"

namespace {

using namespace quarlo::capi;

class ExportJobTestBase : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cms.ready());
        std::string error;
        handle = apitest::open_at_service(cms.base_url(), "export-job-test", error);
        ASSERT_NE(handle, nullptr) << error;
        job = QZNewJob(handle);
        ASSERT_NE(job, nullptr);
        ASSERT_EQ(QZSetSourceFile(job, exportjobtest::content_url().c_str()), 0);
    }
    void TearDown() override {
        QZCloseJob(job);
        if (handle != nullptr) QZClose(handle);
    }

    static void TearDownTestSuite() {
        delete s3_;
        s3_ = nullptr;
    }
    // One s3rver for the suite's uploads, each test under its own vuskID;
    // its requests go there while redirect lives. Null when not installed.
    // The suite's s3rver, started on first use; null when it did not start.
    nettest::S3rverPeer* s3rver() {
        if (nettest::S3rverPeer::package().empty()) return nullptr;
        if (s3_ == nullptr) s3_ = new nettest::S3rverPeer();
        if (!s3_->ready()) return nullptr;
        LibVuskInit(nullptr);
        redirect = std::make_unique<nettest::RedirectScope>(nettest::s3_curl_names(),
                                                            "http://127.0.0.1:" + std::to_string(s3_->port()));
        return s3_;
    }
    // A begin reply naming the suite's s3rver bucket.
    static Json::Value s3_reply(char const* vuskId) {
        Json::Value r = nettest::s3rver_export_info(vuskId, "exports", "export.mp4");
        r["error"] = 0;
        return r;
    }
    // ffprobe's codecs and duration of the export stored under vuskId.
    std::string probe_export(nettest::S3rverPeer const& s3, std::string const& vuskId,
                             std::string const& name = "export.mp4") const {
        std::string const mp4 = dir.path(vuskId + ".mp4");
        nettest::write_file(mp4, s3.object("exports/" + vuskId + "/" + name, 20000));
        return quarlo_test::run_program({"ffprobe", "-v", "error", "-show_entries",
                                         "format=duration:stream=codec_name", "-of", "csv=p=0", mp4})
            .output;
    }

    nettest::ProxyEnvironment proxies;
    std::unique_ptr<nettest::RedirectScope> redirect;
    static nettest::S3rverPeer* s3_;
    exportjobtest::LoopbackContentHost host;
    cmstest::CmsMock cms{cmstest::kReusedPeer};
    quarlo_test::ScratchDir dir{"vusk_export_job"};
    _QuarloHandle* handle = nullptr;
    _QuarloJob* job = nullptr;
};

nettest::S3rverPeer* ExportJobTestBase::s3_ = nullptr;

// The jobs' graphs read the clip in place of the HLS source.
class ExportJobTest : public ExportJobTestBase {
protected:
    exportjobtest::GraphsFromClip graphs;
};

// The engine's own graphs over an HLS asset that ffmpeg made (H.264 and AAC
// in 4 s segments) laid out as the service serves one, on 127.0.0.1: a
// master playlist under the 32-character id whose variant playlist is named
// by its ray letter, segments encrypted with the key of ray a, which the
// playlist's key URI serves and a keypack holds first.
class ExportJobHlsTest : public ExportJobTestBase {
protected:
    void SetUp() override {
        ExportJobTestBase::SetUp();
        // The MP4 writer's own folders (exports without a folder) go into
        // the test's folder, which goes with it.
        char const* tmp = std::getenv("TMPDIR");
        if (tmp != nullptr) previousTmp = tmp;
        hadTmp = tmp != nullptr;
        std::filesystem::create_directories(dir.path("tmp"));
        setenv("TMPDIR", dir.path("tmp").c_str(), 1);
        std::string const www = dir.path("www");
        std::string const asset = www + "/assets/" + exportjobtest::kAssetId;
        std::filesystem::create_directories(asset);
        std::string key;
        for (size_t i = 0; i < 32; i += 2) {
            key += static_cast<char>(std::stoi(std::string(dolbytest::kKey + i, 2), nullptr, 16));
        }
        nettest::write_file(asset + "/a.key", key);
        nettest::write_file(dir.path("keyinfo"), "a.key\n" + asset + "/a.key\n");
        ASSERT_EQ(quarlo_test::run_program({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                            "testsrc2=size=160x90:rate=25:duration=9", "-f", "lavfi", "-i",
                                            "sine=sample_rate=48000:duration=9", "-c:v", "libx264", "-preset",
                                            "ultrafast", "-g", "25", "-c:a", "aac", "-f", "hls", "-hls_time", "4",
                                            "-hls_playlist_type", "vod", "-hls_key_info_file",
                                            dir.path("keyinfo"), asset + "/a.m3u8"})
                      .status,
                  0);
        nettest::write_file(asset + ".m3u8", std::string("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=400000\n") +
                                                 exportjobtest::kAssetId + "/a.m3u8\n");
        peer.start("/usr/bin/python3",
                   {"python3", std::string(VUSK_TEST_DATA_DIR) + "/../pipelines/hls_peer.py", "--root", www});
        ASSERT_TRUE(peer.ready());
        url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/assets/" + exportjobtest::kAssetId + ".m3u8";
        ASSERT_EQ(QZSetSourceFile(job, url.c_str()), 0);
    }

    void TearDown() override {
        if (hadTmp) {
            setenv("TMPDIR", previousTmp.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
        ExportJobTestBase::TearDown();
    }

    peertest::PeerProcess peer;
    std::string url;  // the asset's master playlist
    std::string previousTmp;
    bool hadTmp = false;
};

}  // namespace

TEST_F(ExportJobTest, SuccessfulExportUploadsAndEndsWithTheService) {
    if (nettest::S3rverPeer::package().empty()) VUSK_MISSING_PEER() << nettest::S3rverPeer::kInstall;
    nettest::S3rverPeer* s3 = s3rver();
    ASSERT_NE(s3, nullptr) << "s3rver did not start";
    ASSERT_TRUE(cms.script("export/begin", s3_reply("ok")));
    EXPECT_EQ(QZExport(job), 0) << QZGetErrorMessage(job);
    EXPECT_EQ(QZGetJobState(job), kJobExporting);
    EXPECT_EQ(probe_export(*s3, "ok"), "h264\naac\n9.024000\n");
    EXPECT_EQ(graphs.maker_thread(), "QZExport");
    auto const begins = cms.forms("export/begin");
    ASSERT_EQ(begins.size(), 1u);
    EXPECT_EQ(begins[0]["vuskID"].asString(), exportjobtest::kAssetId);
    auto const ends = cms.forms("export/end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]["vuskID"].asString(), exportjobtest::kAssetId);
    // A job runs once.
    EXPECT_EQ(QZExport(job), 4);
    EXPECT_STREQ(QZGetErrorMessage(job), "The job was already started");
}

// The process lives on; only the Dolby-add job reports its end.
TEST_F(ExportJobTest, RefusedBeginFailsTheJobWithTheServiceText) {
    struct Case {
        int (*call)(_QuarloJob*);
        char const* path;
        char const* endPath;
        size_t ends;
    } const cases[] = {{&QZExport, "export/begin", "export/end", 0}, {&QZAddDolby, "dolby_add/begin", "dolby_add/end", 1}};
    for (auto const& c : cases) {
        _QuarloJob* fresh = QZNewJob(handle);
        ASSERT_NE(fresh, nullptr);
        ASSERT_EQ(QZSetSourceFile(fresh, exportjobtest::content_url().c_str()), 0);
        Json::Value refusal(Json::objectValue);
        refusal["error"] = 3;
        refusal["msg"] = "not allowed";
        ASSERT_TRUE(cms.script(c.path, refusal));
        EXPECT_EQ(c.call(fresh), 7) << c.path;
        EXPECT_EQ(QZGetJobState(fresh), kJobFailed) << c.path;
        EXPECT_EQ(std::string(QZGetErrorMessage(fresh)),
                  std::string("Error in call to ") + c.path + " service : [3] not allowed");
        auto const ends = cms.forms(c.endPath);
        ASSERT_EQ(ends.size(), c.ends) << c.path;
        if (c.ends == 1) {
            EXPECT_EQ(ends[0]["dolbyAdResult"].asString(), "failed");
        }
        QZCloseJob(fresh);
    }
    // A begin call the service answers with 500: the text says there was no
    // usable reply instead of an empty message.
    _QuarloJob* fresh = QZNewJob(handle);
    ASSERT_NE(fresh, nullptr);
    ASSERT_EQ(QZSetSourceFile(fresh, exportjobtest::content_url().c_str()), 0);
    Json::Value failure(Json::objectValue);
    failure["status"] = 500;
    failure["body"] = "internal error";
    ASSERT_TRUE(cms.script("export/begin", failure));
    quarlo_test::LogCapture quiet(4);
    EXPECT_EQ(QZExport(fresh), 7);
    EXPECT_STREQ(QZGetErrorMessage(fresh),
                 "Error in call to export/begin service : [0] the service gave no usable reply (an HTTP error, no "
                 "answer or no JSON object)");
    QZCloseJob(fresh);
}

TEST_F(ExportJobTest, SkipUploadWithoutAnIdExportsUnderThePlaceholder) {
    ASSERT_EQ(QZSetSourceFile(job, exportjobtest::content_url("no-id-here").c_str()), 0);
    ASSERT_EQ(QZSetSkipUpload(job, 1), 0);
    Json::Value reply(Json::objectValue);
    reply["error"] = 0;
    ASSERT_TRUE(cms.script("export/begin", reply));
    testing::internal::CaptureStdout();
    int const result = QZExport(job);
    std::string const printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 0) << QZGetErrorMessage(job);
    EXPECT_NE(printed.find("[QZExport] Export Asset ID: DEADBEEFBAADF00DDEFACEDBEEFFECE5\n"), std::string::npos);
    auto const begins = cms.forms("export/begin");
    ASSERT_EQ(begins.size(), 1u);
    EXPECT_EQ(begins[0]["vuskID"].asString(), kPlaceholderAssetId);
    EXPECT_TRUE(cms.forms("export/end").empty());
}

TEST_F(ExportJobTest, FailedEndCallIsSevenWithItsText) {
    if (nettest::S3rverPeer::package().empty()) VUSK_MISSING_PEER() << nettest::S3rverPeer::kInstall;
    ASSERT_NE(s3rver(), nullptr) << "s3rver did not start";
    ASSERT_TRUE(cms.script("export/begin", s3_reply("end")));
    Json::Value failed(Json::objectValue);
    failed["error"] = 1;
    ASSERT_TRUE(cms.script("export/end", failed));
    EXPECT_EQ(QZExport(job), 7);
    EXPECT_STREQ(QZGetErrorMessage(job), "Failed to call export/end service");
}

TEST_F(ExportJobTest, FailedUploadFailsTheExportWithoutEndingIt) {
    // A storage target the upload cannot use.
    ASSERT_TRUE(cms.script("export/begin", exportjobtest::local_storage_reply(dir.path("store"))));
    EXPECT_EQ(QZExport(job), 7);
    EXPECT_EQ(QZGetJobState(job), kJobFailed);
    EXPECT_NE(std::string(QZGetErrorMessage(job)).find("the MP4 was not uploaded"), std::string::npos)
        << QZGetErrorMessage(job);
    EXPECT_FALSE(std::filesystem::exists(dir.path("store"))) << "no caption file went there without its MP4";
    EXPECT_TRUE(cms.forms("export/end").empty());
}

TEST_F(ExportJobTest, AddDolbyUploadsEachSliceAndReportsSuccess) {
    Json::Value reply = exportjobtest::local_storage_reply(dir.path("store"));
    reply["keypack"] = dolbytest::kKey;
    reply["old_ranges"] = Json::Value(Json::arrayValue);
    ASSERT_TRUE(cms.script("dolby_add/begin", reply));
    // The job's settings name only tracks the source has.
    quarlo_test::LogCapture capture(1);
    EXPECT_EQ(QZAddDolby(job), 0) << QZGetErrorMessage(job);
    EXPECT_FALSE(quarlo_test::LogCapture::logged("QZ_ASSERT"));
    EXPECT_EQ(QZGetJobState(job), kJobExporting);
    EXPECT_EQ(graphs.maker_thread(), "QZAddDolby");
    EXPECT_TRUE(std::filesystem::exists(dir.path("store") + "/E/A00000000.ac3"));
    EXPECT_TRUE(std::filesystem::exists(dir.path("store") + "/E/S_A00000000.ac3"));
    auto const ends = cms.forms("dolby_add/end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]["dolbyAdResult"].asString(), "succeeded");
    EXPECT_EQ(ends[0]["vuskID"].asString(), exportjobtest::kAssetId);
}

TEST_F(ExportJobTest, AddDolbyWithoutAKeyFailsAndReportsFailure) {
    Json::Value reply = exportjobtest::local_storage_reply(dir.path("store"));
    reply["keypack"] = "0011";  // shorter than one key
    ASSERT_TRUE(cms.script("dolby_add/begin", reply));
    EXPECT_EQ(QZAddDolby(job), 7);
    EXPECT_EQ(QZGetJobState(job), kJobFailed);
    EXPECT_NE(std::string(QZGetErrorMessage(job)).find("SliceHandler has no content key"), std::string::npos)
        << QZGetErrorMessage(job);
    auto const ends = cms.forms("dolby_add/end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]["dolbyAdResult"].asString(), "failed");
}

// The engine's own graphs build nothing over a source that is not an HLS
// playlist URL (a fragment after ".m3u8" still yields an asset id; an export
// without upload takes any source under the placeholder id): the job fails
// rather than report an export or Dolby renditions that were never made.
class ExportJobSourceTest : public ExportJobTestBase {};

TEST_F(ExportJobSourceTest, ASourceTheGraphCannotReadFailsTheJob) {
    struct Case {
        std::string source;
        bool skipUpload;
        int (*call)(_QuarloJob*);
        char const* begin;
        char const* end;
        size_t ends;
    } const cases[] = {
        {exportjobtest::content_url() + "#part", false, &QZAddDolby, "dolby_add/begin", "dolby_add/end", 1},
        {exportjobtest::content_url() + "#part", false, &QZExport, "export/begin", "export/end", 0},
        {dir.path("clip.mp4"), true, &QZExport, "export/begin", "export/end", 0},
    };
    for (auto const& c : cases) {
        _QuarloJob* fresh = QZNewJob(handle);
        ASSERT_NE(fresh, nullptr);
        ASSERT_EQ(QZSetSourceFile(fresh, c.source.c_str()), 0);
        ASSERT_EQ(QZSetSkipUpload(fresh, c.skipUpload ? 1 : 0), 0);
        Json::Value reply = exportjobtest::local_storage_reply(dir.path("store"));
        reply["keypack"] = dolbytest::kKey;
        ASSERT_TRUE(cms.script(c.begin, reply));
        EXPECT_EQ(c.call(fresh), 7) << c.source;
        EXPECT_EQ(QZGetJobState(fresh), kJobFailed) << c.source;
        EXPECT_STREQ(QZGetErrorMessage(fresh), "The source is not an HLS playlist URL") << c.source;
        auto const ends = cms.forms(c.end);
        ASSERT_EQ(ends.size(), c.ends) << c.source;
        if (c.ends == 1) {
            EXPECT_EQ(ends[0]["dolbyAdResult"].asString(), "failed");
        }
        QZCloseJob(fresh);
    }
}

TEST_F(ExportJobHlsTest, ExportOfAServedAssetUploadsItsMP4) {
    if (nettest::S3rverPeer::package().empty()) VUSK_MISSING_PEER() << nettest::S3rverPeer::kInstall;
    nettest::S3rverPeer* s3 = s3rver();
    ASSERT_NE(s3, nullptr) << "s3rver did not start";
    ASSERT_TRUE(cms.script("export/begin", s3_reply("hls")));
    EXPECT_EQ(QZExport(job), 0) << QZGetErrorMessage(job);
    EXPECT_EQ(QZGetJobState(job), kJobExporting);
    // The export is named after the ray it read.
    EXPECT_EQ(probe_export(*s3, "hls", "hls_a.mp4").substr(0, 9), "h264\naac\n");
    auto const ends = cms.forms("export/end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]["vuskID"].asString(), exportjobtest::kAssetId);
    EXPECT_EQ(ends[0]["rayID"].asString(), "a");
}

namespace {

// The E-AC-3 renditions the Dolby-add stored under store/E, decrypted:
// channels, frames and samples (each frame of FFmpeg's encoder holds 1536).
struct DolbyAddRenditions {
    int slices = 0;
    std::string channels;  // of every six-channel, then two-channel file
    long long sixSamples = 0;
    long long twoSamples = 0;
};

DolbyAddRenditions dolby_add_renditions(std::string const& store, std::string const& scratch) {
    DolbyAddRenditions r;
    for (int slice = 0;; ++slice) {
        char iv[33];
        std::snprintf(iv, sizeof iv, "%032X", static_cast<unsigned>(slice));
        char name[16];
        std::snprintf(name, sizeof name, "A%08X.ac3", static_cast<unsigned>(slice));
        if (!std::filesystem::exists(store + "/E/" + name)) break;
        ++r.slices;
        for (std::string const prefix : {"", "S_"}) {
            std::string const clear = scratch + "/" + prefix + name + ".ec3";
            EXPECT_EQ(quarlo_test::run_program({"openssl", "aes-128-cbc", "-d", "-K", dolbytest::kKey, "-iv", iv, "-in",
                                                store + "/E/" + prefix + name, "-out", clear})
                          .status,
                      0);
            auto const p = quarlo_test::run_program({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
                                                     "stream=codec_name,channels,nb_read_packets", "-of", "csv=p=0",
                                                     clear});
            std::istringstream fields(p.output);
            std::string codec, channels, packets;
            std::getline(fields, codec, ',');
            std::getline(fields, channels, ',');
            std::getline(fields, packets);
            EXPECT_EQ(codec, "eac3") << clear;
            r.channels += channels + ",";
            (prefix.empty() ? r.sixSamples : r.twoSamples) += 1536 * std::atoll(packets.c_str());
        }
    }
    return r;
}

// The audio packets of the served asset as ffprobe counts them.
long long dolby_add_source_audio_frames(std::string const& playlist) {
    auto const p = quarlo_test::run_program({"ffprobe", "-v", "error", "-allowed_extensions", "ALL", "-count_packets",
                                             "-select_streams", "a", "-show_entries", "stream=nb_read_packets", "-of",
                                             "csv=p=0", playlist});
    return std::atoll(p.output.c_str());
}

}  // namespace

// The Dolby-add's census: the source's pictures are left out ("not part of
// this job"), its audio read is the audio that reached the slices, once
// (the two E-AC-3 copies are not counted again), and the job logs it in one
// line. The E-AC-3 renditions hold the source's sound: all of it after the
// codec's priming, plus at most the silence each slice's encoder fills its
// last frame with.
TEST_F(ExportJobHlsTest, AddDolbyOfAServedAssetUploadsEachSlice) {
    Json::Value reply = exportjobtest::local_storage_reply(dir.path("store"));
    reply["keypack"] = dolbytest::kKey;
    ASSERT_TRUE(cms.script("dolby_add/begin", reply));
    quarlo_test::LogCapture logs(2);
    EXPECT_EQ(QZAddDolby(job), 0) << QZGetErrorMessage(job);
    EXPECT_EQ(QZGetJobState(job), kJobExporting);
    auto const lines = logs.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](std::string const& l) { return l.find("census: ") != std::string::npos; }),
              1)
        << ::testing::PrintToString(lines);

    long long const sourceFrames =
        dolby_add_source_audio_frames(dir.path("www") + "/assets/" + exportjobtest::kAssetId + "/a.m3u8");
    ASSERT_GT(sourceFrames, 400);
    long long const sourceUs = quarlo::MediaCensus::audio_units(sourceFrames * 1024, 48000);
    Graph* graph = job->graph.load();
    ASSERT_NE(graph, nullptr);
    EXPECT_EQ(graph->census_.shortfall(), "");
    int audioTracks = 0;
    for (auto const& [index, t] : graph->census_.tracks()) {
        SCOPED_TRACE(graph->census_.summary());
        if (t.kind == quarlo::MediaCensus::Kind::Video) {
            EXPECT_GT(t.in, 200);
            EXPECT_EQ(t.out, 0);
            EXPECT_EQ(t.leftOutBy.at("not part of this job"), t.in);
        } else {
            ++audioTracks;
            EXPECT_NEAR(t.in, sourceUs, 1000);
            EXPECT_NEAR(t.out + t.leftOut, t.in, t.tolerance);
            EXPECT_GT(t.out, t.in - 30000);
            EXPECT_TRUE(t.lostBy.empty());
        }
    }
    EXPECT_EQ(audioTracks, 1);

    DolbyAddRenditions const got = dolby_add_renditions(dir.path("store"), dir.path(""));
    ASSERT_EQ(got.slices, 3);
    EXPECT_EQ(got.channels, "6,2,6,2,6,2,");
    EXPECT_EQ(got.sixSamples, got.twoSamples);
    // Every source sample comes after the codec's 256 samples of priming.
    EXPECT_GE(got.sixSamples, sourceFrames * 1024 + 256);
    EXPECT_LE(got.sixSamples, sourceFrames * 1024 + got.slices * (1536 + 256));
    auto const ends = cms.forms("dolby_add/end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]["dolbyAdResult"].asString(), "succeeded");
}

// The first AAC frame of each of the audio PES packets first..last (from 1)
// of an MPEG-TS file as ffmpeg writes it (audio on PID 0x101) made
// undecodable: its first element becomes a channel pair the mono stream
// does not have. The number of frames changed.
int dolby_add_break_aac_frames(std::string& ts, int first, int last) {
    int seen = 0;
    int broken = 0;
    for (size_t off = 0; off + 188 <= ts.size(); off += 188) {
        auto const* p = reinterpret_cast<unsigned char const*>(ts.data() + off);
        int const pid = ((p[1] & 0x1f) << 8) | p[2];
        if (p[0] != 0x47 || pid != 0x101 || (p[1] & 0x40) == 0) continue;
        size_t i = 4;
        if ((p[3] & 0x20) != 0) i += 1 + p[4];
        if (i + 9 >= 188 || p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
        size_t const adts = i + 9 + p[i + 8];
        if (adts + 9 >= 188 || p[adts] != 0xff || (p[adts + 1] & 0xf0) != 0xf0) continue;
        if (++seen < first || seen > last) continue;
        ts[off + adts + ((p[adts + 1] & 1) != 0 ? 7 : 9)] = 0x20;
        ++broken;
    }
    return broken;
}

// Sound the source holds that cannot be decoded (a few AAC frames of the
// middle segment): the Dolby-add ends with 7 naming the audio it lost and
// tells the service it failed, not that it succeeded.
TEST_F(ExportJobHlsTest, AddDolbyOfUndecodableSoundFailsNamingTheLoss) {
    std::string const segment = dir.path("www") + "/assets/" + exportjobtest::kAssetId + "/a1.ts";
    std::string const iv = std::string(31, '0') + "1";  // the segment's sequence number
    ASSERT_EQ(quarlo_test::run_program({"openssl", "aes-128-cbc", "-d", "-K", dolbytest::kKey, "-iv", iv, "-in", segment,
                                        "-out", dir.path("a1.clear.ts")})
                  .status,
              0);
    std::string ts = nettest::read_file(dir.path("a1.clear.ts"));
    ASSERT_EQ(dolby_add_break_aac_frames(ts, 3, 10), 8);
    nettest::write_file(dir.path("a1.broken.ts"), ts);
    ASSERT_EQ(quarlo_test::run_program({"openssl", "aes-128-cbc", "-K", dolbytest::kKey, "-iv", iv, "-in",
                                        dir.path("a1.broken.ts"), "-out", segment})
                  .status,
              0);
    Json::Value reply = exportjobtest::local_storage_reply(dir.path("store"));
    reply["keypack"] = dolbytest::kKey;
    ASSERT_TRUE(cms.script("dolby_add/begin", reply));
    quarlo_test::LogCapture logs(2);
    EXPECT_EQ(QZAddDolby(job), 7);
    EXPECT_EQ(QZGetJobState(job), kJobFailed);
    std::string const text = QZGetErrorMessage(job) != nullptr ? QZGetErrorMessage(job) : "";
    EXPECT_EQ(text.rfind("The job lost media it had read: audio: ", 0), 0u) << text;
    EXPECT_NE(text.find("could not be decoded"), std::string::npos) << text;
    EXPECT_TRUE(logs.logged("census: video")) << ::testing::PrintToString(logs.lines());
    auto const ends = cms.forms("dolby_add/end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]["dolbyAdResult"].asString(), "failed");
}

// A segment of the asset that does not come (404) or holds random bytes:
// the export and the Dolby-add end with 7 and a text naming it, and the
// Dolby-add tells the service it failed; neither reports what it made
// without it as done.
TEST_F(ExportJobHlsTest, MissingSegmentFailsExportAndDolbyAddNamingIt) {
    struct RetryPause {
        RetryPause() { SliceInfo::retryPauseDefaultMs = 1; }
        ~RetryPause() { SliceInfo::retryPauseDefaultMs = 5000; }
    } fast;
    std::string const segment = dir.path("www") + "/assets/" + exportjobtest::kAssetId + "/a1.ts";
    std::string noise(300000, '\0');
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    struct Case {
        int (*call)(_QuarloJob*);
        char const* begin;
        bool random;  // else gone
        char const* reason;
    } const cases[] = {
        {&QZExport, "export/begin", false, "/a1.ts"},
        {&QZAddDolby, "dolby_add/begin", false, "/a1.ts"},
        {&QZExport, "export/begin", true, "/a1.ts (4.000 s to 8.000 s): no audio or video could be read from it"},
        {&QZAddDolby, "dolby_add/begin", true, "/a1.ts (4.000 s to 8.000 s): no audio or video could be read from it"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.begin) + (c.random ? " random" : " gone"));
        if (c.random) {
            nettest::write_file(segment, noise);
        } else {
            std::filesystem::remove(segment);
        }
        _QuarloJob* fresh = QZNewJob(handle);
        ASSERT_NE(fresh, nullptr);
        ASSERT_EQ(QZSetSourceFile(fresh, url.c_str()), 0);
        ASSERT_EQ(QZSetSkipUpload(fresh, 1), 0);
        Json::Value reply = exportjobtest::local_storage_reply(dir.path("store"));
        reply["keypack"] = dolbytest::kKey;
        ASSERT_TRUE(cms.script(c.begin, reply));
        quarlo_test::LogCapture quiet(4);
        EXPECT_EQ(c.call(fresh), 7);
        EXPECT_EQ(QZGetJobState(fresh), kJobFailed);
        std::string const text = QZGetErrorMessage(fresh);
        EXPECT_NE(text.find("1 of 3 slices are missing"), std::string::npos) << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        QZCloseJob(fresh);
    }
    auto const ends = cms.forms("dolby_add/end");
    ASSERT_EQ(ends.size(), 2u);
    for (auto const& end : ends) EXPECT_EQ(end["dolbyAdResult"].asString(), "failed");
}

namespace {

// ffprobe's count of video packets and the end (s) of each stream of a file
// ("-count_packets -show_entries stream=codec_type,start_time,duration,
// nb_read_packets"), read in this process as ffprobe reads it (a start of
// ffprobe costs more than these files): a time ffprobe gives as N/A counts
// as 0, and the last stream of a kind is the one kept.
struct ExportJobStreams {
    int64_t pictures = 0;
    double videoEnd = 0;
    double audioEnd = 0;
};

ExportJobStreams export_job_streams(std::string const& path) {
    ExportJobStreams r;
    auto const input = ffview::open_as_ffprobe(path);
    if (!input) return r;
    std::vector<int64_t> packets(input->nb_streams, 0);
    std::unique_ptr<AVPacket, ffview::PacketFree> pkt(av_packet_alloc());
    while (av_read_frame(input.get(), pkt.get()) >= 0) {
        if (pkt->stream_index >= 0 && static_cast<unsigned>(pkt->stream_index) < input->nb_streams) {
            ++packets[static_cast<size_t>(pkt->stream_index)];
        }
        av_packet_unref(pkt.get());
    }
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        AVStream const* st = input->streams[i];
        auto const seconds = [&](int64_t t) {
            return t == AV_NOPTS_VALUE ? 0.0 : static_cast<double>(t) * av_q2d(st->time_base);
        };
        double const end = seconds(st->start_time) + seconds(st->duration);
        if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            r.pictures = packets[i];
            r.videoEnd = end;
        } else if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            r.audioEnd = end;
        }
    }
    return r;
}

// The PSNR (dB) of the picture at each of seconds in a against the one in
// b, as ffmpeg's psnr filter measures it; 0 where either has none there.
// One ffmpeg start for all of them (a start costs more than the pictures):
// each time seeks a pair of inputs of its own, whose first pictures one
// psnr filter of the graph compares for an output of its own.
std::vector<double> export_job_psnr(std::string const& a, std::string const& b, std::vector<double> const& seconds) {
    std::vector<std::string> args = {"ffmpeg", "-v", "info", "-nostats"};
    std::string graph;
    for (size_t k = 0; k < seconds.size(); ++k) {
        std::string const at = std::to_string(seconds[k]);
        args.insert(args.end(), {"-ss", at, "-i", a, "-ss", at, "-i", b});
        if (!graph.empty()) graph += ";";
        graph += "[" + std::to_string(2 * k) + ":v][" + std::to_string(2 * k + 1) + ":v]psnr[o" + std::to_string(k) + "]";
    }
    args.insert(args.end(), {"-filter_complex", graph});
    for (size_t k = 0; k < seconds.size(); ++k) {
        args.insert(args.end(), {"-map", "[o" + std::to_string(k) + "]", "-frames:v", "1", "-f", "null", "-"});
    }
    auto const p = quarlo_test::run_program(args);
    // Each filter's summary, in the order the filters end:
    // "[Parsed_psnr_<k> @ 0x...] PSNR y:... average:<dB> min:...".
    std::vector<double> r(seconds.size(), 0.0);
    std::istringstream in(p.output);
    for (std::string line; std::getline(in, line);) {
        char const prefix[] = "[Parsed_psnr_";
        if (line.rfind(prefix, 0) != 0) continue;
        size_t const k = static_cast<size_t>(std::atoi(line.c_str() + sizeof prefix - 1));
        size_t const average = line.find("average:", line.find("] PSNR "));
        if (k >= r.size() || line.find("] PSNR ") == std::string::npos || average == std::string::npos) continue;
        std::string const value = line.substr(average + 8, line.find(' ', average + 8) - average - 8);
        r[k] = value == "inf" ? 100.0 : std::atof(value.c_str());
    }
    return r;
}

}  // namespace

// The asset's middle segment replaced by ffmpeg's remux of it (its times
// kept, encrypted again): without audio, without video, or under other PIDs.
// A segment that lacks a track ends the export and the Dolby-add with 7
// naming it (the Dolby-add tells the service it failed), and no export
// folder is left behind; one under other PIDs is read whole: the export's
// pictures are the source's at the same times and both tracks end within a
// frame of the source's end, and the Dolby-add uploads as many slices as
// for the source itself.
TEST_F(ExportJobHlsTest, SegmentLackingATrackFailsNamingItOrKeepsEveryPicture) {
    std::string const folder = dir.path("www") + "/assets/" + exportjobtest::kAssetId;
    std::string const segment = folder + "/a1.ts";
    std::string const iv = std::string(31, '0') + "1";  // the segment's sequence number
    ASSERT_EQ(quarlo_test::run_program({"openssl", "aes-128-cbc", "-d", "-K", dolbytest::kKey, "-iv", iv, "-in", segment,
                                        "-out", dir.path("a1.clear.ts")})
                  .status,
              0);
    nettest::write_file(dir.path("a1.original.ts"), nettest::read_file(segment));
    // The source as ffmpeg reads it, clear, for the pictures' reference.
    std::string const reference = dir.path("reference.mp4");
    ASSERT_EQ(quarlo_test::run_program({"ffmpeg", "-v", "error", "-y", "-allowed_extensions", "ALL", "-i",
                                        folder + "/a.m3u8", "-c", "copy", reference})
                  .status,
              0);
    ExportJobStreams const source = export_job_streams(reference);
    ASSERT_GT(source.pictures, 200);
    auto dolby_objects = [](std::string const& store) {
        size_t n = 0;
        std::error_code ignored;
        for (auto const& e : std::filesystem::directory_iterator(store + "/E", ignored)) {
            n += e.path().filename().string().rfind("A", 0) == 0;
        }
        return n;
    };
    auto run = [&](int (*call)(_QuarloJob*), char const* begin, std::string const& store, std::string& text) {
        _QuarloJob* fresh = QZNewJob(handle);
        EXPECT_NE(fresh, nullptr);
        if (fresh == nullptr) return -1;
        EXPECT_EQ(QZSetSourceFile(fresh, url.c_str()), 0);
        EXPECT_EQ(QZSetSkipUpload(fresh, 1), 0);
        Json::Value reply = exportjobtest::local_storage_reply(store);
        reply["keypack"] = dolbytest::kKey;
        EXPECT_TRUE(cms.script(begin, reply));
        quarlo_test::LogCapture quiet(4);
        int const code = call(fresh);
        text = QZGetErrorMessage(fresh) != nullptr ? QZGetErrorMessage(fresh) : "";
        QZCloseJob(fresh);
        return code;
    };
    std::string text;
    ASSERT_EQ(run(&QZAddDolby, "dolby_add/begin", dir.path("whole"), text), 0) << text;
    size_t const slices = dolby_objects(dir.path("whole"));
    ASSERT_GE(slices, 2u);

    struct Kind {
        char const* name;
        std::vector<std::string> map;
        char const* lacking;  // null: read whole
    } const kinds[] = {{"noaudio", {"-map", "0:v"}, "audio"},
                       {"novideo", {"-map", "0:a"}, "video"},
                       {"pids", {"-map", "0", "-mpegts_pmt_start_pid", "0x1500", "-mpegts_start_pid", "0x150"}, nullptr}};
    // Every kind's remux in one ffmpeg start, an output each.
    std::vector<std::string> remux = {"ffmpeg", "-v", "error", "-y", "-copyts", "-i", dir.path("a1.clear.ts")};
    for (Kind const& k : kinds) {
        remux.insert(remux.end(), k.map.begin(), k.map.end());
        for (char const* a : {"-c", "copy", "-muxdelay", "0", "-muxpreload", "0", "-f", "mpegts"}) remux.push_back(a);
        remux.push_back(dir.path(std::string(k.name) + ".ts"));
    }
    ASSERT_EQ(quarlo_test::run_program(remux).status, 0);
    size_t dolbyEnds = 0;
    for (Kind const& k : kinds) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(quarlo_test::run_program({"openssl", "aes-128-cbc", "-K", dolbytest::kKey, "-iv", iv, "-in",
                                            dir.path(std::string(k.name) + ".ts"), "-out", segment})
                      .status,
                  0);
        std::filesystem::remove_all(dir.path("tmp"));
        std::filesystem::create_directories(dir.path("tmp"));
        std::string exportText, dolbyText;
        int const exported = run(&QZExport, "export/begin", dir.path("store"), exportText);
        std::string const store = dir.path(std::string("dolby_") + k.name);
        int const added = run(&QZAddDolby, "dolby_add/begin", store, dolbyText);
        ++dolbyEnds;
        std::vector<std::string> exports;
        for (auto const& e : std::filesystem::recursive_directory_iterator(dir.path("tmp"))) {
            exports.push_back(e.path().string());
        }
        if (k.lacking != nullptr) {
            std::string const reason = "1 of 3 slices are missing: " + url.substr(0, url.rfind(".m3u8")) +
                                       "/a1.ts (4.000 s to 8.000 s): it holds no " + k.lacking;
            EXPECT_EQ(exported, 7);
            EXPECT_EQ(added, 7);
            EXPECT_EQ(exportText.rfind(reason, 0), 0u) << exportText;
            EXPECT_EQ(dolbyText.rfind(reason, 0), 0u) << dolbyText;
            // A failed export leaves nothing behind.
            EXPECT_TRUE(exports.empty()) << ::testing::PrintToString(exports);
            continue;
        }
        EXPECT_EQ(exported, 0) << exportText;
        EXPECT_EQ(added, 0) << dolbyText;
        EXPECT_EQ(dolby_objects(store), slices);
        std::string mp4;
        for (auto const& e : exports) {
            if (e.size() > 4 && e.compare(e.size() - 4, 4, ".mp4") == 0) mp4 = e;
        }
        ASSERT_FALSE(mp4.empty()) << ::testing::PrintToString(exports);
        ExportJobStreams const got = export_job_streams(mp4);
        EXPECT_EQ(got.pictures, source.pictures);
        EXPECT_NEAR(got.videoEnd, source.videoEnd, 0.04);
        EXPECT_NEAR(got.audioEnd, source.audioEnd, 0.04);
        std::vector<double> const times = {1.0, 4.5, 6.0, 8.5};
        std::vector<double> const psnr = export_job_psnr(mp4, reference, times);
        for (size_t k = 0; k < times.size(); ++k) EXPECT_GT(psnr[k], 40.0) << times[k];
    }
    nettest::write_file(segment, nettest::read_file(dir.path("a1.original.ts")));
    auto const ends = cms.forms("dolby_add/end");
    ASSERT_EQ(ends.size(), dolbyEnds + 1);
    EXPECT_EQ(ends[1]["dolbyAdResult"].asString(), "failed");
    EXPECT_EQ(ends[2]["dolbyAdResult"].asString(), "failed");
    EXPECT_EQ(ends[3]["dolbyAdResult"].asString(), "succeeded");
}
