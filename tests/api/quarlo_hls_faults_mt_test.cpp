// The file job, the export and the Dolby-add of HLS presentations with one
// fault each (tests/pipelines/hls_faults_test_support.h), through the C
// interface against the service mock and the fake broker, the faults side
// by side on threads of their own. A presentation the source holds whole
// ends 0 everywhere with every picture and sound at its source time (the
// export's pictures and tone name the source second ffprobe finds there);
// one that lacks media ends 7 naming the segment, the Dolby-add reporting
// "failed"; a playlist the source refuses ends 7 naming the line. A
// manifest entry trimmed before a segment that is gone does not need it.
#include <json/value.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/api_test_support.h"
#include "api/export_job_test_support.h"
#include "api/quarlo_export_job.h"
#include "api/quarlo_login.h"
#include "delivery/encrypt.h"
#include "pipelines/hls_faults_test_support.h"
#include "pipelines/m3u8demux.h"
#include "support/fake_broker.h"
#include "support/join_at_end.h"
#include "support/scratch_dir.h"
#include "tools/slice_check.h"

namespace {

using hlsfaults::Fault;
using hlsfaults::Holds;

// A presentation's playlist under a name of 32 characters, as the service's
// content host names an asset (the export and the Dolby-add take their
// asset id from it).
std::string hls_faults_asset(std::string const& name) {
    std::string id = name;
    for (char& c : id) c = static_cast<char>(c == '_' ? '0' : c);
    id.resize(32, 'a');
    return id;
}

// The export writes into a folder of the asset's own.
class HlsFaultsExportGraph : public ExportGraph {
public:
    HlsFaultsExportGraph(std::string folder, std::shared_ptr<QuarloAPI> const& api, char const* source,
                         Json::Value const& settings, bool noUpload, int offsetMs)
        : ExportGraph(api, source, settings, noUpload, offsetMs), folder_(std::move(folder)) {}
    void BuildGraph() override {
        ExportGraph::BuildGraph();
        SetStr("export_folder", folder_.c_str());
    }

private:
    std::string folder_;
};

// What the three jobs of one presentation did.
struct HlsFaultsJobs {
    int fileCode = -1;
    std::string fileText;
    std::string slices;  // the folder the broker kept them in
    int exportCode = -1;
    std::string exportText;
    std::string mp4;
    int dolbyCode = -1;
    std::string dolbyText;
};

std::string hls_faults_text(_QuarloJob* job) {
    char const* text = QZGetErrorMessage(job);
    return text != nullptr ? text : "";
}

class HlsFaultsJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        SliceInfo::retryPauseDefaultMs = 1;
        ASSERT_TRUE(faults.ready());
        ASSERT_TRUE(apitest::serve_small_ray(broker, cms));
        Json::Value reply = exportjobtest::local_storage_reply(dir.path("store"));
        reply["keypack"] = dolbytest::kKey;
        ASSERT_TRUE(cms.set_default("export/begin", reply));
        ASSERT_TRUE(cms.set_default("dolby_add/begin", reply));
        quarlo::capi::ExportJobGraphs makers;
        makers.exporter = [this](std::shared_ptr<QuarloAPI> const& api, char const* source, Json::Value const& settings,
                                 bool noUpload, int offsetMs) -> ExportGraph* {
            return new HlsFaultsExportGraph(folder(source, "export"), api, source, settings, noUpload, offsetMs);
        };
        makers.dolbyAdd = [this](char const* source, Json::Value const& settings, bool flag, int value) -> DolbyAddGraph* {
            Json::Value own = settings;
            own["push_info"] = folder(source, "dolby");
            return new DolbyAddGraph(source, own, flag, value);
        };
        previous = quarlo::capi::set_export_job_graphs(std::move(makers));
    }
    void TearDown() override {
        quarlo::capi::set_export_job_graphs(std::move(previous));
        SliceInfo::retryPauseDefaultMs = 5000;
        cms.set_default("export/begin", Json::Value());
        cms.set_default("dolby_add/begin", Json::Value());
    }

    // A folder of the job's own, named by its source's asset and kind.
    std::string folder(char const* source, char const* kind) const {
        std::string const s = source != nullptr ? source : "";
        size_t const slash = s.rfind('/');
        std::string const name = s.substr(slash + 1, s.find(".m3u8") - slash - 1);
        std::string const path = dir.path(std::string(kind) + "_" + name);
        std::filesystem::create_directories(path);
        return path;
    }

    // The file job, the export and the Dolby-add of url, one after the other,
    // logged in with handle.
    HlsFaultsJobs run(_QuarloHandle* handle, std::string const& url, bool fileJobOnly = false) const {
        HlsFaultsJobs r;
        _QuarloJob* job = QZNewJob(handle);
        if (job == nullptr) return r;
        QZSetSourceFile(job, url.c_str());
        r.fileCode = QZUpload(job);
        if (r.fileCode == 0) r.fileCode = QZWaitForUpload(job);
        r.fileText = hls_faults_text(job);
        char id[33] = {};
        if (QZGetAssetID(job, id, sizeof id)) {
            std::string const slices = options.out_dir + "/" + id;
            if (std::filesystem::is_directory(slices)) r.slices = slices;
        }
        QZCloseJob(job);
        if (fileJobOnly) return r;
        job = QZNewJob(handle);
        QZSetSourceFile(job, url.c_str());
        QZSetSkipUpload(job, 1);
        r.exportCode = QZExport(job);
        r.exportText = hls_faults_text(job);
        QZCloseJob(job);
        std::error_code ignored;
        for (auto const& e : std::filesystem::recursive_directory_iterator(folder(url.c_str(), "export"), ignored)) {
            if (e.path().extension() == ".mp4") r.mp4 = e.path().string();
        }
        job = QZNewJob(handle);
        QZSetSourceFile(job, url.c_str());
        r.dolbyCode = QZAddDolby(job);
        r.dolbyText = hls_faults_text(job);
        QZCloseJob(job);
        return r;
    }

    // The result of the Dolby-add of an asset the service was told.
    std::string dolby_result(std::string const& asset) const {
        for (auto const& end : cms.forms("dolby_add/end")) {
            if (end["vuskID"].asString() == asset) return end["dolbyAdResult"].asString();
        }
        return "";
    }

    hlstest::HlsSite& site = hlstest::HlsSite::bare();
    hlsfaults::Faults& faults = hlsfaults::Faults::get();
    exportjobtest::LoopbackContentHost host;
    quarlo_test::ScratchDir dir{"vusk_hls_faults"};
    brokertest::FakeBrokerOptions options = [this] {
        brokertest::FakeBrokerOptions o;
        o.reuse = true;
        o.out_dir = dir.path("slices");
        return o;
    }();
    brokertest::FakeBroker broker{options};
    cmstest::CmsMock cms{cmstest::kReusedPeer};
    quarlo::capi::ExportJobGraphs previous;
};

// The two-channel E-AC-3 of every slice a Dolby-add stored in folder,
// decrypted, one after the other in the file out: its path, "" for none.
std::string hls_faults_dolby_audio(std::string const& folder, std::string const& out) {
    std::string all;
    unsigned char key[16];
    for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(std::stoi(std::string(dolbytest::kKey + 2 * i, 2), nullptr, 16));
    for (int slice = 0;; ++slice) {
        char name[32];
        std::snprintf(name, sizeof name, "/E/S_A%08X.ac3", static_cast<unsigned>(slice));
        std::string bytes = hlstest::slurp(folder + name);
        if (bytes.empty()) break;
        unsigned char iv[16] = {};
        for (int i = 0; i < 4; ++i) iv[15 - i] = static_cast<unsigned char>(slice >> (8 * i));
        uint64_t const n = DecryptData(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), key, iv);
        all.append(bytes, 0, static_cast<size_t>(n));
    }
    if (all.empty()) return "";
    hlstest::spill(out, all);
    return out;
}

}  // namespace

TEST_F(HlsFaultsJobTest, EachJobKeepsEveryFramesTimeOrNamesWhatIsMissing) {
    std::vector<Fault> const& all = faults.all();
    // Logged in one after the other (the service address is process-wide
    // while a login runs), then each presentation's jobs on a thread.
    std::vector<_QuarloHandle*> handles;
    for (size_t i = 0; i < all.size(); ++i) {
        std::string error;
        handles.push_back(apitest::open_at_service(cms.base_url(), "hls-faults-test", error));
        ASSERT_NE(handles.back(), nullptr) << error;
    }
    struct CloseAll {
        std::vector<_QuarloHandle*>& h;
        ~CloseAll() {
            for (auto* x : h) QZClose(x);
        }
    } closeAll{handles};
    std::vector<std::string> urls;
    for (Fault const& f : all) {
        std::string const asset = hls_faults_asset(f.name);
        hlstest::spill(site.file("faults/" + asset + ".m3u8"), hlstest::slurp(site.file(f.playlist)));
        urls.push_back(site.url("faults/" + asset + ".m3u8"));
    }
    std::vector<HlsFaultsJobs> results(all.size());
    quarlo_test::LogCapture quiet(4);
    {
        // Four presentations at a time.
        std::mutex lock;
        size_t next = 0;
        std::vector<std::thread> workers;
        for (int w = 0; w < 4; ++w) {
            workers.emplace_back([&] {
                for (;;) {
                    size_t i = 0;
                    {
                        std::lock_guard<std::mutex> hold(lock);
                        if (next == all.size()) return;
                        i = next++;
                    }
                    results[i] = run(handles[i], urls[i]);
                }
            });
        }
        for (auto& t : workers) t.join();
    }
    double const origin = static_cast<double>(faults.origin()) / 90000.0;
    std::vector<hlsfaults::NamedSource> sources;   // the export's, then the Dolby-add's, of each presentation held whole
    std::vector<std::pair<size_t, size_t>> named;  // a presentation, and where its files are in sources
    for (size_t i = 0; i < all.size(); ++i) {
        Fault const& f = all[i];
        HlsFaultsJobs const& r = results[i];
        std::string const asset = hls_faults_asset(f.name);
        SCOPED_TRACE(f.name);
        if (f.holds == Holds::Refused) {
            for (std::string const& text : {r.fileText, r.exportText, r.dolbyText}) {
                EXPECT_NE(text.find(urls[i] + " line "), std::string::npos) << text;
                EXPECT_NE(text.find(f.text), std::string::npos) << text;
            }
            EXPECT_EQ(r.fileCode, 7);
            EXPECT_EQ(r.exportCode, 7);
            EXPECT_EQ(r.dolbyCode, 7);
            EXPECT_EQ(dolby_result(asset), "failed");
            continue;
        }
        if (f.holds == Holds::Lacks) {
            std::string const segment = site.url(f.segment);
            for (std::string const& text : {r.fileText, r.exportText, r.dolbyText}) {
                EXPECT_NE(text.find(segment), std::string::npos) << text;
                if (f.name != "gone") EXPECT_NE(text.find(segment + ": no "), std::string::npos) << text;
            }
            EXPECT_EQ(r.fileCode, 7);
            EXPECT_EQ(r.exportCode, 7);
            EXPECT_EQ(r.dolbyCode, 7);
            EXPECT_TRUE(r.mp4.empty()) << r.mp4;
            EXPECT_EQ(dolby_result(asset), "failed");
            continue;
        }
        EXPECT_EQ(r.fileCode, 0) << r.fileText;
        EXPECT_EQ(r.exportCode, 0) << r.exportText;
        EXPECT_EQ(r.dolbyCode, 0) << r.dolbyText;
        EXPECT_EQ(dolby_result(asset), "succeeded");
        hlsfaults::Probed const source = hlsfaults::probe(site.file(f.playlist));
        double const seconds = f.seconds.empty() ? 10 : static_cast<double>(f.seconds.size());
        // The file job's slices read back whole, as many pictures and as long
        // as the source.
        ASSERT_FALSE(r.slices.empty());
        slicecheck::CheckOptions check;
        check.scratchDir = dir.path("");
        slicecheck::FolderReport const report = slicecheck::check_folder(r.slices, check);
        EXPECT_TRUE(report.problems.empty()) << ::testing::PrintToString(report.problems);
        int64_t pictures = 0;
        int64_t first = 0;
        int64_t last = 0;
        for (int n = 0; n < report.slices; ++n) {
            slicecheck::SliceInfo const s = slicecheck::read_slice_file(r.slices + "/" + std::to_string(n) + ".bin");
            if (n == 0) first = s.start;
            last = s.end;
            for (auto const& [index, ray] : s.rays) pictures += ray.frames;
        }
        EXPECT_EQ(pictures, static_cast<int64_t>(source.video.size()));
        EXPECT_NEAR(static_cast<double>(last - first) / 48000.0, seconds, 0.15);
        // The export: every picture at its time, each second's picture and
        // tone naming the source second the source has there (below).
        ASSERT_FALSE(r.mp4.empty());
        hlsfaults::Probed const out = hlsfaults::probe(r.mp4);
        EXPECT_EQ(out.width, 64);
        EXPECT_EQ(out.rate, 48000);
        ASSERT_EQ(out.video.size(), source.video.size());
        if (f.seconds.empty()) {
            for (size_t k = 0; k < out.video.size(); ++k) {
                ASSERT_NEAR(out.video[k], source.video[k] - origin, 0.03) << "picture " << k;
            }
        }
        // The Dolby-add's sound names each second as the source does.
        std::string const dolby = hls_faults_dolby_audio(folder(urls[i].c_str(), "dolby"), dir.path(asset + ".ec3"));
        ASSERT_FALSE(dolby.empty());
        // Both are named below, every presentation's in one decoding run.
        named.push_back({i, sources.size()});
        sources.push_back({r.mp4, static_cast<int>(seconds), true});
        sources.push_back({dolby, static_cast<int>(seconds), false});
    }
    // The E-AC-3 decoded by ffmpeg, which goes on over the edges of the
    // slices (a movie source stops at the first), all in one start.
    std::vector<std::string> decode = {"ffmpeg", "-v", "error", "-y"};
    for (auto const& [i, at] : named) decode.insert(decode.end(), {"-i", sources[at + 1].path});
    for (size_t k = 0; k < named.size(); ++k) {
        std::string& path = sources[named[k].second + 1].path;
        path.replace(path.size() - 4, 4, ".wav");
        decode.insert(decode.end(), {"-map", std::to_string(k) + ":a", path});
    }
    if (!named.empty()) {
        auto const decoded = quarlo_test::run_program(decode);
        ASSERT_EQ(decoded.status, 0) << decoded.output;
    }
    std::vector<hlsfaults::Named> const heard = hlsfaults::named_seconds(sources);
    for (auto const& [i, at] : named) {
        Fault const& f = all[i];
        SCOPED_TRACE(f.name);
        hlsfaults::Named const& exported = heard[at];
        hlsfaults::Named const& dolby = heard[at + 1];
        for (int s = 0; s < sources[at].seconds; ++s) {
            int const want = f.seconds.empty() ? s : f.seconds[static_cast<size_t>(s)];
            EXPECT_EQ(exported.picture.count(s) ? exported.picture.at(s) : -1, want) << "picture at " << s << " s";
            EXPECT_EQ(exported.tone.count(s) ? exported.tone.at(s) : -1, want) << "tone at " << s << " s";
            EXPECT_EQ(dolby.tone.count(s) ? dolby.tone.at(s) : -1, want) << "E-AC-3 tone at " << s << " s";
        }
    }
}

// A manifest entry trimmed to the presentation's first segment, whose second
// segment is gone: the entry does not need it, and the job ends 0 with every
// picture of the range.
TEST_F(HlsFaultsJobTest, ManifestEntryTrimmedBeforeAGoneSegmentDoesNotNeedIt) {
    std::string error;
    _QuarloHandle* handle = apitest::open_at_service(cms.base_url(), "hls-faults-test", error);
    ASSERT_NE(handle, nullptr) << error;
    struct Close {
        _QuarloHandle* h;
        ~Close() { QZClose(h); }
    } close{handle};
    Fault const& gone = faults.named("gone");
    for (int end : {4000, 3000}) {
        SCOPED_TRACE(end);
        std::string const manifest = dir.path("trim" + std::to_string(end) + ".umf");
        hlstest::spill(manifest, "[{\"url\": \"" + site.url(gone.playlist) + "\", \"trim\": [0, " + std::to_string(end) + "]}]");
        site.reset();
        quarlo_test::LogCapture quiet(4);
        HlsFaultsJobs const r = run(handle, manifest, true);
        EXPECT_EQ(r.fileCode, 0) << r.fileText;
        EXPECT_EQ(site.count("/" + gone.segment), 0u);
        ASSERT_FALSE(r.slices.empty());
        slicecheck::CheckOptions check;
        check.scratchDir = dir.path("");
        slicecheck::FolderReport const report = slicecheck::check_folder(r.slices, check);
        EXPECT_TRUE(report.problems.empty()) << ::testing::PrintToString(report.problems);
        int64_t pictures = 0;
        for (int n = 0; n < report.slices; ++n) {
            for (auto const& [index, ray] : slicecheck::read_slice_file(r.slices + "/" + std::to_string(n) + ".bin").rays) {
                pictures += ray.frames;
            }
        }
        EXPECT_EQ(pictures, end / 100);  // 10 pictures a second
    }
}
