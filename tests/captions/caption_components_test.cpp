// The caption components of file and transcode graphs: CEA-608 to subtitle
// text frames, the WebVTT collector (read back by ffmpeg's webvtt demuxer),
// caption file export and the MPEG-2 caption scan.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "captions/caption_scan.h"
#include "captions/cc_export.h"
#include "captions/cea608_to_subs.h"
#include "captions/transcode_command.h"
#include "captions/ttml_convert.h"
#include "captions/vtt_out.h"
#include "captions_test_support.h"
#include "core/mem.h"
#include "media/aplofile.h"
#include "support/test_support.h"

namespace {

using CompBytes = std::vector<unsigned char>;

// Keeps what a component passes on.
template <class C>
class CompProbe : public C {
public:
    using C::C;
    // Each message in out holds one reference that is given back here, so pointers read from out
    // stay usable only while the probe lives.
    ~CompProbe() override {
        for (GraphMessage* m : out) m->Decref();
    }
    // Nothing travels further: messages pile up in the order they were sent, which lets the tests
    // check order as well as content.
    void Put(GraphMessage* m) override { out.push_back(m); }
    std::vector<GraphMessage*> out;
};

// At the default rate of 48000, pts counts 1/48000 s, so 96000 is two seconds. Decode and
// presentation time are equal. The caller gets the new message's reference and hands it on through
// Consume.
GraphMessage* comp_message(long long pts, CompBytes const& payload, int rate = 48000) {
    auto* m = new GraphMessage();
    m->ai = std::make_shared<APAudioCodecInfo>();
    m->ai->sampleRate = static_cast<uint32_t>(rate);
    m->ai->mediaIndex = 255;
    m->frame = std::make_shared<APFrame>();
    m->frame->pts = m->frame->dts = pts;
    m->frame->data = APData(payload.data(), payload.size());
    return m;
}

// In these tests type 1 carries CEA-608 triplets and type 2 a finished text frame. The index goes
// into both the caption info and the frame, and is narrowed to eight bits, so it must stay below
// 256.
GraphMessage* comp_caption(long long pts, CompBytes const& payload, int index, int type = 1, long long dur = 0) {
    GraphMessage* m = comp_message(pts, payload);
    m->ci = std::make_shared<APCaptionInfo>();
    m->ci->mediaIndex = static_cast<uint8_t>(index);
    m->ci->subtype = static_cast<uint8_t>(type);
    m->frame->mediaIndex = static_cast<uint8_t>(index);
    m->frame->dur = static_cast<uint64_t>(dur);
    return m;
}

// Field 1 triplets from pairs.
CompBytes comp_field1(CompBytes const& pairs) {
    CompBytes b;
    // 0xFC marks a valid field 1 pair, so {0x94, 0x20} becomes FC 94 20. An odd byte at the end is
    // left out.
    for (size_t i = 0; i + 1 < pairs.size(); i += 2) b.insert(b.end(), {0xFC, pairs[i], pairs[i + 1]});
    return b;
}

std::string comp_text(GraphMessage const* m) {
    // The payload has no terminating zero, so the length has to come from the frame.
    return std::string(reinterpret_cast<char const*>(m->frame->data.bytes()), m->frame->data.size());
}

}  // namespace

// ---- CEA-608 to subtitles --------------------------------------------------------

TEST(Cea608ToSubsTest, CueParagraphsBecomeTextFramesOnTheReservedTracks) {
    quarlo::GenericGraph graph("subs");
    graph.tracks_.note(0, MediaIndexProvider::E_VIDEO_TRACK);
    graph.tracks_.note(1, MediaIndexProvider::E_CAPTION_TRACK);
    // Bit n-1 of the mask selects caption_info(n): 0b101 gives 1 and 3 and leaves 2 null. Tracks 0
    // and 1 are noted before Init, so the selected captions are expected on the next indexes, 2
    // and 3.
    auto* c = new CompProbe<quarlo::Cea608ToSubs>("render_608", 0b101);  // CC1 and field 1 channel 2
    graph.AddComponent(c);
    c->Init();
    ASSERT_TRUE(c->caption_info(1));
    ASSERT_TRUE(c->caption_info(3));
    EXPECT_FALSE(c->caption_info(2));
    int const cc1 = c->caption_info(1)->mediaIndex, cc3 = c->caption_info(3)->mediaIndex;
    EXPECT_EQ(cc1, 2);
    EXPECT_EQ(cc3, 3);
    EXPECT_EQ(c->caption_info(1)->subtype, 2);
    EXPECT_NE(graph.tracks_.getSubtitleTrackMask() & (1ULL << cc3), 0u);

    // Six field 1 pairs at p: RCL, row 13, "A", row 15, "B", EOC. The EOC is
    // the sixth pair, so the cue starts at p + 5 * 1600.
    long long const p = 96000;
    // Characters carry odd parity in the top bit: "A" is 0x41 with two bits set, so it is sent as
    // 0xC1, while "C" (0x43) already has three and stays as it is. 0x80 is the empty second
    // character.
    c->Consume(comp_caption(p, comp_field1({0x94, 0x20, 0x13, 0x70, 0xC1, 0x80, 0x94, 0x70, 0xC2, 0x80, 0x94, 0x2F}), 1));
    ASSERT_EQ(c->out.size(), 1u) << "nothing shown has ended yet";
    // The erase supplies the end time, and only then can the cue be sent with its duration. Rows
    // 13 and 15 do not touch, so they come out as two frames with the same times.
    c->Consume(comp_caption(144000, comp_field1({0x94, 0x2C}), 1));  // erase
    // Field 1 channel 2 (0x1C prefix): pop-on "C", and channel 2 of field 2 is not selected.
    c->Consume(comp_caption(200000, comp_field1({0x1C, 0x20, 0x1C, 0x70, 0x43, 0x80, 0x1C, 0x2F}), 1));
    // The EOC was the fourth pair, so "C" starts at 200000 + 3 * 1600 = 204800 and lasts 35200.
    c->Consume(comp_caption(240000, comp_field1({0x1C, 0x2C}), 1));
    // Other messages pass without effect.
    GraphMessage* text = comp_caption(0, {'x'}, 1, 2);
    c->Consume(text);
    GraphMessage* video = comp_message(0, {0, 0, 1});
    video->vi = std::make_shared<APVideoCodecInfo>();
    c->Consume(video);

    std::vector<std::string> got;
    for (GraphMessage* m : c->out) {
        // The text message put in by hand also has subtype 2, so it is excluded by its pointer;
        // otherwise it would count as a decoded cue.
        if (m->ci && m->ci->subtype == 2 && m != text) {
            got.push_back(comp_text(m) + qz_strfmt("@%d %lld+%llu", m->frame->mediaIndex, (long long)m->frame->pts,
                                                   (unsigned long long)m->frame->dur));
            EXPECT_EQ(m->frame->dts, m->frame->pts);
            EXPECT_EQ(m->ai->sampleRate, 48000u);
        }
    }
    // The cue starts at 96000 + 8000 = 104000 and ends at 144000, which gives "A@2 104000+40000".
    std::string const ab = qz_strfmt("@%d %lld+%lld", cc1, p + 8000, 144000 - (p + 8000));
    std::string const cc = qz_strfmt("@%d %lld+%lld", cc3, 200000LL + 4800, 240000 - (200000LL + 4800));
    EXPECT_EQ(got, (std::vector<std::string>{"A" + ab, "B" + ab, "C" + cc}));
    // Text frames go before the caption message they came from.
    ASSERT_EQ(c->out.size(), 9u);
    // The nine messages are the first captions, A, B, the erase, the second captions, C, its
    // erase, then the text and video messages unchanged.
    EXPECT_EQ(comp_text(c->out[1]), "A");
    EXPECT_EQ(comp_text(c->out[2]), "B");
    EXPECT_EQ(c->out[3]->frame->pts, 144000);
    EXPECT_EQ(c->out[7], text);
    EXPECT_EQ(c->out[8], video);
}

TEST(Cea608ToSubsTest, UnselectedChannelsAreDecodedAndDropped) {
    quarlo::GenericGraph graph("subs");
    graph.tracks_.note(0, MediaIndexProvider::E_CAPTION_TRACK);
    auto* c = new CompProbe<quarlo::Cea608ToSubs>("render_608", 0b10);  // field 2 only
    graph.AddComponent(c);
    c->Init();
    c->Consume(comp_caption(0, comp_field1({0x94, 0x20, 0xC1, 0x80, 0x94, 0x2F}), 0));
    c->Consume(comp_caption(48000, comp_field1({0x94, 0x2C}), 0));
    // The field 1 cue is complete and has ended, yet only the two caption messages come out, with
    // no text frame.
    EXPECT_EQ(c->out.size(), 2u);
}

// ---- WebVTT collector --------------------------------------------------------

TEST(VttOutTest, DocumentsPerSubtitleTrackReadByFfmpeg) {
    // The capture has to exist before the frame on index 64 is consumed, since the message about
    // it is checked at the end.
    quarlo_test::LogCapture logs;
    quarlo::GenericGraph graph("vtt");
    TranscodeCommand request{};
    request.vttMask = 1;  // stale bits are cleared
    auto* c = new CompProbe<VttOut>(&request);
    graph.AddComponent(c);
    auto window = std::make_shared<APTimeMarker>();
    // 96000 at 48 kHz is 2 s, or 180000 ticks of the 90 kHz MPEG clock. Only the message for track
    // 5 carries this window, so track 3 keeps MPEGTS:0.
    window->start = 96000;
    GraphMessage* first = comp_caption(96000, {'H', 'e', 'l', 'l', 'o'}, 3, 2, 48000);
    c->Consume(first);
    // A payload that begins with "-->" has cue settings up to the first line feed; these move to
    // the timing line. The duration here is 0, and the cue still gets one second: 5.000 to 6.000.
    c->Consume(comp_caption(240000, CompBytes{'-', '-', '>', 'l', 'i', 'n', 'e', ':', '9', '0', '%', '\n', 'H', 'i'}, 3, 2));
    // Without a line feed the leading "-->" is ordinary text and is escaped. The times are 100000
    // / 48000 = 2.083 and 104800 / 48000 = 2.183; the window does not shift them.
    GraphMessage* later = comp_caption(100000, {'-', '-', '>', 'n', 'o', ' ', 'l', 'f'}, 5, 2, 4800);
    later->tm = window;
    c->Consume(later);
    c->Consume(comp_caption(0, {'x'}, 64, 2));  // no slot: logged, dropped
    GraphMessage* cc = comp_caption(0, {0xFC, 0x94, 0x20}, 1, 1);
    c->Consume(cc);
    ASSERT_EQ(c->out.size(), 1u) << "text frames are consumed";
    EXPECT_EQ(c->out[0], cc);
    // The request's documents are read after Cleanup, once all cues are in.
    c->Cleanup();

    EXPECT_EQ(request.vttMask, (1ULL << 3) | (1ULL << 5));
    ASSERT_NE(request.vtt[3], nullptr);
    EXPECT_STREQ(request.vtt[3],
                 "WEBVTT\nX-TIMESTAMP-MAP=LOCAL:00:00:00.000,MPEGTS:0\n\n00:00:02.000 --> 00:00:03.000\nHello\n"
                 "\n00:00:05.000 --> 00:00:06.000 line:90%\nHi\n");
    EXPECT_STREQ(request.vtt[5],
                 "WEBVTT\nX-TIMESTAMP-MAP=LOCAL:00:00:00.000,MPEGTS:180000\n\n00:00:02.083 --> 00:00:02.183\n--&gt;no lf\n");
    EXPECT_TRUE(quarlo_test::LogCapture::logged("64"));

    captions_test::Scratch dir;
    std::string const path = dir.path("3.vtt");
    // The temporary stream closes at the end of this statement, so the file is complete before
    // ffmpeg opens it.
    std::ofstream(path) << request.vtt[3];
    std::vector<captions_test::Packet> packets = captions_test::read_packets("webvtt", path);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_DOUBLE_EQ(packets[0].pts, 2.0);
    EXPECT_DOUBLE_EQ(packets[0].duration, 1.0);
    EXPECT_EQ(packets[0].text, "Hello");
    EXPECT_EQ(packets[1].text, "Hi");
    EXPECT_NE(packets[1].side_data.find("line:90%"), std::string::npos);
    // This releases the documents and nulls their pointers, so it must follow the last read of
    // request.vtt.
    cleanup(request);
    EXPECT_EQ(request.vtt[3], nullptr);
}

// Slice and cue times come from outside: a window start, cue start or cue
// end beyond what the clocks hold is an error, not an overflow.
TEST(VttOutTest, TimesBeyondTheClockAreErrors) {
    // The value itself fits in 64 bits, but multiplying it by a clock rate such as 90000 would
    // not.
    long long const late = INT64_MAX / 1000;
    struct Case {
        char const* what;
        // Each case puts one value out of range and keeps the others ordinary, so the error can be
        // traced to that value. In the last one, pts + dur exceeds INT64_MAX.
        long long start, pts, dur;
    } const cases[] = {
        {"window start", late, 0, 48000},
        {"cue start", 0, late, 48000},
        {"cue end", 0, 48000, INT64_MAX},
    };
    for (auto const& k : cases) {
        SCOPED_TRACE(k.what);
        TranscodeCommand request{};
        auto* c = new CompProbe<VttOut>(&request);
        quarlo::GenericGraph graph("vtt");
        graph.AddComponent(c);
        GraphMessage* m = comp_caption(k.pts, {'x'}, 2, 2, k.dur);
        m->tm = std::make_shared<APTimeMarker>();
        m->tm->start = k.start;
        std::string error = quarlo_test::error_text([&] { c->Consume(m); });
        EXPECT_NE(error.find("beyond the clock's range"), std::string::npos) << error;
        c->Cleanup();
        // A rejected frame must leave no trace: even after Cleanup, no track is reported.
        EXPECT_EQ(request.vttMask, 0u) << "no document begun";
        cleanup(request);
    }
}

// Text frames as they come: a TTML cue (WebVTT cue text with its own
// markup), plain text from a decoder with "&", "<", "-->" and blank lines,
// cue text that is already escaped. Each is one cue whose text ffmpeg's
// webvtt demuxer and decoder read back whole.
TEST(VttOutTest, CueTextEscapedAndKeptInOneCue) {
    // The two line breaks in a row would form a blank line, which ends a cue in WebVTT, so they
    // must be reduced to one.
    std::string const ttml =
        "<tt xmlns=\"http://www.w3.org/ns/ttml\"><body><div><p begin=\"00:00:01.000\" end=\"00:00:02.000\">"
        "if a &lt; b then<br/><br/>x --&gt; y &amp; z</p></div></body></tt>";
    auto converter = quarlo::create_ttml_converter(0, 0);
    converter->Convert(ttml.data(), ttml.size(), "");
    std::shared_ptr<APFrame> const ttmlCue = converter->PopFrontFrameText(0);
    ASSERT_TRUE(ttmlCue);
    struct Case {
        // Blank and whitespace-only lines are expected to vanish, a settings line is not text, and
        // existing entities must not be escaped twice: "&amp;" has to come back as "&".
        std::string payload;
        char const* text;  // as ffmpeg decodes the cue
    } const cases[] = {
        {std::string(reinterpret_cast<char const*>(ttmlCue->data.bytes()), ttmlCue->data.size()),
         "if a < b then\nx --> y & z"},
        {"if a < b then\n\nx --> y & z", "if a < b then\nx --> y & z"},
        {"-->line:90%\r\n\r\nAT&T <3\r\n  \r\nbye\r\n\r\n", "AT&T <3\nbye"},
        {"-->no lf", "-->no lf"},
        {"<i>it</i> &amp; so &lt;b&gt;", "it & so <b>"},
    };
    TranscodeCommand request{};
    auto* c = new CompProbe<VttOut>(&request);
    quarlo::GenericGraph graph("vtt");
    graph.AddComponent(c);
    long long pts = 0;
    for (Case const& k : cases) {
        // Cues start at 2, 4, 6, 8 and 10 s and last one second, so none overlap.
        c->Consume(comp_caption(pts += 96000, CompBytes(k.payload.begin(), k.payload.end()), 2, 2, 48000));
    }
    c->Cleanup();
    ASSERT_NE(request.vtt[2], nullptr);
    // The text is copied because cleanup releases the request's buffer.
    std::string const doc = request.vtt[2];
    cleanup(request);

    captions_test::Scratch dir;
    std::string const path = dir.path("escaped.vtt");
    std::ofstream(path) << doc;
    std::string srt;
    ASSERT_EQ(runCommand({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-c:s", "text", "-f", "srt", "-"}, &srt), 0)
        << srt;
    // SubRip cues: number, times, text lines, a blank line.
    std::vector<std::string> texts;
    // The added line feed makes sure that the last cue also ends in a blank line.
    std::istringstream in(captions_test::without_cr(srt) + "\n");
    for (std::string line; std::getline(in, line);) {
        // SubRip times contain a comma, as in 00:00:02,000. Requiring it keeps a stray text line
        // such as "x --> y & z" from being counted as a cue.
        if (line.find(" --> ") == std::string::npos || line.find(',') == std::string::npos) continue;
        std::string text;
        while (std::getline(in, line) && !line.empty()) text += (text.empty() ? "" : "\n") + line;
        texts.push_back(text);
    }
    // A cue split by a blank line would lose text or change the count; equal counts also keep the
    // indexing below within bounds.
    ASSERT_EQ(texts.size(), std::size(cases)) << doc << "\n" << srt;
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i], cases[i].text) << "case " << i << "\n" << doc;
}

// ---- Caption export --------------------------------------------------------------

TEST(CCExportTest, FilesFollowTheExportPath) {
    captions_test::Scratch dir;
    std::string const here = std::filesystem::current_path().string();
    struct Case {
        std::string path;    // "export_ttml_file"; "" = no setting
        std::string folder;  // "export_folder"; "" = no setting
        std::string prefix;  // "mp4_writer_output_prefix"
        std::vector<std::string> files;  // in the order written; in dir, else in a folder of their own
    };
    // A file path wins over the folder and supplies the base name, and then the SRT is written
    // first. With a folder, a plain prefix is used in the names, but one holding a path ("../exp")
    // falls back to the default names. With neither setting, the files get a folder of their own.
    std::vector<Case> const cases = {
        {dir.path("job"), dir.path("elsewhere"), "", {"job_cc1.srt", "job.ttml"}},
        {"", dir.path(""), "", {"output.ttml", "cc1.srt"}},
        {"", dir.path(""), "exp", {"exp.ttml", "exp_cc1.srt"}},
        {"", dir.path(""), "../exp", {"output.ttml", "cc1.srt"}},
        {"", "", "", {"output.ttml", "cc1.srt"}},
    };
    for (Case const& k : cases) {
        SCOPED_TRACE(k.path + "|" + k.folder + "|" + k.prefix);
        // Uploads are announced to the graph: the last file written remains.
        struct Uploads : QuarloComponent {
            Uploads() : QuarloComponent("uploads") {}
            void SetStr(char const* key, char const* value) override {
                if (std::string(key) == "uploadfile") files.push_back(value);
            }
            std::vector<std::string> files;
        };
        quarlo::GenericGraph graph("export");
        auto* c = new CompProbe<CCExport>();
        auto* uploads = new Uploads();
        graph.AddComponent(c);
        graph.AddComponent(uploads);
        // Empty settings are not sent at all, so these cases test a missing setting, not an empty
        // value.
        if (!k.path.empty()) c->SetStr("export_ttml_file", k.path.c_str());
        if (!k.folder.empty()) c->SetStr("export_folder", k.folder.c_str());
        if (!k.prefix.empty()) c->SetStr("mp4_writer_output_prefix", k.prefix.c_str());
        // 0xC8 0x49 is "HI" with parity. The erase one second later ends the cue.
        c->Consume(comp_caption(48000, comp_field1({0x94, 0x20, 0xC8, 0x49, 0x94, 0x2F}), 1));
        c->Consume(comp_caption(96000, comp_field1({0x94, 0x2C}), 1));
        EXPECT_EQ(c->out.size(), 2u);
        // Nothing lands in the working folder (here an empty one).
        std::string const cwd = dir.path("cwd");
        std::filesystem::create_directories(cwd);
        ASSERT_EQ(chdir(cwd.c_str()), 0);
        // Cleanup writes the files, so the working folder is switched just around it. The change
        // affects the whole process and is undone before the checks.
        c->Cleanup();
        ASSERT_EQ(chdir(here.c_str()), 0);
        EXPECT_TRUE(std::filesystem::is_empty(cwd));
        ASSERT_EQ(uploads->files.size(), 2u);
        // When no location is set, the expected folder is taken from the first file, so the loop
        // then proves that both files share it.
        std::filesystem::path const own = std::filesystem::path(uploads->files[0]).parent_path();
        bool const inDir = !k.path.empty() || !k.folder.empty();
        for (size_t i = 0; i < 2; ++i) {
            std::filesystem::path const written(uploads->files[i]);
            EXPECT_EQ(written.filename().string(), k.files[i]);
            // The comparison is by the folder itself, not its spelling, so a trailing slash does
            // not matter.
            EXPECT_TRUE(std::filesystem::equivalent(written.parent_path(), inDir ? dir.path("") : own.string()));
            EXPECT_TRUE(std::filesystem::exists(written));
        }
        // The SRT is file 0 in the first case and file 1 in the others.
        EXPECT_NE(captions_test::read_text(uploads->files[k.files[0].ends_with(".srt") ? 0 : 1]).find("HI"),
                  std::string::npos);
        // Several cases write the same names into the same folder; leftovers could make a later
        // case pass wrongly. The files go first because remove deletes a folder only when it is
        // empty.
        for (auto const& f : uploads->files) std::filesystem::remove(f);
        if (!inDir) std::filesystem::remove(own);
    }
}

// ---- MPEG-2 caption scan -----------------------------------------------------------

TEST(CaptionScanTest, FindsCaptionUserDataOnlyWithTheProcessFlag) {
    CompProbe<CaptionScan> scan;
    // Starting at -1 shows that the 0 checked below was really written by QueryInt.
    long long found = -1;
    auto picture = [](CompBytes const& userData) {
        // A picture start code with two header bytes, followed by the user data start code 00 00
        // 01 B2.
        CompBytes b = {0, 0, 1, 0x00, 0x12, 0x34, 0, 0, 1, 0xB2};
        b.insert(b.end(), userData.begin(), userData.end());
        GraphMessage* m = comp_message(0, b);
        m->vi = std::make_shared<APVideoCodecInfo>();
        m->vi->codecID = AV_CODEC_ID_MPEG2VIDEO;
        return m;
    };
    // After the "GA94" identifier and type 3 comes 0x01: one triplet, with the process flag 0x40
    // clear. The triplet is FC 94 20, and the next start code closes the user data.
    CompBytes const clear = {'G', 'A', '9', '4', 0x03, 0x01, 0xFF, 0xFC, 0x94, 0x20, 0xFF, 0, 0, 1, 0};
    CompBytes set = clear;
    // 0x41 is the same count with the flag set; no other byte differs, so the flag alone decides
    // the result.
    set[5] = 0x41;
    scan.Consume(picture(clear));
    ASSERT_TRUE(scan.QueryInt("foundCaptions", found));
    EXPECT_EQ(found, 0);
    scan.Consume(picture(set));
    ASSERT_TRUE(scan.QueryInt("foundCaptions", found));
    EXPECT_EQ(found, 1);
    // An unknown key is refused, whereas foundCaptions is answered even while it is still 0.
    EXPECT_FALSE(scan.QueryInt("other", found));
    EXPECT_EQ(scan.out.size(), 2u);
}
