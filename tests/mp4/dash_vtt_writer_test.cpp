// The WebVTT track writer: how cues become non-overlapping samples, the init
// and media segments of every subtitle slot, and what mp4box.js reads from
// them; driven through the component's own Init, Consume and Cleanup.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include "captions/transcode_command.h"
#include "core/mem.h"
#include "fmp4_test_support.h"
#include "graph/graphmessage.h"
#include "graph/mediaindexprovider.h"
#include "media/aplofile.h"
#include "mp4/dash_vtt_writer.h"
#include "mp4/movie_atoms.h"
#include "mp4/sample_atoms.h"
#include "support/component_harness.h"
#include "support/test_support.h"

namespace {

// One cue as a test states it. pts and dur are in ticks of the message's sample rate, and pts
// counts from the slice window's start, so it may be negative for a cue that began earlier.
struct DashVttCue {
    int index;
    int64_t pts;
    uint64_t dur;
    std::string text;
};

// Copies the slot, so the bytes stay valid after cleanup(cmd). An empty slot gives an empty
// vector, which the tests can check without touching a null pointer.
std::vector<uint8_t> dash_vtt_bytes(uint8_t const* p, int32_t n) {
    return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
}

// The samples of a media segment as our own box classes read them: one
// "boxes/duration" word per sample, boxes joined by '+', a cue written
// as vttc(source id@cue time|settings|payload).
std::string dash_vtt_layout(std::vector<uint8_t> const& media) {
    // Finds the sample sizes and durations in trun and walks through mdat with them. A missing box
    // is reported as text, so a comparison with the expected layout shows it as a plain mismatch.
    long at = fmp4test::find(media, "trun");
    long mdat = fmp4test::find(media, "mdat");
    if (at < 0 || mdat < 0) return "no trun/mdat";
    std::vector<uint8_t> copy = media;
    Bits bits(copy.data(), copy.size());
    // Bits counts its position in bits, while the box offsets here are in bytes, hence the factor
    // 8.
    bits.pos = uint64_t(at) * 8;
    TRUNAtom trun(0, nullptr, nullptr, nullptr);
    trun.Parse(&bits);
    // The data offset counts from the start of moof to the first payload byte, just behind the
    // 8-byte header of mdat.
    EXPECT_EQ(trun.data_offset, uint32_t(mdat + 8 - fmp4test::find(media, "moof")));
    std::string out;
    uint64_t pos = uint64_t(mdat) + 8;
    for (unsigned long i = 0; i < trun.sample_count; ++i) {
        uint64_t end = pos + (*trun.sizes)[i];
        if (!out.empty()) out += ' ';
        std::string sample;
        // A sample may hold several boxes, one vttc for each cue shown at that time. The walk
        // stops at the sample's end and does not start on a sample that reaches beyond the
        // segment.
        while (pos + 8 <= end && end <= copy.size()) {
            uint32_t size = mp4_test::be32(copy, pos);
            std::string type(copy.begin() + long(pos) + 4, copy.begin() + long(pos) + 8);
            if (!sample.empty()) sample += '+';
            if (type == "vttc") {
                VTTCueAtom cue;
                Bits in(copy.data(), copy.size());
                in.pos = pos * 8;
                cue.Parse(&in, (pos + size) * 8);
                // A missing child box shows as "-", but missing settings show as nothing, since
                // most cues have none: a cue A with neither settings nor gap before it reads
                // vttc(0@00:00:00.000||A).
                sample += "vttc(" + (cue.source_id ? std::to_string(cue.source_id->source_ID) : "-") + "@" +
                          (cue.cue_time ? cue.cue_time->text : "-") + "|" + (cue.settings ? cue.settings->text : "") +
                          "|" + (cue.payload ? cue.payload->text : "-") + ")";
            } else {
                sample += type;
            }
            // A size below the 8-byte header would leave the position in place, or nearly so, and
            // the loop might not end.
            if (size < 8) break;
            pos += size;
        }
        out += sample + "/" + std::to_string((*trun.durations)[i]);
        // Taken from trun and not from the boxes, so a sample whose boxes do not add up to its
        // size cannot shift the ones behind it.
        pos = end;
    }
    EXPECT_EQ(pos, media.size()) << "the samples end where the segment ends";
    return out;
}

// The text of the 'vttC' inside the init segment's 'wvtt' entry.
std::string dash_vtt_config(std::vector<uint8_t> const& init) {
    // Steps behind the 8 bytes of box header, 6 reserved bytes and the 2-byte data reference index
    // of the sample entry to its first child, which has to be vttC, and returns that box's
    // payload.
    long wvtt = fmp4test::find(init, "wvtt");
    if (wvtt < 0) return "no wvtt";
    EXPECT_EQ(mp4_test::be32(init, wvtt + 12) & 0xFFFF, 0u) << "data reference index";
    long at = wvtt + 16;
    if (fmp4test::text(init, at + 4, 4) != "vttC") return "no vttC";
    return fmp4test::text(init, at + 8, mp4_test::be32(init, at) - 8);
}

// Helpers that turn a list of cues into messages, send them through a DashVTTWriter as one slice,
// and read the result back from cmd as a layout string. Tests that look at more than one track or
// at the init segment call run() and read the slots themselves.
class DashVTTWriterTest : public quarlo_test::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        memset(&cmd, 0, sizeof cmd);
        // Shows up as the media segment's sequence number 7, one more than the slice number.
        cmd.sliceNumber = 6;
    }
    void TearDown() override {
        cleanup(cmd);
        LogCaptureTest::TearDown();
    }

    // Builds the message the graph would send for a cue. The sample rate in ai gives the unit of
    // the cue's times, ci marks the message as a caption of track c.index, and tm carries the
    // slice window.
    GraphMessage* cue(DashVttCue const& c, int64_t start, int64_t end, uint32_t rate) {
        auto* m = new GraphMessage();
        m->ai = std::make_shared<APAudioCodecInfo>();
        m->ai->mediaIndex = 0;
        m->ai->sampleRate = rate;
        m->ci = std::make_shared<APCaptionInfo>();
        m->ci->subtype = 2;
        // The index is narrowed to 8 bits, which still leaves room for the out-of-range index 64
        // that one test sends.
        m->ci->mediaIndex = uint8_t(c.index);
        m->tm = std::make_shared<APTimeMarker>();
        m->tm->start = start;
        m->tm->end = end;
        auto f = std::make_shared<APFrame>();
        f->mediaIndex = uint8_t(c.index);
        f->pts = f->dts = c.pts;
        f->dur = c.dur;
        // The length is passed along, so the text goes in without a terminating zero.
        f->data = APData(c.text.data(), c.text.size());
        m->frame = f;
        return m;
    }

    // One slice through Init, Consume and Cleanup: an audio frame at the
    // window start (track 0), then the cues. Returns the number of messages
    // passed on.
    size_t run(DashVTTWriter& w, std::vector<DashVttCue> const& cues, int64_t start = 0, int64_t end = 96000,
               uint32_t rate = 48000) {
        harnesstest::ComponentHarness h(&w);
        h.graph.tracks_.note(0, MediaIndexProvider::E_AUDIO_TRACK);
        // A set, because several cues usually share a track and each track needs to be announced
        // just once.
        std::set<int> indexes;
        for (auto const& c : cues) indexes.insert(c.index);
        for (int i : indexes)
            if (i < 64) h.graph.tracks_.note(i, MediaIndexProvider::E_SUBTITLE_TRACK);
        w.Init();
        // Comes first and carries the window and rate, so a slice without cues still has a known
        // length: the "no cue" case expects one empty sample of 96000 ticks.
        GraphMessage* audio = cue({0, 0, 1024, "aac"}, start, end, rate);
        // Without caption info the message counts as audio, not as a cue with the text "aac".
        audio->ci.reset();
        h.deliver(audio);
        for (auto const& c : cues) h.deliver(cue(c, start, end, rate));
        // The tests read the segments from cmd once Cleanup has run; the cues have to be in
        // before, because a later cue can still cut an earlier one.
        w.Cleanup();
        return h.forwarded().size();
    }

    // Runs the cues through a new writer and returns the samples of one track. The slots are
    // emptied first, so it can be called again and again in a table test.
    std::string layout(std::vector<DashVttCue> const& cues, int index = 2) {
        cleanup(cmd);
        DashVTTWriter w(&cmd);
        run(w, cues);
        return dash_vtt_layout(dash_vtt_bytes(cmd.dashVtt[index], cmd.dashVttLens[index]));
    }

    TranscodeCommand cmd;
};

TEST_F(DashVTTWriterTest, CuesBecomeNonOverlappingSamples) {
    std::string const A0 = "vttc(0@00:00:00.000||A)";
    // Where cues overlap, samples are cut so that each one shows a fixed set of cues. Take A from
    // 0 to 10000 and B from 2000 to 3000: the cuts at 2000 and 3000 give A alone for 2000 ticks, A
    // and B for 1000, A again for 7000, and an empty sample for the remaining 86000.
    struct Case {
        char const* name;
        // The order of the list matters. A cue that starts before the last sample loses the part
        // that lies in front of it: C from 0 to 2000, sent after A and B at 1000, is first seen at
        // 1000.
        std::vector<DashVttCue> cues;
        // Times are milliseconds from the window's start, rounded down: tick 1000 is 20.8 ms and
        // reads .020, tick 2000 is 41.7 ms and reads .041. The pieces of a cut cue keep their
        // source id, while the part of a cue that outlasts the sample it started in gets a new
        // one.
        char const* samples;
    } const cases[] = {
        {"no cue", {}, "vtte/96000"},
        {"first cue after the start", {{2, 1000, 48000, "A"}}, "vtte/1000 vttc(0@00:00:00.020||A)/48000 vtte/47000"},
        {"equal cues share a sample",
         {{2, 1000, 48000, "A"}, {2, 1000, 48000, "B"}},
         "vtte/1000 vttc(0@00:00:00.020||A)+vttc(1@00:00:00.020||B)/48000 vtte/47000"},
        // Every cue of the last sample is cut and continued, not only the
        // last one: a cue left whole would push the later samples out of time.
        {"cue inside a sample of equal cues",
         {{2, 1000, 48000, "A"}, {2, 1000, 48000, "B"}, {2, 2000, 1000, "C"}},
         "vtte/1000 vttc(0@00:00:00.020||A)+vttc(1@00:00:00.020||B)/1000 "
         "vttc(0@00:00:00.041||A)+vttc(1@00:00:00.041||B)+vttc(2@00:00:00.041||C)/1000 "
         "vttc(0@00:00:00.062||A)+vttc(1@00:00:00.062||B)/46000 vtte/47000"},
        {"cue outlasting a sample of equal cues",
         {{2, 0, 2000, "A"}, {2, 0, 2000, "B"}, {2, 1000, 2000, "C"}},
         "vttc(0@00:00:00.000||A)+vttc(1@00:00:00.000||B)/1000 "
         "vttc(0@00:00:00.020||A)+vttc(1@00:00:00.020||B)+vttc(2@00:00:00.020||C)/1000 vttc(3@00:00:00.041||C)/1000 "
         "vtte/93000"},
        {"cue over the start of a sample of equal cues",
         {{2, 1000, 2000, "A"}, {2, 1000, 2000, "B"}, {2, 0, 2000, "C"}},
         "vtte/1000 vttc(0@00:00:00.020||A)+vttc(1@00:00:00.020||B)+vttc(2@00:00:00.020||C)/1000 "
         "vttc(0@00:00:00.041||A)+vttc(1@00:00:00.041||B)/1000 vtte/93000"},
        // Tick 47 is still millisecond 0, tick 48 millisecond 1.
        {"next cue where the last ends starts there",
         {{2, 0, 47, "A"}, {2, 47, 500, "B"}},
         "vttc(0@00:00:00.000||A)/47 vttc(1@00:00:00.000||B)/500 vtte/95453"},
        {"next cue a tick after the end gets a one-tick filler",
         {{2, 0, 47, "A"}, {2, 48, 500, "B"}},
         "vttc(0@00:00:00.000||A)/47 vtte/1 vttc(1@00:00:00.001||B)/500 vtte/95452"},
        {"a gap gets an empty cue",
         {{2, 0, 1000, "A"}, {2, 2000, 500, "B"}},
         "vttc(0@00:00:00.000||A)/1000 vtte/1000 vttc(1@00:00:00.041||B)/500 vtte/93500"},
        {"cue inside a cue",
         {{2, 0, 10000, "A"}, {2, 2000, 1000, "B"}},
         "vttc(0@00:00:00.000||A)/2000 vttc(0@00:00:00.041||A)+vttc(1@00:00:00.041||B)/1000 "
         "vttc(0@00:00:00.062||A)/7000 vtte/86000"},
        {"cue ending with the one it starts in",
         {{2, 0, 2000, "A"}, {2, 1000, 1000, "B"}},
         "vttc(0@00:00:00.000||A)/1000 vttc(0@00:00:00.020||A)+vttc(1@00:00:00.020||B)/1000 vtte/94000"},
        {"cue outlasting the one it starts in",
         {{2, 0, 2000, "A"}, {2, 1000, 2000, "B"}},
         "vttc(0@00:00:00.000||A)/1000 vttc(0@00:00:00.020||A)+vttc(1@00:00:00.020||B)/1000 "
         "vttc(2@00:00:00.041||B)/1000 vtte/93000"},
        {"cue at the start of the remainder of a cut cue",
         {{2, 0, 10000, "A"}, {2, 2000, 1000, "B"}, {2, 3000, 1000, "C"}},
         "vttc(0@00:00:00.000||A)/2000 vttc(0@00:00:00.041||A)+vttc(1@00:00:00.041||B)/1000 "
         "vttc(0@00:00:00.062||A)+vttc(2@00:00:00.062||C)/1000 vttc(0@00:00:00.083||A)/6000 vtte/86000"},
        {"cue from before the remainder to past its end",
         {{2, 0, 10000, "A"}, {2, 2000, 1000, "B"}, {2, 2500, 8000, "C"}},
         "vttc(0@00:00:00.000||A)/2000 vttc(0@00:00:00.041||A)+vttc(1@00:00:00.041||B)/1000 "
         "vttc(0@00:00:00.062||A)+vttc(2@00:00:00.062||C)/7000 vttc(3@00:00:00.208||C)/500 vtte/85500"},
        {"cue wholly before the remainder is dropped",
         {{2, 0, 10000, "A"}, {2, 2000, 1000, "B"}, {2, 2500, 300, "C"}},
         "vttc(0@00:00:00.000||A)/2000 vttc(0@00:00:00.041||A)+vttc(1@00:00:00.041||B)/1000 "
         "vttc(0@00:00:00.062||A)/7000 vtte/86000"},
        {"cue from before the window starts at 0", {{2, -1000, 3000, "A"}}, "vttc(0@00:00:00.000||A)/2000 vtte/94000"},
        {"cue reaching past the window end is cut", {{2, 90000, 10000, "A"}}, "vtte/90000 vttc(0@00:00:01.875||A)/6000"},
        {"cue starting past the window end is dropped", {{2, 100000, 1000, "A"}}, "vtte/96000"},
        {"cue ending at the window start is dropped", {{2, -1000, 1000, "A"}}, "vtte/96000"},
        {"cue text with settings",
         {{2, 0, 1000, "-->line:0 align:start\nHi\nthere"}, {2, 2000, 1000, "size:50%"}, {2, 4000, 1000, ""}},
         "vttc(0@00:00:00.000|line:0 align:start|Hi\nthere)/1000 vtte/1000 vttc(1@00:00:00.041||size:50%)/1000 "
         "vtte/1000 vttc(2@00:00:00.083||)/1000 vtte/91000"},
        // A blank line would end the cue and "-->" start a timing line once a
        // player writes the samples back out as WebVTT; tags it knows stay.
        {"cue text is cleaned as WebVTT cue text",
         {{2, 0, 1000, "a\r\n\n  \nb --> c & <i>d</i> <x>"}},
         "vttc(0@00:00:00.000||a\nb --&gt; c &amp; <i>d</i> &lt;x&gt;)/1000 vtte/95000"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const samples = layout(c.cues);
        EXPECT_EQ(samples, c.samples);
        // The pieces cover the window without gaps: their durations add up to it.
        int64_t total = 0;
        // Adds up the number behind each slash. The slash of a closing tag such as "</i>" in a
        // cue's text is met as well, but atoll finds no digits there and adds 0.
        for (size_t slash = samples.find('/'); slash != std::string::npos; slash = samples.find('/', slash + 1))
            total += std::atoll(samples.c_str() + slash + 1);
        EXPECT_EQ(total, 96000);
    }
    // Left by the case with C from 2500 to 2800: the last piece of A starts at 3000 by then, so
    // nothing of C is left to show.
    EXPECT_TRUE(logged("dropping a cue at 2500 ending before the cue at 3000"));
}

// Two cues on track 5 and none elsewhere, yet all 64 indexes must come out with an init and a
// media segment. Box fields are read at their fixed offsets for the version 0 layouts.
TEST_F(DashVTTWriterTest, EveryIndexGetsBothSegmentsWithTheWvttTree) {
    DashVTTWriter w(&cmd);
    // The audio message and both cues are passed on, so the writer does not swallow what it has
    // used.
    EXPECT_EQ(run(w, {{5, 1000, 48000, "A"}, {5, 60000, 1000, "B"}}, 180000, 276000), 3u);
    for (int i = 0; i < 64; ++i) {
        SCOPED_TRACE(i);
        auto init = dash_vtt_bytes(cmd.dashVttInit[i], cmd.dashVttInitLens[i]);
        auto media = dash_vtt_bytes(cmd.dashVtt[i], cmd.dashVttLens[i]);
        ASSERT_FALSE(init.empty());
        ASSERT_FALSE(media.empty());
        EXPECT_EQ(fmp4test::text(init, 4, 4), "ftyp");
        // Major brand, minor version and six compatible brands make 32 bytes. The length is given
        // because the string has zero bytes inside, at which a plain literal would end.
        EXPECT_EQ(fmp4test::text(init, 8, 32), std::string("iso5\0\0\x02\0avc1iso5dsmsmsixdashcmfc", 32));
        EXPECT_EQ(fmp4test::text(media, 4, 4), "styp");
        EXPECT_EQ(fmp4test::find(media, "sidx"), -1);
        long tkhd = fmp4test::find(init, "tkhd");
        EXPECT_EQ(mp4_test::be32(init, tkhd + 8) & 0xFFFFFF, 7u);                     // flags
        EXPECT_EQ(mp4_test::be32(init, tkhd + 20), uint32_t(i + 1));                  // track ID
        // 0xFFFF is -1 as a signed 16-bit layer. Lower layers are nearer to the viewer, so the
        // text lies in front of a video on layer 0.
        EXPECT_EQ(mp4_test::be32(init, tkhd + 40) >> 16, 0xFFFFu);                    // layer
        long hdlr = fmp4test::find(init, "hdlr");
        EXPECT_EQ(fmp4test::text(init, hdlr + 16, 4), "text");
        EXPECT_EQ(fmp4test::text(init, hdlr + 32, 5), std::string("wvtt\0", 5));
        EXPECT_EQ(mp4_test::be32(init, fmp4test::find(init, "mdhd") + 20), 48000u);  // timescale
        // The window's start converted to the 90 kHz clock of MPEG-TS: 180000 / 48000 = 3.75 s,
        // times 90000 = 337500.
        EXPECT_EQ(dash_vtt_config(init),
                  "WEBVTT\nX-TIMESTAMP-MAP=LOCAL:00:00:00.000,MPEGTS:337500");
        EXPECT_EQ(mp4_test::be32(media, fmp4test::find(media, "mfhd") + 12), 7u);  // slice number + 1
        EXPECT_EQ(mp4_test::be32(media, fmp4test::find(media, "tfhd") + 12), uint32_t(i + 1));
        long tfdt = fmp4test::find(media, "tfdt");
        EXPECT_EQ(mp4_test::be32(media, tfdt + 8), 0u);  // version 0
        EXPECT_EQ(mp4_test::be32(media, tfdt + 12), 180000u);
        // 0x1 is the data offset, 0x4 the first sample's flags, 0x100 the durations, 0x200 the
        // sizes and 0x800 the composition offsets; together 0xB05.
        EXPECT_EQ(mp4_test::be32(media, fmp4test::find(media, "trun") + 8), 0x000B05u);
        // The cues take 1000 to 49000 and 60000 to 61000, which leaves 11000 ticks between them
        // and 35000 up to the window's end at 96000.
        EXPECT_EQ(dash_vtt_layout(media), i == 5 ? "vtte/1000 vttc(0@00:00:00.020||A)/48000 vtte/11000 "
                                                   "vttc(1@00:00:01.250||B)/1000 vtte/35000"
                                                 : "vtte/96000");
    }
}

// One writer object handles three slices in a row, so the start time, the init text and the list
// of track writers must all be renewed for each one.
TEST_F(DashVTTWriterTest, EachSliceTakesItsOwnWindow) {
    DashVTTWriter w(&cmd);
    struct Case {
        int64_t start;
        // The start in 90 kHz ticks, rounded down. For the last case 4294967301 * 90000 / 48000 is
        // 8053063689.375, which also shows that the product must not be cut to 32 bits on the way.
        char const* mpegts;
        uint32_t tfdtVersion;
    } const cases[] = {
        {0, "0", 0},
        {180000, "337500", 0},                // 3.75 s
        {(int64_t(1) << 32) + 5, "8053063689", 1},  // past 32 bits: the 64-bit form, not a wrapped time
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.start);
        // The writer logs an assertion when it finds a slot still filled, so the segments of the
        // slice before have to go first.
        cleanup(cmd);
        run(w, {{1, 100, 1000, "x"}}, c.start, c.start + 96000);
        auto init = dash_vtt_bytes(cmd.dashVttInit[1], cmd.dashVttInitLens[1]);
        auto media = dash_vtt_bytes(cmd.dashVtt[1], cmd.dashVttLens[1]);
        EXPECT_EQ(dash_vtt_config(init),
                  std::string("WEBVTT\nX-TIMESTAMP-MAP=LOCAL:00:00:00.000,MPEGTS:") + c.mpegts);
        long tfdt = fmp4test::find(media, "tfdt");
        ASSERT_GT(tfdt, 0);
        // Byte 8 is the version. It decides whether the time that follows is one 32-bit word or
        // two, and the reader below picks by the expected version.
        EXPECT_EQ(media[tfdt + 8], c.tfdtVersion);
        uint64_t time = c.tfdtVersion ? (uint64_t(mp4_test::be32(media, tfdt + 12)) << 32) | mp4_test::be32(media, tfdt + 16)
                                      : mp4_test::be32(media, tfdt + 12);
        EXPECT_EQ(time, uint64_t(c.start));
        // Cleanup leaves no track writer behind; one that stayed would bring its old cues into the
        // next slice.
        EXPECT_TRUE(w.writersInOrder.empty());
    }
}

// ffprobe opens the init segment followed by two slices' segments and
// reads every sample: the samples follow each other without a gap and end
// where the second window does.
TEST_F(DashVTTWriterTest, FfprobeReadsTheSegmentsAndTheirTimesFillTheWindows) {
    DashVTTWriter w(&cmd);
    std::vector<uint8_t> file;
    for (int slice = 0; slice < 2; ++slice) {
        cleanup(cmd);
        // Numbered 0 and 1, so the two fragments have ascending sequence numbers like those of a
        // real stream.
        cmd.sliceNumber = unsigned(slice);
        run(w, {{1, 1000, 20000, "one"}, {1, 30000, 1000, "two"}}, slice * 96000, (slice + 1) * 96000);
        // Taken from the first slice alone: the init segment describes the track, and the second
        // media segment must be readable with it.
        if (slice == 0) file = dash_vtt_bytes(cmd.dashVttInit[1], cmd.dashVttInitLens[1]);
        auto media = dash_vtt_bytes(cmd.dashVtt[1], cmd.dashVttLens[1]);
        file.insert(file.end(), media.begin(), media.end());
    }
    std::string const path = tstest::temp_path("dash_vtt_probe.mp4");
    tstest::write_file(path, file.data(), file.size());
    // ffmpeg 5.1 gives text packets no duration: each lasts until the next
    // one starts, the last one until the stream's end.
    std::string const out =
        tstest::run("ffprobe -v error -show_entries packet=pts:stream=duration_ts -of csv=p=0 '" + path + "' 2>&1");
    unlink(path.c_str());
    // In each slice the cues at 1000 and 30000 last until 21000 and 31000, which with the empty
    // samples makes five packets. The second slice repeats them 96000 later, and the final line is
    // the stream's duration, 2 * 96000.
    EXPECT_EQ(out,
              "0\n1000\n21000\n30000\n31000\n"  // empty, "one", empty, "two", empty to the window's end
              "96000\n97000\n117000\n126000\n127000\n"
              "192000\n");
}

TEST_F(DashVTTWriterTest, TimestampsAndCueFields) {
    using TW = DashVTTWriter::TrackWriter;
    EXPECT_EQ(TW::MakeTimestamp(0), "00:00:00.000");
    EXPECT_EQ(TW::MakeTimestamp(59999), "00:00:59.999");
    // 25 hours are 90000000 ms, one minute 60000 and 1.5 seconds 1500, which adds up to 90061500.
    EXPECT_EQ(TW::MakeTimestamp(90061500), "25:01:01.500");  // hours are not wrapped
    // Settings are recognized only if the text starts with "-->" and that first line ends in a
    // line feed. Otherwise the text is payload as it stands, except for a lone "-->", which leaves
    // both fields empty.
    struct Case {
        char const* text;
        char const* settings;
        char const* payload;
    } const cases[] = {
        {"-->align:end line:10%\nText", "align:end line:10%", "Text"},
        {"vertical:rl region:r1\n", "vertical:rl region:r1", ""},
        {"First line\nsecond", "", "First line\nsecond"},
        {"position:10% but no line feed", "", "position:10% but no line feed"},
        {"-->", "", ""},
        {"", "", ""},
    };
    for (auto const& c : cases) {
        // The old value must be gone afterwards even when a cue has no settings, or a cue would
        // take over the position of the one before it.
        std::string settings = "stale", payload;
        TW::ExtractFieldsFromCue(reinterpret_cast<unsigned char const*>(c.text), strlen(c.text), settings, payload);
        EXPECT_EQ(settings, c.settings) << c.text;
        EXPECT_EQ(payload, c.payload) << c.text;
    }
}

TEST_F(DashVTTWriterTest, BadInputIsSkippedAndLogged) {
    {
        // The harness is used directly here, so that the message with the bad index is the single
        // one the writer sees.
        SCOPED_TRACE("media index 64");
        DashVTTWriter w(&cmd);
        harnesstest::ComponentHarness h(&w);
        w.Init();
        w.SyncedGraphMessageReady(cue({64, 1000, 1000, "x"}, 0, 96000, 48000));
        EXPECT_EQ(h.forwarded().size(), 1u);
        EXPECT_TRUE(w.writersByIndex.empty());
        w.Cleanup();
        EXPECT_TRUE(logged("skipping a cue of media index 64"));
        // The cue is dropped but its window is kept: with no other message sent, the 96000 ticks
        // of the empty samples can only come from this one.
        for (int i = 0; i < 64; ++i) EXPECT_EQ(dash_vtt_layout(dash_vtt_bytes(cmd.dashVtt[i], cmd.dashVttLens[i])), "vtte/96000");
    }
    {
        SCOPED_TRACE("sample rate 0");
        cleanup(cmd);
        // Forgets the lines captured so far, so that the checks below are met by this block's own
        // messages.
        clear();
        DashVTTWriter w(&cmd);
        // The audio message has rate 0 too, so no message gives the writer a usable time base.
        // Both are still passed on.
        EXPECT_EQ(run(w, {{3, 1000, 1000, "x"}}, 0, 96000, 0), 2u);
        EXPECT_TRUE(logged("skipping a cue message with sample rate 0"));
        EXPECT_TRUE(logged("TrackWriter[4]::TrimCuesToSliceWindow - invalid slice window detected"));
        // No window was known: every index gets an empty sample at time 0.
        auto init = dash_vtt_bytes(cmd.dashVttInit[3], cmd.dashVttInitLens[3]);
        auto media = dash_vtt_bytes(cmd.dashVtt[3], cmd.dashVttLens[3]);
        EXPECT_EQ(dash_vtt_layout(media), "vtte/0");
        EXPECT_EQ(mp4_test::be32(media, fmp4test::find(media, "tfdt") + 12), 0u);
        EXPECT_EQ(dash_vtt_config(init),
                  "WEBVTT\nX-TIMESTAMP-MAP=LOCAL:00:00:00.000,MPEGTS:0");
    }
    {
        SCOPED_TRACE("cue ending before the window");
        cleanup(cmd);
        clear();
        DashVTTWriter w(&cmd);
        // The cue runs from -5000 to -4000 and so ends before the window. It trips an assertion
        // that is just logged, and the slice goes on as an empty one.
        EXPECT_EQ(run(w, {{2, -5000, 1000, "x"}}), 2u);
        EXPECT_TRUE(logged("QZ_ASSERT(false) failed"));
        EXPECT_EQ(dash_vtt_layout(dash_vtt_bytes(cmd.dashVtt[2], cmd.dashVttLens[2])), "vtte/96000");
    }
    {
        SCOPED_TRACE("slot already filled");
        cleanup(cmd);
        clear();
        // Slot 7 gets a pointer and a length, slot 9 further down a length alone: either one makes
        // the slot count as filled. The buffer comes from QuarloMalloc, the allocator the program
        // itself uses for such memory.
        cmd.dashVttInit[7] = static_cast<uint8_t*>(QuarloMalloc(4));
        cmd.dashVttInitLens[7] = 4;
        cmd.dashVttLens[9] = 12;
        DashVTTWriter w(&cmd);
        run(w, {});
        EXPECT_TRUE(logged("!(cmd->dashVttInit[media_idx] || cmd->dashVttInitLens[media_idx])"));
        EXPECT_TRUE(logged("!(cmd->dashVtt[media_idx] || cmd->dashVttLens[media_idx])"));
        // After the logged assertion the slots hold complete new segments, not the bytes and
        // lengths put there before.
        EXPECT_EQ(dash_vtt_layout(dash_vtt_bytes(cmd.dashVtt[9], cmd.dashVttLens[9])), "vtte/96000");
        EXPECT_EQ(fmp4test::text(dash_vtt_bytes(cmd.dashVttInit[7], cmd.dashVttInitLens[7]), 4, 4), "ftyp");
    }
}

}  // namespace

namespace {

// Where node finds the global npm packages; empty when node or a package is missing.
std::string dash_vtt_node_modules(std::vector<char const*> const& packages) {
    // Asked first, since without node there is nothing that could look up the packages. Callers
    // treat the empty result as a missing peer.
    if (!tstest::have_tool("node")) return "";
    return mp4_test::node_modules_with(packages);
}

TEST_F(DashVTTWriterTest, Mp4boxReadsTheSamples) {
    std::string modules = dash_vtt_node_modules({"mp4box"});
    if (modules.empty()) VUSK_MISSING_PEER() << "node with the npm package mp4box is needed";
    DashVTTWriter w(&cmd);
    // The sizes expected below can be added up from the boxes. For "Hello" they are 8 for vttc, 12
    // for vsid, 20 for ctim, 26 for sttg and 13 for payl, or 79; "World" without settings takes
    // 53, and both share a sample of 132 bytes.
    run(w,
        {{2, 1000, 48000, "-->line:0 align:start\nHello"}, {2, 1000, 48000, "World"}, {2, 60000, 1000, "<b>Bold</b>"}},
        180000, 276000);
    std::string init = tstest::temp_path("dash_vtt_init.mp4"), media = tstest::temp_path("dash_vtt_media.m4s");
    tstest::write_file(init, cmd.dashVttInit[2], size_t(cmd.dashVttInitLens[2]));
    tstest::write_file(media, cmd.dashVtt[2], size_t(cmd.dashVttLens[2]));
    // Error output is merged into the result, so a failing script shows its message in the
    // comparison.
    std::string out = tstest::run("NODE_PATH='" + modules + "' node '" + std::string(VUSK_TEST_DATA_DIR) +
                                  "/mp4/dash_vtt_samples.js' '" + init + "' '" + media + "' 2>&1");
    // Track ID = media index + 1, timescale and times from the window (3.75 s
    // at 48 kHz); the equal cues share one sample.
    EXPECT_EQ(out,
              "track id=3 codec=wvtt timescale=48000 type=metadata\n"
              "vttC=\"WEBVTT\\nX-TIMESTAMP-MAP=LOCAL:00:00:00.000,MPEGTS:337500\"\n"
              "sample dts=180000 duration=1000 size=8 sync=true vtte\n"
              "sample dts=181000 duration=48000 size=132 sync=false "
              "vttc(vsid=0,ctim=\"00:00:00.020\",sttg=\"line:0 align:start\",payl=\"Hello\")+"
              "vttc(vsid=1,ctim=\"00:00:00.020\",payl=\"World\")\n"
              "sample dts=229000 duration=11000 size=8 sync=false vtte\n"
              "sample dts=240000 duration=1000 size=59 sync=false vttc(vsid=2,ctim=\"00:00:01.250\",payl=\"<b>Bold</b>\")\n"
              "sample dts=241000 duration=35000 size=8 sync=false vtte\n");
    unlink(init.c_str());
    unlink(media.c_str());
}

// shaka-player in headless Chromium shows the cues of a text track made of
// the writer's segments (beside an ffmpeg audio track, since a period needs
// audio or video) at the times and positions the segments give them.
TEST_F(DashVTTWriterTest, ShakaPlayerShowsTheCues) {
    // The environment variable takes precedence over the usual install path, for machines that
    // keep the browser elsewhere.
    char const* chromium = std::getenv("CHROMIUM");
    if (!chromium) chromium = "/usr/bin/chromium";
    std::string modules = dash_vtt_node_modules({"shaka-player", "playwright-core"});
    if (access(chromium, X_OK) != 0 || modules.empty() || !tstest::have_tool("ffmpeg"))
        VUSK_MISSING_PEER() << "chromium, ffmpeg and node with shaka-player and playwright-core are needed";
    DashVTTWriter w(&cmd);
    run(w,
        {{2, 1000, 48000, "line:0 align:start\nHello"},
         {2, 1000, 48000, "World"},
         {2, 50000, 40000, "Long"},
         {2, 60000, 10000, "Inner"}},
        180000, 276000);
    // An array and not a pointer to the literal, because mkdtemp writes the directory's final name
    // over the X characters.
    char dirTemplate[] = "/tmp/dash_vtt_player_XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    std::string dir = dirTemplate;
    // The two file names are the ones that the SegmentTemplate added to the manifest below refers
    // to.
    tstest::write_file(dir + "/init.mp4", cmd.dashVttInit[2], size_t(cmd.dashVttInitLens[2]));
    tstest::write_file(dir + "/seg.m4s", cmd.dashVtt[2], size_t(cmd.dashVttLens[2]));
    // The audio carries no edit list: the player moves the text by what an
    // audio segment's own times differ from the manifest's, whichever of
    // the two it happens to append first, so the audio must not differ.
    tstest::run("cd '" + dir + "' && ffmpeg -v error -y -f lavfi -i sine=sample_rate=48000:duration=6 -c:a aac -f dash "
                "-format_options use_editlist=0 -seg_duration 2 -init_seg_name audio_init.m4s -media_seg_name 'audio_$Number$.m4s' audio.mpd 2>&1");
    auto audio = tstest::read_file(dir + "/audio.mpd");
    std::string mpd(audio.begin(), audio.end());
    // The text track goes in just before the end of the period, beside ffmpeg's audio set. Its one
    // timeline entry repeats the window, 180000 to 276000 at 48 kHz or 3.75 to 5.75 s, which the 6
    // seconds of audio cover.
    size_t period = mpd.find("</Period>");
    ASSERT_NE(period, std::string::npos) << mpd;
    mpd.insert(period,
               "<AdaptationSet id=\"9\" contentType=\"text\" mimeType=\"application/mp4\" codecs=\"wvtt\" lang=\"en\">"
               "<Representation id=\"sub\" bandwidth=\"1000\"><SegmentTemplate timescale=\"48000\" "
               "initialization=\"init.mp4\" media=\"seg.m4s\"><SegmentTimeline><S t=\"180000\" d=\"96000\"/>"
               "</SegmentTimeline></SegmentTemplate></Representation></AdaptationSet>");
    tstest::write_file(dir + "/manifest.mpd", reinterpret_cast<uint8_t const*>(mpd.data()), mpd.size());
    std::string out = tstest::run("CHROMIUM='" + std::string(chromium) + "' NODE_PATH='" + modules + "' node '" +
                                  std::string(VUSK_TEST_DATA_DIR) + "/mp4/dash_vtt_player.js' '" + dir + "' 2>&1");
    // Removed before the comparison, so that the directory does not stay behind when the
    // expectation fails. The cue times in it are the window's 3.75 s plus the cue's own: "Long"
    // starts at 50000 / 48000 = 1.042, hence 4.792, and is cut at 5.000 and 5.208 where "Inner"
    // starts and ends.
    std::filesystem::remove_all(dir);
    // Sample times from tfdt (3.75 s) on: the equal cues together, the long
    // cue cut around the one inside it.
    EXPECT_EQ(out,
              "cue 3.771 4.771 line=0,align=start \"Hello\"\n"
              "cue 3.771 4.771 line=auto,align=center \"World\"\n"
              "cue 4.792 5.000 line=auto,align=center \"Long\"\n"
              "cue 5.000 5.208 line=auto,align=center \"Inner\"\n"
              "cue 5.000 5.208 line=auto,align=center \"Long\"\n"
              "cue 5.208 5.625 line=auto,align=center \"Long\"\n"
              "done\n");
}

}  // namespace
