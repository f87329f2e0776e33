// Compressed input of a live job: packets a host read with libavformat are
// decoded inside the job and reach the live graph (here one component that
// records each frame) as raw frames with the documented timestamps.
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "api/quarlo_live_job.h"
#include "api_test_support.h"
#include "core/mem.h"
#include "core/monoclock.h"
#include "encoded_input_test_support.h"
#include "live_input_fuzz.h"
#include "graph/graphmessage.h"
#include "media/aplofile.h"
#include "pipelines/frame_buffer_graph.h"

namespace {

struct EncodedSeen {
    int mediaIndex;
    int64_t pts;
    size_t bytes;
};

// Records every frame message that reaches the chain.
class EncodedRecorder : public QuarloComponent {
public:
    EncodedRecorder() : QuarloComponent("EncodedRecorder") {}
    void Consume(GraphMessage* m) override {
        if (m->frame) {
            std::lock_guard<std::mutex> g(mutex_);
            seen_.push_back(EncodedSeen{m->frame->mediaIndex, m->frame->pts, m->frame->data.size()});
        }
        QuarloComponent::Consume(m);
    }
    std::vector<EncodedSeen> seen(int mediaIndex) {
        std::lock_guard<std::mutex> g(mutex_);
        std::vector<EncodedSeen> out;
        for (auto const& s : seen_) {
            if (s.mediaIndex == mediaIndex) out.push_back(s);
        }
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<EncodedSeen> seen_;
};

class EncodedRecordingGraph : public FrameBufferGraph {
public:
    using FrameBufferGraph::FrameBufferGraph;
    void BuildGraph() override { AddComponent(recorder, -1, new Queue(GetQueueSize())); }
    EncodedRecorder* recorder = new EncodedRecorder();  // owned by the graph once built
};

struct EncodedFixture {
    _QuarloHandle* handle = apitest::logged_in_handle();
    _QuarloJob* job = QZNewJob(handle);
    quarlo::capi::LiveGraphMaker previous = quarlo::capi::set_live_graph_maker(
        [](std::shared_ptr<QuarloAPI> client, quarlo::AudioGain& gain) -> FrameBufferGraph* {
            return new EncodedRecordingGraph(std::move(client), gain);
        });
    std::string const dir = encodedtest::media_dir();

    ~EncodedFixture() {
        if (job->graph.load() != nullptr) QZEndOfData(job);
        QZCloseJob(job);
        QZClose(handle);
        quarlo::capi::set_live_graph_maker(previous);
    }
    EncodedRecorder* recorder() const { return dynamic_cast<EncodedRecordingGraph*>(job->graph.load())->recorder; }
    // Waits (generously) until the recorder holds count frames of index.
    std::vector<EncodedSeen> wait_for(int index, size_t count) const {
        long long const until = MonotonicTime() + 30000000;
        while (recorder()->seen(index).size() < count && MonotonicTime() < until) Sleep(5);
        return recorder()->seen(index);
    }
    int declare_video(encodedtest::Stream const& s) const {
        return QZSetEncodedVideoInfo(job, s.codecId, s.width, s.height, s.format, static_cast<int>(s.extradata.size()),
                                     const_cast<uint8_t*>(s.extradata.data()));
    }
    int declare_audio(encodedtest::Stream const& s, int channels) const {
        return QZSetEncodedAudioInfo(job, s.codecId, s.format, s.sampleRate, channels,
                                     static_cast<int>(s.extradata.size()), const_cast<uint8_t*>(s.extradata.data()));
    }
    // Declares the video and audio streams of media (stream numbers vs, as).
    void declare_both(encodedtest::Media const& media, int& vs, int& as, int& video, int& audio) const {
        vs = media.find(AVMEDIA_TYPE_VIDEO);
        as = media.find(AVMEDIA_TYPE_AUDIO);
        ASSERT_GE(vs, 0);
        ASSERT_GE(as, 0);
        video = declare_video(media.streams[vs]);
        audio = declare_audio(media.streams[as], media.streams[as].channels);
        ASSERT_GE(video, 0) << QZGetErrorMessage(job);
        ASSERT_GE(audio, 0) << QZGetErrorMessage(job);
    }
    int send(int track, encodedtest::Packet const& p, int64_t pts) const {
        return QZSendEncodedFrame(job, track, const_cast<uint8_t*>(p.data.data()), static_cast<int>(p.data.size()),
                                  pts);
    }
};

TEST(QuarloEncodedInput, AacPacketsTakeTheRunningSampleCountAndVideoItsDecodedTimestamps) {
    quarlo_test::LogCapture logs(2);
    EncodedFixture f;
    ASSERT_FALSE(f.dir.empty());
    encodedtest::Media const media = encodedtest::read_media(f.dir + "av.mp4");
    int vs = -1, as = -1, video = -1, audio = -1;
    ASSERT_NO_FATAL_FAILURE(f.declare_both(media, vs, as, video, audio));
    EXPECT_NE(video, audio);
    ASSERT_EQ(0, QZUpload(f.job)) << QZGetErrorMessage(f.job);

    // The host's timestamps play no part for audio.
    std::vector<encodedtest::Packet> const aac = media.of(as);
    ASSERT_GE(aac.size(), 4u);
    int64_t const hostPts[] = {999, 5, 77, -3};
    int sent = 0;
    for (size_t i = 0; i < 4; ++i) {
        int const rc = f.send(audio, aac[i], hostPts[i]);
        EXPECT_EQ(0, rc) << i;
    }
    std::vector<EncodedSeen> got = f.wait_for(audio, 3);
    ASSERT_GE(got.size(), 3u);
    // Every frame holds 1024 stereo samples of 16 bits, stamped with the
    // count of samples before it.
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(static_cast<int64_t>(1024 * i), got[i].pts) << i;
        EXPECT_EQ(4096u, got[i].bytes) << i;
        ++sent;
    }
    EXPECT_GE(sent, 3);

    // Video: the first packet of a stream with B-frames decodes to nothing
    // yet, answers 0 and sends nothing.
    std::vector<encodedtest::Packet> const h264 = media.of(vs);
    ASSERT_GE(h264.size(), 30u);
    EXPECT_EQ(0, f.send(video, h264[0], h264[0].pts));
    Sleep(50);
    EXPECT_TRUE(f.recorder()->seen(video).empty());
    for (size_t i = 1; i < 30; ++i) ASSERT_EQ(0, f.send(video, h264[i], h264[i].pts)) << i;
    std::vector<EncodedSeen> const pictures = f.wait_for(video, 20);
    ASSERT_GE(pictures.size(), 20u);
    for (size_t i = 1; i < pictures.size(); ++i) EXPECT_GT(pictures[i].pts, pictures[i - 1].pts) << i;

    // A packet for a track that is neither stream: 4 with the job's text,
    // nothing decoded (it used to answer 0 as if sent).
    size_t const before = f.recorder()->seen(audio).size();
    EXPECT_EQ(4, f.send(video + audio + 7, aac[4], 0));
    EXPECT_STREQ(("QZSendEncodedFrame: track " + std::to_string(video + audio + 7) +
                  " is no declared compressed stream").c_str(),
                 QZGetErrorMessage(f.job));
    EXPECT_EQ(4, f.send(-1, aac[4], 0));
    Sleep(20);
    EXPECT_EQ(before, f.recorder()->seen(audio).size());
}

TEST(QuarloEncodedInput, ARepeatedPictureTimestampIsSkippedWithItsLogLine) {
    quarlo_test::LogCapture logs(2);
    EncodedFixture f;
    ASSERT_FALSE(f.dir.empty());
    encodedtest::Media const media = encodedtest::read_media(f.dir + "still.mp4");
    ASSERT_EQ(0, media.find(AVMEDIA_TYPE_VIDEO));
    int const video = f.declare_video(media.streams[0]);
    ASSERT_GE(video, 0) << QZGetErrorMessage(f.job);
    // A live job runs on its audio clock.
    ASSERT_GE(QZSetEncodedAudioInfo(f.job, AV_CODEC_ID_PCM_S16LE, AV_SAMPLE_FMT_S16, 48000, 1, 0, nullptr), 0);
    ASSERT_EQ(0, QZUpload(f.job));
    std::vector<encodedtest::Packet> const h264 = media.of(0);
    ASSERT_GE(h264.size(), 2u);
    // Without B-frames each packet gives its picture at once.
    ASSERT_EQ(0, f.send(video, h264[0], 1000)) << ::testing::PrintToString(logs.lines());
    EXPECT_EQ(0, f.send(video, h264[0], 1000));  // the same picture again
    EXPECT_EQ(0, f.send(video, h264[1], 2000));
    std::vector<EncodedSeen> const got = f.wait_for(video, 2);
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(1000, got[0].pts);
    EXPECT_EQ(2000, got[1].pts);
    EXPECT_TRUE(logs.logged("1000 <= 1000, skipping"));
}

// Declarations that cannot be served answer -1 with a reason; packets the
// job cannot take answer their code and send nothing.
TEST(QuarloEncodedInput, BadDeclarationsAndPacketsGetTheirCodeAndText) {
    quarlo_test::LogCapture logs(3);
    EncodedFixture f;
    ASSERT_FALSE(f.dir.empty());
    uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Nothing declared yet: no decoder to use.
    EXPECT_EQ(4, QZSendEncodedFrame(f.job, 0, bytes, 8, 0));
    EXPECT_STREQ("QZSendEncodedFrame: no compressed stream is declared", QZGetErrorMessage(f.job));
    EXPECT_EQ(4, QZSendEncodedFrame(nullptr, 0, bytes, 8, 0));
    EXPECT_EQ(-1, QZSetEncodedVideoInfo(nullptr, AV_CODEC_ID_H264, 16, 16, 0, 0, nullptr));
    EXPECT_EQ(-1, QZSetEncodedVideoInfo(f.job, 999999, 16, 16, 0, 0, nullptr));
    EXPECT_STREQ("QZSetEncodedVideoInfo: no video decoder for codec id 999999", QZGetErrorMessage(f.job));
    EXPECT_EQ(-1, QZSetEncodedVideoInfo(f.job, AV_CODEC_ID_AAC, 16, 16, 0, 0, nullptr));
    EXPECT_EQ(-1, QZSetEncodedVideoInfo(f.job, AV_CODEC_ID_H264, 0, 16, 0, 0, nullptr));
    EXPECT_EQ(-1, QZSetEncodedVideoInfo(f.job, AV_CODEC_ID_H264, 16, 16, 12345, 0, nullptr));
    EXPECT_EQ(-1, QZSetEncodedVideoInfo(f.job, AV_CODEC_ID_H264, 16, 16, AV_PIX_FMT_CUDA, 0, nullptr));
    EXPECT_STREQ("QZSetEncodedVideoInfo: pixel format 117 (cuda) is no format the live input converts",
                 QZGetErrorMessage(f.job));
    EXPECT_EQ(-1, QZSetEncodedAudioInfo(f.job, AV_CODEC_ID_AAC, 8, 48000, 0, 0, nullptr));
    EXPECT_EQ(-1, QZSetEncodedAudioInfo(f.job, AV_CODEC_ID_AAC, 8, 48000, 100000, 0, nullptr));
    // A rate the live track cannot take is refused before a decoder opens.
    EXPECT_EQ(-1, QZSetEncodedAudioInfo(f.job, AV_CODEC_ID_AAC, 8, 2000000000, 2, 0, nullptr));
    EXPECT_NE(std::string::npos, std::string(QZGetErrorMessage(f.job)).find("2000000000 Hz")) << QZGetErrorMessage(f.job);
    EXPECT_EQ(-1, QZSetEncodedAudioInfo(f.job, AV_CODEC_ID_H264, 8, 48000, 2, 0, nullptr));
    EXPECT_EQ(nullptr, f.job->graph.load()) << "nothing refused declares a track";

    // Mono PCM: a buffer of 655360 + 64 bytes, layout 2.
    int const pcm = QZSetEncodedAudioInfo(f.job, AV_CODEC_ID_PCM_S16LE, AV_SAMPLE_FMT_S16, 48000, 1, 0, nullptr);
    ASSERT_GE(pcm, 0) << QZGetErrorMessage(f.job);
    EXPECT_EQ(-1, QZSetEncodedAudioInfo(f.job, AV_CODEC_ID_PCM_S16LE, AV_SAMPLE_FMT_S16, 48000, 1, 0, nullptr));
    EXPECT_STREQ("QZSetEncodedAudioInfo: the audio stream is declared already", QZGetErrorMessage(f.job));
    ASSERT_EQ(0, QZUpload(f.job)) << QZGetErrorMessage(f.job);

    // A packet of 2 bytes is one sample.
    std::vector<uint8_t> block(655360 + 64 + 2, 0);
    EXPECT_EQ(0, QZSendEncodedFrame(f.job, pcm, block.data(), 2, 0));
    // One packet decoding to more than the buffer holds: 7, nothing sent.
    logs.clear();
    EXPECT_EQ(7, QZSendEncodedFrame(f.job, pcm, block.data(), static_cast<int>(block.size()), 0));
    EXPECT_TRUE(logs.logged("exceed the 655424-byte buffer"));
    EXPECT_EQ(4, QZSendEncodedFrame(f.job, pcm, nullptr, 0, 0));
    EXPECT_EQ(4, QZSendEncodedFrame(f.job, pcm, block.data(), -5, 0));
    EXPECT_EQ(0, QZSendEncodedFrame(f.job, pcm, block.data(), 4, 0));
    std::vector<EncodedSeen> const got = f.wait_for(pcm, 2);
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(0, got[0].pts);
    EXPECT_EQ(2u, got[0].bytes);
    EXPECT_EQ(1, got[1].pts) << "the refused packet counts no samples";
}

// A decoded stream that does not match its declaration answers 7 with the
// reason, and the job takes the next packet that matches.
TEST(QuarloEncodedInput, DecodedFramesUnlikeTheirDeclarationAnswer7) {
    quarlo_test::LogCapture logs(3);
    EncodedFixture f;
    ASSERT_FALSE(f.dir.empty());
    encodedtest::Media const flac = encodedtest::read_media(f.dir + "eight.flac");
    encodedtest::Media const still = encodedtest::read_media(f.dir + "still.mp4");
    ASSERT_FALSE(flac.packets.empty());
    ASSERT_FALSE(still.packets.empty());
    // Eight channels of 65535 samples decoded where one channel was declared.
    int const audio = f.declare_audio(flac.streams[0], 1);
    ASSERT_GE(audio, 0) << QZGetErrorMessage(f.job);
    encodedtest::Stream wrongSize = still.streams[0];
    wrongSize.width = 320;
    int const video = f.declare_video(wrongSize);
    ASSERT_GE(video, 0) << QZGetErrorMessage(f.job);
    ASSERT_EQ(0, QZUpload(f.job));
    EXPECT_EQ(7, f.send(audio, flac.packets[0], 0));
    EXPECT_TRUE(logs.logged("8 channels decoded, 1 declared"));
    EXPECT_STREQ("QZSendEncodedFrame: _DecodeAudio: failed to pull frame from decoder: 8 channels decoded, 1 declared",
                 QZGetErrorMessage(f.job))
        << "the job's own text says why";
    EXPECT_EQ(7, f.send(video, still.packets[0], 0));
    EXPECT_TRUE(logs.logged("_DecodeVideo: failed to copy frame: 160x90 yuv420p decoded, 320x90 yuv420p declared"));
    EXPECT_NE(std::string::npos, std::string(QZGetErrorMessage(f.job)).find("320x90 yuv420p declared"));
    Sleep(20);
    EXPECT_TRUE(f.recorder()->seen(audio).empty());
    EXPECT_TRUE(f.recorder()->seen(video).empty());
}

// Random bytes as packets of every declared stream end fast with 0 or 7
// and a bounded log; the decoders stay usable.
TEST(QuarloEncodedInput, RandomPacketsEndFastWithAClearCode) {
    quarlo_test::LogCapture logs(3);
    EncodedFixture f;
    ASSERT_FALSE(f.dir.empty());
    encodedtest::Media const media = encodedtest::read_media(f.dir + "av.mp4");
    int vs = -1, as = -1, video = -1, audio = -1;
    ASSERT_NO_FATAL_FAILURE(f.declare_both(media, vs, as, video, audio));
    ASSERT_EQ(0, QZUpload(f.job));
    std::mt19937 random(96);
    int const avLevel = av_log_get_level();
    av_log_set_level(AV_LOG_QUIET);  // the decoders' own complaints
    long long const start = MonotonicTime();
    for (int i = 0; i < 200; ++i) {
        std::vector<uint8_t> bytes(1 + random() % 3000);
        for (auto& b : bytes) b = static_cast<uint8_t>(random());
        int const rc = QZSendEncodedFrame(f.job, i % 2 == 0 ? video : audio, bytes.data(),
                                          static_cast<int>(bytes.size()), i * 3000);
        EXPECT_TRUE(rc == 0 || rc == 7 || rc == 8) << rc;
    }
    av_log_set_level(avLevel);
    EXPECT_LT(MonotonicTime() - start, 20000000);
    EXPECT_LT(logs.lines().size(), 1000u);
    // A real AAC packet still decodes afterwards.
    EXPECT_EQ(0, f.send(audio, media.of(as)[1], 0));
}

// The live input fuzz target's seed corpus: every input replays cleanly.
TEST(LiveInputFuzzCorpus, EverySeedReplaysCleanly) {
    quarlo_test::LogCapture quiet(4);
    int const avLevel = av_log_get_level();
    av_log_set_level(AV_LOG_QUIET);
    std::filesystem::path const corpus = std::string(VUSK_TEST_DATA_DIR) + "/api/live_input_fuzz";
    int seeds = 0;
    for (auto const& entry : std::filesystem::directory_iterator(corpus)) {
        SCOPED_TRACE(entry.path().string());
        std::ifstream in(entry.path(), std::ios::binary);
        std::string const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(0, live_input_fuzz::run_one(reinterpret_cast<uint8_t const*>(bytes.data()), bytes.size()));
        ++seeds;
    }
    av_log_set_level(avLevel);
    EXPECT_GT(seeds, 0);
}

}  // namespace
