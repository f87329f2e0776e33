// A live host that makes mistakes: each case drives a real live job through
// the C interface (service stand-in, fake broker) with one kind of bad
// input, then a run of good frames, and checks the answer of the bad call
// against the public header's table of refusals (read from the header),
// the job's own text, that every frame answered 0 reached a slice at the
// broker, and the result of QZWaitForUpload. Every row of that table has
// its case.
#include <json/value.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "api/quarlo_login.h"
#include "core/monoclock.h"
#include "delivery/deliverswitcher.h"
#include "delivery/legitbrokerdeliver.h"
#include "live_broker_test_support.h"
#include "live_input_fuzz.h"
#include "pipelines/frame_buffer_graph.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "tools/slice_check.h"

namespace {

constexpr int kInputWidth = 64;
constexpr int kInputHeight = 36;
constexpr int kInputUyvy = 15;
constexpr int kInputBlock = 1024;  // audio samples per block

// The real live graph with the delivery's waits shortened, so that a job
// ends within a second of its last slice.
class QuickLiveGraph : public FrameBufferGraph {
public:
    using FrameBufferGraph::FrameBufferGraph;
    void BuildGraph() override {
        FrameBufferGraph::BuildGraph();
        for (QuarloComponent* c = head(); c != nullptr; c = c->next) {
            auto* upload = dynamic_cast<DeliverSwitcher*>(c);
            auto* http = upload != nullptr ? dynamic_cast<LegitBrokerDeliver*>(upload->current().get()) : nullptr;
            if (http == nullptr) continue;
            http->timing.statusCycleMs = 100;
            http->timing.uploadQueueWaitMs = 50;
            http->timing.waitForBrokerMs = 50;
        }
    }
};

// What one call answered.
struct Answer {
    int code = 0;
    std::string text;
};

// What the broker keeps: every vusk's slices read back.
struct LiveInputReceived {
    int vusks = 0;
    int slices = 0;
    int64_t pictures = 0;
    int64_t windowTicks = 0;  // the windows' lengths, audio ticks
    std::vector<std::string> problems;
    std::vector<std::string> lines;  // the slice checker's line per slice
};

LiveInputReceived live_input_received(std::string const& folder) {
    LiveInputReceived r;
    std::error_code ec;
    for (auto const& vusk : std::filesystem::directory_iterator(folder, ec)) {
        ++r.vusks;
        slicecheck::CheckOptions check;
        check.probe = false;
        slicecheck::FolderReport const report = slicecheck::check_folder(vusk.path().string(), check);
        r.problems.insert(r.problems.end(), report.problems.begin(), report.problems.end());
        r.lines.insert(r.lines.end(), report.lines.begin(), report.lines.end());
        for (auto const& file : std::filesystem::directory_iterator(vusk.path(), ec)) {
            // Beside the slices, the broker's record of the vusk.
            if (file.path().extension() != ".bin") continue;
            slicecheck::SliceInfo const s = slicecheck::read_slice_file(file.path().string());
            ++r.slices;
            for (auto const& ray : s.rays) r.pictures += ray.second.frames;
            r.windowTicks += s.end - s.start;
        }
    }
    return r;
}

// A live job against the stand-ins; it counts what it was answered 0 for.
struct LiveInputRig {
    quarlo_test::ScratchDir received{"vusk_live_input"};
    livejobtest::LiveBrokerSession session{received.path("slices")};
    quarlo::capi::LiveGraphMaker previous = quarlo::capi::set_live_graph_maker(
        [](std::shared_ptr<QuarloAPI> client, quarlo::AudioGain& gain) -> FrameBufferGraph* {
            return new QuickLiveGraph(std::move(client), gain);
        });
    _QuarloJob* job = nullptr;
    int video = -1;
    int audio = -1;
    int rate = 48000;   // of the audio clock
    int channels = 2;
    int64_t videoAccepted = 0;
    int64_t audioTicksAccepted = 0;
    int64_t nextAudio = 0;  // pts of the next good audio block
    int64_t nextVideo = 0;  // pts of the next good picture
    std::vector<std::pair<int64_t, int64_t>> audioSpans;  // [from, to) of the audio answered 0 by send_audio
    std::vector<uint8_t> picture = std::vector<uint8_t>(kInputWidth * kInputHeight * 2, 128);

    ~LiveInputRig() { quarlo::capi::set_live_graph_maker(previous); }

    bool open() {
        if (!session.open()) return false;
        job = session.job;
        return true;
    }
    void declare_video() { video = QZSetVideoInfo(job, kInputWidth, kInputHeight, kInputUyvy, 1, 1); }
    void declare_audio(int r = 48000, int c = 2) {
        audio = QZAddAudioTrackInfo(job, r, c, 3);
        if (audio >= 0) {
            rate = r;
            channels = c;
        }
    }
    int64_t picture_ticks() const { return rate / 30; }
    // The usual session: video and 48 kHz stereo, started.
    void start_av() {
        declare_video();
        declare_audio();
        EXPECT_EQ(0, QZUpload(job)) << QZGetErrorMessage(job);
    }
    Answer answer(int code) const { return {code, QZGetErrorMessage(job)}; }

    // Waits while the head queue is half full: good frames are not to be
    // dropped for the chain's pace.
    void pace() const {
        int64_t const until = MonotonicTime() + 30000000;
        while (QZQueueUtilization(job) > 50 && MonotonicTime() < until) Sleep(2);
    }
    // A block of silence at pts: a whole block, or the given byte count.
    int send_audio(int64_t pts) { return send_audio(pts, kInputBlock * 2 * channels); }
    int send_audio(int64_t pts, int bytes) {
        std::vector<uint8_t> pcm(static_cast<size_t>(std::max(bytes, 0)), 0);
        for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<uint8_t>(i * 7);
        pace();
        int const rc = QZSendFrame(job, audio, pcm.data(), bytes, true, pts);
        if (rc == 0) {
            int64_t const ticks = bytes / (2 * channels);
            audioTicksAccepted += ticks;
            if (!audioSpans.empty() && audioSpans.back().second == pts) {
                audioSpans.back().second += ticks;
            } else {
                audioSpans.emplace_back(pts, pts + ticks);
            }
        }
        return rc;
    }
    int send_picture(int64_t pts) {
        pace();
        int const rc = QZSendFrame(job, video, picture.data(), static_cast<int>(picture.size()), true, pts);
        if (rc == 0) ++videoAccepted;
        return rc;
    }
    // An FFmpeg picture (with planes unless told otherwise) sent at pts.
    int send_av_picture(int64_t pts, int width = kInputWidth, int height = kInputHeight, int format = kInputUyvy,
                        bool planes = true) {
        AVFrame* frame = av_frame_alloc();
        frame->width = width;
        frame->height = height;
        frame->format = format;
        if (planes) {
            EXPECT_EQ(0, av_frame_get_buffer(frame, 0));
            std::memset(frame->data[0], 128, static_cast<size_t>(frame->linesize[0]) * static_cast<size_t>(height));
        }
        pace();
        int const rc = QZSendAVFrame(job, video, frame, 0, pts);
        av_frame_free(&frame);
        if (rc == 0) ++videoAccepted;
        return rc;
    }
    // Good frames for seconds more: audio blocks, and pictures when the job
    // has video, in time order. Counts the codes other than 0.
    int feed(double seconds) {
        int refused = 0;
        int64_t const end = nextAudio + static_cast<int64_t>(seconds * rate);
        while (nextAudio < end) {
            if (audio >= 0) refused += send_audio(nextAudio) != 0;
            nextAudio += kInputBlock;
            while (video >= 0 && nextVideo < nextAudio) {
                refused += send_picture(nextVideo) != 0;
                nextVideo += picture_ticks();
            }
        }
        return refused;
    }
    int finish() {
        EXPECT_EQ(0, QZEndOfData(job));
        return QZWaitForUpload(job);
    }

    LiveInputReceived received_slices() const { return live_input_received(received.path("slices")); }
};

// The public header's table of what the live calls refuse: its rows as
// "call|refused" and the answer, read from the header itself, so that the
// cases below check the answers the header gives.
std::map<std::string, std::string> const& live_input_header_rows() {
    static std::map<std::string, std::string> const rows = [] {
        std::map<std::string, std::string> out;
        std::ifstream header(std::string(VUSK_TEST_DATA_DIR) + "/../../include/vusk-dralox.h");
        std::string line;
        bool inTable = false;
        while (std::getline(header, line)) {
            if (line.find(" *   call ") == 0 && line.find("refused") != std::string::npos) {
                inTable = true;
                continue;
            }
            if (!inTable) continue;
            if (line.find(" */") == 0 || line.find(" *   ") != 0) break;
            // Columns are set apart by two blanks or more.
            std::vector<std::string> columns;
            std::string rest = line.substr(5);
            while (!rest.empty()) {
                size_t const gap = rest.find("  ");
                columns.push_back(rest.substr(0, gap));
                if (gap == std::string::npos) break;
                rest = rest.substr(rest.find_first_not_of(' ', gap) == std::string::npos
                                       ? rest.size()
                                       : rest.find_first_not_of(' ', gap));
            }
            if (columns.size() == 3) out[columns[0] + "|" + columns[1]] = columns[2];
        }
        return out;
    }();
    return rows;
}

// The answer the header gives for a row (call null: no row, 0).
int live_input_answer(char const* call, char const* refused) {
    if (call == nullptr) return 0;
    auto const& rows = live_input_header_rows();
    auto const row = rows.find(std::string(call) + "|" + refused);
    if (row == rows.end()) {
        ADD_FAILURE() << "the header's table has no row " << call << " | " << refused;
        return INT_MIN;
    }
    return std::stoi(row->second);
}

constexpr char const* kLiveInputLostCall = "QZWaitForUpload";
constexpr char const* kLiveInputLost = "media taken and then lost by the slices";

// One hostile input: what the case does between the declarations and the
// good frames, the header's row its bad call falls under, and the job's
// text it must leave.
struct LiveInputCase {
    char const* name;
    // Declares the tracks, starts the job and makes the bad call(s): the
    // answer of the bad call.
    std::function<Answer(LiveInputRig&)> run;
    char const* call;     // the row of the header's table (null: the call answers 0)
    char const* refused;
    char const* text;     // a part of the job's text after it
    bool audioSlices = true;  // the slices carry audio
    // Set when the case loses media it was answered 0 for: a part of the
    // job's text after the wait, which answers as the header's row for it.
    char const* lost = nullptr;
};

std::vector<LiveInputCase> const& live_input_cases() {
    static std::vector<LiveInputCase> const cases = {
        // Without an audio track the pictures run on a placeholder clock
        // (48 kHz ticks), as a file without audio does: slices of video.
        {"VideoOnly",
         [](LiveInputRig& rig) {
             rig.declare_video();
             return rig.answer(QZUpload(rig.job));
         },
         nullptr, nullptr, "", false},
        // A rate the chain cannot take is refused at its declaration; it
        // used to be taken and to hold the job in the analysis for ever.
        {"AudioRateBeyondTheAnalysis",
         [](LiveInputRig& rig) {
             rig.declare_video();
             Answer const bad = rig.answer(QZAddAudioTrackInfo(rig.job, 2000000000, 2, 3));
             rig.declare_audio();
             EXPECT_EQ(0, QZUpload(rig.job)) << QZGetErrorMessage(rig.job);
             return bad;
         },
         "QZAddAudioTrackInfo", "a rate or channel count the chain cannot take", "2000000000 Hz is no rate"},
        // Times the chain's arithmetic cannot hold are refused: near the
        // end of 64 bits they overflowed the stages' arithmetic, after a
        // wrap to the other end they crashed the slicer, and below 0 every
        // frame was accepted and then dropped as late.
        {"PtsNearTheEndOf64Bits",
         [](LiveInputRig& rig) {
             rig.start_av();
             rig.feed(1);
             return rig.answer(rig.send_audio(INT64_MAX - 100));
         },
         "frame calls", "a timestamp outside 0 to 2^42 ticks", "timestamp 9223372036854775707 is outside"},
        {"PtsWrappedToTheOtherEnd",
         [](LiveInputRig& rig) {
             rig.start_av();
             rig.feed(1);
             return rig.answer(rig.send_picture(INT64_MIN));
         },
         "frame calls", "a timestamp outside 0 to 2^42 ticks", "is outside 0 to"},
        {"NegativePts",
         [](LiveInputRig& rig) {
             rig.start_av();
             Answer const bad = rig.answer(rig.send_audio(-48000));
             EXPECT_EQ(8, rig.send_picture(-1600));
             return bad;
         },
         "frame calls", "a timestamp outside 0 to 2^42 ticks", "timestamp -48000 is outside"},
        // Tracks declared once the chain is built reach no component: they
        // used to be taken, and the slice writer then dropped every window
        // for the audio it missed while the job ended with 0.
        {"TracksAfterUpload",
         [](LiveInputRig& rig) {
             rig.start_av();
             rig.feed(1);
             Answer const bad = rig.answer(QZAddAudioTrackInfo(rig.job, 44100, 2, 3));
             EXPECT_EQ(-1, QZAddCaptionTrack(rig.job, 0));
             EXPECT_EQ(-1, QZSetVideoInfo(rig.job, 32, 18, kInputUyvy, 1, 1));
             EXPECT_EQ(-1, QZSetEncodedAudioInfo(rig.job, 86018, 8, 48000, 2, 0, nullptr));
             std::vector<uint8_t> pcm(4096, 0);
             EXPECT_NE(0, QZSendFrame(rig.job, rig.audio + 1, pcm.data(), 4096, true, rig.nextAudio));
             EXPECT_EQ(48000, rig.job->sample_rate) << "the clock's rate stays";
             return bad;
         },
         "track declarations", "a track once QZUpload has built the chain", "tracks are declared before QZUpload"},
        // A picture behind the last one of its track is refused: one a second
        // back every seven pictures used to start a new vusk each time (ten
        // seconds of input became 41 vusks of one slice).
        {"VideoPtsOutOfOrder",
         [](LiveInputRig& rig) {
             rig.start_av();
             Answer last;
             for (int i = 0; i < 10; ++i) {
                 rig.feed(7.0 / 30);
                 last = rig.answer(rig.send_picture(rig.nextVideo - 48000));
             }
             EXPECT_EQ(8, rig.send_audio(rig.nextAudio - 2048)) << "audio as well";
             return last;
         },
         "frame calls", "a timestamp behind the last one of its track", "of track 0 is before"},
        // A pixel format the chain cannot convert is refused where it is
        // declared; it used to pass, and then every picture answered 7 with
        // a backtrace in the log while the job sliced its audio alone.
        {"PixelFormatTheChainCannotConvert",
         [](LiveInputRig& rig) {
             Answer const bad = rig.answer(QZSetVideoInfo(rig.job, kInputWidth, kInputHeight, 117, 1, 1));
             EXPECT_EQ(-1, QZSetVideoInfo(rig.job, kInputWidth, kInputHeight, 101, 1, 1));
             rig.start_av();
             return bad;
         },
         "QZSetVideoInfo", "a pixel format the chain does not convert", "QZSetVideoInfo: pixel format 117 (cuda) is no format the live input converts"},
        // A hole in the host's audio: the slice writer drops the windows
        // that miss their audio, with pictures answered 0 in them. The job
        // used to end with 0; it now ends with 7 and says what was lost.
        {"HoleInTheAudio",
         [](LiveInputRig& rig) {
             rig.start_av();
             rig.feed(2);
             rig.nextAudio += 10 * 48000;
             return Answer{};
         },
         nullptr, nullptr, "", true,
         "The live job lost media it had taken: the slice writer dropped"},
        // A refusal's text is the job's own: another job of the login
        // refusing later (or a break call on it, which is not live) used to
        // replace it, and some refusals set none, showing an older one.
        {"TextOfAnotherJob",
         [](LiveInputRig& rig) {
             rig.start_av();
             rig.feed(1);
             int const code = QZSendFrame(rig.job, 7, rig.picture.data(), 4096, true, rig.nextAudio);
             _QuarloJob* other = QZNewJob(rig.session.handle);
             EXPECT_EQ(-1, QZSetEncodedAudioInfo(other, 86018, 8, 48000, 10000, 0, nullptr));
             EXPECT_EQ(4, QZStartAd(other, 30));
             EXPECT_STREQ("Can only be used with live", QZGetErrorMessage(other));
             Answer const bad{code, QZGetErrorMessage(rig.job)};
             QZCloseJob(other);
             return bad;
         },
         "frame calls", "a frame on a track that is not declared", "QZSendFrame: track 7 is not declared"},
        // A second QZUpload answered 7 (and left "The live graph is already
        // built" as the text later refusals showed).
        {"SecondUpload",
         [](LiveInputRig& rig) {
             rig.start_av();
             rig.feed(1);
             return rig.answer(QZUpload(rig.job));
         },
         "QZUpload", "a second start of a live job", "QZUpload: the live job has already been started"},
        // A compressed packet on a job without compressed streams answered 7;
        // one for a track that is none, 0 as if sent.
        {"StrayCompressedPacket",
         [](LiveInputRig& rig) {
             rig.start_av();
             rig.feed(1);
             uint8_t packet[16] = {};
             return rig.answer(QZSendEncodedFrame(rig.job, rig.video, packet, sizeof packet, rig.nextVideo));
         },
         "QZSendEncodedFrame", "a packet for no declared compressed stream",
         "QZSendEncodedFrame: no compressed stream is declared"},
        // A frame before QZUpload has no chain to go to; it used to answer 7
        // without a text of its own.
        {"FrameBeforeUpload",
         [](LiveInputRig& rig) {
             rig.declare_video();
             rig.declare_audio();
             Answer const bad = rig.answer(rig.send_audio(0));
             EXPECT_EQ(0, QZUpload(rig.job)) << QZGetErrorMessage(rig.job);
             return bad;
         },
         "frame calls", "a frame before QZUpload or after QZEndOfData", "QZSendFrame: the live job is not started"},
        // Queued break requests wait for the next frame up to a limit: 20,000
        // start/stop pairs used to be kept, and their hand-over held the
        // next frame call for 11 s.
        {"ManyQueuedBreaks",
         [](LiveInputRig& rig) {
             rig.start_av();
             rig.feed(1);
             Answer last;
             for (int i = 0; i < 20000; ++i) {
                 QZStartAd(rig.job, 1);
                 last = rig.answer(QZStopAd(rig.job));
             }
             return last;
         },
         "queued break calls", "a request when 256 already wait for a frame", "QZStopAd: 256 break requests already wait for the next frame"},
        // Each frame is checked against its track's declaration before it
        // is taken. An empty FFmpeg frame used to be taken and then fail the
        // graph (every later frame answered 7); a picture of another size
        // or format was taken too; short or missing pictures and undeclared
        // tracks answered 7 "Unknown error"; audio that is no whole number
        // of samples was taken.
        {"EmptyAVFrame",
         [](LiveInputRig& rig) {
             rig.start_av();
             rig.feed(1);
             Answer const bad = rig.answer(rig.send_av_picture(rig.nextVideo, 0, 0, -1, false));
             EXPECT_EQ(0, rig.send_av_picture(rig.nextVideo)) << "a picture as declared is taken";
             rig.nextVideo += rig.picture_ticks();
             return bad;
         },
         "frame calls", "a frame unlike its track's declaration", "QZSendAVFrame: a 0x0 unknown picture for track 0, declared 64x36 uyvy422"},
        {"AVFrameOfAnotherSize",
         [](LiveInputRig& rig) {
             rig.start_av();
             rig.feed(1);
             EXPECT_EQ(4, rig.send_av_picture(rig.nextVideo, kInputWidth, kInputHeight, 0));
             return rig.answer(rig.send_av_picture(rig.nextVideo, 32, 18));
         },
         "frame calls", "a frame unlike its track's declaration", "a 32x18 uyvy422 picture for track 0, declared 64x36 uyvy422"},
        {"ShortPicture",
         [](LiveInputRig& rig) {
             rig.start_av();
             rig.feed(1);
             return rig.answer(QZSendFrame(rig.job, rig.video, rig.picture.data(),
                                           static_cast<int>(rig.picture.size()) - 1, true, rig.nextVideo));
         },
         "frame calls", "a frame unlike its track's declaration", "QZSendFrame: a picture of 4607 bytes for track 0, whose 64x36 uyvy422 pictures take 4608"},
        {"NoPictureBytes",
         [](LiveInputRig& rig) {
             rig.start_av();
             rig.feed(1);
             return rig.answer(QZSendFrame(rig.job, rig.video, nullptr, 4608, true, rig.nextVideo));
         },
         "frame calls", "a frame unlike its track's declaration", "a picture of 0 bytes for track 0"},
        {"UndeclaredTrack",
         [](LiveInputRig& rig) {
             rig.start_av();
             rig.feed(1);
             return rig.answer(QZSendFrame(rig.job, 7, rig.picture.data(), 4096, true, rig.nextAudio));
         },
         "frame calls", "a frame on a track that is not declared", "QZSendFrame: track 7 is not declared"},
        // Sizes FFmpeg's image functions refuse, or beyond the engine's bound
        // for one picture, are refused where they are declared (the
        // compressed-input declaration too); they used to pass, and every
        // picture then answered 7 with "Invalid argument" while the job
        // ended 0 with slices of audio alone.
        {"PictureSizeFFmpegRefuses",
         [](LiveInputRig& rig) {
             Answer const bad = rig.answer(QZSetVideoInfo(rig.job, 65535, 4100, 8, 1, 1));
             EXPECT_EQ(-1, QZSetVideoInfo(rig.job, 20000, 20000, kInputUyvy, 1, 1));
             EXPECT_NE(std::string::npos, std::string(QZGetErrorMessage(rig.job)).find("20000x20000"));
             EXPECT_EQ(-1, QZSetEncodedVideoInfo(rig.job, 27, 20000, 20000, 0, 0, nullptr));
             EXPECT_NE(std::string::npos, std::string(QZGetErrorMessage(rig.job)).find("QZSetEncodedVideoInfo: a picture of 20000x20000"));
             rig.start_av();
             return bad;
         },
         "QZSetVideoInfo", "a size FFmpeg's image functions refuse",
         "QZSetVideoInfo: a picture of 65535x4100 is larger than FFmpeg's image functions take"},
        {"PictureOfMoreThan256MiB",
         [](LiveInputRig& rig) {
             Answer const bad = rig.answer(QZSetVideoInfo(rig.job, 15000, 15000, 26, 1, 1));
             rig.start_av();
             return bad;
         },
         "QZSetVideoInfo", "a picture of more than 256 MiB",
         "a 15000x15000 rgba picture takes more than the 256 MiB a live picture may take"},
        // UYVY holds two pixels in four bytes: the last column of an odd
        // width has no bytes of its own.
        {"OddWidthOfPixelPairs",
         [](LiveInputRig& rig) {
             Answer const bad = rig.answer(QZSetVideoInfo(rig.job, 641, 361, kInputUyvy, 1, 1));
             EXPECT_EQ(-1, QZSetVideoInfo(rig.job, 641, 360, 1, 1, 1)) << "yuyv422 too";
             rig.start_av();
             return bad;
         },
         "QZSetVideoInfo", "a width that splits a packed pixel group",
         "QZSetVideoInfo: a 641-pixel-wide uyvy422 picture: this format holds its pixels in groups of 2 across"},
        {"AudioLayoutBelowMinusOne",
         [](LiveInputRig& rig) {
             rig.declare_video();
             Answer const bad = rig.answer(QZAddAudioTrackInfo(rig.job, 48000, 2, -7));
             rig.declare_audio();
             EXPECT_EQ(0, QZUpload(rig.job)) << QZGetErrorMessage(rig.job);
             return bad;
         },
         "QZAddAudioTrackInfo", "a layout code below -1", "QZAddAudioTrackInfo: layout -7 is no layout code"},
        // An ad break's length is 0 to three hours: -1 and INT_MAX used to be
        // queued (the second left a break of 2147483647 ticks).
        {"AdBreakOfNoLength",
         [](LiveInputRig& rig) {
             rig.start_av();
             rig.feed(1);
             EXPECT_EQ(4, QZStartAd(rig.job, -1));
             EXPECT_NE(std::string::npos, std::string(QZGetErrorMessage(rig.job)).find("an ad break of -1 s"));
             EXPECT_TRUE(rig.job->queued_breaks.empty());
             return rig.answer(QZStartAd(rig.job, INT_MAX));
         },
         "QZStartAd", "an ad break outside 0 to 10800 seconds",
         "QZStartAd: an ad break of 2147483647 s; an ad break lasts 0 to 10800 s"},
        // A host that sends faster than the chain takes its frames: the frame
        // that finds the head queue full is dropped with 8 and a text that
        // says so (it used to be "Unknown error"); the tracks then go on
        // together after a discontinuity, and every frame answered 0 reaches
        // a slice: the window before the dropped frame ends on its last
        // frames, the next one starts after it.
        {"FullQueue",
         [](LiveInputRig& rig) {
             rig.start_av();
             rig.feed(1);
             Answer dropped;
             for (int i = 0; i < 20000 && dropped.code == 0; ++i) {
                 std::vector<uint8_t> pcm(kInputBlock * 4, 0);
                 int rc = QZSendFrame(rig.job, rig.audio, pcm.data(), static_cast<int>(pcm.size()), true, rig.nextAudio);
                 if (rc == 0) rig.audioTicksAccepted += kInputBlock;
                 rig.nextAudio += kInputBlock;
                 while (rc == 0 && rig.nextVideo < rig.nextAudio) {
                     rc = QZSendFrame(rig.job, rig.video, rig.picture.data(), static_cast<int>(rig.picture.size()),
                                      true, rig.nextVideo);
                     if (rc == 0) ++rig.videoAccepted;
                     rig.nextVideo += rig.picture_ticks();
                 }
                 dropped = rig.answer(rc);
             }
             // Pictures go on with the audio after the drop.
             while (rig.nextVideo < rig.nextAudio) rig.nextVideo += rig.picture_ticks();
             return dropped;
         },
         "frame calls", "a frame dropped for a full queue or a backlog",
         "QZSendFrame: the frame was dropped: the live graph's input queue is full"},
        {"AudioOfNoWholeSamples",
         [](LiveInputRig& rig) {
             rig.start_av();
             rig.feed(1);
             for (int bytes : {1, 3, 0, -1}) EXPECT_EQ(4, rig.send_audio(rig.nextAudio, bytes)) << bytes;
             return rig.answer(rig.send_audio(rig.nextAudio, 4097));
         },
         "frame calls", "a frame unlike its track's declaration", "audio of 4097 bytes for track 1, whose 2-channel 16-bit samples come in multiples of 4"},
    };
    return cases;
}

// The job's figure of pictures it took and neither sliced nor left out on
// purpose, as QZGetStatus shows it (-1 when it is not there).
int64_t live_input_pictures_missing(_QuarloJob* job) {
    char* status = QZGetStatus(job);
    if (status == nullptr) return -1;
    Json::Value const parsed = cmstest::parse_json_text(status);
    QZFree(status);
    Json::Value const missing = parsed["census"]["pictures_missing"];
    return missing.isIntegral() ? missing.asInt64() : -1;
}

class QuarloLiveInput : public ::testing::TestWithParam<size_t> {};

TEST_P(QuarloLiveInput, BadInputIsRefusedAtTheCallAndNothingAcceptedIsLost) {
    LiveInputCase const& c = live_input_cases()[GetParam()];
    quarlo_test::LogCapture quiet(3);
    LiveInputRig rig;
    ASSERT_TRUE(rig.open());
    Answer const bad = c.run(rig);
    EXPECT_EQ(live_input_answer(c.call, c.refused), bad.code) << bad.text;
    EXPECT_NE(std::string::npos, bad.text.find(c.text)) << bad.text;
    EXPECT_EQ(0, rig.feed(5)) << "good frames after the bad call are taken";
    int const waited = rig.finish();
    int const waitAnswer = c.lost != nullptr ? live_input_answer(kLiveInputLostCall, kLiveInputLost) : 0;
    EXPECT_EQ(waitAnswer, waited) << QZGetErrorMessage(rig.job);
    LiveInputReceived const got = rig.received_slices();
    if (c.lost != nullptr) {
        EXPECT_NE(std::string::npos, std::string(QZGetErrorMessage(rig.job)).find(c.lost))
            << QZGetErrorMessage(rig.job);
        // The loss the job reports is what the slices lack.
        EXPECT_EQ(rig.videoAccepted - got.pictures, live_input_pictures_missing(rig.job))
            << "pictures answered 0: " << rig.videoAccepted << ", in slices: " << got.pictures;
        return;
    }
    EXPECT_EQ(1, got.vusks);
    EXPECT_GT(got.slices, 0);
    EXPECT_TRUE(got.problems.empty()) << ::testing::PrintToString(got.problems);
    EXPECT_EQ(rig.videoAccepted, got.pictures) << "pictures answered 0 against pictures in slices";
    // Windows follow each other without a gap (checked above) and cover the
    // audio answered 0, up to the last picture's time: the last window ends
    // with it, less than a block and a picture before the audio ends.
    if (c.audioSlices) {
        EXPECT_LE(got.windowTicks, rig.audioTicksAccepted + 1);
        EXPECT_GE(got.windowTicks, rig.audioTicksAccepted - kInputBlock - rig.picture_ticks())
            << "audio answered 0 against the windows sliced";
    }
}

constexpr char const* kLiveInputPushCall = "LiveFLVSendData";
constexpr char const* kLiveInputPushAfterTheEnd = "a push after a push of 0 bytes";

// After a push of 0 bytes has ended the stream nothing more is read: a
// later push is refused with 4 and the job's text (it used to answer 0 and
// be dropped unread).
TEST(QuarloLiveInputPush, PushesAfterTheEndAreRefused) {
    quarlo_test::LogCapture quiet(3);
    auto* handle = new _QuarloHandle();
    _QuarloJob* job = new _QuarloJob(handle);
    job->graph = new live_input_fuzz::StreamOnlyGraph();
    job->live = true;
    ASSERT_EQ(0, QZUpload(job));
    uint8_t bytes[16] = {};
    int const refused = live_input_answer(kLiveInputPushCall, kLiveInputPushAfterTheEnd);
    EXPECT_EQ(0, LiveFLVSendData(&job, bytes, 0));
    EXPECT_EQ(refused, LiveFLVSendData(&job, bytes, 16));
    EXPECT_STREQ("LiveFLVSendData: the stream has ended (a push of 0 bytes)", job->last_error.get());
    EXPECT_EQ(refused, LiveFLVSendData(&job, bytes, 0));
    EXPECT_EQ(0, LiveFLVClose(&job));
}

// An 8 s FLV stream (H.264 320x180 at 30 fps, a key frame every 2 s, AAC
// at 48 kHz) with 50 KB of random bytes written over it at 60 %, and what
// a player finds in it: its pictures whose tags lie wholly outside the
// garbage and do not follow the garbage before the next key frame (which
// refer to pictures it destroyed). Counted from ffprobe's packets of the
// clean stream (a tag is its 11-byte head, 5 bytes of AVC framing, the
// packet and the 4-byte size after it).
struct LiveInputDamagedPush {
    std::vector<uint8_t> bytes;
    int64_t pictures = 0;   // all of the clean stream's
    int64_t intact = 0;     // outside the garbage, as above
    std::string error;
};

LiveInputDamagedPush const& live_input_damaged_push() {
    static LiveInputDamagedPush const push = [] {
        LiveInputDamagedPush p;
        quarlo_test::ScratchDir const dir("vusk_live_input_flv");
        std::string const path = dir.path("av.flv");
        auto const made = quarlo_test::run_program(
            {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
             "testsrc2=size=320x180:rate=30:duration=8", "-f", "lavfi", "-i", "sine=sample_rate=48000:duration=8",
             "-c:v", "libx264", "-preset", "ultrafast", "-g", "60", "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "flv",
             path});
        auto const probed = quarlo_test::run_program({"ffprobe", "-v", "error", "-select_streams", "v:0",
                                                      "-show_entries", "packet=size,pos,flags", "-of", "csv=p=0:nk=0",
                                                      path});
        std::ifstream in(path, std::ios::binary);
        p.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (made.status != 0 || probed.status != 0 || p.bytes.empty()) {
            p.error = made.output + probed.output;
            return p;
        }
        size_t const from = p.bytes.size() * 6 / 10;
        size_t const to = from + 50 * 1024;
        std::mt19937 random(117);
        for (size_t i = from; i < to; ++i) p.bytes[i] = static_cast<uint8_t>(random());
        std::istringstream lines(probed.output);
        for (std::string line; std::getline(lines, line);) {
            long long size = -1, pos = -1;
            char flags[8] = {};
            if (std::sscanf(line.c_str(), "size=%lld,pos=%lld,flags=%7s", &size, &pos, flags) != 3) continue;
            ++p.pictures;
            bool const before = static_cast<size_t>(pos + size + 20) <= from;
            if (before || static_cast<size_t>(pos) >= to) ++p.intact;
        }
        return p;
    }();
    return push;
}

// A pushed FLV stream with garbage in place of its bytes: the demuxer goes on
// at the next whole tag (the pictures after it go to their decoder), and the
// window before the garbage ends on its last whole frames, the next one
// starting after it with a discontinuity announced to the broker. Only what
// the garbage covered is lost, and the job ends 7 naming it as damage with
// its span: the window around it used to be dropped whole by the slice
// writer for the hole in its audio ("296 of 420 pictures").
TEST(QuarloLiveInputPush, GarbageInAPushedStreamLosesOnlyWhatItCovers) {
    LiveInputDamagedPush const& push = live_input_damaged_push();
    ASSERT_TRUE(push.error.empty()) << push.error;
    ASSERT_EQ(240, push.pictures);
    ASSERT_LT(push.intact, push.pictures - 10) << "the garbage covers pictures";
    quarlo_test::LogCapture logs(2);
    quarlo_test::ScratchDir received("vusk_live_input_push");
    livejobtest::LiveBrokerSession session(received.path("slices"));
    ASSERT_TRUE(session.open());
    std::string const previous = quarlo::capi::set_service_base_url(session.cms.base_url());
    _QuarloJob* job = nullptr;
    int const opened = LiveFLVOpen(&job, "container-damaged", "u", "k");
    int waited = -1;
    std::string text;
    if (opened == 0) {
        for (size_t at = 0; at < push.bytes.size(); at += LiveFLVGraph::kBlockData) {
            size_t const n = std::min(push.bytes.size() - at, static_cast<size_t>(LiveFLVGraph::kBlockData));
            EXPECT_EQ(0, LiveFLVSendData(&job, const_cast<uint8_t*>(push.bytes.data() + at), static_cast<int>(n)));
        }
        // A host that wants the job's text ends the stream, waits for the
        // job and reads it before the close.
        EXPECT_EQ(0, LiveFLVSendData(&job, nullptr, 0));
        waited = QZWaitForUpload(job);
        text = QZGetErrorMessage(job);
        EXPECT_EQ(waited, LiveFLVClose(&job));
    }
    quarlo::capi::set_service_base_url(previous);
    ASSERT_EQ(0, opened);
    EXPECT_EQ(7, waited) << text;
    EXPECT_NE(std::string::npos, text.find("pictures were damaged in the source")) << text;
    EXPECT_TRUE(logs.logged("damaged bytes of the pushed stream left out"));

    LiveInputReceived const got = live_input_received(received.path("slices"));
    EXPECT_EQ(1, got.vusks);
    EXPECT_TRUE(got.problems.empty()) << ::testing::PrintToString(got.problems);
    EXPECT_EQ(push.intact, got.pictures) << "pictures outside the garbage against pictures in slices";
    size_t const cuts = static_cast<size_t>(std::count_if(got.lines.begin(), got.lines.end(), [](std::string const& l) {
        return l.find("after a discontinuity announced") != std::string::npos;
    }));
    EXPECT_EQ(1u, cuts) << ::testing::PrintToString(got.lines);
}

// Every row of the header's table is a case here, and the header says 4
// for the bad arguments a 4 stands for: the table read is the table meant.
TEST(QuarloLiveInputHeader, EveryRowOfTheTableHasItsCase) {
    auto const& rows = live_input_header_rows();
    ASSERT_GE(rows.size(), 10u) << "the header's table was not found";
    std::set<std::string> covered = {std::string(kLiveInputLostCall) + "|" + kLiveInputLost,
                                     std::string(kLiveInputPushCall) + "|" + kLiveInputPushAfterTheEnd};
    for (LiveInputCase const& c : live_input_cases()) {
        if (c.call != nullptr) covered.insert(std::string(c.call) + "|" + c.refused);
    }
    for (auto const& [row, answer] : rows) {
        EXPECT_EQ(1u, covered.count(row)) << "no case for the header's row " << row;
        EXPECT_TRUE(answer == "-1" || answer == "4" || answer == "5" || answer == "7" || answer == "8") << row;
    }
    EXPECT_EQ("4", rows.at("frame calls|a frame unlike its track's declaration"));
}

INSTANTIATE_TEST_SUITE_P(Cases, QuarloLiveInput, ::testing::Range<size_t>(0, live_input_cases().size()),
                         [](::testing::TestParamInfo<size_t> const& info) {
                             return std::string(live_input_cases()[info.param].name);
                         });

}  // namespace


// Under overload (a broker that stops answering, frames sent faster than the
// chain takes them) the input refuses frames with 8; what it answered 0 for
// either reaches a slice or is in the loss the job reports.
TEST(QuarloLiveInputOverload, TheReportedLossIsWhatTheSlicesLack) {
    quarlo_test::LogCapture quiet(3);
    LiveInputRig rig;
    ASSERT_TRUE(rig.open());
    rig.start_av();
    EXPECT_EQ(0, rig.feed(2));
    ASSERT_TRUE(rig.session.broker.faults(cmstest::parse_json_text(R"({"stall_puts_ms":20000,"stall_puts":-1})")));
    // Unpaced: blocks and pictures as fast as the calls return, until the
    // input has refused a good many (bounded in media and in time).
    int refused = 0;
    int64_t const until = MonotonicTime() + 60000000;
    int64_t const end = rig.nextAudio + static_cast<int64_t>(600) * rig.rate;
    while (refused < 200 && rig.nextAudio < end && MonotonicTime() < until) {
        std::vector<uint8_t> pcm(static_cast<size_t>(kInputBlock * 2 * rig.channels), 0);
        int const rc = QZSendFrame(rig.job, rig.audio, pcm.data(), static_cast<int>(pcm.size()), true, rig.nextAudio);
        if (rc == 0) rig.audioTicksAccepted += kInputBlock;
        refused += rc == 8;
        rig.nextAudio += kInputBlock;
        while (rig.nextVideo < rig.nextAudio) {
            int const p = QZSendFrame(rig.job, rig.video, rig.picture.data(), static_cast<int>(rig.picture.size()),
                                      true, rig.nextVideo);
            if (p == 0) ++rig.videoAccepted;
            refused += p == 8;
            rig.nextVideo += rig.picture_ticks();
        }
    }
    EXPECT_GT(refused, 0) << "the overload was not forced";
    ASSERT_TRUE(rig.session.broker.faults(cmstest::parse_json_text(R"({"stall_puts":0,"release_stalled":true})")));
    rig.feed(3);
    int const waited = rig.finish();
    LiveInputReceived const got = rig.received_slices();
    // The refusals left holes: each is announced where the slices hold it,
    // and every slice carries pictures as slice 0 does (a window whose
    // pictures were all refused is not sent with its sound alone).
    EXPECT_TRUE(got.problems.empty()) << ::testing::PrintToString(got.problems) << "\n"
                                      << ::testing::PrintToString(got.lines);
    int64_t const missing = live_input_pictures_missing(rig.job);
    EXPECT_EQ(rig.videoAccepted - got.pictures, missing)
        << "pictures answered 0: " << rig.videoAccepted << ", in slices: " << got.pictures
        << "; the job: " << waited << " " << QZGetErrorMessage(rig.job);
    // A loss fails the job and says so: pictures, or the sound of windows
    // that went for want of pictures (named by the slice writer; a window
    // of a block or two may lie within what the census allows its cuts).
    char* status = QZGetStatus(rig.job);
    ASSERT_NE(nullptr, status);
    std::string const shortfall = cmstest::parse_json_text(status)["census"]["shortfall"].asString();
    QZFree(status);
    std::string const text = QZGetErrorMessage(rig.job);
    bool const windowsWent = text.find("the slice writer dropped ") != std::string::npos;
    if (missing != 0) EXPECT_NE("", shortfall);
    EXPECT_EQ(shortfall.empty() && !windowsWent ? 0 : live_input_answer(kLiveInputLostCall, kLiveInputLost), waited)
        << shortfall << " / " << text;
    if (windowsWent) EXPECT_NE(std::string::npos, text.find("pictures the input refused")) << text;
}

namespace {

// What the slices at the broker hold of the audio the host gave (spans,
// in ticks): each slice's audio span inside its window, without the silence
// its encoder filled the first and last codec frames with.
int64_t live_audio_ticks_in_slices(std::string const& folder, std::vector<std::pair<int64_t, int64_t>> const& given) {
    int64_t held = 0;
    std::error_code ec;
    for (auto const& vusk : std::filesystem::directory_iterator(folder, ec)) {
        for (auto const& file : std::filesystem::directory_iterator(vusk.path(), ec)) {
            if (file.path().extension() != ".bin") continue;
            slicecheck::SliceInfo const s = slicecheck::read_slice_file(file.path().string());
            if (s.audioFrames == 0) continue;
            int64_t const from = s.start + std::max<int64_t>(s.audioFrom, 0);
            int64_t const to = s.start + std::min(s.audioTo, s.end - s.start);
            for (auto const& [a, b] : given) held += std::max<int64_t>(0, std::min(to, b) - std::max(from, a));
        }
    }
    return held;
}

// A live job's audio in its census: the time of every block answered 0 is
// in, and comes out in a slice, is left out on purpose (a blackout) or is
// named lost with its span; the time lost is what the slices lack.
struct LiveAudioCensusCase {
    char const* name;
    int rate;
    // Frames and calls after the start, with the rig's good frames; second
    // is the second audio track (-1 without one).
    std::function<void(LiveInputRig&, int second)> run;
    bool loses;          // the job ends 7 naming the audio it lost
    double leftOutMin;   // seconds of audio at least left out on purpose
    bool secondTrack = false;  // a second audio track is declared
};

class QuarloLiveAudioCensus : public ::testing::TestWithParam<LiveAudioCensusCase> {};

TEST_P(QuarloLiveAudioCensus, AudioTakenIsSlicedLeftOutOrNamedLost) {
    LiveAudioCensusCase const& c = GetParam();
    quarlo_test::LogCapture logs(2);
    LiveInputRig rig;
    ASSERT_TRUE(rig.open());
    rig.declare_video();
    rig.declare_audio(c.rate);
    int const second = c.secondTrack ? QZAddAudioTrackInfo(rig.job, c.rate, 2, 3) : -1;
    ASSERT_EQ(0, QZUpload(rig.job)) << QZGetErrorMessage(rig.job);
    c.run(rig, second);
    int const waited = rig.finish();
    std::string const text = QZGetErrorMessage(rig.job);
    EXPECT_EQ(c.loses ? live_input_answer(kLiveInputLostCall, kLiveInputLost) : 0, waited) << text;

    Graph* const graph = rig.job->graph.load();
    ASSERT_NE(nullptr, graph);
    auto const tracks = graph->census_.tracks();
    auto const audio = std::find_if(tracks.begin(), tracks.end(),
                                    [](auto const& t) { return t.second.kind == quarlo::MediaCensus::Kind::Audio; });
    ASSERT_NE(tracks.end(), audio) << graph->census_.summary();
    quarlo::MediaCensus::Track const& t = audio->second;
    std::string const summary = graph->census_.summary();
    long long const sample = quarlo::MediaCensus::audio_units(1, c.rate) + 1;
    EXPECT_EQ("audio", t.name);
    EXPECT_NEAR(static_cast<double>(quarlo::MediaCensus::audio_units(rig.audioTicksAccepted, c.rate)),
                static_cast<double>(t.in), 1.0)
        << "the time of the audio answered 0 against the audio in; " << summary;
    int64_t const held = live_audio_ticks_in_slices(rig.received.path("slices"), rig.audioSpans);
    EXPECT_NEAR(static_cast<double>(quarlo::MediaCensus::audio_units(held, c.rate)), static_cast<double>(t.out),
                static_cast<double>(sample))
        << "the audio the slices hold against the audio out; " << summary;
    EXPECT_GE(static_cast<double>(t.leftOut), c.leftOutMin * 1e6) << summary;
    // The loss the job reports is what the slices lack.
    EXPECT_NEAR(static_cast<double>(t.missing()), static_cast<double>(t.lost()), static_cast<double>(sample))
        << summary;
    if (!c.loses) {
        EXPECT_LE(std::llabs(t.missing()), t.tolerance) << summary;
        EXPECT_EQ(0, t.lost()) << summary;
        EXPECT_GT(t.out, 0) << summary;
        EXPECT_TRUE(logs.logged("census: video")) << "the census line at the end";
        LiveInputReceived const got = rig.received_slices();
        EXPECT_TRUE(got.problems.empty()) << ::testing::PrintToString(got.problems);
        auto const video = std::find_if(tracks.begin(), tracks.end(), [](auto const& v) {
            return v.second.kind == quarlo::MediaCensus::Kind::Video;
        });
        ASSERT_NE(tracks.end(), video) << summary;
        EXPECT_EQ(rig.videoAccepted - video->second.leftOut, got.pictures)
            << "pictures answered 0 and not left out against pictures in slices; " << summary;
        return;
    }
    EXPECT_GT(t.lost(), 0) << summary;
    EXPECT_NE(std::string::npos, text.find("audio: ")) << text;
    EXPECT_NE(std::string::npos, text.find(" s were in a slice window that had to be dropped (")) << text;
    EXPECT_GE(t.lost(), 4000000) << "the audio of a window at least; " << summary;
}

LiveAudioCensusCase const kLiveAudioCensusCases[] = {
    {"Clean48kHz", 48000, [](LiveInputRig& rig, int) { EXPECT_EQ(0, rig.feed(12)); }, false, 0},
    // 1024 samples at 44.1 kHz are 23219.95 us: summed frame by frame in
    // whole microseconds the census would drift by 1.2 ms in 10 minutes.
    {"Clean44100Hz", 44100, [](LiveInputRig& rig, int) { EXPECT_EQ(0, rig.feed(12)); }, false, 0},
    // The frames of an ad break and of a blackout are taken and left out of
    // the slices.
    {"AdBreak", 48000,
     [](LiveInputRig& rig, int) {
         EXPECT_EQ(0, rig.feed(3));
         EXPECT_EQ(0, QZStartAd(rig.job, 2));
         EXPECT_EQ(0, rig.feed(2));
         EXPECT_EQ(0, QZStopAd(rig.job));
         EXPECT_EQ(0, rig.feed(4));
     },
     false, 1.5},
    {"Blackout", 44100,
     [](LiveInputRig& rig, int) {
         EXPECT_EQ(0, rig.feed(3));
         EXPECT_EQ(0, QZStartBlackout(rig.job));
         EXPECT_EQ(0, rig.feed(3));
         EXPECT_EQ(0, QZStopBlackout(rig.job, "back"));
         EXPECT_EQ(0, rig.feed(4));
     },
     false, 2.0},
    // Half a second without audio inside a window while pictures go on: the
    // hole is filled with silence, so that the audio after it keeps its time
    // and the window its pictures (its encoder used to close the hole up,
    // moving the rest of the window's audio half a second early).
    {"HoleFilledWithSilence", 48000,
     [](LiveInputRig& rig, int) {
         EXPECT_EQ(0, rig.feed(2));
         rig.nextAudio += 24000;
         EXPECT_EQ(0, rig.feed(5));
     },
     false, 0},
    // A second audio track without audio from 2 s to 12 s: the slice writer
    // drops the windows that miss it, with the first track's audio in them.
    {"WindowDroppedByTheWriter", 48000,
     [](LiveInputRig& rig, int second) {
         ASSERT_GE(second, 0);
         std::vector<uint8_t> const pcm(kInputBlock * 4, 0);
         while (rig.nextAudio < 14 * 48000) {
             EXPECT_EQ(0, rig.send_audio(rig.nextAudio));
             if (rig.nextAudio < 2 * 48000 || rig.nextAudio >= 12 * 48000) {
                 EXPECT_EQ(0, QZSendFrame(rig.job, second, const_cast<uint8_t*>(pcm.data()),
                                          static_cast<int>(pcm.size()), true, rig.nextAudio));
             }
             rig.nextAudio += kInputBlock;
             while (rig.nextVideo < rig.nextAudio) {
                 EXPECT_EQ(0, rig.send_picture(rig.nextVideo));
                 rig.nextVideo += rig.picture_ticks();
             }
         }
     },
     true, 0, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, QuarloLiveAudioCensus, ::testing::ValuesIn(kLiveAudioCensusCases),
                         [](::testing::TestParamInfo<LiveAudioCensusCase> const& info) {
                             return std::string(info.param.name);
                         });

}  // namespace

namespace {

// The census of a live job as QZGetStatus shows it: the video track's
// counts from the summary ("video 300 in, 0 left out, 250 out, 50 in
// flight") and the pictures missing; in is -1 without a census.
struct LiveCensusSeen {
    int64_t in = -1;
    int64_t out = -1;
    int64_t inFlight = 0;
    int64_t missing = -1;
    std::string summary;
    std::string shortfall;
};

LiveCensusSeen live_census_seen(_QuarloJob* job) {
    LiveCensusSeen seen;
    char* status = QZGetStatus(job);
    if (status == nullptr) return seen;
    Json::Value const parsed = cmstest::parse_json_text(status);
    QZFree(status);
    Json::Value const& census = parsed["census"];
    seen.summary = census["summary"].asString();
    seen.shortfall = census["shortfall"].asString();
    if (census["pictures_missing"].isIntegral()) seen.missing = census["pictures_missing"].asInt64();
    long long in = 0, leftOut = 0, out = 0, flying = 0;
    std::string const video = seen.summary.substr(0, seen.summary.find(';'));
    int const n = std::sscanf(video.c_str(), "video %lld in, %lld left out, %lld out, %lld in flight", &in, &leftOut,
                              &out, &flying);
    if (n >= 3) {
        seen.in = in;
        seen.out = out;
        seen.inFlight = n == 4 ? flying : 0;
    }
    return seen;
}

}  // namespace

// A live job whose delivery stops for good mid-run: its broker dies, or the
// service goes away just before a rollover, so that the next vusk can never
// start. Its census counts out only what the broker took, reports the
// windows written since as in flight while the job runs (never as lost),
// and a cancel ends the job naming the windows no broker took, with its
// census and the seconds the broker took still readable.
struct LiveDeliveryStopCase {
    char const* name;
    std::function<void(LiveInputRig&)> stop;
    char const* logged;  // what the job logged of the fault
};

class QuarloLiveInputBroker : public ::testing::TestWithParam<LiveDeliveryStopCase> {};

TEST_P(QuarloLiveInputBroker, CensusOutIsWhatTheBrokerTookAndACancelNamesTheRest) {
    quarlo_test::LogCapture capture(1);
    LiveInputRig rig;
    ASSERT_TRUE(rig.open());
    rig.start_av();
    EXPECT_EQ(0, rig.feed(10));
    // The broker acknowledges what it took (two whole windows at least).
    LiveCensusSeen seen;
    int64_t const until = MonotonicTime() + 30000000;
    while (MonotonicTime() < until) {
        seen = live_census_seen(rig.job);
        if (seen.out > 0 && seen.out == rig.received_slices().pictures) break;
        Sleep(50);
    }
    ASSERT_GT(seen.out, 0) << seen.summary;
    EXPECT_EQ(0, seen.missing) << seen.summary << " / " << seen.shortfall;
    EXPECT_EQ("", seen.shortfall);

    GetParam().stop(rig);
    int64_t const writtenBefore = QZGetSecondsWritten(rig.job) * rig.rate;
    EXPECT_EQ(0, rig.feed(10));
    // Windows go on being written (a whole one at least) and the broker
    // takes what it still can (the vusk before a rollover); then its figure
    // holds still while the windows written since wait.
    int64_t const written = MonotonicTime() + 30000000;
    LiveInputReceived held;
    int steady = 0;
    while (MonotonicTime() < written && steady < 10) {
        int64_t const out = seen.out;
        seen = live_census_seen(rig.job);
        held = rig.received_slices();
        bool const more = QZGetSecondsWritten(rig.job) * rig.rate >= writtenBefore + 196608;
        steady = more && seen.out == out && seen.out == held.pictures ? steady + 1 : 0;
        Sleep(100);
    }
    ASSERT_EQ(10, steady) << "the figures did not settle: " << seen.summary;
    EXPECT_TRUE(capture.logged(GetParam().logged)) << GetParam().logged;
    EXPECT_GT(seen.inFlight, 0) << seen.summary;
    EXPECT_EQ(held.pictures, seen.out) << seen.summary;
    EXPECT_EQ(0, seen.missing) << "in flight is not lost: " << seen.summary << " / " << seen.shortfall;
    int64_t const secondsBefore = QZGetSecondsUploaded(rig.job);
    EXPECT_GT(secondsBefore, 0);
    EXPECT_EQ((held.windowTicks + rig.rate - 1) / rig.rate, secondsBefore) << "the seconds the broker took";

    QZCancelJob(rig.job);
    LiveInputReceived const got = rig.received_slices();
    EXPECT_EQ(held.pictures, got.pictures) << "the broker took nothing more";
    EXPECT_TRUE(got.problems.empty()) << ::testing::PrintToString(got.problems);
    seen = live_census_seen(rig.job);
    EXPECT_EQ(got.pictures, seen.out) << seen.summary;
    EXPECT_EQ(0, seen.inFlight) << seen.summary;
    EXPECT_GT(seen.missing, 0) << seen.summary;
    EXPECT_NE(std::string::npos, seen.shortfall.find("were in windows no broker took")) << seen.shortfall;
    EXPECT_TRUE(capture.logged("census: video ")) << "the cancel logs the census";
    EXPECT_EQ(live_input_answer(kLiveInputLostCall, kLiveInputLost), QZWaitForUpload(rig.job));
    std::string const text = QZGetErrorMessage(rig.job);
    EXPECT_NE(std::string::npos, text.find("pictures were in windows no broker took (")) << text;
    // What the broker took: its windows' media, in seconds begun.
    EXPECT_EQ(secondsBefore, QZGetSecondsUploaded(rig.job));
    EXPECT_EQ((got.windowTicks + rig.rate - 1) / rig.rate, QZGetSecondsUploaded(rig.job));
}

LiveDeliveryStopCase const kLiveDeliveryStopCases[] = {
    {"BrokerDies", [](LiveInputRig& rig) { rig.session.broker.stop(); }, "Failed to send status to broker "},
    // The vusk reaches its length limit half a second on: the next one asks
    // the service, which is gone, and is tried again until the cancel.
    {"ServiceGoneBeforeARollover",
     [](LiveInputRig& rig) {
         rig.session.cms.stop();
         Graph* const graph = rig.job->graph.load();
         ASSERT_NE(nullptr, graph);
         graph->SetInt("vuskStart", rig.nextAudio + rig.rate / 2 - FrameBufferGraph::MaxLiveVuskSeconds() * rig.rate);
     },
     "trying again until the service takes the vusk"},
};

INSTANTIATE_TEST_SUITE_P(Cases, QuarloLiveInputBroker, ::testing::ValuesIn(kLiveDeliveryStopCases),
                         [](::testing::TestParamInfo<LiveDeliveryStopCase> const& info) {
                             return std::string(info.param.name);
                         });

// A cancel of a live job whose windows all reached the broker ends with 0.
TEST_F(QuarloLiveInputBroker, ACancelAfterEveryWindowWasTakenEndsWell) {
    quarlo_test::LogCapture capture(1);
    LiveInputRig rig;
    ASSERT_TRUE(rig.open());
    rig.start_av();
    EXPECT_EQ(0, rig.feed(10));
    int64_t const until = MonotonicTime() + 30000000;
    LiveCensusSeen seen;
    // Every window written has been taken: the figure holds still a while.
    int64_t steady = 0;
    while (MonotonicTime() < until) {
        int64_t const out = seen.out;
        seen = live_census_seen(rig.job);
        bool const same = seen.out > 0 && seen.out == out && seen.out == rig.received_slices().pictures;
        steady = same ? steady + 1 : 0;
        if (steady >= 10) break;
        Sleep(100);
    }
    ASSERT_GT(seen.out, 0) << seen.summary;
    QZCancelJob(rig.job);
    EXPECT_EQ(0, QZWaitForUpload(rig.job)) << QZGetErrorMessage(rig.job);
    seen = live_census_seen(rig.job);
    EXPECT_EQ(rig.received_slices().pictures, seen.out) << seen.summary;
    EXPECT_TRUE(capture.logged("census: video ")) << "the cancel logs the census";
}

// A camera whose pictures reach the host later than the sound of the same
// moment (a capture pipeline's latency): the host sends each picture when
// it has it, after the sound of its time. An ad break asked meanwhile cuts
// at the sound's time; the pictures before the cut that come after it
// belong to the window the break closes, and only the pictures inside the
// break are left out.
struct LateCameraBreakCase {
    char const* name;
    std::function<bool(LiveInputRig&)> start;
    std::function<bool(LiveInputRig&)> end;
};

class QuarloLiveInputLateCamera : public ::testing::TestWithParam<LateCameraBreakCase> {};

TEST_P(QuarloLiveInputLateCamera, PicturesBeforeABreaksCutStayInTheWindowBeforeIt) {
    quarlo_test::LogCapture quiet(3);
    LiveInputRig rig;
    ASSERT_TRUE(rig.open());
    rig.start_av();
    // Half a break's length: the break's start and its end both reach the
    // input before the pictures around them.
    int64_t const lag = rig.rate * 3 / 2;
    std::vector<int64_t> sent;  // the pictures answered 0
    auto const feed = [&](double seconds) {
        int64_t const end = rig.nextAudio + static_cast<int64_t>(seconds * rig.rate);
        while (rig.nextAudio < end) {
            EXPECT_EQ(0, rig.send_audio(rig.nextAudio));
            rig.nextAudio += kInputBlock;
            while (rig.nextVideo + lag < rig.nextAudio) {
                if (rig.send_picture(rig.nextVideo) == 0) sent.push_back(rig.nextVideo);
                rig.nextVideo += rig.picture_ticks();
            }
        }
    };
    feed(6);
    int64_t const askedAt = rig.nextAudio;
    EXPECT_TRUE(GetParam().start(rig));
    feed(3);
    EXPECT_TRUE(GetParam().end(rig));
    feed(6);
    // The camera's last pictures, then the end.
    while (rig.nextVideo < rig.nextAudio) {
        if (rig.send_picture(rig.nextVideo) == 0) sent.push_back(rig.nextVideo);
        rig.nextVideo += rig.picture_ticks();
    }
    int const waited = rig.finish();
    std::string const text = QZGetErrorMessage(rig.job);
    LiveInputReceived const got = rig.received_slices();
    EXPECT_TRUE(got.problems.empty()) << ::testing::PrintToString(got.problems) << "\n"
                                      << ::testing::PrintToString(got.lines);
    // The break is the one gap between windows.
    std::vector<slicecheck::SliceInfo> slices;
    std::error_code ec;
    for (auto const& vusk : std::filesystem::directory_iterator(rig.received.path("slices"), ec)) {
        for (int n = 0;; ++n) {
            std::string const file = vusk.path().string() + "/" + std::to_string(n) + ".bin";
            if (!std::filesystem::exists(file)) break;
            slices.push_back(slicecheck::read_slice_file(file));
        }
    }
    int64_t cut = -1, back = -1;
    for (size_t i = 1; i < slices.size(); ++i) {
        if (slices[i].start > slices[i - 1].end) {
            EXPECT_EQ(-1, cut) << "a second gap at " << slices[i - 1].end << ::testing::PrintToString(got.lines);
            cut = slices[i - 1].end;
            back = slices[i].start;
        }
    }
    ASSERT_GT(cut, 0) << ::testing::PrintToString(got.lines);
    EXPECT_GE(cut, askedAt - kInputBlock) << "the break cuts where it was asked, by the sound";
    int64_t inside = 0;
    for (int64_t pts : sent) inside += pts >= cut && pts < back;
    int64_t const before = std::count_if(sent.begin(), sent.end(), [&](int64_t pts) { return pts < cut; });
    int64_t slicedBefore = 0;
    for (auto const& s : slices) {
        if (s.end > cut) break;
        for (auto const& ray : s.rays) slicedBefore += ray.second.frames;
    }
    EXPECT_EQ(before, slicedBefore) << "every picture before the cut is in a window before it; "
                                    << ::testing::PrintToString(got.lines);
    Graph* const graph = rig.job->graph.load();
    ASSERT_NE(nullptr, graph);
    std::string const summary = graph->census_.summary();
    for (auto const& [index, t] : graph->census_.tracks()) {
        if (t.kind != quarlo::MediaCensus::Kind::Video) continue;
        EXPECT_NEAR(static_cast<double>(inside), static_cast<double>(t.leftOut), 1.0)
            << "the pictures inside the break are what is left out; " << summary;
    }
    EXPECT_EQ(static_cast<int64_t>(sent.size()) - inside, got.pictures) << summary;
    EXPECT_EQ(0, waited) << text;
}

// The break asked by the host's calls, handed to the next frame, and over
// the control interface, timed at the newest frame taken.
LateCameraBreakCase const kLateCameraBreakCases[] = {
    {"HostCalls", [](LiveInputRig& rig) { return QZStartAd(rig.job, 3) == 0; },
     [](LiveInputRig& rig) { return QZStopAd(rig.job) == 0; }},
    {"ControlInterface",
     [](LiveInputRig& rig) { return cmstest::local_exchange(rig.session.api_port, "GET", "/pod_start", "") == 200; },
     [](LiveInputRig& rig) { return cmstest::local_exchange(rig.session.api_port, "GET", "/pod_end", "") == 200; }},
};

INSTANTIATE_TEST_SUITE_P(Cases, QuarloLiveInputLateCamera, ::testing::ValuesIn(kLateCameraBreakCases),
                         [](::testing::TestParamInfo<LateCameraBreakCase> const& info) {
                             return std::string(info.param.name);
                         });
