// The in-memory transcode and repackaging calls of the C interface on the
// engine's own slices: those a whole file job delivers to a broker, and
// those the offline tools write; what comes out is read back by ffprobe and
// ffmpeg.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "api/api_test_support.h"
#include "api/quarlo_login.h"
#include "api/quarlo_transcode_memory.h"
#include "captions/transcode_command.h"
#include "core/monoclock.h"
#include "support/fake_broker.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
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

// A 9 s 640x360 clip at 30 fps with a moving picture and a tone, AAC in MP4:
// files carry their AAC raw, described by its AudioSpecificConfig.
std::string const& tc_clip() {
    static std::string const path = [] {
        std::string const clip = tc_dir().path("clip.mp4");
        auto const r = quarlo_test::run_program(
            {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
             "testsrc2=size=640x360:rate=30:duration=9", "-f", "lavfi", "-i", "sine=sample_rate=48000:duration=9",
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

// ffprobe's "codec,width,height,frames" line of each stream, frames decoded.
std::string tc_probe(std::string const& path, bool decrypt = false) {
    std::vector<std::string> args = {"ffprobe", "-v", "error"};
    if (decrypt) args.insert(args.end(), {"-decryption_key", "00112233445566778899aabbccddeeff"});
    args.insert(args.end(), {"-count_frames", "-show_entries", "stream=codec_name,width,height,nb_read_frames", "-of",
                             "csv=p=0", path});
    auto const r = quarlo_test::run_program(args);
    return r.status == 0 ? r.output : "ffprobe failed: " + r.output;
}

// The value after "name=" in an x264 options text; -1 when absent.
int tc_x264_option(std::string const& stream, std::string const& name) {
    size_t const text = stream.find("x264 - core");
    if (text == std::string::npos) return -1;
    size_t const at = stream.find(" " + name + "=", text);
    if (at == std::string::npos) return -1;
    return std::atoi(stream.c_str() + at + name.size() + 2);
}

// The video bit rate of a TS in kbit/s: its H.264 packets' bytes over their
// count at fps, as ffprobe lists them.
double tc_video_kbps(std::string const& ts, double fps) {
    auto const r = quarlo_test::run_program(
        {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=size", "-of", "csv=p=0", ts});
    long long bytes = 0;
    int packets = 0;
    size_t at = 0;
    while (at < r.output.size()) {
        size_t const end = r.output.find('\n', at);
        std::string const line = r.output.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!line.empty()) {
            bytes += std::atoll(line.c_str());
            ++packets;
        }
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return packets > 0 ? bytes * 8.0 / (packets / fps) / 1000.0 : 0;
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
        double const kbps = tc_video_kbps(ts[i], 30);
        EXPECT_NEAR(kbps, ray.kbps, 0.15 * ray.kbps);
    }
}

// A lower ray whose encoder is x265 is HEVC: its 'cbcs' fragmented MP4
// decrypts and decodes, every picture of the slice at the ray's size.
TEST_F(TranscodeCallsTest, AnX265LowerRayIsHevcThatDecodes) {
    auto const& slices = tc_file_job_slices();
    ASSERT_GE(slices.size(), 2u) << "the file job delivered no whole slice";
    set_input(slices[0], kTcHevcLadder);
    ASSERT_EQ(TranscodeMemory2(&cmd), 0) << out_info();
    ASSERT_NE(cmd.cbcsInit[1], nullptr);
    ASSERT_NE(cmd.cbcsMedia[1], nullptr);
    EXPECT_EQ(cmd.dests[1], nullptr);  // an HEVC ray has no TS
    std::string const mp4 = tc_join(cmd.cbcsInit[1], cmd.cbcsInitLens[1], cmd.cbcsMedia[1], cmd.cbcsMediaLens[1]);
    std::string const path = tc_write("hevc.mp4", reinterpret_cast<uint8_t const*>(mp4.data()), mp4.size());
    std::string const top = tc_write("top.ts", cmd.dests[2], static_cast<size_t>(cmd.destLens[2]));
    std::string const topProbe = tc_probe(top);
    size_t const at = topProbe.find("h264,640,360,");
    ASSERT_NE(at, std::string::npos) << topProbe;
    int const frames = std::atoi(topProbe.c_str() + at + 13);
    EXPECT_GT(frames, 100);
    EXPECT_NE(tc_probe(path, true).find("hevc,320,180," + std::to_string(frames) + "\n"), std::string::npos)
        << tc_probe(path, true);
}

}  // namespace
