/*
 * Feeds hand-built track messages to a slice writer and checks the slices, log lines and errors
 * that come out. A test describes its windows with marker() and pushes frames through Consume; a
 * window is written once the next one has started, or on a control message, Flush or Cleanup.
 * Finished slices are parsed back into records, which layout() turns into short texts so that
 * order and times compare in one step. The fixture owns the writer, and tests that need default
 * settings again replace it. Teardown deletes the writer before it counts live frames, so each
 * test is a leak check too.
 */
#include "slicing/sswriter.h"

#include <gtest/gtest.h>
#include <json/value.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "graph/graph.h"
#include "slicing/dralox2.h"
#include "support/test_support.h"
#include "sswriter_test_support.h"

using namespace sstest;

namespace {

// Window length in ticks of 48000 per second: 4.096 s, or exactly 192 audio frames of 1024 ticks.
// The duration and frame count checks rely on audio filling a window without a remainder.
constexpr int64_t kWriterWindow = 196608;

// Copies by length, because payloads here hold zero bytes that would cut a C string short. An
// empty buffer is answered without touching bytes(), so a caption frame with everything filtered
// out compares equal to "".
std::string payload_of(APFrame const& f) {
    return f.data.empty() ? std::string() : std::string(reinterpret_cast<char const*>(f.data.bytes()), f.data.size());
}

// The records of a slice as "type:detail" texts, frames as
// "f<index>@<pts>/<dts>+<dur>".
std::vector<std::string> layout(std::vector<std::shared_ptr<APBase>> const& records) {
    std::vector<std::string> r;
    for (auto const& o : records) {
        // The type tag picks the cast, and static_cast checks nothing at run time, so a new case
        // must name the class that belongs to its tag.
        switch (o->type) {
            case AP_TYPE_HEADER:
                r.push_back("header v" + std::to_string(static_cast<APHeader&>(*o).version));
                break;
            case AP_TYPE_TIME_MARKER: {
                auto const& tm = static_cast<APTimeMarker&>(*o);
                r.push_back("marker " + std::to_string(tm.start) + "," + std::to_string(tm.end));
                break;
            }
            case AP_TYPE_AUDIO_CODEC_INFO:
                r.push_back("audio " + std::to_string(static_cast<APAudioCodecInfo&>(*o).mediaIndex));
                break;
            case AP_TYPE_VIDEO_CODEC_INFO:
                r.push_back("video " + std::to_string(static_cast<APVideoCodecInfo&>(*o).mediaIndex));
                break;
            case AP_TYPE_CAPTION_INFO:
                r.push_back("caption " + std::to_string(static_cast<APCaptionInfo&>(*o).mediaIndex));
                break;
            case AP_TYPE_TIMED_METADATA_INFO:
                r.push_back("timed " + std::to_string(static_cast<APTimedMetadataInfo&>(*o).mediaIndex));
                break;
            // For timed metadata frames the number after the plus is not a length: dur carries the
            // item's type, so an item of type 0x50524956 shows as +1347570006.
            case AP_TYPE_FRAME: {
                auto const& f = static_cast<APFrame&>(*o);
                r.push_back("f" + std::to_string(f.mediaIndex) + "@" + std::to_string(f.pts) + "/" +
                            std::to_string(f.dts) + "+" + std::to_string(static_cast<int64_t>(f.dur)));
                break;
            }
            // Keeps a record of another type visible in the list, so that it breaks the comparison
            // instead of vanishing.
            default:
                r.push_back("type " + std::to_string(o->type));
        }
    }
    return r;
}

// Returns borrowed pointers in the order written. They stay valid only as long as the records do,
// so keep the result of slice_records() in a local when the frames themselves are read.
std::vector<APFrame const*> frames_of(std::vector<std::shared_ptr<APBase>> const& records) {
    std::vector<APFrame const*> r;
    for (auto const& o : records) {
        if (o->type == AP_TYPE_FRAME) r.push_back(static_cast<APFrame const*>(o.get()));
    }
    return r;
}

// The writer lives on the heap so that a test can delete it and start over with default settings.
// A test that does so must leave a new writer or null behind, since TearDown deletes whatever is
// there.
class SSWriterTest : public quarlo_test::LogCaptureTest {
protected:
    SSWriterTest() : LogCaptureTest(1) {}
    void TearDown() override {
        delete writer;
        writer = nullptr;
        // Every message the writer took, also of dropped slices, is released.
        EXPECT_EQ(0u, slicetest::live_frames());
        LogCaptureTest::TearDown();
    }

    // A negative dur picks the usual length of the track: 1024 ticks for audio, 1600 for video (30
    // pictures a second) and 0 for the others. An explicit 0 stays 0.
    void feed(int track, int64_t pts, std::shared_ptr<APTimeMarker> const& tm, int64_t dur = -1,
              std::string const& payload = "payload!") {
        if (dur < 0) dur = track == kAudio ? 1024 : track == kVideo ? 1600 : 0;
        writer->Consume(msg(t, track, pts, dur, tm, payload));
    }
    // Audio of 1024 ticks from `from` up to `to`.
    void feed_audio(int64_t from, int64_t to, std::shared_ptr<APTimeMarker> const& tm) {
        // The end is exclusive: 0 to 4096 gives frames at 0, 1024, 2048 and 3072.
        for (int64_t p = from; p < to; p += 1024) feed(kAudio, p, tm);
    }
    std::vector<std::shared_ptr<APBase>> slice_records(size_t i) {
        auto s = writer->slices();
        // A slice that was not written gives an empty list, so the caller's comparison fails
        // instead of reading past the end.
        if (i >= s.size()) return {};
        return records_of(bytes_of(s[i]));
    }

    Tracks t;
    WriterProbe* writer = new WriterProbe();
};

// Written times are relative to the vusk passed to the marker. With a vusk of 1000 the window
// starts at 197608, and a frame with that pts is written as 196608.
TEST_F(SSWriterTest, SliceIsHeaderMarkerHeadersThenFramesRelativeToTheVusk) {
    int64_t const vusk = 1000;
    int64_t const start = vusk + kWriterWindow;
    auto w1 = marker(start, start + kWriterWindow, 1, vusk);
    auto w2 = marker(start + kWriterWindow, start + 2 * kWriterWindow, 2, vusk);
    feed(kVideo, start, w1);
    feed(kAudio, start, w1);
    feed(kCc, start, w1, 0, std::string("\xFC\x94\x20", 3));
    // The text lasts 48000 ticks, far past the last picture, yet the duration checked below is
    // 3200: this caption does not stretch the slice.
    feed(kText, start + 10, w1, 48000, "hello");
    feed(kAudio, start + 1024, w1);
    feed(kVideo, start + 1600, w1);
    // Audio of the next window waits; its first video completes this one.
    feed(kAudio, start + kWriterWindow, w2);
    EXPECT_TRUE(writer->slices().empty());
    feed(kVideo, start + kWriterWindow, w2);
    ASSERT_EQ(1u, writer->slices().size());

    auto records = slice_records(0);
    int64_t const rel = start - vusk;
    // Codec headers come as audio, captions, video, which is neither the order of the track
    // numbers nor that of arrival. The frames follow by time.
    EXPECT_EQ((std::vector<std::string>{"header v4", "marker " + std::to_string(rel) + "," + std::to_string(rel + kWriterWindow),
                                        "audio 1", "caption 2", "caption 3", "video 0",
                                        "f0@" + std::to_string(rel) + "/" + std::to_string(rel) + "+1600",
                                        "f1@" + std::to_string(rel) + "/" + std::to_string(rel) + "+1024",
                                        "f3@" + std::to_string(rel) + "/" + std::to_string(rel) + "+0",
                                        "f2@" + std::to_string(rel + 10) + "/" + std::to_string(rel + 10) + "+48000",
                                        "f1@" + std::to_string(rel + 1024) + "/" + std::to_string(rel + 1024) + "+1024",
                                        "f0@" + std::to_string(rel + 1600) + "/" + std::to_string(rel + 1600) + "+1600"}),
              layout(records));
    auto frames = frames_of(records);
    EXPECT_EQ(AP_FRAME_KEY, frames[0]->flags);
    EXPECT_EQ("payload!", payload_of(*frames[0]));
    EXPECT_EQ(std::string("\xFC\x94\x20", 3), payload_of(*frames[2]));
    EXPECT_EQ("hello", payload_of(*frames[3]));

    GraphMessage const* s = writer->slices()[0];
    EXPECT_EQ(w1, s->tm);
    EXPECT_EQ(t.ai, s->ai);
    EXPECT_EQ(3200, s->sliceDuration);  // as far as the pictures reach, past the audio
    EXPECT_EQ(0, s->endVusk);
}

// Goes through the ways a window gets finished: the next window's video, a control message, Flush
// and Cleanup. Slices pile up in the probe, so the counts include earlier steps and the steps
// cannot be reordered freely.
TEST_F(SSWriterTest, PendingWindowsControlFlushAndEnd) {
    auto w0 = marker(0, kWriterWindow, 0);
    auto w1 = marker(kWriterWindow, 2 * kWriterWindow, 1);
    auto w2 = marker(2 * kWriterWindow, 3 * kWriterWindow, 2);
    auto w3 = marker(3 * kWriterWindow, 4 * kWriterWindow, 3);
    feed(kVideo, 0, w0);
    feed_audio(0, kWriterWindow, w0);
    feed(kAudio, kWriterWindow, w1);
    // Late video of window 0 still goes into it.
    feed(kVideo, kWriterWindow - 1600, w0);
    EXPECT_TRUE(writer->slices().empty());
    feed(kVideo, kWriterWindow, w1);
    ASSERT_EQ(1u, writer->slices().size());
    // Both tracks end exactly at the window's end: the audio after 192 frames, the late picture at
    // 195008 + 1600 = 196608.
    EXPECT_EQ(kWriterWindow, writer->slices()[0]->sliceDuration);
    // Taking off the 192 audio frames leaves the two pictures, the late one included.
    EXPECT_EQ(2u, frames_of(slice_records(0)).size() - kWriterWindow / 1024);

    // A discont control message finishes the current window and passes on.
    GraphMessage* control = ControlMessage();
    control->discont = 1;
    writer->Control(control);
    ASSERT_EQ(2u, writer->slices().size());
    // The slice has to leave before the control message, or a receiver would see the discont ahead
    // of media that came before it.
    EXPECT_EQ(control, writer->out.back());
    EXPECT_EQ(w1, writer->slices()[1]->tm);

    // A flush finishes every window, none with endVusk.
    feed(kVideo, 2 * kWriterWindow, w2);
    writer->Flush();
    ASSERT_EQ(3u, writer->slices().size());
    EXPECT_EQ(0, writer->slices()[2]->endVusk);
    long long seconds = 0;
    ASSERT_TRUE(writer->QueryInt("secondsWritten", seconds));
    // Three windows span 12.288 s, reported as 12. The second and third hold two frames at most,
    // so the count follows the windows and not the media inside them.
    EXPECT_EQ(12, seconds);

    // The end of the stream gives the last slice endVusk.
    feed(kVideo, 3 * kWriterWindow, w3);
    writer->Cleanup();
    ASSERT_EQ(4u, writer->slices().size());
    EXPECT_EQ(1, writer->slices()[3]->endVusk);
    EXPECT_TRUE(logged("Writer Flush"));
}

// One slice message gathers what arrived on different tracks: discont and boundary_type come with
// the audio, startVusk and _dropped_usec with the picture.
TEST_F(SSWriterTest, BreakFlagsAndMetaOfTheFramesReachTheSliceMessage) {
    auto w0 = marker(0, kWriterWindow, 0);
    GraphMessage* a = msg(t, kAudio, 0, 1024, w0);
    a->meta["captured"] = static_cast<Json::Int64>(1700000000123LL);
    a->meta["timecode"] = "01:00:00:00";
    a->meta["boundary_type"] = "program";
    a->discont = 1;
    writer->Consume(a);
    GraphMessage* v = msg(t, kVideo, 0, 1600, w0);
    v->meta["_dropped_usec"] = 1500;
    v->startVusk = 1;
    writer->Consume(v);
    writer->Cleanup();
    ASSERT_EQ(1u, writer->slices().size());
    GraphMessage const* s = writer->slices()[0];
    Json::Value meta = s->GetMeta();
    EXPECT_EQ("program", meta["boundary_type"].asString());
    // Not all meta is passed on: the timecode set on the audio message stays behind.
    EXPECT_FALSE(meta.isMember("timecode"));
    EXPECT_EQ(1500, meta["_dropped_usec"].asInt64());
    // Besides the two flags set on the messages, this slice gets endVusk, because Cleanup makes it
    // the last of the stream.
    EXPECT_EQ("D-ES", slicetest::flags_of(s));
    // The captured time is in milliseconds and the timing data in microseconds, hence the three
    // added zeros.
    EXPECT_EQ(1700000000123000LL, s->GetTimingData()["firstFrameCaptured"].asInt64());
    EXPECT_TRUE(s->GetTimingData().isMember("sliceCompleted"));
}

// The items are set before the first frame arrives, so the writer must hold them until a window
// covers their ts. They are then merged among the frames by time: the one at 1000 lands between
// the audio at 0 and at 1024.
TEST_F(SSWriterTest, TimedMetadataIsWrittenIntoItsWindow) {
    auto w0 = marker(0, kWriterWindow, 0);
    auto w1 = marker(kWriterWindow, 2 * kWriterWindow, 1);
    // A negative type leaves the field out, so that the writer's default applies. That differs
    // from 0, which is passed on as a type of its own.
    auto set = [&](Json::Int64 ts, int type, std::string const& key, std::string const& value) {
        Json::Value item(Json::objectValue);
        item["ts"] = ts;
        if (type >= 0) item["type"] = type;
        item["key"] = key;
        item["value"] = value;
        item["flags"] = 1;
        writer->SetJSON("timed_meta", item);
    };
    set(1000, -1, "k1", "v1");             // TXXX by default
    set(1500, 0x50524956, "owner", "data");  // PRIV
    set(1800, 0, "", "raw");                 // a raw tag
    set(150000, -1, "late", "x");            // after the window's last frame: kept, then stale
    // A value of the wrong kind is refused with a log line and does not disturb the items already
    // set, which are still written below.
    writer->SetJSON("timed_meta", Json::Value("not an object"));
    EXPECT_TRUE(logged("Unable to set timed meta from"));

    feed(kVideo, 0, w0);
    feed_audio(0, 4096, w0);
    feed(kVideo, kWriterWindow, w1);
    feed(kAudio, kWriterWindow, w1);
    writer->Cleanup();
    ASSERT_EQ(2u, writer->slices().size());

    auto records = slice_records(0);
    EXPECT_EQ((std::vector<std::string>{"header v4", "marker 0,196608", "audio 1", "video 0", "timed 2", "f0@0/0+1600",
                                        "f1@0/0+1024", "f2@1000/1000+1415075928", "f1@1024/1024+1024",
                                        "f2@1500/1500+1347570006", "f2@1800/1800+0", "f1@2048/2048+1024",
                                        "f1@3072/3072+1024"}),
              layout(records));
    auto frames = frames_of(records);
    // Key and value each end in a zero byte: 2 + 1 + 2 + 1 = 6. The length is given because the
    // string would otherwise stop at the first zero. The raw tag below has just its value and one
    // zero.
    EXPECT_EQ(std::string("k1\0v1\0", 6), payload_of(*frames[2]));
    EXPECT_EQ(1, frames[2]->flags);
    EXPECT_EQ(std::string("owner\0data\0", 11), payload_of(*frames[4]));
    EXPECT_EQ(std::string("raw\0", 4), payload_of(*frames[5]));
    EXPECT_TRUE(logged("[TXXX ID3] key[k1] val[v1]"));

    // The item after window 0's last frame was dropped with window 1.
    EXPECT_TRUE(logged("Dropping timed metadata"));
    for (auto const& r : layout(slice_records(1))) EXPECT_EQ(std::string::npos, r.find("f2@")) << r;
}

// Both tags come from the picture's captured time in milliseconds: 86400123 is one day and 0.123 s
// after the epoch.
TEST_F(SSWriterTest, WallclockAndCapturedTags) {
    writer->SetInt("addWallclockTag", 1);
    writer->SetInt("addCaptured", 1);
    auto w0 = marker(0, kWriterWindow, 0);
    GraphMessage* v = msg(t, kVideo, 0, 1600, w0);
    v->meta["captured"] = static_cast<Json::Int64>(86400123LL);  // 1970-01-02 00:00:00.123 UTC
    writer->Consume(v);
    feed_audio(0, 3072, w0);
    writer->Cleanup();
    auto records = slice_records(0);
    auto frames = frames_of(records);
    // One picture, three audio frames and two tags. The tags follow the frames at 0 and precede
    // the audio at 1024, with captured one tick after wallclock.
    ASSERT_EQ(6u, frames.size());
    // The literal is split because \0 followed by the digit 1 would be read as a single octal
    // escape. The length is 9 + 1 + 23 + 1 = 34.
    EXPECT_EQ(std::string("wallclock\0" "1970-01-02T00:00:00.123\0", 34), payload_of(*frames[2]));
    EXPECT_EQ(0, frames[2]->pts);
    EXPECT_EQ(std::string("captured\0" "86400123\0", 18), payload_of(*frames[3]));
    EXPECT_EQ(1, frames[3]->pts);
}

TEST_F(SSWriterTest, MalformedSlicesAreDroppedOnlyWhenAsked) {
    struct Case {
        char const* name;
        std::vector<int64_t> audio;      // pts of the 1024-tick frames of track 1
        bool secondTrackExpected;        // the graph has an output audio track 4
        char const* log;                 // "" when the slice is written
    };
    // The numbers in the missing track text are bit masks: 18 is bits 1 and 4, the audio tracks
    // the graph expects, and 3 is bits 0 and 1, the picture and audio that were seen. In the gap
    // case the audio ends at 2048 and resumes at 5000.
    Case const cases[] = {
        {"whole", {0, 1024, 2048}, false, ""},
        {"gap", {0, 1024, 5000}, false, "due to audio track gap(s)"},
        {"late audio", {2000, 3024}, false, "due to audio track gap(s)"},
        {"missing track", {0, 1024}, true, "due to missing audio tracks, expected 18 vs 3"},
        {"audio outside", {-5000}, false, "due to missing audio within slice window"},
    };
    for (auto const& c : cases) {
        // Each case runs both ways, to show that a defect by itself neither drops the slice nor
        // logs a drop.
        for (bool drop : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (drop ? " dropping" : " keeping"));
            // Forgets the log of the previous round, whose drop message could otherwise satisfy or
            // break the check below.
            clear();
            quarlo::GenericGraph g("writer test");
            g.tracks_.note(kVideo, MediaIndexProvider::E_VIDEO_TRACK);
            g.tracks_.note(kAudio, MediaIndexProvider::E_AUDIO_TRACK);
            if (c.secondTrackExpected) g.tracks_.note(4, MediaIndexProvider::E_AUDIO_TRACK);
            writer->graph = &g;
            writer->SetInt("DropMalformedSlices", drop ? 1 : 0);
            auto w = marker(kWriterWindow, 2 * kWriterWindow, 1);
            feed(kVideo, kWriterWindow, w);
            for (int64_t a : c.audio) feed(kAudio, kWriterWindow + a, w);
            writer->Cleanup();
            bool const dropped = drop && *c.log != 0;
            EXPECT_EQ(dropped ? 0u : 1u, writer->slices().size());
            EXPECT_EQ(dropped, logged(std::string("sswriter dropping slice(1) ") + c.log));
            // A drop is reported to the graph as the whole window, 4.096 s to 8.192 s, however
            // little audio was missing.
            auto spans = g.framedrops_.spans();
            ASSERT_EQ(dropped ? 1u : 0u, spans.size());
            if (dropped) {
                EXPECT_EQ(quarlo::Time(kWriterWindow, 48000), spans.front().start);
                EXPECT_EQ(quarlo::Time(2 * kWriterWindow, 48000), spans.front().end);
            }
            // The writer points at g, which ends with this round, so it is replaced while g still
            // exists.
            delete writer;
            writer = new WriterProbe();
        }
    }
}

// Without audio the picture's 1600 ticks are not used as the duration, and the length of the
// marker is taken instead. The first marker starts and ends at 5000, so it has no length to offer
// and 2048 results.
TEST_F(SSWriterTest, SliceDurationFallsBackToTheWindowThen2048) {
    auto empty = marker(5000, 5000, 0);
    auto plain = marker(5000, 5000 + kWriterWindow, 1);
    feed(kVideo, 5000, empty);
    feed(kVideo, 5000, plain);
    writer->Cleanup();
    ASSERT_EQ(2u, writer->slices().size());
    EXPECT_EQ(2048, writer->slices()[0]->sliceDuration);
    EXPECT_EQ(kWriterWindow, writer->slices()[1]->sliceDuration);
}

TEST_F(SSWriterTest, CaptionChannelFilter) {
    // CC1 control and text, then CC2 control and text, then padding.
    std::string const cc("\xFC\x94\x20\xFC\xC1\xC2\xFC\x9C\x20\xFC\xC1\xC2\xFC\x80\x80", 15);
    struct Case {
        long long mask;
        std::string kept;
    };
    // Text goes with the control code before it, so masks 1 and 2 each keep six bytes although the
    // text bytes are the same in both halves. Mask 15 still removes the padding, leaving 12 of 15
    // bytes.
    Case const cases[] = {{15, cc.substr(0, 12)}, {1, cc.substr(0, 6)}, {2, cc.substr(6, 6)}, {4, ""}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.mask);
        delete writer;
        writer = new WriterProbe();
        writer->SetInt("filterDataChannelsMask", c.mask);
        auto w = marker(0, kWriterWindow, 0);
        feed(kVideo, 0, w);
        feed(kCc, 0, w, 0, cc);
        writer->Cleanup();
        auto records = slice_records(0);
        auto frames = frames_of(records);
        // The caption frame is written even when mask 4 leaves nothing in it; it is just empty.
        ASSERT_EQ(2u, frames.size());
        EXPECT_EQ(c.kept, payload_of(*frames[1]));
        long long seen = 0;
        ASSERT_TRUE(writer->QueryInt("cc_chans_seen", seen));
        // Bits 0 and 1 stand for CC1 and CC2. The result is the same for all four masks, because
        // channels count as seen even when the filter removes them.
        EXPECT_EQ(3, seen);
    }
}

TEST_F(SSWriterTest, TracksThatDoNotMatchTheirHeadersFailTheSlice) {
    struct Case {
        char const* name;
        uint8_t index;
        uint8_t flags;
        uint8_t subIndex;
        char const* error;
    };
    // In the first error 67 is bits 0, 1 and 6: the picture, the audio and the stray index 6. The
    // headers cover bits 0 and 1, hence 3.
    Case const cases[] = {
        {"frame of no known track", 6, 0, 0, "Tracks do not match 67 seen, 3 headers"},
        {"Dolby of an unknown sub-index", kAudio, AP_FRAME_DOLBY, 3, "Tracks lost 2 seen 0 expected"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        delete writer;
        writer = new WriterProbe();
        auto w = marker(0, kWriterWindow, 0);
        feed(kVideo, 0, w);
        feed(kAudio, 0, w);
        GraphMessage* m = msg(t, kAudio, 0, 1024, w);
        // Changes the frame alone, after msg() has built the message, so the headers remain those
        // of the known tracks and the frame fits none of them.
        m->frame->mediaIndex = c.index;
        m->frame->flags = c.flags;
        m->frame->mediaSubIndex = c.subIndex;
        writer->Consume(m);
        // Consume accepts the frame; the tracks are compared with the headers when the slice is
        // written, so the error comes out of Cleanup.
        EXPECT_EQ(c.error, quarlo_test::error_text([&] { writer->Cleanup(); }));
    }
    // Raw video cannot be written.
    GraphMessage* raw = msg(t, kVideo, 0, 1600, marker(0, kWriterWindow, 0));
    raw->vi = graphtest::video_info(kVideo);
    // Unlike a track mismatch, raw video is refused at once by Consume.
    std::string const error = quarlo_test::error_text([&] { writer->Consume(raw); });
    EXPECT_NE(std::string::npos, error.find("m->IsVideo() && !m->IsEncoded()")) << error;
}

// The plain audio and both sub-tracks share media index 1, so their headers differ in
// mediaSubIndex and not in the index that layout() prints.
TEST_F(SSWriterTest, DolbySubTracksGetHeadersOfTheirOwn) {
    auto w = marker(0, kWriterWindow, 0);
    feed(kVideo, 0, w);
    feed(kAudio, 0, w);
    for (uint8_t sub : {1, 2}) {
        GraphMessage* m = msg(t, kAudio, 0, 1536, w);
        // A codec info of its own for each sub-track; changing one shared with the plain audio
        // would alter that track's header as well.
        m->ai = graphtest::audio_info(kAudio);
        m->ai->mediaSubIndex = sub;
        m->ai->channels = sub == 1 ? 6 : 2;
        m->frame->flags = AP_FRAME_KEY | AP_FRAME_DOLBY;
        m->frame->mediaSubIndex = sub;
        writer->Consume(m);
    }
    writer->Cleanup();
    auto records = slice_records(0);
    auto l = layout(records);
    // Stops the test before the iterators below could run past the end of a short list.
    ASSERT_GE(l.size(), 6u);
    EXPECT_EQ((std::vector<std::string>{"audio 1", "audio 1", "audio 1", "video 0"}),
              std::vector<std::string>(l.begin() + 2, l.begin() + 6));
    EXPECT_EQ(1, static_cast<APAudioCodecInfo&>(*records[3]).mediaSubIndex);
    EXPECT_EQ(2, static_cast<APAudioCodecInfo&>(*records[4]).mediaSubIndex);
    // Only the plain audio counts as audio in the window (the Dolby
    // sub-tracks add nothing); the picture reaches further.
    EXPECT_EQ(1600, writer->slices()[0]->sliceDuration);
}

// The log is written to the current folder, so the test moves into a temporary one and has to move
// back, as the working folder is shared by the whole process.
TEST_F(SSWriterTest, LatencyLogInTheWorkingFolder) {
    // mkdtemp fills in the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char folder[] = "/tmp/sswriter_latency_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(folder));
    char previous[4096];
    ASSERT_NE(nullptr, getcwd(previous, sizeof previous));
    ASSERT_EQ(0, chdir(folder));

    writer->SetInt("benchmark_latency", 60);
    auto w = marker(0, kWriterWindow, 0);
    GraphMessage* m = msg(t, kVideo, 0, 1600, w);
    m->meta["captured"] = 100;
    m->SetTimingData("_00_DolbyConditioner", 150);
    m->SetTimingData("_05_Encoder", 400);
    writer->Consume(m);
    GraphMessage* bad = msg(t, kAudio, 0, 1024, w);
    // With the latency log on, a message without timing data is an error and not a row with gaps.
    EXPECT_EQ("Graph message is missing timing data", quarlo_test::error_text([&] { writer->Consume(bad); }));
    writer->Cleanup();

    std::ifstream in("timing_log.csv");
    std::string head, line;
    std::getline(in, head);
    std::getline(in, line);
    EXPECT_EQ("type,captured,_00_DolbyConditioner,_05_Encoder,", head);
    // The values are steps from one stage to the next: 150 - 100 = 50 and 400 - 150 = 250.
    EXPECT_EQ("v:0:0,50,250,", line);
    // The file goes first, because rmdir removes only an empty folder.
    std::remove("timing_log.csv");
    EXPECT_EQ(0, chdir(previous));
    rmdir(folder);
}

}  // namespace
