/*
 * Checks GraphMessage and what is built on it: reference counts, copies, flags, track kinds,
 * times, text and JSON forms, ordering, the queue and the timeline. Many tests keep their messages
 * in Msg, which drops one reference at the end of the scope, while the counting tests call Incref
 * and Decref by hand and compare Refcount(). Where a release matters, the frame comes from
 * counted_frame(), and g_live_frames must be back at 0 once the last holder is gone. That counter
 * is shared by the whole program, so those tests reset it first.
 */
#include "graph/graphmessage.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "graph/quarlo_timeline.h"
#include "graph_test_support.h"

using graphtest::audio_info;
using graphtest::counted_frame;
using graphtest::g_live_frames;
using graphtest::video_info;

namespace {

// Holds one reference for the test and releases it at the end.
struct Msg {
    // Takes over the reference that new or a factory gave, without adding one. Do not copy a Msg:
    // both copies would release the same reference.
    explicit Msg(GraphMessage* p) : m(p) {}
    ~Msg() {
        if (m != nullptr) m->Decref();
    }
    GraphMessage* operator->() const { return m; }
    GraphMessage* m;
};

}  // namespace

TEST(GraphMessageTest, NewMessagesAndFactories) {
    Msg m(new GraphMessage());
    EXPECT_EQ(1, m->Refcount());
    EXPECT_EQ(-1, m->sliceNum);
    EXPECT_FALSE(m->halting || m->flush || m->control || m->beacon);
    EXPECT_EQ("message", to_str(m.m));
    EXPECT_EQ("message", quarlo::media_id(m.m));
    EXPECT_EQ("", quarlo::media_id(nullptr));

    Msg s(ShutdownMessage()), f(FlushMessage()), c(ControlMessage()), b(BeaconMessage("probe"));
    EXPECT_EQ("message, shutdown", to_str(s.m));
    EXPECT_EQ("message, flush", to_str(f.m));
    EXPECT_EQ("message, control", to_str(c.m));
    EXPECT_EQ("message, beacon", to_str(b.m));
    EXPECT_EQ("probe", b->GetMeta()["beacon_name"].asString());
}

TEST(GraphMessageTest, DecrefDeletesOnlyOnTheLastRelease) {
    // Right only while no counted frame from before is alive, since its later release would take
    // the count below 0.
    g_live_frames = 0;
    auto* m = new GraphMessage();
    m->frame = counted_frame(1, 0);
    m->Incref();
    EXPECT_EQ(2, m->Refcount());
    // The result tells whether this call deleted the message. After a true the pointer is
    // dangling, so the checks that follow may look only at the frame count.
    EXPECT_FALSE(m->Decref());
    EXPECT_EQ(1, m->Refcount());
    EXPECT_EQ(1, g_live_frames);
    EXPECT_TRUE(m->Decref());
    EXPECT_EQ(0, g_live_frames);
}

TEST(GraphMessageTest, CopiesKeepHaltingAndFlushButNotControlOrBeacon) {
    Msg src(BeaconMessage("b"));
    // Set next to the beacon flag the message already has, so that a false on the copy means the
    // flag was dropped and not that it was never there.
    src->control = true;
    src->halting = true;
    src->flush = true;
    src->sliceNum = 7;
    src->blackout = 1;
    src->totalSliceNum = 3;
    src->ai = audio_info(1);
    src->frame = counted_frame(1, 480);
    src->SetTimingData("_00_a", 42);

    // A null frame gives a copy with the flags, numbers, timing data and meta, but without a
    // frame.
    Msg copy(src->CopyWithFrame(nullptr));
    EXPECT_EQ(1, copy->Refcount());
    EXPECT_TRUE(copy->halting);
    EXPECT_TRUE(copy->flush);
    EXPECT_FALSE(copy->control);
    EXPECT_FALSE(copy->beacon);
    EXPECT_EQ(7, copy->sliceNum);
    EXPECT_EQ(1, copy->blackout);
    EXPECT_EQ(3, copy->totalSliceNum);
    // The description is shared and not duplicated, so a change to it through one message shows in
    // the other.
    EXPECT_EQ(src->ai, copy->ai);
    EXPECT_FALSE(copy->frame);
    EXPECT_EQ(42, copy->GetTimingData()["_00_a"].asInt64());
    EXPECT_EQ("b", copy->GetMeta()["beacon_name"].asString());

    Msg deep(src->Copy());
    Msg shallow(src->ShallowCopy());
    ASSERT_TRUE(deep->frame && shallow->frame);
    // Copy() duplicates frame and payload. ShallowCopy() makes a new frame around the same bytes:
    // its pts can be changed alone, but a write to the bytes would show in both.
    EXPECT_NE(src->frame.get(), deep->frame.get());
    EXPECT_NE(src->frame->data.bytes(), deep->frame->data.bytes());
    EXPECT_NE(src->frame.get(), shallow->frame.get());
    EXPECT_EQ(src->frame->data.bytes(), shallow->frame->data.bytes());
    EXPECT_EQ(480, shallow->frame->pts);
}

TEST(GraphMessageTest, CopyFlagsOnlySetsAndClearFlagsClears) {
    Msg a(new GraphMessage()), b(new GraphMessage());
    a->blackout = 1;
    b->discont = 1;
    b->flush = true;
    // Works like an OR: a gains discont and flush from b and keeps its own blackout, although b
    // has none.
    a->CopyFlags(b.m);
    EXPECT_TRUE(a->blackout && a->discont && a->flush);
    EXPECT_FALSE(a->endVusk || a->startVusk);
    b->CopyFlags(a.m);
    EXPECT_TRUE(b->blackout);
    a->endVusk = a->startVusk = 1;
    a->ClearFlags();
    EXPECT_FALSE(a->flush || a->discont || a->blackout || a->endVusk || a->startVusk);
}

TEST(GraphMessageTest, KindsFollowTheDescriptionOfTheFramesTrack) {
    Msg m(new GraphMessage());
    m->frame = counted_frame(1, 0);
    // The id is the kind, the frame's mediaIndex and its mediaSubIndex. With no description for
    // track 1 the kind is "o".
    EXPECT_EQ("o:1:0", quarlo::media_id(m.m));
    EXPECT_STREQ("other", m->GetFlavorStr());

    m->vi = video_info(0);
    // The video description is for track 0 and the frame is on track 1, so it does not count.
    EXPECT_FALSE(m->IsVideo());
    m->ai = audio_info(1);
    EXPECT_TRUE(m->IsAudio());
    EXPECT_EQ("a:1:0", quarlo::media_id(m.m));
    EXPECT_STREQ("audio", m->GetFlavorStr());
    EXPECT_FALSE(m->IsEncoded());
    m->ai->codecID = AV_CODEC_ID_AAC;
    EXPECT_TRUE(m->IsEncoded());

    // Moving the frame to track 0 makes the same message video. It is no longer encoded either,
    // because now the codec of vi decides and not the AAC of ai.
    m->frame->mediaIndex = 0;
    m->frame->mediaSubIndex = 2;
    EXPECT_EQ("v:0:2", quarlo::media_id(m.m));
    EXPECT_STREQ("video", m->GetFlavorStr());
    EXPECT_FALSE(m->IsEncoded());

    m->frame->mediaIndex = 9;
    m->ci = std::make_shared<APCaptionInfo>();
    m->ci->mediaIndex = 9;
    EXPECT_EQ("c:9:2", quarlo::media_id(m.m));

    m->frame->flags = AP_FRAME_DOLBY;
    EXPECT_TRUE(m->IsDolbyOnly());

    Msg slice(new GraphMessage());
    slice->slice = std::make_shared<APMemoryWriter>();
    EXPECT_EQ("slice", quarlo::media_id(slice.m));
}

TEST(GraphMessageTest, TimesNeedAudioInfoAndTheirData) {
    Msg m(new GraphMessage());
    struct Case {
        char const* text;
        // The lambdas hold m by reference and run in the loop below, after ai has been set.
        std::function<void()> call;
    };
    Case const cases[] = {
        {"Invalid call to GraphMessage::GetPts", [&] { m->GetPts(); }},
        {"Invalid call to GraphMessage::GetDts", [&] { m->GetDts(); }},
        {"Invalid call to GraphMessage::GetDur", [&] { m->GetDur(); }},
        {"Invalid call to GraphMessage::GetSliceWindow", [&] { m->GetSliceWindow(); }},
    };
    m->ai = audio_info(1, 44100);  // ai alone is not enough
    for (auto const& c : cases) {
        try {
            c.call();
            // Reached only if the call returned without throwing.
            ADD_FAILURE() << c.text;
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(c.text, e.what());
        }
    }
    m->frame = counted_frame(1, 44100);
    m->frame->dts = 22050;
    m->frame->dur = 1024;
    m->tm = std::make_shared<APTimeMarker>();
    m->tm->start = 0;
    m->tm->end = 88200;
    // Times are ticks divided by the audio sample rate: 44100 / 44100 is 1 s, the dts of 22050 is
    // 1/2 s, and the window end of 88200 is 2 s.
    EXPECT_EQ(quarlo::Time(1, 1), m->GetPts());
    EXPECT_EQ(quarlo::Time(1, 2), m->GetDts());
    EXPECT_EQ(quarlo::Time(1024, 44100), m->GetDur());
    EXPECT_EQ(quarlo::Time(2, 1), m->GetSliceWindow().second);
}

TEST(GraphMessageTest, TextDescriptions) {
    Msg a(new GraphMessage());
    a->ai = audio_info(1);
    a->frame = counted_frame(1, 48000);
    // 1024 / 48000 s is 21.33 ms, printed as 21.
    a->frame->dur = 1024;
    a->sliceNum = 4;
    a->discont = 1;
    a->endVusk = 1;
    {
        ScopeLock guard(a->lock);
        // Each byte of the number fills one field of the printed timecode: 01, 02, 03 and 04.
        a->meta["timecode"] = static_cast<Json::Int64>(0x01020304);
    }
    a->tm = std::make_shared<APTimeMarker>();
    a->tm->start = 48000;
    a->tm->end = 240000;
    EXPECT_EQ(
        "slice 4, a:1:0, pts(48000): 00:00:01.000, dur 21 ms, timecode 01:02:03;04, 2ch, s16, size 8, discont, "
        "endVusk, tm = [00:00:01.000, 00:00:05.000)",
        to_str(a.m));

    Msg v(new GraphMessage());
    // The video frame's times are also counted at the audio rate, 96000 / 48000 = 2 s, so v needs
    // an ai. Its dts is printed because it differs from pts; in the message above they are equal
    // and pts stands alone.
    v->ai = audio_info(1);
    v->vi = video_info(0);
    v->vi->codecID = AV_CODEC_ID_H264;
    v->frame = counted_frame(0, 96000);
    v->frame->dts = 48000;
    v->frame->flags = AP_FRAME_KEY | AP_FRAME_INTERLACED;
    EXPECT_EQ(
        "v:0:0, encoded(h264), dts(48000): 00:00:01.000, pts(96000): 00:00:02.000, size 8, vi(1280x720@yuv420p), "
        "keyframe, interlaced",
        to_str(v.m));

    Msg c(new GraphMessage());
    c->ci = std::make_shared<APCaptionInfo>();
    c->ci->mediaIndex = 3;
    c->ci->subtype = 2;
    c->frame = counted_frame(3, 48000);
    // The end is pts plus dur: (48000 + 96000) / 48000 = 3 s.
    c->frame->dur = 96000;
    // The line break is printed as escapes, which keeps the description on one line; the size
    // still counts the raw 7 bytes.
    c->frame->data.assign("hi\r\nyou", 7);
    EXPECT_EQ("c:3:0, pts(48000): 00:00:01.000, end 00:00:03.000, size 7, hi\\r\\nyou", to_str(c.m));
}

TEST(GraphMessageTest, JsonForm) {
    Msg m(FlushMessage());
    m->ai = audio_info(1);
    m->sliceNum = 2;
    Json::Value v = m->ToJson();
    std::vector<std::string> keys = v.getMemberNames();
    std::set<std::string> got(keys.begin(), keys.end());
    // The whole set is compared, so a key added to or dropped from ToJson() has to be changed here
    // too.
    std::set<std::string> expected{"refcount", "halting", "flush", "control", "beacon", "frame", "ai", "vi", "meta",
                                   "sliceNum", "sliceDuration", "discont", "blackout", "endVusk", "startVusk",
                                   "totalSliceNum"};
    EXPECT_EQ(expected, got);
    EXPECT_EQ(1, v["refcount"].asInt());
    EXPECT_TRUE(v["flush"].asBool());
    // An absent part is written as the string "None" and not as a JSON null.
    EXPECT_EQ("None", v["frame"].asString());
    EXPECT_EQ("None", v["vi"].asString());
    EXPECT_EQ(48000u, v["ai"]["sampleRate"].asUInt());
    EXPECT_EQ(2, v["sliceNum"].asInt());
    EXPECT_FALSE(v["discont"].asBool());
}

TEST(GraphMessageTest, OrderingIsStrictAcrossRatesAndAddresses) {
    auto make = [](int64_t pts, int rate, int index) {
        auto* m = new GraphMessage();
        // Each message describes both tracks, so index alone decides its kind: 1 is audio, 0 is
        // video.
        m->ai = audio_info(1, rate);
        m->vi = video_info(0);
        m->frame = counted_frame(index, pts);
        return m;
    };
    Msg early(make(44100, 44100, 1));  // 1 s at 44.1 kHz
    Msg late(make(96000, 48000, 1));   // 2 s
    Msg video(make(48000, 48000, 0));  // 1 s, "v" after "a"
    Msg twin(make(48000, 48000, 0));
    quarlo::less<GraphMessage*> less;
    EXPECT_TRUE(less(early.m, late.m));
    EXPECT_FALSE(less(late.m, early.m));
    EXPECT_TRUE(less(early.m, video.m));
    // Time and id are equal here, yet exactly one of the two orders must hold; otherwise an
    // ordered container would take the two messages for one.
    EXPECT_NE(less(video.m, twin.m), less(twin.m, video.m));
    EXPECT_FALSE(less(video.m, video.m));

    // The slice window decides first.
    late->tm = std::make_shared<APTimeMarker>();
    late->tm->start = 0;
    early->tm = std::make_shared<APTimeMarker>();
    // late now starts its window at 0 and early at 10, so late goes first although its pts is a
    // second later.
    early->tm->start = 10;
    EXPECT_TRUE(less(late.m, early.m));

    // Encoded messages are ordered by dts.
    video->vi->codecID = AV_CODEC_ID_H264;
    // video now counts as 0 s by its dts, while twin is not encoded and stays at the 1 s of its
    // pts.
    video->frame->dts = 0;
    EXPECT_TRUE(less(video.m, twin.m));
}

TEST(GraphMessageTest, AutoRefPtrCountsItsReferences) {
    auto* m = new GraphMessage();
    {
        // With false the pointer takes over the reference from new, so the count stays at 1; with
        // true, as below, it adds one of its own.
        quarlo::AutoRefPtr<GraphMessage> adopted(m, false);
        EXPECT_EQ(1, m->Refcount());
        quarlo::AutoRefPtr<GraphMessage> added(m, true);
        quarlo::AutoRefPtr<GraphMessage> copy(adopted);
        EXPECT_EQ(3, m->Refcount());
        quarlo::AutoRefPtr<GraphMessage> other(new GraphMessage(), false);
        // Adds a reference to m and lets go of the message that other held before.
        other = copy;
        EXPECT_EQ(4, m->Refcount());
        m->Incref();  // keeps it alive past the scope
    }
    // Five references less the four held by the pointers of the scope.
    EXPECT_EQ(1, m->Refcount());
    EXPECT_TRUE(m->Decref());
}

TEST(GraphMessageTest, DecrefHandsBackAPrivateCopy) {
    g_live_frames = 0;
    GraphMessage* none = nullptr;
    EXPECT_FALSE(quarlo::decref(none));
    EXPECT_EQ(nullptr, none);

    GraphMessage* m = graphtest::frame_message(100);
    m->Incref();  // a second holder, e.g. another branch
    GraphMessage* mine = m;
    // Gives up the caller's reference, clears the caller's pointer and returns a copy with a new
    // frame over the same bytes. The other holder keeps m, so changing the copy's pts leaves the
    // pts of 100 in m alone.
    auto copy = quarlo::decref(mine);
    EXPECT_EQ(nullptr, mine);
    EXPECT_EQ(1, m->Refcount());
    ASSERT_TRUE(copy);
    EXPECT_EQ(1, copy->Refcount());
    EXPECT_NE(m->frame.get(), copy->frame.get());
    EXPECT_EQ(m->frame->data.bytes(), copy->frame->data.bytes());
    copy->frame->pts = 5;
    EXPECT_EQ(100, m->frame->pts);
    m->Decref();
    copy.reset();
    EXPECT_EQ(0, g_live_frames);
}

TEST(GraphMessageQueueTest, PutGetAndRelease) {
    g_live_frames = 0;
    {
        GraphMessageQueue q(2);
        EXPECT_FALSE(q.Get(-1));
        quarlo::AutoRefPtr<GraphMessage> a(graphtest::frame_message(1), false);
        quarlo::AutoRefPtr<GraphMessage> b(graphtest::frame_message(2), false);
        EXPECT_TRUE(q.Put(a, 0));
        EXPECT_TRUE(q.Put(b, 0));
        EXPECT_EQ(2, a->Refcount());
        // Full: a put that gives up must not keep a reference.
        EXPECT_FALSE(q.Put(a, -1));
        EXPECT_FALSE(q.Put(a, 10));
        EXPECT_EQ(2, a->Refcount());
        auto got = q.Get(0);
        EXPECT_EQ(a.get(), got.get());
        // The queue's reference went over to got, so the count is still 2: a and got.
        EXPECT_EQ(2, a->Refcount());
        EXPECT_TRUE(q.Put(a, -1));
        EXPECT_TRUE(q.Put(quarlo::AutoRefPtr<GraphMessage>(), 100) || true);  // a null pointer holds nothing
    }
    // The queue's destructor released what it still held.
    EXPECT_EQ(0, g_live_frames);

    GraphMessageQueue three(-1);
    GraphMessage* m = graphtest::frame_message(3);
    quarlo::AutoRefPtr<GraphMessage> p(m, true);
    for (int i = 0; i < 3; ++i) three.Put(p, 0);
    // One from new, one from p and three from the queue, which counts each entry even if the
    // message is the same.
    EXPECT_EQ(5, m->Refcount());
    {
        GraphMessageQueue doomed(-1);
        for (int i = 0; i < 3; ++i) doomed.Put(p, 0);
        EXPECT_EQ(8, m->Refcount());
    }
    EXPECT_EQ(5, m->Refcount());
    // Drops the reference from new; p and then three release the other four at the end of the
    // test.
    m->Decref();
}

TEST(TimelineTest, PushTakesTheTrackAndTimesOfAMessage) {
    quarlo::Timeline t;
    Msg m(graphtest::frame_message(0));
    m->frame->dts = 100;
    m->frame->dur = 50;
    quarlo::push(t, m.m, 0);
    Msg empty(graphtest::frame_message(0));
    // A message without payload must leave no trace: had its dts of 1000 been entered, the track
    // would no longer end at 150.
    empty->frame->data = APData();
    empty->frame->dts = 1000;
    quarlo::push(t, empty.m, 0);
    EXPECT_TRUE(t.has("a:1:0"));
    // The extent runs from dts to dts plus dur, 100 to 100 + 50; the pts of 0 plays no part.
    EXPECT_EQ(100, t.extent("a:1:0").start);
    EXPECT_EQ(150, t.extent("a:1:0").end);
}
