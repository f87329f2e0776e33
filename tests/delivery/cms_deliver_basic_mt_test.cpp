// The export upload against s3rver (one for the suite, each test with keys of
// its own; one started and stopped to leave a closed port): the
// MP4 (made by the ffmpeg tool) and the caption side files arrive under their
// remote names, curl fetches the MP4 back byte for byte and ffprobe reads it,
// the progress reaches 100; with nothing listening the export fails and
// prints no "Exported" line; two export graphs (writer and upload) at once
// store their own files.
#include <json/value.h>
#include <glob.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include <algorithm>
#include <atomic>
#include <memory>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "captions/captionsdoc.h"
#include "core/exception.h"
#include "delivery/cms_deliver_basic.h"
#include "graph/graphmessage.h"
#include "media/aplofile.h"
#include "mp4/mp4_writer.h"
#include "core/monoclock.h"
#include "media/sysinfo.h"
#include "net/silent_peer.h"
#include "net/storage_peers.h"
#include "streams/ts_test_support.h"
#include "support/component_harness.h"
#include "support/test_support.h"

namespace {

std::string cms_deliver_mt_read(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::vector<std::string> const kCMSDeliverCurlNames = {"S3Storage",        "S3Handle", "S3MultipartUpload",
                                                       "S3UploadThread",   "S3UploadFileWithCurl",
                                                       "S3UploadDataWithCurl"};

class CMSDeliverBasicPeerTest : public ::testing::Test {
protected:
    // A small real MP4, made once for the suite.
    static void SetUpTestSuite() {
        made_ = new nettest::TempDir();
        tstest::run("ffmpeg -v error -y -f lavfi -i testsrc2=size=64x48:rate=10 -f lavfi -i sine -t 1 "
                    "-c:v libx264 -c:a aac '" + made_->file("output.mp4") + "'");
    }
    static void TearDownTestSuite() {
        delete made_;
        made_ = nullptr;
        delete peer_;
        peer_ = nullptr;
    }
    // One s3rver for the tests of the suite that need a running one; each
    // test stores under its own keys.
    static nettest::S3rverPeer& shared_peer() {
        if (peer_ == nullptr) peer_ = new nettest::S3rverPeer();
        return *peer_;
    }

    void SetUp() override {
        LibVuskInit(nullptr);
        ASSERT_TRUE(dir.ok());
        // The MP4 where the writer would have put it.
        std::ofstream(dir.file("output.mp4"), std::ios::binary) << cms_deliver_mt_read(made_->file("output.mp4"));
        std::ofstream(dir.file("job_cc1.srt")) << "1\n00:00:00,000 --> 00:00:01,000\nhello\n\n";
        std::ofstream(dir.file("job.ttml")) << "<tt/>\n";
    }

    Json::Value info() const {
        Json::Value i;
        i["vuskID"] = "V";
        i["push_method"] = "s3";
        i["push_info"] = "dralox-test,jobs";
        i["s3_key"] = "S3RVER";
        i["s3_secret"] = "S3RVER";
        i["region"] = "us-east-1";
        i["url_prefix"] = "https://media.example";
        return i;
    }

    // Initialises the component and tells it where the MP4 writer put the file.
    void prepare(CMSDeliverBasic& d) const {
        d.Init();
        std::string folder = dir.file("");
        folder.pop_back();
        d.SetStr("export_folder", folder.c_str());
    }

    // Runs the upload of a component on a harness as the graph's end would;
    // returns the Error text ("" when none) and the standard output in printed.
    std::string upload(CMSDeliverBasic& d, std::string& printed) {
        prepare(d);
        d.SetStr("uploadfile", dir.file("job_cc1.srt").c_str());
        d.SetStr("uploadfile", dir.file("job.ttml").c_str());
        d.SetStr("uploadfile", dir.file("job.ttml").c_str());
        d.SetStr("uploadfile", dir.file("never_written.srt").c_str());
        testing::internal::CaptureStdout();
        std::string error = quarlo_test::error_text([&] { d.Cleanup(); });
        printed = testing::internal::GetCapturedStdout();
        return error;
    }

    nettest::ProxyEnvironment proxies;
    nettest::TempDir dir;
    static nettest::TempDir* made_;
    static nettest::S3rverPeer* peer_;
};

nettest::TempDir* CMSDeliverBasicPeerTest::made_ = nullptr;
nettest::S3rverPeer* CMSDeliverBasicPeerTest::peer_ = nullptr;

}  // namespace

TEST_F(CMSDeliverBasicPeerTest, MP4AndSideFilesArriveUnderTheirNames) {
    if (nettest::S3rverPeer::package().empty()) VUSK_MISSING_PEER() << nettest::S3rverPeer::kInstall;
    std::string const mp4 = cms_deliver_mt_read(dir.file("output.mp4"));
    ASSERT_GT(mp4.size(), 1000u) << "ffmpeg with libx264 is needed";
    nettest::S3rverPeer& peer = shared_peer();
    ASSERT_TRUE(peer.ready());
    std::string const base = "http://127.0.0.1:" + std::to_string(peer.port());
    nettest::RedirectScope redirect(kCMSDeliverCurlNames, base);

    struct Case {
        Json::Value ray;
        long long bitrate;
        char const* name;
    } const cases[] = {{"b", 0, "V_b.mp4"}, {Json::Value(), 1500000, "V_1500.mp4"}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        CMSDeliverBasic d(nullptr, info());
        harnesstest::ComponentHarness h(&d);
        if (!c.ray.isNull()) h.graph.answer("selected_ray", c.ray);
        h.graph.answer("selected_bitrate", Json::Int64(c.bitrate));

        // The progress as a host would ask for it while the upload runs.
        std::atomic<bool> done{false};
        std::vector<double> seen;
        std::thread watcher([&] {
            while (!done) {
                double p = 0;
                if (d.QueryDouble("upload_progress", p)) seen.push_back(p);
                usleep(20000);
            }
        });
        // Side files as the caption writers announce them: SRT (in any case)
        // take the file's own name, others their extension.
        std::ofstream(dir.file("JOB_CC2.SRT")) << "srt";
        std::ofstream(dir.file("job.vtt")) << "WEBVTT\n";
        d.SetStr("uploadfile", dir.file("JOB_CC2.SRT").c_str());
        d.SetStr("uploadfile", dir.file("job.vtt").c_str());
        std::string printed;
        std::string const error = upload(d, printed);
        done = true;
        watcher.join();
        EXPECT_EQ(error, "");
        double progress = 0;
        ASSERT_TRUE(d.QueryDouble("upload_progress", progress));
        EXPECT_EQ(progress, 100);
        for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i], seen[i - 1]) << "progress only rises";

        std::string const key = std::string("jobs/V/") + c.name;
        EXPECT_TRUE(peer.object(key, mp4.size()) == mp4);
        std::string const fetched = dir.file("fetched.mp4");
        EXPECT_EQ(tstest::run("curl -sf -o '" + fetched + "' '" + base + "/dralox-test/" + key + "'"), "");
        EXPECT_TRUE(cms_deliver_mt_read(fetched) == mp4) << "curl brings the object back byte-identical";
        EXPECT_EQ(tstest::run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + fetched + "'"),
                  "h264\naac\n");
        std::string const srt = cms_deliver_mt_read(dir.file("job_cc1.srt"));
        EXPECT_EQ(peer.object(key + "_job_cc1.srt", srt.size()), srt);
        EXPECT_EQ(peer.object(key + ".ttml", 6), "<tt/>\n");
        EXPECT_EQ(peer.object(key + "_JOB_CC2.SRT", 3), "srt");
        EXPECT_EQ(peer.object(key + ".vtt", 7), "WEBVTT\n");
        EXPECT_NE(printed.find("\nExported MP4 Path https://media.example/" + key + "\n"), std::string::npos) << printed;
        EXPECT_NE(printed.find("\nExported SRT Path https://media.example/" + key + "_job_cc1.srt\n"), std::string::npos);
        EXPECT_NE(printed.find("\nExported TTML Path https://media.example/" + key + ".ttml\n"), std::string::npos);
        EXPECT_EQ(printed.find("failed"), std::string::npos) << "a side file never written is skipped";
    }
}

// Nothing listening where S3 should be: every file fails, the export fails
// as the graph's error, and nothing claims to be exported.
TEST_F(CMSDeliverBasicPeerTest, StoppedPeerFailsTheExportVisibly) {
    int port = 0;
    {
        // Started and stopped here, so that its port is known to be closed.
        if (nettest::S3rverPeer::package().empty()) VUSK_MISSING_PEER() << nettest::S3rverPeer::kInstall;
        nettest::S3rverPeer peer;
        ASSERT_TRUE(peer.ready());
        port = peer.port();
    }
    nettest::RedirectScope redirect(kCMSDeliverCurlNames, "http://127.0.0.1:" + std::to_string(port));
    quarlo_test::LogCapture capture;
    CMSDeliverBasic d(nullptr, info());
    harnesstest::ComponentHarness h(&d);
    h.graph.answer("selected_ray", "b");
    std::string printed;
    std::string const error = upload(d, printed);
    EXPECT_EQ(error.rfind("[CMSDeliverBasic] Export upload failed: ", 0), 0u) << error;
    EXPECT_EQ(printed.find("Exported"), std::string::npos) << printed;
    EXPECT_NE(printed.find("failed to upload " + dir.file("job_cc1.srt") + " file to V_b.mp4_job_cc1.srt"),
              std::string::npos)
        << printed;
    double progress = 0;
    EXPECT_FALSE(d.QueryDouble("upload_progress", progress));

    // Without a folder there is no MP4 to send: that fails the same way.
    Json::Value named = info();
    named["output_filename"] = "V.mp4";
    CMSDeliverBasic none(nullptr, named);
    harnesstest::ComponentHarness hn(&none);
    none.Init();
    EXPECT_NE(quarlo_test::error_text([&] { none.Cleanup(); }).find("No export folder"), std::string::npos);
}

// Two export graphs at once, each with the writer's default folder: the
// writer's folder reaches the upload, and each job stores its own file.
TEST_F(CMSDeliverBasicPeerTest, TwoExportGraphsAtOnceUploadTheirOwnFiles) {
    if (nettest::S3rverPeer::package().empty()) VUSK_MISSING_PEER() << nettest::S3rverPeer::kInstall;
    nettest::S3rverPeer& peer = shared_peer();
    ASSERT_TRUE(peer.ready());
    nettest::RedirectScope redirect(kCMSDeliverCurlNames, "http://127.0.0.1:" + std::to_string(peer.port()));
    std::string folder = dir.file("");
    folder.pop_back();
    char const* saved = std::getenv("TMPDIR");
    std::string const savedTmp = saved != nullptr ? saved : "";
    setenv("TMPDIR", folder.c_str(), 1);

    std::vector<uint8_t> const avcc = {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 3, 0x67, 0x42, 0xC0, 1, 0, 2, 0x68, 0xCE};
    quarlo::GenericGraph a("export a"), b("export b");
    quarlo::GenericGraph* graphs[] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
        Json::Value job = info();
        job["vuskID"] = "V" + std::to_string(i);
        job["output_filename"] = "V" + std::to_string(i) + ".mp4";
        graphs[i]->AddComponent(new MP4Writer(0), 8);
        graphs[i]->AddComponent(new CMSDeliverBasic(nullptr, job), 8);
        graphs[i]->Run();
    }
    for (int n = 0; n < 12; ++n) {
        for (int i = 0; i < 2; ++i) {
            if (n >= 10 + i) continue;  // b's file has one picture more
            auto* m = new GraphMessage();
            m->vi = std::make_shared<APVideoCodecInfo>();
            m->vi->codecID = AV_CODEC_ID_H264;
            m->vi->extradata = APData(avcc.data(), avcc.size());
            auto f = std::make_shared<APFrame>();
            f->flags = n == 0 ? AP_FRAME_KEY : 0;
            f->props["tspts"] = Json::Int64(3003 * n);
            f->props["tsdts"] = Json::Int64(3003 * n);
            uint8_t const picture[] = {0, 0, 0, 2, 0x65, uint8_t(n)};
            f->data = APData(picture, sizeof picture);
            m->frame = f;
            ASSERT_TRUE(graphs[i]->head()->inQ->Put(m, 0));
        }
    }
    for (auto* g : graphs) g->Shutdown();
    for (auto* g : graphs) {
        ASSERT_TRUE(g->Wait(20000));
        EXPECT_FALSE(g->has_errors()) << (g->has_errors() ? g->get_errors().front()->what() : "");
    }
    if (saved != nullptr) {
        setenv("TMPDIR", savedTmp.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }

    glob_t found;
    ASSERT_EQ(glob((folder + "/quarlo_export.*/output.mp4").c_str(), 0, nullptr, &found), 0);
    std::vector<std::string> files(found.gl_pathv, found.gl_pathv + found.gl_pathc);
    globfree(&found);
    ASSERT_EQ(files.size(), 2u) << "one private folder per export";
    std::vector<std::string> local = {cms_deliver_mt_read(files[0]), cms_deliver_mt_read(files[1])};
    size_t const smaller = std::min(local[0].size(), local[1].size());
    std::string const v0 = peer.object("jobs/V0/V0.mp4", smaller);
    std::string const v1 = peer.object("jobs/V1/V1.mp4", smaller);
    EXPECT_FALSE(v0.empty());
    EXPECT_NE(v0, v1);
    EXPECT_TRUE((local[0] == v0 && local[1] == v1) || (local[0] == v1 && local[1] == v0));
}

// A target the MP4 cannot go to (local storage names no bucket) fails the
// export before anything is stored: no caption file lands there without its
// MP4, and nothing is printed as exported.
TEST_F(CMSDeliverBasicPeerTest, TargetWithoutABucketStoresNothing) {
    std::string folder = dir.file("");
    folder.pop_back();
    Json::Value job;
    job["vuskID"] = "V";
    job["push_method"] = "local";
    job["push_info"] = dir.file("store");
    job["output_filename"] = "V.mp4";
    quarlo::GenericGraph g("export");
    auto* d = new CMSDeliverBasic(nullptr, job);
    g.AddComponent(d);
    d->Init();
    g.SetStr("export_folder", folder.c_str());
    CaptionsDoc doc;
    ASSERT_TRUE(doc.writeTTML(g, dir.file("job.ttml").c_str()));
    std::ofstream(dir.file("JOB_CC1.SRT")) << "srt";
    g.SetStr("uploadfile", dir.file("JOB_CC1.SRT").c_str());
    quarlo_test::LogCapture capture;
    testing::internal::CaptureStdout();
    std::string const error = quarlo_test::error_text([&] { d->Cleanup(); });
    std::string const printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(error.find("without a comma"), std::string::npos) << error;
    EXPECT_EQ(printed.find("Exported"), std::string::npos) << printed;
    EXPECT_FALSE(std::filesystem::exists(dir.file("store"))) << "nothing was stored";
    double progress = 0;
    EXPECT_FALSE(d->QueryDouble("upload_progress", progress));
}

// An MP4 of a few MiB in small parts: a host polling "upload_progress" sees
// it climb through values between 0 and 100 while the parts go up (not only
// once the file is stored), never fall, and end at 100.
TEST_F(CMSDeliverBasicPeerTest, ProgressFollowsTheMP4PartByPart) {
    if (nettest::S3rverPeer::package().empty()) VUSK_MISSING_PEER() << nettest::S3rverPeer::kInstall;
    std::string big(8 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131 + (i >> 12)) & 0xff);
    std::ofstream(dir.file("output.mp4"), std::ios::binary) << big;
    nettest::S3rverPeer& peer = shared_peer();
    ASSERT_TRUE(peer.ready());
    nettest::RedirectScope redirect(kCMSDeliverCurlNames, "http://127.0.0.1:" + std::to_string(peer.port()));
    Json::Value job = info();
    job["vuskID"] = "P";  // keys of its own on the suite's s3rver
    CMSDeliverBasic d(nullptr, job);
    d.partSize = 512 << 10;
    harnesstest::ComponentHarness h(&d);
    h.graph.answer("selected_ray", "b");
    prepare(d);

    std::atomic<bool> done{false};
    std::vector<double> seen;
    std::thread watcher([&] {
        while (!done) {
            double p = 0;
            if (d.QueryDouble("upload_progress", p) && (seen.empty() || seen.back() != p)) seen.push_back(p);
            usleep(500);
        }
    });
    testing::internal::CaptureStdout();
    std::string const error = quarlo_test::error_text([&] { d.Cleanup(); });
    testing::internal::GetCapturedStdout();
    done = true;
    watcher.join();
    ASSERT_EQ(error, "");
    EXPECT_TRUE(peer.object("jobs/P/P_b.mp4", big.size()) == big);
    double progress = 0;
    ASSERT_TRUE(d.QueryDouble("upload_progress", progress));
    EXPECT_EQ(progress, 100);
    int between = 0;
    for (size_t i = 0; i < seen.size(); ++i) {
        between += seen[i] > 0 && seen[i] < 100;
        if (i > 0) {
            EXPECT_GE(seen[i], seen[i - 1]) << "progress only rises";
        }
    }
    EXPECT_GE(between, 3) << ::testing::PrintToString(seen);
}

// A job that ends (a cancel records its error) while a side file or the MP4
// goes to a peer that never answers: that upload, which has no time-out of
// its own, ends within seconds, nothing further is sent, the export fails
// and nothing claims to be exported.
TEST_F(CMSDeliverBasicPeerTest, JobEndAbortsTheUploadUnderWay) {
    for (bool sideFile : {false, true}) {
        SCOPED_TRACE(sideFile ? "side file under way" : "MP4 under way");
        nettest::SilentPeer silent;
        ASSERT_TRUE(silent.ready());
        nettest::RedirectScope redirect(kCMSDeliverCurlNames, silent.base_url());
        quarlo_test::LogCapture capture;
        CMSDeliverBasic d(nullptr, info());
        harnesstest::ComponentHarness h(&d);
        h.graph.answer("selected_ray", "b");
        prepare(d);
        if (sideFile) d.SetStr("uploadfile", dir.file("job_cc1.srt").c_str());
        std::string error;
        std::atomic<long long> endedAt{0};
        testing::internal::CaptureStdout();
        std::thread cleanup([&] {
            error = quarlo_test::error_text([&] { d.Cleanup(); });
            endedAt = MonotonicTime();
        });
        long long const giveUp = MonotonicTime() + 10000000;
        while (silent.accepted() == 0 && MonotonicTime() < giveUp) usleep(5000);
        usleep(100000);
        long long const cancelAt = MonotonicTime();
        h.graph.add_error(new Error("Abort"));
        cleanup.join();
        std::string const printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(silent.accepted(), 1);
        // Without the abort it would never end; a second was too tight for a
        // busy machine (1.1 s).
        EXPECT_LT((endedAt.load() - cancelAt) / 1e6, 10.0);
        EXPECT_NE(error.find("Multipart upload aborted"), std::string::npos) << error;
        if (sideFile) {
            EXPECT_NE(error.find("failed to upload " + dir.file("job_cc1.srt")), std::string::npos) << error;
        }
        EXPECT_EQ(printed.find("Exported"), std::string::npos) << printed;
        double progress = 0;
        EXPECT_FALSE(d.QueryDouble("upload_progress", progress));
    }
}

// More exports than cores upload at once, each with its monitor and upload
// threads and a host asking for the progress meanwhile: every one stores its
// own MP4, reaches 100 and ends within a bounded time.
TEST_F(CMSDeliverBasicPeerTest, MoreExportsThanCoresUploadAtOnce) {
    if (nettest::S3rverPeer::package().empty()) VUSK_MISSING_PEER() << nettest::S3rverPeer::kInstall;
    std::string const mp4 = cms_deliver_mt_read(dir.file("output.mp4"));
    ASSERT_GT(mp4.size(), 1000u) << "ffmpeg with libx264 is needed";
    nettest::S3rverPeer& peer = shared_peer();
    ASSERT_TRUE(peer.ready());
    nettest::RedirectScope redirect(kCMSDeliverCurlNames, "http://127.0.0.1:" + std::to_string(peer.port()));
    int const count = std::min(12, CountCores() + 2);
    std::vector<std::unique_ptr<CMSDeliverBasic>> exports;
    std::vector<std::unique_ptr<harnesstest::ComponentHarness>> harnesses;
    for (int i = 0; i < count; ++i) {
        Json::Value job = info();
        job["vuskID"] = "S" + std::to_string(i);
        job["output_filename"] = "output.mp4";
        exports.push_back(std::make_unique<CMSDeliverBasic>(nullptr, job));
        harnesses.push_back(std::make_unique<harnesstest::ComponentHarness>(exports.back().get()));
        prepare(*exports.back());
    }
    std::atomic<bool> done{false};
    std::thread host([&] {
        while (!done) {
            for (auto const& d : exports) {
                double p = 0;
                d->QueryDouble("upload_progress", p);
            }
            usleep(5000);
        }
    });
    long long const start = MonotonicTime();
    std::vector<std::string> errors(count);
    std::vector<std::thread> ends;
    for (int i = 0; i < count; ++i) {
        ends.emplace_back([&, i] { errors[i] = quarlo_test::error_text([&] { exports[i]->Cleanup(); }); });
    }
    for (auto& t : ends) t.join();
    done = true;
    host.join();
    EXPECT_LT(MonotonicTime() - start, 30 * 1000000LL);
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(errors[i], "");
        double progress = 0;
        EXPECT_TRUE(exports[i]->QueryDouble("upload_progress", progress));
        EXPECT_EQ(progress, 100);
        std::string const key = "jobs/S" + std::to_string(i) + "/output.mp4";
        EXPECT_TRUE(peer.object(key, mp4.size()) == mp4);
    }
}
