// The in-memory transcode and repackaging calls of the C interface, as a
// host makes them with the public header alone, on the engine's own slices:
// those a whole file job delivers to a broker, and those the offline tools
// write; what comes out is read back by ffprobe and ffmpeg.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "api/api_test_support.h"
#include "api/quarlo_login.h"
#include "graph/graphmessage.h"
#include "graph/mediaindexprovider.h"
#include "slicing/ssreader.h"
#include "core/monoclock.h"
#include "support/fake_broker.h"
#include "support/ffmpeg_view.h"
#include "support/run_program.h"
#include "support/fresh_process.h"
#include "support/scratch_dir.h"
#include "support/stderr_capture.h"
#include "vusk-dralox.h"

#ifdef VUSK_SANITIZE_ADDRESS
// libx265 leaks a few kilobytes at every encoder it opens and closes, also
// through ffmpeg's own command-line tool.
extern "C" char const* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
#endif

namespace {

using namespace quarlo::capi;

// Four rays, each with its own rate and x264 preset (the presets differ in
// the "subme" of x264's options text); the file job encodes the top one.
constexpr char kTcLadder[] =
    R"({"id":"ladder","rays":[)"
    R"({"preset":"ultrafast","maxW":160,"maxH":90,"fps":30,"vKbps":150,"aKbps":64,"profile":"main"},)"
    R"({"preset":"superfast","maxW":320,"maxH":180,"fps":30,"vKbps":300,"aKbps":64,"profile":"main"},)"
    R"({"preset":"veryfast","maxW":480,"maxH":270,"fps":30,"vKbps":500,"aKbps":64,"profile":"main"},)"
    R"({"preset":"ultrafast","maxW":640,"maxH":360,"fps":30,"vKbps":1000,"aKbps":96,"profile":"main"}]})";
struct TcRay {
    char const* size;
    int kbps;
    int subme;
};
constexpr TcRay kTcLowerRays[] = {{"160,90", 150, 0}, {"320,180", 300, 1}, {"480,270", 500, 2}};

// The ladder with an HEVC ray in place of its second.
constexpr char kTcHevcLadder[] =
    R"({"id":"hevc","rays":[)"
    R"({"preset":"ultrafast","maxW":160,"maxH":90,"fps":30,"vKbps":150,"aKbps":64,"profile":"main"},)"
    R"({"preset":"ultrafast","maxW":320,"maxH":180,"fps":30,"vKbps":300,"aKbps":64,"encoder":"x265"},)"
    R"({"preset":"ultrafast","maxW":640,"maxH":360,"fps":30,"vKbps":1000,"aKbps":96,"profile":"main"}]})";

// The top ray alone, for the offline tools' slices.
constexpr char kTcOneRay[] =
    R"({"rays":[{"preset":"ultrafast","maxW":640,"maxH":360,"fps":30,"vKbps":1000,"aKbps":96,"profile":"main"}]})";

// Sixteen copies of one key, as hex, for the key and key-id lists.
std::string const& tc_keys() {
    static std::string const keys = [] {
        std::string k;
        for (int i = 0; i < 16; ++i) k += "00112233445566778899aabbccddeeff";
        return k;
    }();
    return keys;
}

quarlo_test::ScratchDir& tc_dir() {
    static quarlo_test::ScratchDir dir("vusk_transcode_calls");
    return dir;
}

// A 5 s 640x360 clip at 30 fps with a moving picture and a tone, AAC in MP4:
// files carry their AAC raw, described by its AudioSpecificConfig. The
// tests read the first slice only; the clip's last second makes a slice of
// its own, so that the first is a whole 4 s slice and not the job's last.
std::string const& tc_clip() {
    static std::string const path = [] {
        std::string const clip = tc_dir().path("clip.mp4");
        auto const r = quarlo_test::run_program(
            {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
             "testsrc2=size=640x360:rate=30:duration=5", "-f", "lavfi", "-i", "sine=sample_rate=48000:duration=5",
             "-c:v", "libx264", "-preset", "ultrafast", "-g", "30", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2",
             clip});
        return r.status == 0 ? clip : std::string();
    }();
    return path;
}

std::vector<uint8_t> tc_read(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The slices a whole file job of tc_clip() with the ladder delivered to the
// fake broker, in slice order; made once per process.
std::vector<std::vector<uint8_t>> const& tc_file_job_slices() {
    static std::vector<std::vector<uint8_t>> const slices = [] {
        std::vector<std::vector<uint8_t>> out;
        if (tc_clip().empty()) return out;
        brokertest::FakeBrokerOptions options;
        options.reuse = true;
        options.out_dir = tc_dir().path("broker");
        brokertest::FakeBroker broker(options);
        cmstest::CmsMock cms(cmstest::kReusedPeer);
        Json::Value config = broker.service_config();
        config["profile"] = kTcLadder;
        if (!broker.ready() || !cms.ready() || !cms.configure(config)) return out;
        std::string error;
        _QuarloHandle* handle = apitest::open_at_service(cms.base_url(), "transcode-test", error);
        if (handle == nullptr) return out;
        _QuarloJob* job = QZNewJob(handle);
        bool const done = job != nullptr && QZSetSourceFile(job, tc_clip().c_str()) == 0 && QZUpload(job) == 0 &&
                          QZWaitForUpload(job) == 0;
        char id[33] = {};
        if (done && QZGetAssetID(job, id, sizeof id)) {
            for (int n = 0;; ++n) {
                std::string const path = options.out_dir + "/" + id + "/" + std::to_string(n) + ".bin";
                if (!std::filesystem::exists(path)) break;
                out.push_back(tc_read(path));
            }
        }
        QZCloseJob(job);
        QZClose(handle);
        return out;
    }();
    return slices;
}

// The first slice LocalFileSlice (re-encoding the audio) or LocalFileSlice2
// (keeping the source's) makes of tc_clip() with the one-ray profile; made
// once per process each.
std::vector<uint8_t> const& tc_local_slice(bool second) {
    static std::map<bool, std::vector<uint8_t>> made;
    auto it = made.find(second);
    if (it != made.end()) return it->second;
    std::string const dir = tc_dir().path(second ? "local2" : "local");
    std::filesystem::create_directories(dir);
    int const r = second ? LocalFileSlice2(tc_clip().c_str(), kTcOneRay, dir.c_str(), 1, 196609)
                         : LocalFileSlice(tc_clip().c_str(), kTcOneRay, dir.c_str(), 0, 0, nullptr);
    SetLogLevel(3);  // the tools log everything
    std::vector<uint8_t> slice;
    if (r == 0) slice = tc_read(dir + "/00000000.ss");
    return made.emplace(second, slice).first->second;
}

// Counts a slice's video and audio frames inside its window, as the slice
// reader emits them (a slice also carries audio from around its window).
class TcFrameCounter : public SSReader {
public:
    using SSReader::SSReader;
    void Put(GraphMessage* m) override {
        bool const inside = m->frame && m->tm && m->frame->pts >= 0 && m->frame->pts < quarlo::window_end(*m->tm) - m->tm->start;
        if (inside && m->vi && m->frame->mediaIndex == m->vi->mediaIndex) ++video;
        if (inside && m->ai && m->frame->mediaIndex == m->ai->mediaIndex) ++audio;
        m->Decref();
    }
    int video = 0;
    int audio = 0;
};

// "video frames,audio frames" of a slice.
std::pair<int, int> tc_frames(std::vector<uint8_t> const& slice) {
    MediaIndexProvider provider(&log);
    TcFrameCounter r(provider, slice.data(), slice.size(), "TcFrameCounter");
    r.Main();
    return {r.video, r.audio};
}

// Writes bytes into the scratch folder under name; its path.
std::string tc_write(std::string const& name, uint8_t const* data, size_t size) {
    std::string const path = tc_dir().path(name);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<char const*>(data), static_cast<std::streamsize>(size));
    return path;
}

std::string tc_join(uint8_t const* a, int32_t aLen, uint8_t const* b, int32_t bLen) {
    std::string s(reinterpret_cast<char const*>(a), static_cast<size_t>(aLen));
    s.append(reinterpret_cast<char const*>(b), static_cast<size_t>(bLen));
    return s;
}

// ffprobe's "codec,width,height,frames" line of each stream (each
// program's first, as ffprobe lists them), frames decoded (packets read,
// for SAMPLE-AES that it cannot decrypt). Clear media is read in this
// process as ffprobe reads it (see support/ffmpeg_view.h; the same lines
// to the letter): a start of ffprobe costs more CPU than these files.
// What needs the key is left to ffprobe itself: FFmpeg's MP4 reader keeps
// the AES context of a 'cbcs' file past its close, a leak that would fail
// this process.
enum class TcProbe { clear, decrypt, packets };
std::string tc_probe(std::string const& path, TcProbe how = TcProbe::clear) {
    if (how == TcProbe::decrypt) {
        auto const r = quarlo_test::run_program({"ffprobe", "-v", "error", "-decryption_key",
                                                 "00112233445566778899aabbccddeeff", "-count_frames", "-show_entries",
                                                 "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", path});
        return r.status == 0 ? r.output : "ffprobe failed: " + r.output;
    }
    Json::Value const view = ffview::read(path, how != TcProbe::packets);
    if (!view.isMember("streams")) return "ffprobe failed: " + path;
    auto const line = [&](Json::Value const& s) {
        char const* const count = how == TcProbe::packets ? "nb_read_packets" : "nb_read_frames";
        std::string out = s["codec_name"].asString() + ",";
        if (s.isMember("width")) out += std::to_string(s["width"].asInt()) + "," + std::to_string(s["height"].asInt()) + ",";
        return out + (s.isMember(count) ? s[count].asString() : "N/A") + "\n";
    };
    std::string out;
    for (auto const& p : view["programs"]) {
        for (auto const& index : p["streams"]) out += line(view["streams"][index.asUInt()]);
        out += "\n";
    }
    for (auto const& s : view["streams"]) out += line(s);
    return out;
}

// The value after "name=" in an x264 options text; -1 when absent.
int tc_x264_option(std::string const& stream, std::string const& name) {
    size_t const text = stream.find("x264 - core");
    if (text == std::string::npos) return -1;
    size_t const at = stream.find(" " + name + "=", text);
    if (at == std::string::npos) return -1;
    return std::atoi(stream.c_str() + at + name.size() + 2);
}

// The video of a TS as ffprobe lists it: its packets' count and bytes, and
// the time they span (first to last presentation, plus one picture).
struct TcVideo {
    int packets = 0;
    long long bytes = 0;
    double seconds = 0;
    double kbps() const { return seconds > 0 ? bytes * 8.0 / seconds / 1000.0 : 0; }
};
TcVideo tc_video(std::string const& ts) {
    auto const r = quarlo_test::run_program({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                             "packet=pts_time,size", "-of", "csv=p=0", ts});
    TcVideo v;
    std::vector<double> times;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
        size_t const comma = line.find(',');
        if (comma == std::string::npos) continue;
        times.push_back(std::atof(line.c_str()));
        v.bytes += std::atoll(line.c_str() + comma + 1);
    }
    v.packets = static_cast<int>(times.size());
    if (times.size() >= 2) {
        auto const [lo, hi] = std::minmax_element(times.begin(), times.end());
        v.seconds = (*hi - *lo) * static_cast<double>(times.size()) / static_cast<double>(times.size() - 1);
    }
    return v;
}

class TranscodeCallsTest : public ::testing::Test {
protected:
    void SetUp() override {
        memset(&cmd, 0, sizeof cmd);
        snprintf(cmd.assetID, sizeof cmd.assetID, "asset");
        for (int k = 0; k < 16; ++k) memset(cmd.FPkeys[k], k + 1, 16);
        cmd.dashKeys = tc_keys().c_str();
        cmd.dashKeyIds = tc_keys().c_str();
    }
    void TearDown() override { transcode_command_cleanup(&cmd); }
    std::string out_info() const { return cmd.outInfo != nullptr ? std::string(cmd.outInfo, cmd.outInfoLen) : ""; }
    void set_input(std::vector<uint8_t> const& slice, char const* profile) {
        cmd.input = slice.data();
        cmd.inputLen = static_cast<int32_t>(slice.size());
        cmd.profile = profile;
    }
    TranscodeCommand cmd;
};

// Each lower ray is encoded with its own profile entry: x264's options text
// in its TS names the ray's bit rate and preset, and the bit rate it reached
// is within 15 % of the ray's.
TEST_F(TranscodeCallsTest, EachLowerRayIsEncodedWithItsOwnProfileEntry) {
    auto const& slices = tc_file_job_slices();
    ASSERT_GE(slices.size(), 2u) << "the file job delivered no whole slice";
    set_input(slices[0], kTcLadder);
    ASSERT_EQ(TranscodeMemory3(&cmd), 0) << out_info();
    EXPECT_EQ(cmd.numRays, 4);
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
    std::vector<std::string> ts, es;
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(cmd.dests[i], nullptr) << i;
        ts.push_back(tc_write("ladder" + std::to_string(i) + ".ts", cmd.dests[i], static_cast<size_t>(cmd.destLens[i])));
        es.push_back(tc_dir().path("ladder" + std::to_string(i) + ".h264"));
        args.insert(args.end(), {"-i", ts.back()});
    }
    for (int i = 0; i < 3; ++i) {
        args.insert(args.end(), {"-map", std::to_string(i) + ":v", "-c", "copy", "-f", "h264", es[i]});
    }
    ASSERT_EQ(quarlo_test::run_program(args).status, 0);
    for (int i = 0; i < 3; ++i) {
        TcRay const& ray = kTcLowerRays[i];
        SCOPED_TRACE(std::string("ray ") + static_cast<char>('a' + i));
        std::vector<uint8_t> const bytes = tc_read(es[i]);
        std::string const stream(bytes.begin(), bytes.end());
        EXPECT_EQ(tc_x264_option(stream, "bitrate"), ray.kbps);
        EXPECT_EQ(tc_x264_option(stream, "subme"), ray.subme);
        EXPECT_NE(tc_probe(ts[i]).find(std::string("h264,") + ray.size + ","), std::string::npos) << tc_probe(ts[i]);
        EXPECT_NEAR(tc_video(ts[i]).kbps(), ray.kbps, 0.15 * ray.kbps);
    }
}

// Every lower ray spends its own bit rate, whether its frame rate is below
// the slice's (fewer pictures), the same, or above it (the pictures keep
// the slice's rate): measured by ffprobe, within 10 % of the ray's entry,
// at the number of pictures each rate allows.
TEST_F(TranscodeCallsTest, EveryRayReachesItsBitRateWhateverItsFrameRate) {
    auto const& slices = tc_file_job_slices();
    ASSERT_GE(slices.size(), 2u) << "the file job delivered no whole slice";
    struct Ray {
        char const* what;
        int fps;
        int kbps;
        char const* size;
    };
    // The slice is 30 fps.
    Ray const rays[] = {{"below", 15, 300, "320,180"}, {"same", 30, 400, "320,180"},
                        {"above", 60, 500, "320,180"}, {"far above", 1000, 300, "320,180"}};
    std::string profile = R"({"id":"rates","rays":[)";
    for (Ray const& r : rays) {
        profile += R"({"preset":"veryfast","maxW":320,"maxH":180,"fps":)" + std::to_string(r.fps) +
                   R"(,"vKbps":)" + std::to_string(r.kbps) + R"(,"aKbps":64,"profile":"main"},)";
    }
    profile += R"({"preset":"ultrafast","maxW":640,"maxH":360,"fps":30,"vKbps":1000,"aKbps":96,"profile":"main"}]})";
    set_input(slices[0], profile.c_str());
    ASSERT_EQ(TranscodeMemory3(&cmd), 0) << out_info();
    int const slicePictures = tc_frames(slices[0]).first;
    ASSERT_GT(slicePictures, 100);
    for (int i = 0; i < 4; ++i) {
        Ray const& ray = rays[i];
        SCOPED_TRACE(std::string(ray.what) + " the slice's rate, " + std::to_string(ray.fps) + " fps");
        ASSERT_NE(cmd.dests[i], nullptr);
        std::string const ts = tc_write("rate" + std::to_string(i) + ".ts", cmd.dests[i], static_cast<size_t>(cmd.destLens[i]));
        EXPECT_NE(tc_probe(ts).find(std::string("h264,") + ray.size + ","), std::string::npos) << tc_probe(ts);
        TcVideo const v = tc_video(ts);
        int const pictures = ray.fps < 30 ? slicePictures * ray.fps / 30 : slicePictures;
        EXPECT_NEAR(v.packets, pictures, 2);
        EXPECT_NEAR(v.kbps(), ray.kbps, 0.10 * ray.kbps) << v.bytes << " bytes in " << v.seconds << " s";
    }
}

// A lower ray whose encoder is x265 is HEVC: its 'cbcs' fragmented MP4
// decrypts and decodes, every picture of the slice at the ray's size. With
// FairPlay on, that MP4 is its FairPlay form (SAMPLE-AES TS carries H.264
// only): the H.264 rays get their FairPlay TS and the HEVC ray its I-frame
// index entry, one HEVC picture in 'cbcs' fragmented MP4.
TEST_F(TranscodeCallsTest, AnX265LowerRayIsHevcThatDecodes) {
    auto const& slices = tc_file_job_slices();
    ASSERT_GE(slices.size(), 2u) << "the file job delivered no whole slice";
    for (bool fairPlay : {false, true}) {
        SCOPED_TRACE(fairPlay ? "FairPlay" : "clear");
        transcode_command_cleanup(&cmd);
        SetUp();
        set_input(slices[0], kTcHevcLadder);
        cmd.FPenabled = fairPlay ? 1 : 0;
        cmd.ifoRayMask = fairPlay ? 0x2 : 0;  // the HEVC ray's
        ASSERT_EQ(TranscodeMemory2(&cmd), 0) << out_info();
        ASSERT_NE(cmd.cbcsInit[1], nullptr);
        ASSERT_NE(cmd.cbcsMedia[1], nullptr);
        EXPECT_EQ(cmd.dests[1], nullptr);  // an HEVC ray has no TS
        EXPECT_EQ(cmd.FPdests[1], nullptr);
        std::string const mp4 = tc_join(cmd.cbcsInit[1], cmd.cbcsInitLens[1], cmd.cbcsMedia[1], cmd.cbcsMediaLens[1]);
        std::string const path = tc_write("hevc.mp4", reinterpret_cast<uint8_t const*>(mp4.data()), mp4.size());
        std::string const top = tc_write("top.ts", cmd.dests[2], static_cast<size_t>(cmd.destLens[2]));
        std::string const topProbe = tc_probe(top);
        size_t const at = topProbe.find("h264,640,360,");
        ASSERT_NE(at, std::string::npos) << topProbe;
        int const frames = std::atoi(topProbe.c_str() + at + 13);
        EXPECT_GT(frames, 100);
        EXPECT_NE(tc_probe(path, TcProbe::decrypt).find("hevc,320,180," + std::to_string(frames) + "\n"),
                  std::string::npos)
            << tc_probe(path, TcProbe::decrypt);
        if (!fairPlay) continue;
        for (int ray : {0, 2}) {
            ASSERT_NE(cmd.FPdests[ray], nullptr) << ray;
            std::string const fp = tc_write("fp.ts", cmd.FPdests[ray], static_cast<size_t>(cmd.FPdestLens[ray]));
            EXPECT_NE(tc_probe(fp, TcProbe::packets).find("h264,"), std::string::npos) << tc_probe(fp, TcProbe::packets);
        }
        EXPECT_EQ(cmd.numIFOs, 1);
        ASSERT_NE(cmd.FPifoInit[0], nullptr);
        ASSERT_NE(cmd.FPifoMedia[0], nullptr);
        std::string const ifo = tc_join(cmd.FPifoInit[0], cmd.FPifoInitLens[0], cmd.FPifoMedia[0], cmd.FPifoMediaLens[0]);
        std::string const ifoPath = tc_write("ifo.mp4", reinterpret_cast<uint8_t const*>(ifo.data()), ifo.size());
        EXPECT_EQ(tc_probe(ifoPath, TcProbe::decrypt), "hevc,320,180,1\n");
    }
}

// Nothing FFmpeg logs reaches the host's standard error, neither during a
// file job nor during the transcode of its slices: a process of its own, so
// that the job is the first thing the engine does.
TEST(TranscodeCallsStderr, NothingOfFfmpegsReachesStandardError) {
    quarlo_test::in_fresh_process([] {
        quarlo_test::StderrCapture err;
        auto const& slices = tc_file_job_slices();
        std::string const job = err.text();
        ASSERT_GE(slices.size(), 2u) << "the file job delivered no whole slice";
        EXPECT_EQ(quarlo_test::ffmpeg_line_in(job), "") << job.substr(0, 2000);
        TranscodeCommand cmd;
        memset(&cmd, 0, sizeof cmd);
        cmd.input = slices[0].data();
        cmd.inputLen = static_cast<int32_t>(slices[0].size());
        cmd.profile = kTcLadder;
        quarlo_test::StderrCapture again;
        int const r = TranscodeMemory2(&cmd);
        std::string const transcode = again.text();
        EXPECT_EQ(r, 0);
        EXPECT_EQ(quarlo_test::ffmpeg_line_in(transcode), "") << transcode.substr(0, 2000);
        transcode_command_cleanup(&cmd);
    });
}

// The engine's own slices keep AAC as the file had it (raw, with its
// AudioSpecificConfig) or as the tools wrote it: repackaging and the
// transcode without the Dolby path make DASH and FairPlay outputs of each,
// and ffprobe reads them (the DASH ones decrypted).
TEST_F(TranscodeCallsTest, EngineSlicesRepackageAndTranscodeToDashAndFairPlay) {
    ASSERT_GE(tc_file_job_slices().size(), 2u) << "the file job delivered no whole slice";
    struct Source {
        char const* what;
        std::vector<uint8_t> const& slice;
        char const* profile;
        int ray;  // the top ray of profile, which the slice carries
    };
    quarlo_test::LogCapture quiet(3);
    Source const sources[] = {{"file job", tc_file_job_slices()[0], kTcLadder, 3},
                              {"LocalFileSlice", tc_local_slice(false), kTcOneRay, 0},
                              {"LocalFileSlice2", tc_local_slice(true), kTcOneRay, 0}};
    for (Source const& source : sources) {
        ASSERT_FALSE(source.slice.empty()) << source.what;
        for (bool repackage : {true, false}) {
            for (bool dash : {true, false}) {
                SCOPED_TRACE(std::string(source.what) + (repackage ? ", RepackageSlice" : ", TranscodeMemory3") +
                             (dash ? ", DASH" : ", FairPlay"));
                transcode_command_cleanup(&cmd);
                SetUp();
                // The transcode makes the slice's own ray; one ray keeps it from encoding.
                int const ray = repackage ? source.ray : 0;
                if (repackage) {
                    cmd.profile = source.profile;
                    cmd.rayInputs[ray] = source.slice.data();
                    cmd.rayInputLens[ray] = static_cast<uint32_t>(source.slice.size());
                } else {
                    set_input(source.slice, kTcOneRay);
                }
                cmd.dashEnabled = dash ? 1 : 0;
                cmd.FPenabled = dash ? 0 : 1;
                int const r = repackage ? RepackageSlice(&cmd) : TranscodeMemory3(&cmd);
                ASSERT_EQ(r, 0) << out_info();
                auto const [videoFrames, audioFrames] = tc_frames(source.slice);
                std::string const video = "h264,640,360," + std::to_string(videoFrames) + "\n";
                std::string const audio = "aac," + std::to_string(audioFrames) + "\n";
                if (dash) {
                    ASSERT_NE(cmd.dashInit[ray], nullptr);
                    ASSERT_NE(cmd.dashAudioInit[0], nullptr);
                    std::string const v =
                        tc_join(cmd.dashInit[ray], cmd.dashInitLens[ray], cmd.dashMedia[ray], cmd.dashMediaLens[ray]);
                    std::string const a = tc_join(cmd.dashAudioInit[0], cmd.dashAudioInitLens[0], cmd.dashAudioMedia[0],
                                                  cmd.dashAudioMediaLens[0]);
                    std::string const vp = tc_probe(
                        tc_write("dash_video.mp4", reinterpret_cast<uint8_t const*>(v.data()), v.size()), TcProbe::decrypt);
                    std::string const ap = tc_probe(
                        tc_write("dash_audio.mp4", reinterpret_cast<uint8_t const*>(a.data()), a.size()), TcProbe::decrypt);
                    EXPECT_EQ(vp, video);
                    EXPECT_EQ(ap, audio);
                } else {
                    ASSERT_NE(cmd.FPdests[ray], nullptr);
                    // Its pictures and audio frames are there; their bytes are SAMPLE-AES.
                    std::string const p = tc_probe(tc_write("fp.ts", cmd.FPdests[ray], static_cast<size_t>(cmd.FPdestLens[ray])),
                                                   TcProbe::packets);
                    EXPECT_NE(p.find(video), std::string::npos) << p;
                    EXPECT_NE(p.find(audio), std::string::npos) << p;
                }
            }
        }
    }
}

}  // namespace
