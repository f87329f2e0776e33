// The caption SEI inserter as a component: which picture gets which caption
// data (presentation order, 31 triplets a picture, data for later pictures
// kept), what passes at once, the announcement to the graph, failures; and
// x264/x265 streams with captions inserted, read back by ffprobe and ffmpeg.
#include "captions/sei_caption_inserter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "captions/caption_scan.h"
#include "captions/transcode_command.h"
#include "captions_test_support.h"
#include "core/utils.h"
#include "media/aplofile.h"
#include "support/test_support.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

using InserterBytes = std::vector<unsigned char>;

constexpr int kInserterVideo = 0;
constexpr int kInserterCaption = 1;

// Records what it passes on and what it announces to the graph.
class InserterProbe : public SeiCaptionInserter {
public:
    explicit InserterProbe(TranscodeCommand* request) : SeiCaptionInserter(request, -1, "dr_mode_cc_muxer") {}
    // The probe's Put never forwards, so each message reference it receives stays with the probe
    // until it is released here.
    ~InserterProbe() override {
        for (GraphMessage* m : out) m->Decref();
    }
    void Put(GraphMessage* m) override { out.push_back(m); }
    // Records the value, then still calls the base, so the inserter behaves as it would without
    // the probe. Keeping a list instead of a flag lets a test see a repeated announcement.
    void SetInt(char const* key, long long value) override {
        if (std::string(key) == "sei_inserter_found_captions") announced.push_back(value);
        SeiCaptionInserter::SetInt(key, value);
    }
    std::vector<GraphMessage*> out;
    std::vector<long long> announced;
};

struct InserterGraph {
    // Each letter of tracks declares one track, and its position is the media index: "vsca" gives
    // video 0, subtitle 1, caption 2 and audio 3. Any letter other than v, c or s counts as audio.
    explicit InserterGraph(char const* tracks = "vc", TranscodeCommand* request = nullptr)
        : graph("captions"), inserter(new InserterProbe(request)) {
        for (char const* t = tracks; *t != 0; ++t) {
            int const index = static_cast<int>(t - tracks);
            graph.tracks_.note(index, *t == 'v'   ? MediaIndexProvider::E_VIDEO_TRACK
                                      : *t == 'c' ? MediaIndexProvider::E_CAPTION_TRACK
                                      : *t == 's' ? MediaIndexProvider::E_SUBTITLE_TRACK
                                                  : MediaIndexProvider::E_AUDIO_TRACK);
        }
        // The tracks are noted first, so the graph already knows them when the inserter joins it.
        graph.AddComponent(inserter);
    }
    quarlo::GenericGraph graph;
    InserterProbe* inserter;  // the graph's
};

// Builds the part that video and caption messages share. The ai record is present on both because
// its sampleRate is the clock of pts and dts: at 90000, 3003 ticks are about 33.4 ms. Callers add
// vi or ci, which makes the message one kind or the other.
GraphMessage* inserter_message(long long pts, long long dts, InserterBytes const& payload, int rate) {
    auto* m = new GraphMessage();
    m->ai = std::make_shared<APAudioCodecInfo>();
    m->ai->sampleRate = static_cast<uint32_t>(rate);
    m->ai->mediaIndex = 255;
    m->frame = std::make_shared<APFrame>();
    m->frame->pts = pts;
    m->frame->dts = dts;
    m->frame->data = APData(payload.data(), payload.size());
    return m;
}

// The codec is H.264 unless hevc is set; tests that need another codec overwrite codecID
// afterwards. The key flag matters to the inserter, since a key picture releases the group held
// before it.
GraphMessage* inserter_video(long long pts, long long dts, bool key, InserterBytes const& au, bool hevc = false,
                             int rate = 90000) {
    GraphMessage* m = inserter_message(pts, dts, au, rate);
    m->vi = std::make_shared<APVideoCodecInfo>();
    m->vi->mediaIndex = kInserterVideo;
    m->vi->codecID = hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
    m->frame->mediaIndex = kInserterVideo;
    if (key) m->frame->flags |= AP_FRAME_KEY;
    return m;
}

// The payload is a run of three-byte triplets: a flag byte (0xFC for field 1, 0xFD for field 2)
// and two caption bytes. Captions are not reordered, so one time serves as both pts and dts.
GraphMessage* inserter_caption(long long dts, InserterBytes const& triplets, int index = kInserterCaption,
                               int rate = 90000) {
    GraphMessage* m = inserter_message(dts, dts, triplets, rate);
    m->ci = std::make_shared<APCaptionInfo>();
    m->ci->mediaIndex = static_cast<uint8_t>(index);
    m->frame->mediaIndex = static_cast<uint8_t>(index);
    return m;
}

// A four-byte start code, an H.264 IDR slice header byte and two bytes of filler. It is not
// decodable, but it gives the inserter a slice to put data before. Size checks below rely on its
// length of 7.
InserterBytes const kInserterSlice = {0, 0, 0, 1, 0x65, 0x88, 0x84};

// The caption bytes of the SEI in an access unit: "" when it has none.
std::string inserter_sei_triplets(GraphMessage const* m) {
    unsigned char const* d = m->frame->data.bytes();
    size_t const n = m->frame->data.size();
    // Looks for an H.264 SEI header byte (0x06), payload type 4 and the 'G' of "GA94" six bytes
    // on. The bound keeps the fixed offsets up to i + 16 inside the buffer. HEVC has a two-byte
    // NAL header, so this helper fits H.264 only.
    for (size_t i = 0; i + 16 < n; ++i) {
        if (d[i] != 0x06 || d[i + 1] != 0x04 || d[i + 6] != 'G') continue;
        // The low five bits hold the triplet count, so 31 is the most one SEI can carry: 0xDF &
        // 0x1F = 31.
        size_t const count = d[i + 11] & 0x1F;
        std::string s;
        char buf[8];
        // Triplets start 13 bytes after the NAL header. The second condition stops the loop at the
        // end of the data if the count claims more than is there.
        for (size_t k = 0; k < count && i + 13 + 3 * k + 2 < n; ++k) {
            // Only the two caption bytes are printed, not the flag byte, so a field 1 and a field
            // 2 triplet with the same bytes both read "9420".
            std::snprintf(buf, sizeof buf, "%s%02x%02x", s.empty() ? "" : " ", d[i + 13 + 3 * k + 1],
                          d[i + 13 + 3 * k + 2]);
            s += buf;
        }
        return s;
    }
    return "";
}

}  // namespace

TEST(SeiCaptionInserterTest, GroupOfPicturesGetsCaptionsInPresentationOrder) {
    TranscodeCommand request{};
    InserterGraph g("vc", &request);
    InserterProbe& c = *g.inserter;
    // Decode order I P B B; presentation order I B B P, 3003 ticks apart.
    c.SyncedGraphMessageReady(inserter_video(0, -3003, true, kInserterSlice));
    // Each caption is stamped with the pts of the picture that must carry it, while the pictures
    // arrive in decode order. The data for 9009 belongs to P, which arrived second, so matching by
    // arrival order would give the wrong result.
    c.SyncedGraphMessageReady(inserter_caption(0, {0xFC, 0x94, 0x20}));
    c.SyncedGraphMessageReady(inserter_video(9009, 0, false, kInserterSlice));
    c.SyncedGraphMessageReady(inserter_caption(3003, {0xFC, 0xC2, 0xC2}));
    c.SyncedGraphMessageReady(inserter_video(3003, 3003, false, kInserterSlice));
    c.SyncedGraphMessageReady(inserter_caption(6006, {0xFC, 0x43, 0x43}));
    c.SyncedGraphMessageReady(inserter_video(6006, 6006, false, kInserterSlice));
    c.SyncedGraphMessageReady(inserter_caption(9009, {0xFC, 0xC4, 0xC4, 0xFC, 0x45, 0x45}));
    // Stamped after the last picture's end: waits for the next group.
    c.SyncedGraphMessageReady(inserter_caption(20000, {0xFD, 0x94, 0x20}));

    // Five caption messages have gone out and no picture, because a group stays open until a key
    // picture, a discontinuity or Cleanup ends it.
    ASSERT_EQ(c.out.size(), 5u) << "captions pass at once, the pictures are held";
    EXPECT_EQ(c.announced, std::vector<long long>{1});
    // Bit 0 stands for CC1 and bit 2 for CC3. The field 2 triplet is still waiting for a picture
    // here, so the channels are noted when captions arrive, not when they are inserted.
    EXPECT_EQ(request.captionChannels, 0b101) << "CC1, and CC3 on field 2";

    // This key picture closes the first group and is itself held as the start of the next: 5
    // captions + 4 pictures = 9 messages out, not 10.
    c.SyncedGraphMessageReady(inserter_video(30000, 9009, true, kInserterSlice));
    ASSERT_EQ(c.out.size(), 9u);
    std::vector<std::string> got;
    for (size_t i = 5; i < 9; ++i) got.push_back(inserter_sei_triplets(c.out[i]));
    // Data is matched by presentation time but pictures leave in decode order, so P's two triplets
    // come second, ahead of those of the B pictures.
    EXPECT_EQ(got, (std::vector<std::string>{"9420", "c4c4 4545", "c2c2", "4343"})) << "I P B B leave in that order";
    EXPECT_EQ(c.out[5]->frame->pts, 0);
    EXPECT_EQ(c.out[6]->frame->pts, 9009);

    // No further key picture comes, so Cleanup has to send the last group. The triplet stamped
    // 20000 lands in the picture at 30000, the first one after it.
    c.Cleanup();
    ASSERT_EQ(c.out.size(), 10u);
    EXPECT_EQ(inserter_sei_triplets(c.out[9]), "9420") << "the field 2 data waited";
}

TEST(SeiCaptionInserterTest, FortyTripletsSpillIntoTheNextPicture) {
    InserterGraph g;
    InserterProbe& c = *g.inserter;
    InserterBytes forty;
    for (int i = 0; i < 40; ++i) forty.insert(forty.end(), {0xFC, 0xC1, 0xC1});
    // The captions arrive before any picture exists, so the inserter must keep them until the
    // group is muxed.
    c.SyncedGraphMessageReady(inserter_caption(0, forty));
    c.SyncedGraphMessageReady(inserter_video(0, 0, true, kInserterSlice));
    c.SyncedGraphMessageReady(inserter_video(1500, 1500, false, kInserterSlice));
    c.SyncedGraphMessageReady(inserter_video(3000, 3000, false, kInserterSlice));
    c.Cleanup();
    ASSERT_EQ(c.out.size(), 4u);
    // The count byte is 0xC0 plus the number of triplets: 31 gives 0xDF, and the remaining 40 - 31
    // = 9 give 0xC9. The SEI payload size is 3 bytes per triplet plus 11 fixed bytes: 31 * 3 + 11
    // = 104 and 9 * 3 + 11 = 38 (0x26). The third picture has nothing left to carry.
    struct Expected {
        unsigned char count, size;
    } const expected[] = {{0xDF, 104}, {0xC9, 0x26}, {0, 0}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // out[0] is the caption message that passed at once, so the pictures start at index 1.
        APData const& d = c.out[1 + i]->frame->data;
        InserterBytes const aud = {0, 0, 0, 1, 0x09, 0xF0};
        ASSERT_GE(d.size(), 6u);
        EXPECT_TRUE(std::equal(aud.begin(), aud.end(), d.bytes())) << "every picture gains a delimiter";
        if (expected[i].count == 0) {
            // Without captions due, the picture is the 7-byte slice behind the 6-byte delimiter,
            // 13 bytes in all, and has no empty SEI.
            EXPECT_EQ(d.size(), kInserterSlice.size() + 6);
            continue;
        }
        // The offsets follow from the layout: delimiter at 0 to 5, start code at 6 to 9, SEI
        // header at 10, payload type at 11, size at 12, triplet count at 21 and the first triplet
        // at 23.
        ASSERT_GT(d.size(), 23u);
        EXPECT_EQ(d[11], 0x04);
        EXPECT_EQ(d[12], expected[i].size);
        EXPECT_EQ(d[21], expected[i].count);
    }
}

TEST(SeiCaptionInserterTest, WhatPassesUntouched) {
    // No video track: everything passes, nothing is announced.
    {
        InserterGraph g("c");
        // The graph has a single track, so the caption track is index 0 here and not the usual
        // kInserterCaption.
        GraphMessage* caption = inserter_caption(0, {0xFC, 0x94, 0x20}, 0);
        g.inserter->SyncedGraphMessageReady(caption);
        ASSERT_EQ(g.inserter->out.size(), 1u);
        // Compares pointers: the very message that went in comes out, not a copy.
        EXPECT_EQ(g.inserter->out[0], caption);
        EXPECT_TRUE(g.inserter->announced.empty());
    }
    // Other video codecs, audio and subtitle text pass at once; a caption
    // track that is not the lowest announces but is not inserted.
    {
        InserterGraph g("vsca");
        InserterProbe& c = *g.inserter;
        GraphMessage* mpeg2 = inserter_video(0, 0, true, kInserterSlice);
        mpeg2->vi->codecID = AV_CODEC_ID_MPEG2VIDEO;
        c.SyncedGraphMessageReady(mpeg2);
        // Subtitle text is a caption message too; its subtype and its track tell it from cc_data.
        // Its bytes must not end up in the SEI checked at the end of this block.
        GraphMessage* text = inserter_caption(0, {'h', 'i'}, 1);
        text->ci->subtype = 2;
        c.SyncedGraphMessageReady(text);
        c.SyncedGraphMessageReady(inserter_caption(0, {0xFC, 0x94, 0x20}, 2));
        EXPECT_EQ(c.FindLowestMediaIndex(), 2) << "the subtitle index 1 is no cc_data track";
        c.SyncedGraphMessageReady(inserter_video(0, 0, true, kInserterSlice));
        // The three are the MPEG-2 picture, the text and the caption. The H.264 picture sent last
        // is still held.
        EXPECT_EQ(c.out.size(), 3u);
        EXPECT_EQ(c.announced, std::vector<long long>{1});
        c.Cleanup();
        ASSERT_EQ(c.out.size(), 4u);
        EXPECT_EQ(inserter_sei_triplets(c.out[3]), "9420");
    }
    // A discontinuity sends the group before the control message.
    {
        InserterGraph g;
        InserterProbe& c = *g.inserter;
        c.SyncedGraphMessageReady(inserter_video(0, 0, true, kInserterSlice));
        GraphMessage* control = ControlMessage();
        control->discont = 1;
        c.Control(control);
        // The order is the point: the held picture belongs to the time before the break, so it
        // must leave ahead of the control message.
        ASSERT_EQ(c.out.size(), 2u);
        EXPECT_EQ(c.out[1], control);
        EXPECT_TRUE(c.out[0]->IsVideo());
    }
}

TEST(SeiCaptionInserterTest, MessageWithoutTimesFailsWithoutLeaking) {
    // Declared before the graphs, so it is destroyed after them and is still there during their
    // teardown.
    quarlo_test::LogCapture logs;
    InserterGraph g;
    InserterProbe& c = *g.inserter;
    c.SyncedGraphMessageReady(inserter_video(0, 0, true, kInserterSlice));
    GraphMessage* noClock = inserter_video(3000, 3000, false, kInserterSlice);
    // Without ai there is no clock rate to read pts and dts with. The test does not release the
    // message after the throw, so the inserter has to do so even when it fails. The picture sent
    // before it is still held when the graph goes away.
    noClock->ai.reset();
    EXPECT_THROW(c.SyncedGraphMessageReady(noClock), std::runtime_error);
    GraphMessage* caption = inserter_caption(0, {0xFC, 0x94, 0x20});
    // Captions are checked separately, because they take another path through the inserter than
    // pictures.
    caption->ai.reset();
    EXPECT_THROW(c.SyncedGraphMessageReady(caption), std::runtime_error);
    // Captions due and no slice to put them before.
    InserterGraph h;
    h.inserter->SyncedGraphMessageReady(inserter_caption(0, {0xFC, 0x94, 0x20}));
    // 0x67 is a sequence parameter set, so this access unit holds no slice. MuxCaptions is called
    // directly to process the held group without waiting for a key picture.
    h.inserter->SyncedGraphMessageReady(inserter_video(0, 0, true, {0, 0, 0, 1, 0x67, 0x42}));
    EXPECT_FALSE(quarlo_test::error_text([&] { h.inserter->MuxCaptions(); }).empty());
}

// ---- Real encoders, read back by ffprobe and ffmpeg ---------------------------

namespace {

// Owns a copy of the packet bytes, so it outlives the demuxer and the packet it was read from.
struct InserterPacket {
    long long pts = 0, dts = 0;
    bool key = false;
    InserterBytes data;
};

// The video packets of a TS file (90 kHz times), read with libavformat the
// way ffprobe reads them, without starting a tool for it.
std::vector<InserterPacket> inserter_packets(std::string const& path) {
    std::vector<InserterPacket> packets;
    AVFormatContext* fmt = nullptr;
    // A failed open leaves no context to close. The caller gets an empty list and stops at its own
    // check of the packet count.
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) {
        ADD_FAILURE() << "cannot open " << path;
        return packets;
    }
    // EXPECT is used because gtest's ASSERT macros need a function that returns void.
    EXPECT_GE(avformat_find_stream_info(fmt, nullptr), 0);
    int const video = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    EXPECT_GE(video, 0) << path;
    AVPacket* pkt = av_packet_alloc();
    // End of file and a read error both end the loop, so a damaged file shows up as too few
    // packets.
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == video) {
            InserterPacket& p = packets.emplace_back();
            p.pts = pkt->pts;
            p.dts = pkt->dts;
            p.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
            // The bytes must be copied before av_packet_unref, which may free the buffer they are
            // in.
            p.data.assign(pkt->data, pkt->data + pkt->size);
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return packets;
}

}  // namespace

namespace {

// raw serves twice: in the name of the source TS file and as the extension of the elementary
// stream written after insertion.
struct InserterEncoder {
    char const* codec;
    bool hevc;
    char const* raw;
};

InserterEncoder const kInserterEncoders[] = {{"libx264", false, "h264"}, {"libx265", true, "hevc"}};

// Where each encoder's TS file of the same test pictures is: one ffmpeg run
// writes them all (an output per encoder) when the first test asks.
struct InserterSources {
    captions_test::Scratch dir;
    // Stays -1 until the command has run; the roundtrip asserts 0 and prints the log otherwise.
    int rc = -1;
    std::string log;
    std::string path(InserterEncoder const& k) const { return dir.path(std::string("in_") + k.raw + ".ts"); }
};

// Both statics are initialised once per process: sources first, then made, whose lambda fills
// sources. Whichever encoder test runs first pays for the encoding, and the directory lasts until
// the program exits.
InserterSources const& inserter_sources() {
    static InserterSources sources;
    static bool const made = [] {
        std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                         "testsrc=size=64x64:rate=30"};
        for (InserterEncoder const& k : kInserterEncoders) {
            // ffmpeg applies these options to the output that follows them, so each encoder needs
            // the full set. "-bf 2" asks for B pictures, which makes decode and presentation order
            // differ, and "-g 15" puts a key picture inside the 30 frames, so a group is also
            // released before Cleanup.
            args.insert(args.end(), {"-map", "0:v", "-frames:v", "30", "-c:v", k.codec, "-bf", "2", "-g", "15",
                                     "-pix_fmt", "yuv420p", "-preset", "ultrafast"});
            if (k.hevc) args.insert(args.end(), {"-x265-params", "log-level=error"});
            args.insert(args.end(), {"-f", "mpegts", sources.path(k)});
        }
        sources.rc = runCommand(args, &sources.log);
        return true;
    }();
    (void)made;
    return sources;
}

// Runs one encoder's stream through the inserter, writes the result as a raw stream and has
// ffprobe and ffmpeg read the captions back. It returns void so that ASSERT can leave it early.
void inserter_roundtrip(InserterEncoder const& k) {
    captions_test::Scratch dir;
    {
        InserterSources const& sources = inserter_sources();
        ASSERT_EQ(sources.rc, 0) << sources.log;
        std::string const src = sources.path(k);
        std::string const dst = dir.path(std::string("out.") + k.raw);
        std::vector<InserterPacket> packets = inserter_packets(src);
        ASSERT_EQ(packets.size(), 30u);

        // Pop-on "HI" (RCL, ENM, PAC row 15, H I, EOC), erased at picture 20.
        std::vector<InserterBytes> const pairs = {{0x94, 0x20}, {0x94, 0x20}, {0x94, 0xAE}, {0x94, 0xAE},
                                                  {0x94, 0x70}, {0x94, 0x70}, {0xC8, 0x49}, {0x94, 0x2F},
                                                  {0x94, 0x2F}};
        InserterGraph g;
        InserterProbe& c = *g.inserter;
        // The first packet is the key picture shown first. Caption times count from it because a
        // TS file need not start at zero.
        long long const start = packets.front().pts;
        for (size_t i = 0; i < packets.size(); ++i) {
            InserterPacket& p = packets[i];
            // Every other picture's delimiter behind a three-byte start code.
            if (i % 2 == 1 && p.data.size() > 5 && p.data[0] == 0 && p.data[1] == 0 && p.data[2] == 0 && p.data[3] == 1 &&
                p.data[4] == (k.hevc ? 0x46 : 0x09)) {
                // Dropping one zero turns 00 00 00 01 into 00 00 01. The inserter must recognise
                // the delimiter in both forms, or it would add a second one, which the counts at
                // the end would show.
                p.data.erase(p.data.begin());
            }
            // One pair per picture time, stamped on the presentation clock.
            long long const t = start + static_cast<long long>(i) * 3000;
            // 0x80 0x80 is a null pair with parity, the padding for pictures without caption data.
            // Pairs 0 to 8 load and show the text, and the erase command goes out at times 20 and
            // 21.
            InserterBytes cc = {0xFC, 0x80, 0x80};
            if (i < pairs.size()) cc = {0xFC, pairs[i][0], pairs[i][1]};
            if (i == 20 || i == 21) cc = {0xFC, 0x94, 0x2C};
            // Caption i is timed by presentation and picture i comes in decode order, so the two
            // sent together often do not belong together; the inserter has to match them by time.
            c.SyncedGraphMessageReady(inserter_caption(t, cc));
            c.SyncedGraphMessageReady(inserter_video(p.pts, p.dts, p.key, p.data, k.hevc));
        }
        c.Cleanup();
        {
            // The inner scope closes the file, so all bytes are written before the tools open it.
            std::ofstream out(dst, std::ios::binary);
            for (GraphMessage* m : c.out) {
                // The caption messages passed through as well and must not be written into the
                // video stream.
                if (!m->IsVideo()) continue;
                out.write(reinterpret_cast<char const*>(m->frame->data.bytes()),
                          static_cast<std::streamsize>(m->frame->data.size()));
            }
        }

        std::string frames;
        ASSERT_EQ(runCommand({"ffprobe", "-v", "error", "-show_frames", "-select_streams", "v", dst}, &frames), 0);
        EXPECT_NE(frames.find("ATSC A53 Part 4 Closed Captions"), std::string::npos);

        // One ffmpeg run reads our raw stream for three things: an MP4 of it
        // (the raw stream has no times; the MP4 gives the decoder's captions
        // theirs), the same captions carried on by ffmpeg's MPEG-2 encoder
        // (H.264 only), and the SEI syntax as trace_headers prints it.
        std::string const mp4 = dst + ".mp4";
        std::string const mpeg2 = dir.path("mpeg2.ts");
        std::string const mpeg2_output =
            k.hevc ? "" : " -map 0:v -c:v mpeg2video -a53cc 1 -f mpegts '" + mpeg2 + "'";
        std::string trace;
        // Given as one string because the shell has to handle the quotes and 2>&1: trace_headers
        // writes to the log on stderr, which is what trace collects. "-framerate 30" supplies the
        // times that the raw stream lacks.
        ASSERT_EQ(runCommand("ffmpeg -nostdin -v verbose -framerate 30 -i '" + dst + "' -map 0:v -c copy '" + mp4 +
                                 "'" + mpeg2_output + " -map 0:v -c copy -bsf:v trace_headers -f null - 2>&1",
                             &trace),
                  0)
            << trace;
        std::string srt;
        // The subcc output of the movie source exposes the captions decoded from the video as a
        // subtitle stream.
        ASSERT_EQ(runCommand({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "movie=" + mp4 + "[out0+subcc]",
                              "-map", "0:s", "-f", "srt", "-"},
                             &srt),
                  0)
            << srt;
        // The characters on either side belong to the styling ffmpeg writes around the text, so
        // this matches exactly "HI" with nothing before or after it.
        EXPECT_NE(srt.find("}HI<"), std::string::npos) << srt;

        if (!k.hevc) {
            // The captions ffmpeg's MPEG-2 encoder carried on are found by the scan.
            quarlo::GenericGraph graph("scan");
            auto* scan = new CaptionScan();
            graph.AddComponent(scan);
            long long found = -1;
            int captioned = 0;
            for (InserterPacket const& p : inserter_packets(mpeg2)) {
                GraphMessage* m = inserter_video(p.pts, p.dts, p.key, p.data);
                // inserter_video sets H.264 by default, so the codec is corrected before the scan
                // sees the message.
                m->vi->codecID = AV_CODEC_ID_MPEG2VIDEO;
                scan->Consume(m);
                // Checks the packet bytes directly, apart from the component, so a failure shows
                // whether the data or CaptionScan is at fault. It reads p and not m, which was
                // handed to Consume.
                captioned += ScanForMP2Captions(reinterpret_cast<char const*>(p.data.data()), p.data.size(), nullptr) != 0;
            }
            EXPECT_GT(captioned, 0);
            ASSERT_TRUE(scan->QueryInt("foundCaptions", found));
            EXPECT_EQ(found, 1);
            // What it passed on went into its output queue.
            for (GraphMessage* m; (m = static_cast<GraphMessage*>(scan->outQ->Get(-1))) != nullptr;) m->Decref();
        }

        EXPECT_NE(trace.find("payload_type"), std::string::npos);
        bool typeFour = false;
        std::istringstream lines(trace);
        for (std::string l; std::getline(lines, l);) {
            // The value ends the line. The space in " 4" keeps a type such as 14 from matching,
            // and the length check keeps substr in range.
            if (l.find("payload_type") != std::string::npos && l.size() > 2 && l.substr(l.size() - 2) == " 4") typeFour = true;
        }
        EXPECT_TRUE(typeFour) << "an SEI of payload type 4";
        // One delimiter per access unit, whichever start code it came with.
        auto const count = [&](std::string const& what) {
            size_t n = 0;
            for (size_t at = trace.find(what); at != std::string::npos; at = trace.find(what, at + 1)) ++n;
            return n;
        };
        EXPECT_EQ(count("] Packet: "), packets.size());
        // As many delimiters as packets, 30 of each, means that those already in the source were
        // not doubled.
        EXPECT_EQ(count("] Access Unit Delimiter"), packets.size());
    }
}

}  // namespace

TEST(SeiCaptionInserterTest, X264StreamCarriesPopOnCaptionsThatFfmpegDecodes) { inserter_roundtrip(kInserterEncoders[0]); }

TEST(SeiCaptionInserterTest, X265StreamCarriesPopOnCaptionsThatFfmpegDecodes) { inserter_roundtrip(kInserterEncoders[1]); }
