// The break calls of a live job through the C interface: queued requests
// that take the next frame's time, timed requests with their types,
// durations and metadata as the break scheduler receives them, the break
// metadata they carry, and the refusals.
#include <json/value.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/monoclock.h"
#include "live_job_test_support.h"
#include "slicing/timedbreakinfo.h"
#include "support/cms_mock_server.h"

namespace {

using livejobtest::LiveJobFixture;
using livejobtest::PeekScheduler;

// Waits until the recorder has seen n frames. The scheduler synchronises
// tracks: it holds the newest frame until the next one arrives.
bool breaks_wait_for_frames(livejobtest::LiveRecordingComponent* component, size_t n) {
    // MonotonicTime counts microseconds, so the deadline lies 30 s ahead. It is there to end the
    // wait of a stuck graph, not to time anything.
    long long const until = MonotonicTime() + 30000000;
    while (component->metas().size() < n && MonotonicTime() < until) Sleep(2);
    // Counts once more after the loop, so frames that arrive just at the deadline still pass.
    // Callers wrap the result in ASSERT_TRUE, because many of them then index metas() by frame
    // number and a short vector would be read past its end.
    return component->metas().size() >= n;
}

// One block of silence for every audio send. The tests step pts by 1024 from block to block, so
// the 4096 bytes stand for 1024 ticks of the audio clock at four bytes a tick, two for each of the
// two channels.
std::vector<uint8_t> const& breaks_pcm() {
    static std::vector<uint8_t> const pcm(4096, 0);
    return pcm;
}

// Returns QZSendFrame's code unchanged, so a test can expect a refusal as well as 0. The
// const_cast only fits the non-const parameter: the same static buffer serves every send, so
// nothing may write to it or free it.
int breaks_send(_QuarloJob* job, int track, int64_t pts) {
    auto& pcm = const_cast<std::vector<uint8_t>&>(breaks_pcm());
    return QZSendFrame(job, track, pcm.data(), static_cast<int>(pcm.size()), true, pts);
}

// Follows one duration from the call to the recorder: QZStartAd puts it in next_frame_meta and a
// request in queued_breaks, the next accepted frame empties both, and the scheduler marks that
// frame as the pod's start.
TEST(QuarloBreaks, StartAdTakesTheNextAcceptedFramesTimeAndCarriesTheBreakDuration) {
    LiveJobFixture f(true);
    int const audio = QZAddAudioTrackInfo(f.job, 48000, 2, 3);
    ASSERT_GE(audio, 0);
    // Timed calls need the running graph, queued ones only a live job.
    EXPECT_EQ(4, QZPodStart(f.job, 0, 0));
    // The track has already made the job live, so the refusal is about the graph that QZUpload has
    // yet to start, not the "Can only be used with live" of a job without tracks.
    EXPECT_STREQ("Stream is not active", QZGetErrorMessage(f.job));
    ASSERT_EQ(0, QZUpload(f.job)) << QZGetErrorMessage(f.job);
    livejobtest::LiveRecordingComponent* const component = f.graph()->component;
    // Frames 0 to 3 at pts 0, 1024, 2048 and 3072. The wait below asks for three of the four
    // because the newest is still held by the scheduler.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(0, breaks_send(f.job, audio, 1024LL * i));
    ASSERT_TRUE(breaks_wait_for_frames(component, 3)) << QZGetErrorMessage(f.job);

    ASSERT_EQ(0, QZStartAd(f.job, 90));
    ASSERT_EQ(0, QZStartAd(f.job, 90)) << "a second one before the frame overwrites the duration";
    // 90 s at the track's 48000 ticks a second are 4320000. The second call writes the same key
    // again, so the value is neither doubled nor turned into a list.
    EXPECT_EQ(4320000, f.job->next_frame_meta["breakDuration"].asInt());
    ASSERT_EQ(0, breaks_send(f.job, audio, 4096));
    // Read straight after the send with no wait between: the hand-over of requests and metadata
    // happens inside the QZSendFrame call, not later on a graph thread.
    EXPECT_TRUE(f.job->queued_breaks.empty());
    EXPECT_TRUE(f.job->next_frame_meta.isNull());
    // Two more frames push the pod's first one through the scheduler. Seven are sent by now and
    // six are sure to arrive, which makes indexes 0 to 5 readable below.
    ASSERT_EQ(0, breaks_send(f.job, audio, 5120));
    ASSERT_EQ(0, breaks_send(f.job, audio, 6144));
    ASSERT_TRUE(breaks_wait_for_frames(component, 6)) << QZGetErrorMessage(f.job);

    std::vector<Json::Value> const metas = component->metas();
    std::vector<uint32_t> const words = component->words();
    for (size_t i = 0; i < 4; ++i) EXPECT_FALSE(metas[i].isMember("ad_start")) << i;
    EXPECT_EQ(1, metas[4]["ad_start"].asInt()) << "the pod starts on the frame after the call";
    EXPECT_EQ(4320000, metas[4]["breakDuration"].asInt64());
    // The mask drops the upper half of the word. Within the lower half the comparison is exact, so
    // any flag set besides these two fails the test too.
    EXPECT_EQ(0x0101u, words[4] & 0xFFFFu) << "discont and blackout flags on the pod's first frame";
    EXPECT_EQ(4096, f.graph()->peek->ad_start_pts());
    // The duration belongs to one frame: next_frame_meta was emptied at frame 4, so frame 5 must
    // come without it although the pod is still running.
    EXPECT_FALSE(metas[5].isMember("breakDuration"));
    EXPECT_EQ(BS_AD_BREAK, f.graph()->peek->State());
    EXPECT_EQ(0, QZEndOfData(f.job));
    EXPECT_EQ(0, QZWaitForUpload(f.job));
}

// A queued request, with the metadata that goes with it, waits for the next
// audio block of the clock: taken at a picture lying between two blocks, it
// would start the slices after it off the audio clock.
TEST(QuarloBreaks, QueuedRequestsTakeTheNextAudioBlocksTime) {
    LiveJobFixture f(true);
    int const video = QZSetVideoInfo(f.job, 32, 18, 15, 1, 1);
    int const audio = QZAddAudioTrackInfo(f.job, 48000, 2, 3);
    ASSERT_GE(video, 0);
    ASSERT_GE(audio, 0);
    ASSERT_EQ(0, QZUpload(f.job)) << QZGetErrorMessage(f.job);
    // Two bytes for each of the 32 x 18 pixels, 1152 in all. The buffer is shared by every picture
    // the test sends, since only the times matter here.
    std::vector<uint8_t> picture(32 * 18 * 2, 128);
    auto picture_at = [&](int64_t pts) {
        return QZSendFrame(f.job, video, picture.data(), static_cast<int>(picture.size()), true, pts);
    };
    ASSERT_EQ(0, breaks_send(f.job, audio, 0));
    ASSERT_EQ(0, picture_at(0));
    ASSERT_EQ(0, QZStartAd(f.job, 90));
    // Time 1600 falls inside the audio block that runs from 1024 to 2048. Were the request taken
    // here, the pod would start at 1600 and the slices after it would no longer begin on a block's
    // edge.
    ASSERT_EQ(0, picture_at(1600));
    EXPECT_FALSE(f.job->queued_breaks.empty()) << "a picture leaves the request queued";
    EXPECT_EQ(4320000, f.job->next_frame_meta["breakDuration"].asInt());
    // The block at 1024 is sent after the picture at 1600, yet it is the one that takes the
    // request, because the audio track is the clock. Its pts is earlier than the picture's, and
    // the pod starts there.
    ASSERT_EQ(0, breaks_send(f.job, audio, 1024));
    EXPECT_TRUE(f.job->queued_breaks.empty());
    EXPECT_TRUE(f.job->next_frame_meta.isNull());
    for (int i = 2; i < 6; ++i) {
        ASSERT_EQ(0, breaks_send(f.job, audio, 1024LL * i));
        ASSERT_EQ(0, picture_at(1600LL * i));
    }
    // Six audio blocks and six pictures have gone in. Ten are waited for, which leaves one held
    // frame for each of the two tracks.
    ASSERT_TRUE(breaks_wait_for_frames(f.graph()->component, 10)) << QZGetErrorMessage(f.job);
    EXPECT_EQ(1024, f.graph()->peek->ad_start_pts());
    // Searches every recorded frame instead of a fixed index, so the test does not depend on how
    // the scheduler interleaves the two tracks. Exactly one frame may carry the start.
    int starts = 0;
    for (Json::Value const& meta : f.graph()->component->metas()) {
        if (!meta.isMember("ad_start")) continue;
        ++starts;
        EXPECT_EQ(4320000, meta["breakDuration"].asInt64()) << "the duration goes with the pod's start";
    }
    EXPECT_EQ(1, starts);
    EXPECT_EQ(0, QZEndOfData(f.job));
    EXPECT_EQ(0, QZWaitForUpload(f.job));
}

// A refused frame leaves the metadata for the next one; what came in the
// meantime stays newer.
TEST(QuarloBreaks, ARefusedFrameLeavesTheBreakDurationForTheNextAcceptedOne) {
    LiveJobFixture f;
    int const audio = QZAddAudioTrackInfo(f.job, 48000, 2, 3);
    ASSERT_GE(audio, 0);
    ASSERT_EQ(0, QZUpload(f.job)) << QZGetErrorMessage(f.job);
    livejobtest::LiveRecordingComponent* const component = f.graph()->component;
    // A closed component takes no frames, so they back up in front of it until QZSendFrame answers
    // 8. That is how the test gets a refusal without knowing how much the queues hold.
    component->close();
    int64_t pts = 0;
    int rc = 0;
    // Each pass queues a duration before its send, so whichever frame is refused has one to lose.
    // The bound of 2000 ends the loop if nothing is ever refused, and the check for 8 below then
    // fails.
    for (int i = 0; i < 2000 && rc == 0; ++i, pts += 1024) {
        if (rc == 0) {
            ASSERT_EQ(0, QZStartAd(f.job, 90));
        }
        rc = breaks_send(f.job, audio, pts);
    }
    ASSERT_EQ(8, rc);
    EXPECT_EQ(4320000, f.job->next_frame_meta["breakDuration"].asInt());
    // Added while the duration of the refused frame is still waiting. Both must end up on the next
    // accepted frame, so putting the old metadata back may not wipe out the new key, nor the other
    // way round.
    ASSERT_EQ(0, QZAddMetadata(f.job, "late", "yes"));
    component->open();
    // The loop's step also runs after the refused send, so pts is one block past it. If the send
    // at 4096 is refused, pts ends at 5120, and 5120 / 1024 - 1 gives the four frames accepted at
    // 0, 1024, 2048 and 3072.
    size_t const accepted = static_cast<size_t>(pts / 1024) - 1;
    ASSERT_TRUE(breaks_wait_for_frames(component, accepted));
    rc = 8;
    // The reopened component needs a moment to make room, so a refusal with 8 is tried again with
    // the same pts. Any other code ends the loop at once and fails the check below it.
    for (int i = 0; i < 3000 && rc == 8; ++i) {
        rc = breaks_send(f.job, audio, pts);
        if (rc == 8) Sleep(1);
    }
    ASSERT_EQ(0, rc);
    ASSERT_TRUE(breaks_wait_for_frames(component, accepted + 1));
    // Recorded frames count from 0, so index accepted is the first one after the frames taken
    // before the refusal. The wait just above makes sure that it exists.
    Json::Value const last = component->metas()[accepted];
    EXPECT_EQ(4320000, last["breakDuration"].asInt());
    EXPECT_EQ("yes", last["late"].asString());
    EXPECT_TRUE(last.isMember("captured"));
    EXPECT_EQ(0, QZEndOfData(f.job));
    EXPECT_EQ(0, QZWaitForUpload(f.job));
}

TEST(QuarloBreaks, BreakCallsOnAJobThatIsNotLiveAnswer4AndChangeNothing) {
    // No track is declared, which is what leaves this job not live. The other tests add an audio
    // track first, and from then on the queued calls are taken even before QZUpload.
    LiveJobFixture f;
    ASSERT_EQ(0, QZBreakMeta(f.job, "t", "v"));
    // Lambdas without captures convert to plain function pointers, which lets calls with different
    // parameters share one table. The entry with a null replacement id shows that the live check
    // comes before the check of the arguments.
    int (*const calls[])(_QuarloJob*) = {
        [](_QuarloJob* j) { return QZStartAd(j, 10); },
        [](_QuarloJob* j) { return QZStopAd(j); },
        [](_QuarloJob* j) { return QZShowStart(j, "d", "e"); },
        [](_QuarloJob* j) { return QZStartReplacement(j, "e"); },
        [](_QuarloJob* j) { return QZStartReplacement(j, nullptr); },
        [](_QuarloJob* j) { return QZStopReplacement(j, nullptr); },
        [](_QuarloJob* j) { return QZStartBlackout(j); },
        [](_QuarloJob* j) { return QZStopBlackout(j, "d"); },
        [](_QuarloJob* j) { return QZPodStart(j, 0, 0); },
        [](_QuarloJob* j) { return QZPodEnd(j, 0); },
        [](_QuarloJob* j) { return QZBoundaryStart(j, 0, "show", 96000); },
        [](_QuarloJob* j) { return QZBoundaryEnd(j, 0); },
        [](_QuarloJob* j) { return QZContentStart(j, 0, nullptr, nullptr); },
        [](_QuarloJob* j) { return QZReplaceContent(j, 0, 10, "e"); },
        [](_QuarloJob* j) { return QZBlackout(j, 0); },
        [](_QuarloJob* j) { return QZFlushBreakMeta(j, 0); },
    };
    int n = 0;
    for (auto call : calls) {
        SCOPED_TRACE(n++);
        // Plants another text before every call. Without it the message of the previous pass would
        // still be there, and a call that returned 4 without setting a message would go unnoticed.
        f.handle->last_error.set("earlier");
        EXPECT_EQ(4, call(f.job));
        EXPECT_STREQ("Can only be used with live", QZGetErrorMessage(f.job));
    }
    EXPECT_TRUE(f.job->queued_breaks.empty());
    EXPECT_TRUE(f.job->next_frame_meta.isNull());
    EXPECT_EQ("v", f.job->break_meta["t"].asString()) << "a failed call keeps the break metadata";
    EXPECT_EQ(4, QZStartAd(nullptr, 1));
    EXPECT_EQ(4, QZPodStart(nullptr, 0, 0));
}

// An ad break's estimated length is 0 to three hours: -1 used to be queued
// with a negative length, and INT_MAX to leave a break of 2147483647 ticks.
TEST(QuarloBreaks, StartAdTakesLengthsOfNoneToThreeHours) {
    LiveJobFixture f;
    ASSERT_GE(QZAddAudioTrackInfo(f.job, 48000, 2, 3), 0);
    struct Case {
        int seconds;
        int code;
    };
    // Both ends of the range and the values next to them: 10800 is 3 x 3600. The two extremes of
    // int would not fit 32 bits once multiplied by 48000.
    for (Case const c : {Case{0, 0}, Case{10800, 0}, Case{-1, 4}, Case{10801, 4}, Case{INT_MAX, 4}, Case{INT_MIN, 4}}) {
        SCOPED_TRACE(c.seconds);
        // The cases share one job, so each is measured against the state the one before it left.
        // After the two accepted lengths two requests wait, with 10800 x 48000 = 518400000 as the
        // duration, and each refusal must leave exactly that.
        size_t const queued = f.job->queued_breaks.size();
        Json::Value const before = f.job->next_frame_meta;
        EXPECT_EQ(c.code, QZStartAd(f.job, c.seconds));
        if (c.code == 0) {
            EXPECT_EQ(queued + 1, f.job->queued_breaks.size());
            EXPECT_EQ(int64_t{c.seconds} * 48000, f.job->next_frame_meta["breakDuration"].asInt64());
            continue;
        }
        EXPECT_EQ(queued, f.job->queued_breaks.size());
        EXPECT_EQ(before, f.job->next_frame_meta);
        EXPECT_EQ("QZStartAd: an ad break of " + std::to_string(c.seconds) + " s; an ad break lasts 0 to 10800 s",
                  std::string(QZGetErrorMessage(f.job)));
    }
}

TEST(QuarloBreaks, QueuedCallsKeepTheirRequestsInCallOrder) {
    LiveJobFixture f;
    ASSERT_GE(QZAddAudioTrackInfo(f.job, 44100, 2, 3), 0);
    ASSERT_EQ(0, QZStartAd(f.job, 2));
    EXPECT_EQ(88200, f.job->next_frame_meta["breakDuration"].asInt()) << "the job's audio rate";
    ASSERT_EQ(0, QZStopAd(f.job));
    ASSERT_EQ(0, QZShowStart(f.job, nullptr, nullptr));
    ASSERT_EQ(0, QZShowStart(f.job, "news", nullptr));
    ASSERT_EQ(0, QZShowStart(f.job, "news", "ext-1"));
    ASSERT_EQ(0, QZStartReplacement(f.job, "ext-2"));
    ASSERT_EQ(0, QZStopReplacement(f.job, "back"));
    ASSERT_EQ(0, QZStartBlackout(f.job));
    ASSERT_EQ(0, QZStopBlackout(f.job, nullptr));
    // Refused for its missing id and must add nothing: a tenth request would show up in the null
    // check at the end of the list.
    EXPECT_EQ(4, QZStartReplacement(f.job, nullptr)) << QZGetErrorMessage(f.job);
    // The length given to QZStartAd is missing here on purpose: it travels in next_frame_meta,
    // while the request keeps -1. The calls that stop a replacement or a blackout queue a content
    // start, the same type as QZShowStart.
    struct Expected {
        BreakType type;
        long long duration;
        char const* meta;
    } const expected[] = {
        {BT_POD_START, -1, "null"},
        {BT_POD_END, -1, "null"},
        {BT_CONTENT_START, -1, "null"},
        {BT_CONTENT_START, -1, R"({"desc":"news"})"},
        {BT_CONTENT_START, -1, R"({"desc":"news","external_id":"ext-1"})"},
        {BT_REPLACE, 2147483647, R"({"replacements":[{"external_id":"ext-2"}]})"},
        {BT_CONTENT_START, -1, R"({"desc":"back"})"},
        {BT_BLACKOUT, -1, "null"},
        {BT_CONTENT_START, -1, "null"},
    };
    // Walks the job's own linked list from its head. Each pass checks for null before reading, and
    // the check after the loop proves that nothing follows the nine expected requests.
    TimedBreakInfo const* r = f.job->queued_breaks.head;
    for (auto const& e : expected) {
        ASSERT_NE(nullptr, r);
        SCOPED_TRACE(BreakTypeName(e.type));
        EXPECT_EQ(e.type, r->type);
        EXPECT_EQ(e.duration, r->duration);
        EXPECT_EQ(Json::Value(cmstest::parse_json_text(e.meta)), r->meta);
        EXPECT_EQ(-1, r->id);
        r = r->next;
    }
    EXPECT_EQ(nullptr, r);
}

// A host that queues requests faster than it sends frames is refused past
// 256 waiting requests (5, with the job's text naming the limit) and
// nothing changes; the next frame hands the waiting ones over at once, and
// the job takes requests again. 20,000 start/stop pairs used to be kept,
// and their hand-over held the next frame call for 11 s.
TEST(QuarloBreaks, QueuedRequestsAreBoundedAndHandedOverAtOnce) {
    LiveJobFixture f(true);
    int const audio = QZAddAudioTrackInfo(f.job, 48000, 2, 3);
    ASSERT_GE(audio, 0);
    ASSERT_EQ(0, QZUpload(f.job)) << QZGetErrorMessage(f.job);
    int taken = 0;
    // A pair adds two requests, so the limit of 256 is reached after the pair with i = 127. From i
    // = 128 on both calls must be refused with 5, and those are the ones that ask for 30 s.
    for (int i = 0; i < 20000; ++i) {
        // The calls past the limit ask for another duration.
        for (int rc : {QZStartAd(f.job, i < 128 ? 31 : 30), QZStopAd(f.job)}) {
            if (rc == 0) {
                ++taken;
            } else {
                ASSERT_EQ(5, rc) << i;
            }
        }
    }
    EXPECT_EQ(256, taken);
    EXPECT_EQ(256u, f.job->queued_breaks.size());
    // The last call made was a QZStopAd, so the text names that one. The message belongs to the
    // latest refusal, not to the first.
    EXPECT_STREQ("QZStopAd: 256 break requests already wait for the next frame, the most a job holds",
                 QZGetErrorMessage(f.job));
    // 31 x 48000 = 1488000 comes from the accepted calls. Had a refused QZStartAd written its 30 s
    // before checking the limit, 1440000 would stand here.
    EXPECT_EQ(31 * 48000, f.job->next_frame_meta["breakDuration"].asInt()) << "a refused call changes nothing";
    long long const before = MonotonicTime();
    ASSERT_EQ(0, breaks_send(f.job, audio, 0));
    EXPECT_LT(MonotonicTime() - before, 10000000) << "the frame call hands the requests over at once";
    EXPECT_TRUE(f.job->queued_breaks.empty());
    EXPECT_EQ(0, QZStartAd(f.job, 30));
}

// Every timed call as the scheduler receives it, with the break metadata
// sent, kept or cleared; no frame is sent, so nothing is consumed.
TEST(QuarloBreaks, TimedCallsReachTheSchedulerWithTheirTypesDurationsAndMetadata) {
    LiveJobFixture f(true);
    ASSERT_GE(QZAddAudioTrackInfo(f.job, 48000, 2, 3), 0);
    ASSERT_EQ(0, QZUpload(f.job)) << QZGetErrorMessage(f.job);
    PeekScheduler* const peek = f.graph()->peek;
    ASSERT_EQ(0, QZPodStart(f.job, 1000, 0));
    // A length of zero or less means an open pod, so -5 arrives as BT_POD_START with -1, just like
    // 0. The positive 480000 in the next call, ten seconds, turns the request into a
    // BT_REPLACE_POD that keeps its length.
    ASSERT_EQ(0, QZPodStart(f.job, 2000, -5));
    ASSERT_EQ(0, QZPodStart(f.job, 3000, 480000));
    ASSERT_EQ(0, QZBreakMeta(f.job, "t", "v"));
    // Takes the pending break metadata along under ad_meta and clears it, which is why the pod at
    // 5000 goes out without any.
    ASSERT_EQ(0, QZPodStart(f.job, 4000, 0));
    ASSERT_EQ(0, QZPodStart(f.job, 5000, 0));
    ASSERT_EQ(0, QZBreakMetaKVS(f.job, "a", "x"));
    ASSERT_EQ(0, QZBreakMetaKVS(f.job, "b", "y"));
    ASSERT_EQ(0, QZBreakMetaKVSInt(f.job, "c", 3));
    ASSERT_EQ(0, QZBreakMetaInt(f.job, "n", 7));
    ASSERT_EQ(0, QZBreakMetadata(f.job, "s", "w"));
    ASSERT_EQ(0, QZBreakMetaMetadata(f.job, "m", "z"));
    // A null key is accepted with 0 and leaves no trace: "ignored" appears in none of the expected
    // metadata.
    ASSERT_EQ(0, QZBreakMeta(f.job, nullptr, "ignored"));
    // A boundary sends the pending metadata but does not clear it, so the next two boundaries and
    // the pod at 8500 carry the same set. Its length is also given in seconds, 96000 / 48000 =
    // 2.0, and a length of 0 leaves that key out.
    ASSERT_EQ(0, QZBoundaryStart(f.job, 6000, "show", 96000));
    ASSERT_EQ(0, QZBoundaryStart(f.job, 7000, "show", 0));
    ASSERT_EQ(0, QZBoundaryStart(f.job, 8000, "film", (1LL << 32) + 5));
    ASSERT_EQ(0, QZPodStart(f.job, 8500, 0)) << "sends the metadata the boundaries kept";
    ASSERT_EQ(0, QZBreakMeta(f.job, "t", "again"));
    // A content start merges the pending metadata into its own object, so "t" stands beside "desc"
    // without an ad_meta level, and then clears it. The flush at 10000 therefore finds nothing and
    // sends null.
    ASSERT_EQ(0, QZContentStart(f.job, 9000, "d", "e"));
    ASSERT_EQ(0, QZFlushBreakMeta(f.job, 10000));
    ASSERT_EQ(0, QZBreakMetaKVS(f.job, "q", "r"));
    ASSERT_EQ(0, QZFlushBreakMeta(f.job, 11000));
    // empty() is true for a null value as well, so isObject is needed to tell a cleared object
    // from a null.
    EXPECT_TRUE(f.job->break_meta.isObject() && f.job->break_meta.empty()) << "cleared to an empty object";
    ASSERT_EQ(0, QZReplaceContent(f.job, 12000, 9600, "ext"));
    ASSERT_EQ(0, QZBlackout(f.job, 13000));
    ASSERT_EQ(0, QZPodEnd(f.job, 14000));
    ASSERT_EQ(0, QZBoundaryEnd(f.job, 15000));
    ASSERT_EQ(0, QZContentStart(f.job, 16000, nullptr, nullptr));
    // Refused because a required text is null. Neither call may leave a request at 17000, which
    // the count of pending requests below would reveal.
    EXPECT_EQ(4, QZBoundaryStart(f.job, 17000, nullptr, 0));
    EXPECT_EQ(4, QZReplaceContent(f.job, 17000, 10, nullptr));

    // Written without its outer braces so that it can be pasted into the ad_meta of several
    // expected requests.
    std::string const all = R"("kvs":{"a":"x","b":"y","c":3},"n":7,"s":"w","meta":{"m":"z"})";
    struct Expected {
        long long pts;
        BreakType type;
        long long duration;
        std::string meta;
    } const expected[] = {
        {1000, BT_POD_START, -1, R"({"ad_start":1})"},
        {2000, BT_POD_START, -1, R"({"ad_start":1})"},
        {3000, BT_REPLACE_POD, 480000, R"({"ad_start":1})"},
        {4000, BT_POD_START, -1, R"({"ad_start":1,"ad_meta":{"t":"v"}})"},
        {5000, BT_POD_START, -1, R"({"ad_start":1})"},
        {6000, BT_BOUNDARY, 96000, R"({"boundary_type":"show","expected_duration":2.0,"ad_meta":{)" + all + "}}"},
        {7000, BT_BOUNDARY, -1, R"({"boundary_type":"show","ad_meta":{)" + all + "}}"},
        {8000, BT_BOUNDARY, 5, R"({"boundary_type":"film","expected_duration":89478.4854375,"ad_meta":{)" + all + "}}"},
        {8500, BT_POD_START, -1, R"({"ad_start":1,"ad_meta":{)" + all + "}}"},
        {9000, BT_CONTENT_START, -1, R"({"desc":"d","external_id":"e","t":"again"})"},
        {10000, BT_NONE, -1, "null"},
        {11000, BT_NONE, -1, R"({"kvs":{"q":"r"}})"},
        {12000, BT_REPLACE, 9600, R"({"replacements":[{"external_id":"ext"}]})"},
        {13000, BT_BLACKOUT, -1, "null"},
        {14000, BT_POD_END, -1, "null"},
        {15000, BT_BOUNDARY, -1, "null"},
        {16000, BT_CONTENT_START, -1, "null"},
    };
    std::vector<PeekScheduler::Request> const got = peek->pending();
    // Must stop the test on a mismatch, since the loop below indexes both lists with the same i.
    ASSERT_EQ(std::size(expected), got.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(expected[i].pts);
        EXPECT_EQ(expected[i].pts, got[i].pts);
        EXPECT_EQ(expected[i].type, got[i].type);
        EXPECT_EQ(expected[i].duration, got[i].duration);
        Json::Value const want = cmstest::parse_json_text(expected[i].meta);
        // The seconds are a quotient held in a double, so they are compared with a tolerance. The
        // key is then removed from copies of both sides, and the rest must match exactly.
        if (want.isMember("expected_duration")) {
            EXPECT_NEAR(want["expected_duration"].asDouble(), got[i].meta["expected_duration"].asDouble(), 1e-6);
            Json::Value a = want, b = got[i].meta;
            a.removeMember("expected_duration");
            b.removeMember("expected_duration");
            EXPECT_EQ(a, b);
        } else {
            EXPECT_EQ(want, got[i].meta) << got[i].meta.toStyledString();
        }
    }
    EXPECT_EQ(0, QZEndOfData(f.job));
    EXPECT_EQ(0, QZWaitForUpload(f.job));
}

// Queued requests made before the start and the initial boundary reach the
// scheduler; both queued calls before one frame take its time, start first.
TEST(QuarloBreaks, InitialBoundaryAndAStartStopPairBeforeOneFrame) {
    LiveJobFixture f(true);
    int const audio = QZAddAudioTrackInfo(f.job, 48000, 2, 3);
    ASSERT_GE(audio, 0);
    ASSERT_EQ(0, QZSetInitialBoundary(f.job, "show"));
    ASSERT_EQ(0, QZUpload(f.job)) << QZGetErrorMessage(f.job);
    // No frame has been sent, so the initial boundary still waits in the scheduler and can be read
    // there.
    std::vector<PeekScheduler::Request> const initial = f.graph()->peek->pending();
    ASSERT_EQ(1u, initial.size());
    EXPECT_EQ(0, initial[0].pts);
    EXPECT_EQ(BT_BOUNDARY, initial[0].type);
    EXPECT_EQ(-1, initial[0].duration);
    EXPECT_EQ(cmstest::parse_json_text(R"({"boundary_type":"show","initial_boundary":1})"), initial[0].meta);
    EXPECT_EQ("show", f.graph()->component->recording->last("cms_initial_boundary_type").asString());

    quarlo_test::LogCapture capture(2);
    ASSERT_EQ(0, breaks_send(f.job, audio, 0));
    ASSERT_EQ(0, QZStartAd(f.job, 30));
    ASSERT_EQ(0, QZStopAd(f.job));
    ASSERT_EQ(0, breaks_send(f.job, audio, 1024));
    ASSERT_EQ(0, breaks_send(f.job, audio, 2048));
    // Three frames are sent and two waited for: once the one at 1024 has passed, the scheduler has
    // dealt with both requests that took its time.
    ASSERT_TRUE(breaks_wait_for_frames(f.graph()->component, 2));
    std::vector<std::string> taken;
    for (std::string const& line : capture.lines()) {
        // Matches on the requested and the inserted time together, so breaks at other times are
        // left out. The lines keep the order in which the scheduler worked, which the two type
        // checks rely on.
        if (line.find("timed break: pts 1024 inserting at 1024") != std::string::npos) taken.push_back(line);
    }
    ASSERT_EQ(2u, taken.size());
    EXPECT_NE(std::string::npos, taken[0].find("type:1 ")) << taken[0];
    EXPECT_NE(std::string::npos, taken[1].find("type:2 ")) << taken[1];
    // The stop takes effect at the same time as the start, so the pod is over at once and normal
    // slicing goes on.
    EXPECT_EQ(BS_SLICING, f.graph()->peek->State());
    EXPECT_EQ(0, QZEndOfData(f.job));
    EXPECT_EQ(0, QZWaitForUpload(f.job));
}

// Durations and times are the host's: a pod or a replacement of a duration
// beyond every pts lasts until a later break ends it, and a replacement
// chained onto it starts where it ends, without overflowing the arithmetic.
TEST(QuarloBreaks, BreaksOfTheLongestDurationsLastUntilALaterBreak) {
    LiveJobFixture f(true);
    int const audio = QZAddAudioTrackInfo(f.job, 48000, 2, 3);
    ASSERT_GE(audio, 0);
    ASSERT_EQ(0, QZUpload(f.job)) << QZGetErrorMessage(f.job);
    PeekScheduler* const peek = f.graph()->peek;
    // A replacement is announced at a time from the vusk's start.
    f.graph()->component->answer("start_timestamp", Json::Int64(1700000000000LL));
    int64_t pts = 0;
    size_t sent = 0;
    // Sends frames up to and past at, and waits until the scheduler passed them.
    auto frames_past = [&](int64_t at) {
        // With at = 0 this sends 0, 1024 and 2048 and leaves pts at 3072. The count in sent runs
        // over the whole test, and one frame less is waited for because the newest is held.
        for (; pts <= at + 2048; pts += 1024, ++sent) ASSERT_EQ(0, breaks_send(f.job, audio, pts));
        ASSERT_TRUE(breaks_wait_for_frames(f.graph()->component, sent - 1)) << QZGetErrorMessage(f.job);
    };
    struct Step {
        int (*call)(_QuarloJob*, int64_t at);
        int state;  // the scheduler's state after the break
    } const steps[] = {
        {[](_QuarloJob* j, int64_t at) { return QZPodStart(j, at, std::numeric_limits<int64_t>::max()); },
         BS_AD_BREAK},
        {[](_QuarloJob* j, int64_t at) { return QZPodStart(j, at, std::numeric_limits<int64_t>::max()); },
         BS_AD_BREAK},
        {[](_QuarloJob* j, int64_t at) { return QZContentStart(j, at, "back", nullptr); }, BS_SLICING},
        {[](_QuarloJob* j, int64_t at) { return QZReplaceContent(j, at, std::numeric_limits<int64_t>::max(), "r1"); },
         BS_REPLACE},
        {[](_QuarloJob* j, int64_t at) { return QZReplaceContent(j, at, std::numeric_limits<int64_t>::max(), "r2"); },
         BS_REPLACE},
        {[](_QuarloJob* j, int64_t at) { return QZContentStart(j, at, "back", nullptr); }, BS_SLICING},
    };
    frames_past(0);
    for (auto const& step : steps) {
        // The pts of the next unsent frame, so the break is placed ahead of everything the
        // scheduler has seen. The first step uses 3072 and then sends frames up to 9216, well past
        // the break.
        int64_t const at = pts;
        ASSERT_EQ(0, step.call(f.job, at)) << QZGetErrorMessage(f.job);
        frames_past(at + 4096);
        // The steps build on one another: the second pod and the second replacement each arrive
        // while an endless one is running, and only the content starts bring the state back to
        // slicing.
        EXPECT_EQ(step.state, peek->State()) << "after the break at " << at;
    }
    EXPECT_EQ(0, QZEndOfData(f.job));
    EXPECT_EQ(0, QZWaitForUpload(f.job));
}

}  // namespace
