// The caption uploader for the outside streaming service: destinations from
// RTMP addresses (the stream key never logged), and posts to a stand-in
// caption endpoint on port 8080 of a loopback address of the test's own:
// decoded payload, shifted cues, index,
// resending after failures up to 8192 bytes, disabling past a silent peer,
// enabling without an address.
#include "captions/pelx_vtt_uploader.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "captions_test_support.h"
#include "core/monoclock.h"
#include "media/aplofile.h"
#include "support/peer_process.h"
#include "support/test_support.h"

namespace {

std::string const kPelxKey = "0f8fad5b-d9cb-469f-a165-70867728950e";

bool pelx_key_logged() {
    for (auto const& line : quarlo_test::LogCapture::lines()) {
        if (line.find(kPelxKey) != std::string::npos || line.find(kPelxKey.substr(0, 35)) != std::string::npos) return true;
    }
    return false;
}

// The stand-in endpoint (tests/captions/pelx_mock.py) and what it recorded.
// The uploader always posts to port 8080, which other programs and other
// test runs on this machine may hold on 127.0.0.1: the peer listens on an
// address of 127.0.0.0/8 picked from the process id (the next one when that
// is taken), which reaches this machine all the same.
struct PelxPeer {
    explicit PelxPeer(std::vector<std::string> extra = {}) {
        int const pid = static_cast<int>(getpid());
        for (int attempt = 0; attempt < 8 && !ready(); ++attempt) {
            int const n = (pid + attempt) % (250 * 250);
            host = "127.80." + std::to_string(n / 250 + 1) + "." + std::to_string(n % 250 + 1);
            std::vector<std::string> args = {"python3", std::string(VUSK_TEST_DATA_DIR) + "/../captions/pelx_mock.py",
                                             "--host", host, "--log", dir.path("posts.jsonl")};
            args.insert(args.end(), extra.begin(), extra.end());
            peer.start("/usr/bin/python3", args);
        }
    }
    bool ready() const { return peer.port() == 8080; }
    // The RTMP address whose caption endpoint is this peer.
    std::string rtmp_url(std::string const& port) const { return "rtmp://" + host + port + "/live/" + kPelxKey; }
    // The posts so far, waiting up to 5 s for at least n (and, when given,
    // for a post text that holds until).
    std::vector<Json::Value> posts(size_t n, std::string const& until = "") const {
        std::vector<Json::Value> out;
        for (int i = 0; i < 250; ++i) {
            out.clear();
            std::ifstream in(dir.path("posts.jsonl"));
            // Whole lines only: the stand-in may be writing the last one.
            for (std::string l; std::getline(in, l) && !in.eof();) {
                Json::Value v;
                std::istringstream(l) >> v;
                out.push_back(v);
            }
            bool found = until.empty();
            for (auto const& v : out) found = found || v["vtt"].asString().find(until) != std::string::npos;
            if (out.size() >= n && found) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return out;
    }
    captions_test::Scratch dir;
    std::string host;
    peertest::PeerProcess peer;
};

GraphMessage* pelx_caption(long long pts, std::vector<unsigned char> const& triplets) {
    auto* m = new GraphMessage();
    m->ai = std::make_shared<APAudioCodecInfo>();
    m->ai->sampleRate = 48000;
    m->ci = std::make_shared<APCaptionInfo>();
    m->ci->mediaIndex = 1;
    m->frame = std::make_shared<APFrame>();
    m->frame->mediaIndex = 1;
    m->frame->pts = m->frame->dts = pts;
    m->frame->data = APData(triplets.data(), triplets.size());
    return m;
}

// Pop-on "HI" on CC1.
std::vector<unsigned char> const kPelxHi = {0xFC, 0x94, 0x20, 0xFC, 0x94, 0xAE, 0xFC, 0x94, 0x70,
                                            0xFC, 0xC8, 0x49, 0xFC, 0x94, 0x2F};

struct PelxProbe : quarlo::PelxVttUploader {
    ~PelxProbe() override {
        for (GraphMessage* m : out) m->Decref();
    }
    void Put(GraphMessage* m) override { out.push_back(m); }
    std::vector<GraphMessage*> out;
};

}  // namespace

TEST(PelxVttUploaderTest, DestinationFromRtmpAddress) {
    quarlo_test::LogCapture logs;
    quarlo::PelxVttUploader::Worker w;
    struct Case {
        std::string url;
        char const* endpoint;  // null: rejected, the previous destination stays
        char const* logged = nullptr;
    } const cases[] = {
        {"rtmp://live.example.com/app/" + kPelxKey, "http://live.example.com:8080/closed_caption"},
        {"rtmp://other.example.com/app/" + kPelxKey + "?token=x&y=1", "http://other.example.com:8080/closed_caption"},
        {"rtmps://host.example.com:1935/app/" + kPelxKey, "http://host.example.com:8080/closed_caption"},
        {"rtmp://[::1]:1935/app/" + kPelxKey, "http://[::1]:8080/closed_caption"},
        {"rtmp://bad.example.com/app/" + kPelxKey.substr(0, 35), nullptr, "unable to extract stream key UUID from URL"},
        {"rtmp://" + kPelxKey, nullptr, "unable to extract stream key UUID from URL"},
        {"live.example.com/app/" + kPelxKey, nullptr, "unable to parse URL protocol"},
        {"://x/" + kPelxKey, nullptr, "unable to parse URL protocol"},
    };
    std::string previous;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        quarlo_test::LogCapture::clear();
        w.configure("pelx_rtmp_output_url", c.url);
        auto const [endpoint, key] = w.destination();
        if (c.endpoint != nullptr) {
            EXPECT_EQ(endpoint, c.endpoint);
            EXPECT_EQ(key, kPelxKey);
            previous = endpoint;
        } else {
            EXPECT_EQ(endpoint, previous);
            EXPECT_TRUE(quarlo_test::LogCapture::logged(c.logged));
        }
    }
    EXPECT_FALSE(pelx_key_logged());
}

TEST(PelxVttUploaderTest, PostsShiftedCuesToTheEndpoint) {
    quarlo_test::LogCapture logs;
    PelxPeer peer;
    ASSERT_TRUE(peer.ready()) << "the caption endpoint's stand-in did not start";
    PelxProbe c;
    c.SetStr("pelx_rtmp_output_url", peer.rtmp_url(":1935").c_str());
    GraphMessage* before = pelx_caption(48000, kPelxHi);
    c.Consume(before);  // not enabled: passes, nothing decoded
    c.SetInt("pelx_rtmp_output_enable", 1);
    c.Consume(pelx_caption(4800000, kPelxHi));
    std::vector<Json::Value> posts = peer.posts(1, "00:01:30.000 --> 00:01:31.000");
    ASSERT_FALSE(posts.empty());
    EXPECT_EQ(c.out.size(), 2u);
    EXPECT_EQ(c.out[0], before);
    Json::Value const& first = posts[0];
    EXPECT_EQ(first["path"].asString(), "/closed_caption");
    EXPECT_EQ(first["index"].asString(), "0");
    EXPECT_EQ(first["stream_key"].asString(), kPelxKey);
    EXPECT_EQ(first["discontinuity"].asString(), "0");
    std::string all;
    for (size_t i = 0; i < posts.size(); ++i) {
        EXPECT_EQ(posts[i]["index"].asString(), std::to_string(i));
        all += posts[i]["vtt"].asString();
    }
    // Windows 0..95 s trail the frame (100 s) by 5 s; moved back 4 s, those
    // ending at 0 are left out.
    EXPECT_EQ(all.rfind("00:00:00.000 --> 00:00:01.000", 0), 0u) << all;
    EXPECT_NE(all.find("00:01:30.000 --> 00:01:31.000"), std::string::npos) << all;
    EXPECT_EQ(all.find("00:01:31.000 -->"), std::string::npos) << all;
    c.SetInt("pelx_rtmp_output_enable", 0);
    EXPECT_FALSE(pelx_key_logged());
}

TEST(PelxVttUploaderTest, FailedPostsResendUntilTheBoundThenDrop) {
    quarlo_test::LogCapture logs;
    PelxPeer peer({"--statuses", "500,500,500"});
    ASSERT_TRUE(peer.ready()) << "the caption endpoint's stand-in did not start";
    quarlo::PelxVttUploader::Worker w;
    w.configure("pelx_rtmp_output_url", peer.rtmp_url(""));
    w.configure("pelx_rtmp_output_enable", 1LL);
    // 200 one-second cues (about 11 kB), then 10 more, then 10 more. The
    // thread may take the cues of one frame in several passes.
    long long seconds = 205;
    std::vector<Json::Value> posts;
    for (int i = 0; i < 8 && posts.size() < 4; ++i) {
        GraphMessage* m = pelx_caption(48000LL * seconds, {0xFC, 0x94, 0x20});
        w.push(m);
        m->Decref();
        posts = peer.posts(posts.size() + 1);
        seconds += 10;
    }
    ASSERT_GE(posts.size(), 4u);
    bool dropped = false;
    for (size_t k = 1; k < posts.size(); ++k) {
        std::string const prev = posts[k - 1]["vtt"].asString(), cur = posts[k]["vtt"].asString();
        bool const prevFailed = k - 1 < 3;
        if (!prevFailed) break;
        EXPECT_EQ(posts[k]["index"].asString(), "0") << "no post has passed yet";
        if (prev.size() <= quarlo::PelxVttUploader::Worker::kMaxCollected) {
            EXPECT_EQ(cur.rfind(prev, 0), 0u) << "post " << k << ": the failed text is sent again with the new";
        } else {
            EXPECT_NE(cur.rfind(prev.substr(0, 200), 0), 0u) << "post " << k << ": over 8192 bytes after a failure";
            dropped = true;
        }
    }
    EXPECT_TRUE(dropped);
    w.configure("pelx_rtmp_output_enable", 0LL);
    EXPECT_FALSE(pelx_key_logged());
}

TEST(PelxVttUploaderTest, DisablingPassesASilentPeerAndReenablingNeedsTheAddress) {
    quarlo_test::LogCapture logs;
    PelxPeer peer({"--silent"});
    ASSERT_TRUE(peer.ready()) << "the caption endpoint's stand-in did not start";
    quarlo::PelxVttUploader::Worker w;
    // A shorter request time-out than the default keeps the wait short; the
    // post reaches the peer whatever the time-out, as the kernel accepts it.
    int const timeout_ms = 1000;
    w.set_post_timeout_ms(timeout_ms);
    w.configure("pelx_rtmp_output_url", peer.rtmp_url(""));
    w.configure("pelx_rtmp_output_enable", 1LL);
    GraphMessage* m = pelx_caption(48000LL * 10, {0xFC, 0x94, 0x20});
    w.push(m);
    m->Decref();
    ASSERT_EQ(peer.posts(1).size(), 1u);
    int64_t const start = MonotonicTime();
    w.configure("pelx_rtmp_output_enable", 0LL);
    EXPECT_LT(MonotonicTime() - start, (timeout_ms + 1500) * 1000LL);
    EXPECT_FALSE(w.running());
    EXPECT_TRUE(w.destination().first.empty());

    quarlo_test::LogCapture::clear();
    w.configure("pelx_rtmp_output_enable", 1LL);
    m = pelx_caption(48000LL * 10, {0xFC, 0x94, 0x20});
    w.push(m);
    m->Decref();
    for (int i = 0; i < 250 && !quarlo_test::LogCapture::logged("destination URL and stream key are required"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(quarlo_test::LogCapture::logged("cannot send captions to PELX, destination URL and stream key are required"));
    EXPECT_EQ(peer.posts(1).size(), 1u);
    w.configure("pelx_rtmp_output_enable", 0LL);
    EXPECT_FALSE(pelx_key_logged());
}
