/*
 * Checks what the slice reader emits, answers and refuses. Input comes from two sources: slices
 * made by a real writer, fed through the fixture, and raw streams put together record by record
 * for shapes chosen by hand, such as missing headers or impossible times. Either way the bytes go
 * through a probe that runs the reader to its end and keeps its messages for inspection. The media
 * index provider and the captured log belong to the fixture and outlive a single read, so tests
 * that read several times clear them where an earlier read could disturb the result. After each
 * fixture test the count of live frames must be zero, which makes every test a leak check too.
 */
#include "slicing/ssreader.h"

#include <dirent.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <json/value.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "captions/captionparser.h"
#include "core/monoclock.h"
#include "ssreader_fuzz.h"
#include "support/test_support.h"
#include "sswriter_test_support.h"

using namespace sstest;

namespace {

// 196608 ticks are 4.096 s at 48 kHz, exactly 192 audio frames of 1024.
constexpr int64_t kReaderWindow = 196608;

// Keeps every message the reader emits, in order of arrival, and holds the reference to each until
// the probe is destroyed. The pointers in out and those returned by frames() are borrowed, so a
// test must not use them after the probe is gone.
class ReaderProbe : public SSReader {
public:
    using SSReader::SSReader;
    ~ReaderProbe() override {
        for (GraphMessage* m : out) m->Decref();
    }
    void Put(GraphMessage* m) override { out.push_back(m); }
    // Leaves out messages without a frame, such as the halting one that ends a read, so that
    // counts and indexes in the tests refer to media only.
    std::vector<GraphMessage*> frames() const {
        std::vector<GraphMessage*> r;
        for (GraphMessage* m : out) {
            if (m->frame) r.push_back(m);
        }
        return r;
    }
    std::vector<GraphMessage*> out;
};

// The CEA-608 triplets of a caption message.
std::vector<quarlo::cc_data_pkt_t> triplets_of(GraphMessage const* m) {
    CaptionParser p;
    p.ParseCaptions(m->frame->data.bytes(), m->frame->data.size(), 0);
    std::vector<quarlo::cc_data_pkt_t> r;
    p.get(r, -1);
    return r;
}

// A raw stream: header, then the records given.
std::vector<unsigned char> stream_of(std::vector<APBase*> const& records) {
    APMemoryWriter w;
    w.WriteHeader();
    // Takes ownership: each record is deleted once written, so callers pass fresh objects or
    // copies and must not touch them afterwards.
    for (APBase* r : records) {
        r->Write(&w);
        delete r;
    }
    // The buffer from AllData is the caller's to free. Its bytes are copied into the vector first,
    // with the length taken from the writer's total.
    unsigned char* p = w.AllData();
    std::vector<unsigned char> b(p, p + w.totalBytes);
    QuarloFree(p);
    return b;
}

APTimeMarker* marker_record(int64_t start, int64_t end) {
    auto* tm = new APTimeMarker();
    tm->start = start;
    tm->end = end;
    return tm;
}

// The header of audio track 1 at 48 kHz.
APAudioCodecInfo* reader_audio_header() {
    auto* ai = new APAudioCodecInfo();
    ai->mediaIndex = 1;
    ai->sampleRate = 48000;
    return ai;
}

// Decode and presentation time are the same, and the duration is 1024 on every track, video
// included. The index is narrowed to eight bits, so it has to stay below 256 to arrive as given.
APFrame* frame_record(int index, int64_t pts, uint8_t flags = 0, uint8_t sub = 0) {
    auto* f = new APFrame();
    f->mediaIndex = static_cast<uint8_t>(index);
    f->mediaSubIndex = sub;
    f->flags = flags;
    f->pts = f->dts = pts;
    f->dur = 1024;
    f->data.assign("abcd", 4);
    return f;
}

// Offers both ways of making a slice and a common way of reading it. The writer lives on the heap
// so that TearDown can delete it before counting live frames; the messages it still holds would
// otherwise be counted as leaks. For the same reason a test's own readers must be locals, gone
// before TearDown runs.
class SSReaderTest : public quarlo_test::LogCaptureTest {
protected:
    SSReaderTest() : LogCaptureTest(1) {}
    void TearDown() override {
        delete writer;
        writer = nullptr;
        EXPECT_EQ(0u, slicetest::live_frames());
        LogCaptureTest::TearDown();
    }

    // A negative duration selects the usual one for the track: 1024 for audio, 1600 for video (30
    // pictures a second at 48 kHz), 0 for the rest. An explicit 0 is kept, which the caption test
    // relies on.
    void feed(int track, int64_t pts, std::shared_ptr<APTimeMarker> const& tm, int64_t dur = -1,
              std::string const& payload = "payload!") {
        if (dur < 0) dur = track == kAudio ? 1024 : track == kVideo ? 1600 : 0;
        writer->Consume(msg(t, track, pts, dur, tm, payload));
    }
    // The one slice the writer made so far.
    std::vector<unsigned char> written() {
        // Cleanup makes the writer finish the window it is still filling, so everything has to be
        // fed before this call. Without a slice the result is an empty vector.
        writer->Cleanup();
        auto s = writer->slices();
        return s.empty() ? std::vector<unsigned char>() : bytes_of(s.back());
    }
    // Main has run to its end when the probe is returned. If the reader raises an error, the
    // unique_ptr destroys the probe on the way out and the messages emitted so far are released.
    std::unique_ptr<ReaderProbe> read(std::vector<unsigned char> const& b) {
        auto r = std::make_unique<ReaderProbe>(provider, b.data(), b.size(), "SSReader");
        r->Main();
        return r;
    }

    Tracks t;
    WriterProbe* writer = new WriterProbe();
    MediaIndexProvider provider{&log};
};

// The vusk starts at 5000 and the window at 398216, so two rebasings can be told apart. Frame
// times come back relative to the window: the audio at start - 700 becomes -700. The marker comes
// back relative to the vusk: 398216 - 5000 = 393216.
TEST_F(SSReaderTest, FramesComeBackFieldForFieldRebasedToTheWindow) {
    int64_t const vusk = 5000;
    int64_t const start = vusk + 393216;
    auto w = marker(start, start + kReaderWindow, 2, vusk);
    feed(kVideo, start, w);
    feed(kAudio, start - 700, w);  // padding before the window
    feed(kText, start + 100, w, 9600, "cue text");
    feed(kAudio, start + 324, w);
    // Decode time differs from presentation time here, and the flags are replaced, so a reader
    // that copied one time into the other or forced the key flag would be noticed.
    GraphMessage* v = msg(t, kVideo, start + 1600, 1600, w, "second picture");
    v->frame->flags = AP_FRAME_INTERLACED;
    v->frame->dts = start + 1500;
    writer->Consume(v);
    auto r = read(written());

    auto frames = r->frames();
    ASSERT_EQ(5u, frames.size());
    struct Expect {
        int index;
        int64_t pts;
        int64_t dts;
        uint64_t dur;
        uint8_t flags;
        std::string payload;
    };
    // The order is that of feeding, not of time: the padding audio at -700 stays behind the
    // picture at 0.
    Expect const expect[] = {{kVideo, 0, 0, 1600, AP_FRAME_KEY, "payload!"},
                             {kAudio, -700, -700, 1024, 0, "payload!"},
                             {kText, 100, 100, 9600, 0, "cue text"},
                             {kAudio, 324, 324, 1024, 0, "payload!"},
                             {kVideo, 1600, 1500, 1600, AP_FRAME_INTERLACED, "second picture"}};
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        APFrame const& f = *frames[i]->frame;
        EXPECT_EQ(expect[i].index, f.mediaIndex);
        EXPECT_EQ(expect[i].pts, f.pts);
        EXPECT_EQ(expect[i].dts, f.dts);
        EXPECT_EQ(expect[i].dur, f.dur);
        EXPECT_EQ(expect[i].flags, f.flags);
        EXPECT_EQ(expect[i].payload, std::string(reinterpret_cast<char const*>(f.data.bytes()), f.data.size()));
        // Pictures and cues carry the audio header as well, so the sample rate can be had from any
        // message of the slice.
        ASSERT_TRUE(frames[i]->ai);
        EXPECT_EQ(48000u, frames[i]->ai->sampleRate);
        ASSERT_TRUE(frames[i]->tm);
        EXPECT_EQ(393216, frames[i]->tm->start);
        EXPECT_EQ(393216 + kReaderWindow, frames[i]->tm->end);
    }
    EXPECT_TRUE(frames[0]->IsVideo());
    EXPECT_EQ(1280, frames[0]->vi->width);
    EXPECT_TRUE(frames[1]->IsAudio());
    EXPECT_EQ(2, frames[1]->ai->channels);
    ASSERT_TRUE(frames[2]->ci);
    EXPECT_EQ(2, frames[2]->ci->subtype);
    EXPECT_TRUE(r->out.back()->halting);

    // The reader registers its tracks with the provider, one bit per track index in the mask of
    // their kind.
    EXPECT_EQ(1ull << kVideo, provider.getVideoTrackMask());
    EXPECT_EQ(1ull << kAudio, provider.getAudioTrackMask());
    EXPECT_EQ(1ull << kText, provider.getSubtitleTrackMask());

    struct Query {
        char const* key;
        long long value;
    };
    for (Query q : {Query{"duration", kReaderWindow}, Query{"sampleRate", 48000}, Query{"channels", 2}, Query{"width", 1280},
                    Query{"height", 720}}) {
        long long v = -1;
        EXPECT_TRUE(r->QueryInt(q.key, v)) << q.key;
        EXPECT_EQ(q.value, v) << q.key;
    }
    double d = 0;
    EXPECT_TRUE(r->QueryDouble("duration", d));
    EXPECT_EQ(static_cast<double>(kReaderWindow), d);
    long long unknown = 0;
    // A key the reader does not know is answered with false, not with a zero that could pass for a
    // value.
    EXPECT_FALSE(r->QueryInt("bitrate", unknown));
}

// Built by hand so that the stream holds no audio header at all. The reader then attaches a
// substitute one with index 255, and 48000 as its rate, to every frame.
TEST_F(SSReaderTest, SliceWithoutAudioGetsAMadeUpAudioClock) {
    auto* vi = t.vi->Copy();
    auto b = stream_of({marker_record(0, kReaderWindow), vi, frame_record(kVideo, 0), frame_record(kVideo, 1600)});
    auto r = read(b);
    auto frames = r->frames();
    ASSERT_EQ(2u, frames.size());
    for (GraphMessage* m : frames) {
        ASSERT_TRUE(m->ai);
        EXPECT_EQ(255, m->ai->mediaIndex);
        EXPECT_EQ(0, m->ai->codecID);
        EXPECT_EQ(1, m->ai->channels);
        EXPECT_EQ(48000u, m->ai->sampleRate);
        EXPECT_EQ(1, m->ai->sampleFormat);
    }
    // Pictures 1600 ticks apart on the 48000 clock make 30 a second. The duration of 1024 that the
    // records carry would give 46.875 instead.
    EXPECT_EQ(30.0, r->frame_rate());
}

// The size queries fail as there is no picture to take them from, while the duration, which comes
// from the marker, is still answered.
TEST_F(SSReaderTest, SliceWithoutVideoAnswersNoPictureSize) {
    auto w = marker(0, kReaderWindow, 0);
    feed(kAudio, 0, w);
    auto r = read(written());
    long long v = 0;
    EXPECT_FALSE(r->QueryInt("width", v));
    EXPECT_FALSE(r->QueryInt("height", v));
    EXPECT_TRUE(r->QueryInt("duration", v));
}

// One caption sample holds three triplets, and the reader must turn it into three messages of one
// triplet each, 1600 ticks apart where the window has room. Order must survive, and no caption may
// be pushed past the window's end.
TEST_F(SSReaderTest, CaptionTripletsAreSpreadOneVideoFrameApart) {
    std::string const three("\xFC\x94\x20\xFC\xC1\xC2\xFC\x94\x2F", 9);
    struct Case {
        char const* name;
        int64_t length;            // window length
        int pictures;              // 30 fps video frames from 0
        std::vector<int64_t> cc;   // caption samples (three triplets each)
        std::vector<int64_t> expect;
    };
    // From 14000, steps of 1600 would end past 16000, so the group moves back until its last
    // triplet, at 14400, fills the final picture. In the third case the first sample occupies 0 to
    // 3200, so the second one, due at 1600, starts at 4800. In the last case three steps of 1600
    // need 4800 ticks but the window has 3200, so the step shrinks to 800.
    Case const cases[] = {
        {"in place", kReaderWindow, 10, {0}, {0, 1600, 3200}},
        {"pushed back from the end", 16000, 10, {14000}, {11200, 12800, 14400}},
        {"pushed apart", kReaderWindow, 10, {0, 1600}, {0, 1600, 3200, 4800, 6400, 8000}},
        {"squeezed into the window", 3200, 2, {0}, {0, 800, 1600}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with a new writer and a cleared provider, so no slice or track of the
        // case before can show up in its result.
        delete writer;
        writer = new WriterProbe();
        provider.clear();
        auto w = marker(0, c.length, 0);
        for (int i = 0; i < c.pictures; ++i) {
            feed(kVideo, i * 1600, w);
            if (i == 0) feed(kAudio, 0, w);
        }
        for (int64_t p : c.cc) feed(kCc, p, w, 0, three);
        auto r = read(written());
        std::vector<int64_t> times;
        std::vector<quarlo::cc_data_pkt_t> all;
        for (GraphMessage* m : r->frames()) {
            if (!m->IsCaption()) continue;
            times.push_back(m->frame->pts);
            EXPECT_EQ(m->frame->pts, m->frame->dts);
            auto ts = triplets_of(m);
            EXPECT_EQ(1u, ts.size());
            all.insert(all.end(), ts.begin(), ts.end());
        }
        EXPECT_EQ(c.expect, times);
        ASSERT_EQ(c.expect.size(), all.size());
        // One byte each from the second and third triplet is enough to show that they were not
        // swapped while being spread.
        EXPECT_EQ(0xC1, all[1].cc_data_1);
        EXPECT_EQ(0x2F, all[2].cc_data_2);
        // Captions come last, right before the halting message.
        EXPECT_TRUE(r->out[r->out.size() - 2]->IsCaption());
    }
}

// Track 1 has three headers: sub-index 0 for plain frames, 1 for the six-channel form and 2 for
// the stereo one. A Dolby frame stored with sub-index 0 belongs to header 1 and is renumbered to
// match; one stored with 2 finds header 2 directly. Without the Dolby flag, sub-index 0 means the
// plain header.
TEST_F(SSReaderTest, DolbySubTracksAreMappedToTheirHeaders) {
    auto* plain = new APAudioCodecInfo();
    plain->mediaIndex = 1;
    plain->sampleRate = 48000;
    auto* multi = static_cast<APAudioCodecInfo*>(plain->Copy());
    multi->mediaSubIndex = 1;
    multi->channels = 6;
    auto* stereo = static_cast<APAudioCodecInfo*>(plain->Copy());
    stereo->mediaSubIndex = 2;
    stereo->channels = 2;
    auto b = stream_of({marker_record(0, kReaderWindow), plain, multi, stereo, frame_record(1, 0),
                        frame_record(1, 0, AP_FRAME_DOLBY, 0), frame_record(1, 0, AP_FRAME_DOLBY, 2)});
    auto r = read(b);
    auto frames = r->frames();
    ASSERT_EQ(3u, frames.size());
    EXPECT_EQ(0, frames[0]->ai->mediaSubIndex);
    EXPECT_EQ(6, frames[1]->ai->channels);
    EXPECT_EQ(1, frames[1]->frame->mediaSubIndex);
    EXPECT_EQ(2, frames[2]->ai->channels);
}

TEST_F(SSReaderTest, CorruptSlicesRaiseErrorsOrDropFrames) {
    auto const audio = reader_audio_header;
    auto whole = stream_of({marker_record(0, kReaderWindow), audio(), frame_record(1, 0), frame_record(1, 1024)});
    struct Case {
        char const* name;
        std::vector<unsigned char> bytes;
        char const* error;  // part of the Error's text; "" for none
        int frames;
    };
    std::vector<unsigned char> cut(whole.begin(), whole.end() - 3);
    std::vector<unsigned char> bad_length = whole;
    bad_length[6 + 6 + 2] = 200;  // the marker record's length
    // A frame count of -1 means the read must raise an error containing the given text; zero or
    // more means it must succeed with that many frames. A frame of an undescribed track is merely
    // dropped, and an empty input reads as a slice without frames. In the time range cases,
    // INT64_MAX - 100 plus a duration of 1024 leaves the signed range, and so does a duration near
    // UINT64_MAX.
    Case const cases[] = {
        {"whole", whole, "", 2},
        {"cut inside the last frame", cut, "Unable to read the slice: it ends inside a record", -1},
        {"record length past the end", bad_length, "Unable to read the slice: a record of type 5 declares 200 bytes", -1},
        {"frame of an unknown track", stream_of({marker_record(0, kReaderWindow), audio(), frame_record(7, 0)}), "", 0},
        {"no time marker", stream_of({audio(), frame_record(1, 0)}), "Unable to read slice. It has frames but no time marker",
         -1},
        {"Dolby without its sub-track", stream_of({marker_record(0, kReaderWindow), audio(), frame_record(1, 0, AP_FRAME_DOLBY)}),
         "missing multi sub track header for track: 1", -1},
        {"Dolby 2ch without its sub-track",
         stream_of({marker_record(0, kReaderWindow), audio(), frame_record(1, 0, AP_FRAME_DOLBY, 2)}),
         "missing 2ch sub track header for track: 1", -1},
        {"Dolby of an unknown sub-index",
         stream_of({marker_record(0, kReaderWindow), audio(), frame_record(1, 0, AP_FRAME_DOLBY, 5)}), "Unknown subtrack 1:5",
         -1},
        {"empty", {}, "", 0},
        {"audio at 0 Hz",
         stream_of({marker_record(0, kReaderWindow),
                     [&] {
                         auto* ai = audio();
                         ai->sampleRate = 0;
                         return ai;
                     }(),
                     frame_record(1, 0)}),
         "audio track 1 has a sample rate of 0", -1},
        {"end of a frame past the time range",
         stream_of({marker_record(0, kReaderWindow), audio(), frame_record(1, 0), frame_record(1, INT64_MAX - 100)}),
         "time range", -1},
        {"duration past the time range",
         stream_of({marker_record(0, kReaderWindow), audio(), [] {
                        auto* f = frame_record(1, 0);
                        f->dur = UINT64_MAX - 5;
                        return f;
                    }()}),
         "time range", -1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        provider.clear();
        clear();
        std::unique_ptr<ReaderProbe> r;
        // When the read raises, r is never assigned and stays null, so the branch for refused
        // slices looks at the error text alone.
        std::string const error = quarlo_test::error_text([&] { r = read(c.bytes); });
        if (c.frames >= 0) {
            EXPECT_EQ("", error);
            ASSERT_TRUE(r);
            EXPECT_EQ(static_cast<size_t>(c.frames), r->frames().size());
            // Even a slice that yields no frames has to end with the halting message, so whatever
            // follows the reader learns that the input is over.
            EXPECT_TRUE(r->out.back()->halting);
        } else {
            EXPECT_NE("", error);
            EXPECT_NE(std::string::npos, error.find(c.error)) << error;
            // Hosts read it: what is wrong with the slice, not an assertion.
            EXPECT_EQ(std::string::npos, error.find("assertion failed")) << error;
        }
    }
    // Log and provider are cleared so that the line searched for can come from this read alone.
    provider.clear();
    clear();
    read(stream_of({marker_record(0, kReaderWindow), audio(), frame_record(7, 0)}));
    EXPECT_TRUE(logged("missing track header for track: 7"));
}

// The timed-metadata frames of a slice reach the reader with their track:
// also when an item of the window before, timed after its last frame, was
// still held as this slice was written, and when the frames came in as
// timed-metadata messages (a slice read back and written again).
TEST_F(SSReaderTest, TimedMetadataComesBackWithItsTrack) {
    auto set = [&](Json::Int64 ts, std::string const& key) {
        Json::Value item(Json::objectValue);
        item["ts"] = ts;
        item["key"] = key;
        item["value"] = "v";
        writer->SetJSON("timed_meta", item);
    };
    set(150000, "held");  // after window 0's last frame
    set(kReaderWindow + 500, "next");
    auto w0 = marker(0, kReaderWindow, 0);
    auto w1 = marker(kReaderWindow, 2 * kReaderWindow, 1);
    // Window 0's sound ends at 4096, far before the item at 150000, so that item is still waiting
    // when window 1 begins. The item at 500 ticks into window 1 is the one expected in the second
    // slice.
    feed(kVideo, 0, w0);
    for (int64_t p = 0; p < 4096; p += 1024) feed(kAudio, p, w0);
    feed(kVideo, kReaderWindow, w1);
    feed(kAudio, kReaderWindow, w1);
    feed(kAudio, kReaderWindow + 1024, w1);
    writer->Cleanup();
    auto slices = writer->slices();
    ASSERT_EQ(2u, slices.size());
    auto r = read(bytes_of(slices[1]));
    EXPECT_FALSE(logged("missing track header"));
    GraphMessage const* timed = nullptr;
    for (GraphMessage* m : r->frames()) {
        if (m->IsTimedMetadata()) timed = m;
    }
    ASSERT_NE(nullptr, timed);
    EXPECT_EQ(500, timed->frame->pts);
    // The payload is key and value, each closed by a zero byte: 4 + 1 + 1 + 1 = 7. The explicit
    // length keeps the comparison from stopping at the first zero.
    EXPECT_EQ(std::string("next\0v\0", 7), std::string(reinterpret_cast<char const*>(timed->frame->data.bytes()), 7));

    // Written again from the reader's messages, as a repackaging graph does.
    WriterProbe again;
    auto w = marker(0, kReaderWindow, 0);
    for (GraphMessage* m : r->frames()) {
        // The reader's probe keeps its own messages, so the second writer is given copies. They
        // need a window starting at 0, because the reader has already made their times relative to
        // the slice.
        GraphMessage* c = m->Copy();
        c->tm = w;
        again.Consume(c);
    }
    std::string const error = quarlo_test::error_text([&] { again.Cleanup(); });
    EXPECT_EQ("", error);
    ASSERT_EQ(1u, again.slices().size());
    clear();
    provider.clear();
    auto back = read(bytes_of(again.slices()[0]));
    EXPECT_FALSE(logged("missing track header"));
    std::vector<std::string> kinds;
    for (GraphMessage* m : back->frames()) {
        kinds.push_back(quarlo::media_id(m) + "@" + std::to_string(m->frame->pts));
        if (m->IsTimedMetadata()) {
            EXPECT_EQ(timed->frame->data.size(), m->frame->data.size());
        }
    }
    // The metadata at 500 has to come out between the audio at 0 and at 1024, under the same track
    // index as after the first read.
    EXPECT_EQ((std::vector<std::string>{"v:0:0@0", "a:1:0@0", "t:" + std::to_string(timed->frame->mediaIndex) + ":0@500",
                                        "a:1:0@1024"}),
              kinds);
}

TEST_F(SSReaderTest, ReadsFromAFile) {
    auto w = marker(0, kReaderWindow, 0);
    feed(kVideo, 0, w);
    feed(kAudio, 0, w);
    auto b = written();
    // A writable array, since mkstemp replaces the X characters in place.
    char path[] = "/tmp/ssreader_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(b.size()), write(fd, b.data(), b.size()));
    close(fd);
    {
        ReaderProbe r(provider, path, "SSReader");
        r.Main();
        EXPECT_EQ(2u, r.frames().size());
    }
    std::remove(path);
    provider.clear();
    std::string const error = quarlo_test::error_text([&] { ReaderProbe r(provider, path, "SSReader"); });
    EXPECT_NE(std::string::npos, error.find("Unable to open slice file")) << error;
}

// The fuzz target's corpus: every seed and every input once found to fail.
TEST(SSReaderFuzzCorpus, EveryInputPassesTheFuzzTarget) {
    std::string const corpus = std::string(VUSK_TEST_DATA_DIR) + "/slicing/ssreader_fuzz";
    std::vector<std::string> files;
    if (DIR* d = opendir(corpus.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') files.push_back(corpus + "/" + e->d_name);
        }
        closedir(d);
    }
    // readdir gives no fixed order; sorting makes the runs comparable. The check for an empty list
    // keeps a wrong path from passing as a test without inputs.
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty()) << corpus;
    quarlo_test::LogCapture quiet(4);
    int whole = 0;
    for (auto const& path : files) {
        SCOPED_TRACE(path);
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        int const emitted = vusk_fuzz::read_slice(bytes.data(), bytes.size());
        // Seeds are slices the writer made: read whole, with frames.
        if (path.size() > 5 && path.compare(path.size() - 5, 5, ".zevi") == 0) {
            ++whole;
            // The halting message is counted too, so a result of 1 would mean a slice without
            // media. For the other files any outcome that returns is accepted, -1 included.
            EXPECT_GT(emitted, 1);
        }
    }
    EXPECT_GT(whole, 0);
}

}  // namespace

namespace {

// Random bytes, alone or after a slice's valid beginning, and a slice whose
// every frame names a track it has no header for: each read ends at once,
// refused with the reader's error or read whole, and logs a few lines
// however many records the bytes hold.
TEST_F(SSReaderTest, RandomAndHostileBytesEndFastWithABoundedLog) {
    // The fixed seed makes every run use the same inputs, so a failing index can be reproduced.
    std::mt19937 rng(20261215);
    auto const audio_header = reader_audio_header;
    std::vector<unsigned char> const prefix = stream_of({marker_record(0, kReaderWindow), audio_header()});
    std::vector<std::vector<unsigned char>> inputs;
    for (int i = 0; i < 200; ++i) {
        // Odd inputs begin with a valid marker and audio header, which takes the random bytes past
        // the start of the stream and into the reading of records.
        std::vector<unsigned char> b = i % 2 == 0 ? std::vector<unsigned char>() : prefix;
        size_t const n = rng() % 65536;
        for (size_t k = 0; k < n; ++k) b.push_back(static_cast<unsigned char>(rng()));
        inputs.push_back(std::move(b));
    }
    // Twenty thousand frames, none of a track the slice describes.
    std::vector<APBase*> records = {marker_record(0, kReaderWindow), audio_header()};
    // The indexes run from 2 to 201: never 1, the only track described, and low enough to fit in
    // eight bits.
    for (int i = 0; i < 20000; ++i) records.push_back(frame_record(2 + i % 200, i));
    inputs.push_back(stream_of(records));
    size_t const unknownTracks = inputs.size() - 1;
    // Twenty thousand pictures, all timed before the slice's window.
    auto* vi = new APVideoCodecInfo();
    vi->mediaIndex = 0;
    // stream_of has deleted the earlier records, so the list is refilled with new objects. With
    // times from 0 to 19999 and a window starting at 1000000, every picture lies before the
    // window.
    records = {marker_record(1000000, 1000000 + kReaderWindow), reader_audio_header(), vi};
    for (int i = 0; i < 20000; ++i) records.push_back(frame_record(0, i));
    inputs.push_back(stream_of(records));

    long long const started = MonotonicTime();
    for (size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(i);
        clear();
        int const emitted = vusk_fuzz::read_slice(inputs[i].data(), inputs[i].size());
        EXPECT_GE(emitted, -1);
        // The streamed front() is evaluated only when the check fails, so an empty log does no
        // harm here.
        EXPECT_LE(lines().size(), 20u) << lines().front();
        if (i == unknownTracks) {
            EXPECT_TRUE(logged("missing track header for track: 2"));
            // 20000 - 19995 leaves five frames outside the summary, so the log stays short however
            // many are dropped.
            EXPECT_TRUE(logged("missing track header for 19995 more frames, dropped"));
        }
    }
    // Generous for a loaded machine; an idle one needs a fraction of it.
    EXPECT_LT(MonotonicTime() - started, 60 * 1000000LL);
}

}  // namespace

namespace {

// A marker from a hostile slice may span more than the 64-bit range: the
// duration in ticks is then the largest one, never a wrapped number.
TEST_F(SSReaderTest, DurationOfAHostileMarkerSaturates) {
    auto const audio = reader_audio_header;
    struct Case {
        int64_t start, end;
        // Wrapped 64-bit arithmetic would give -1 for the second case and 1 for the third, both
        // plausible enough to slip through. The reversed marker has to stop at the most negative
        // value.
        long long want;
    } const cases[] = {{0, kReaderWindow, kReaderWindow}, {INT64_MIN, INT64_MAX, LLONG_MAX}, {INT64_MAX, INT64_MIN, LLONG_MIN}};
    for (auto const& c : cases) {
        auto const r = read(stream_of({marker_record(c.start, c.end), audio(), frame_record(1, 0)}));
        long long d = 0;
        ASSERT_TRUE(r->QueryInt("duration", d));
        EXPECT_EQ(d, c.want) << c.start << " " << c.end;
    }
}

}  // namespace
