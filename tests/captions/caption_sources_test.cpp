// Caption sources of file jobs: the TTML component (tracks, media indices,
// insertion in time, input captions replaced) and the SCC/SC2/CCP caption
// file source (timing, frame-rate estimate, payloads, errors), with an SCC
// file decoded by ffmpeg to the same text as by the engine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "caption_files_fuzz.h"
#include "captions/captionparser.h"
#include "captions/scc_captions.h"
#include "captions/ttml_converter.h"
#include "captions_test_support.h"
#include "core/utils.h"
#include "media/aplofile.h"
#include "support/test_support.h"

namespace {

// Keeps what a component passes on and the graph settings it sends.
template <class C>
class SourceProbe : public C {
public:
    // The probe holds a reference to each message it was passed and gives it back here. Pointers
    // taken from out are therefore good for as long as the component lives.
    ~SourceProbe() override {
        for (GraphMessage* m : out) m->Decref();
    }
    void Put(GraphMessage* m) override { out.push_back(m); }
    std::vector<GraphMessage*> out;
};

// Stands in the graph beside the component under test and records string settings as "key=value"
// in order of arrival. It has to be added before the files are set and Init runs, or it could miss
// some.
struct SourceSettings : QuarloComponent {
    SourceSettings() : QuarloComponent("settings") {}
    void SetStr(char const* key, char const* value) override { seen.push_back(std::string(key) + "=" + value); }
    std::vector<std::string> seen;
};

// Makes a video message on media index 0 whose pts counts samples at the given rate, so 48000 is
// one second. Tests turn it into a caption message by dropping vi and setting ci. They pass it to
// Consume and do not release it themselves.
GraphMessage* source_message(long long pts, int rate = 48000) {
    auto* m = new GraphMessage();
    m->ai = std::make_shared<APAudioCodecInfo>();
    m->ai->sampleRate = static_cast<uint32_t>(rate);
    m->frame = std::make_shared<APFrame>();
    m->frame->pts = m->frame->dts = pts;
    m->frame->mediaIndex = 0;
    m->vi = std::make_shared<APVideoCodecInfo>();
    return m;
}

std::string source_ttml(std::string const& divs) {
    return "<tt xmlns=\"http://www.w3.org/ns/ttml\"><body>" + divs + "</body></tt>";
}

// A null lang leaves the attribute out altogether, which differs from an empty one. The end is
// fixed at 9 s, so begin has to lie before that; the default of 1 s gives a cue of 8 s.
std::string source_div(char const* lang, char const* text, char const* begin = "00:00:01.000") {
    return std::string("<div") + (lang ? std::string(" xml:lang=\"") + lang + "\"" : "") + "><p begin=\"" + begin +
           "\" end=\"00:00:09.000\">" + text + "</p></div>";
}

Json::Value source_files(std::vector<std::pair<std::string, std::string>> const& files) {
    Json::Value v(Json::arrayValue);
    for (auto const& [path, lang] : files) {
        Json::Value f;
        f["file_path"] = path;
        f["lang"] = lang;
        v.append(f);
    }
    return v;
}

}  // namespace

TEST(TTMLConverterTest, TracksFromSeveralFilesAndInsertionInTime) {
    captions_test::Scratch dir;
    std::ofstream(dir.path("a.ttml")) << source_ttml(source_div("fr", "Bonjour") + source_div(nullptr, "中文"));
    std::ofstream(dir.path("b.ttml")) << source_ttml(source_div(nullptr, "Hello", "00:00:02.000"));
    quarlo::GenericGraph graph("ttml");
    auto* c = new SourceProbe<TTMLConverter>();
    auto* settings = new SourceSettings();
    graph.AddComponent(c);
    graph.AddComponent(settings);
    // Indices 0 and 1 are taken by the input, so the tracks made from the files must start at 2.
    graph.tracks_.note(0, MediaIndexProvider::E_VIDEO_TRACK);
    graph.tracks_.note(1, MediaIndexProvider::E_CAPTION_TRACK);
    long long q = -1;
    // Before SetJSON there is no one to answer the query, so it reports false and leaves the
    // component usable.
    EXPECT_FALSE(c->QueryInt("suppress6708cc", q)) << "no converter yet";
    c->SetJSON("ttml_files", source_files({{dir.path("a.ttml"), ""}, {dir.path("b.ttml"), "en"}}));
    c->Init();
    ASSERT_EQ(c->caption_infos().size(), 4u);
    std::vector<int> types, indices;
    for (auto const& ci : c->caption_infos()) {
        types.push_back(ci->subtype);
        indices.push_back(ci->mediaIndex);
    }
    // One 608 track (subtype 1) comes first, then a text track (subtype 2) for each div: two from
    // a.ttml and one from b.ttml. The 608 track takes index 2 and the text tracks 3 to 5.
    EXPECT_EQ(types, (std::vector<int>{1, 2, 2, 2}));
    EXPECT_EQ(indices, (std::vector<int>{2, 3, 4, 5}));
    EXPECT_EQ(c->chosen_608_track(), 0) << "the first of the fully converted tracks";
    // The Chinese div on index 4 has no language from its div or its file entry, so no setting is
    // sent for it. The "en" on index 5 comes from the file list, as the div in b.ttml names none.
    EXPECT_EQ(settings->seen, (std::vector<std::string>{"cms_subtitle3_lang=fr", "cms_subtitle5_lang=en"}));

    // The input's own cc_data goes; what is due goes before the message.
    GraphMessage* cc = source_message(0);
    cc->vi.reset();
    cc->ci = std::make_shared<APCaptionInfo>();
    cc->ci->mediaIndex = 1;
    cc->frame->mediaIndex = 1;
    c->Consume(cc);
    EXPECT_TRUE(c->out.empty());
    // One sample short of the cue's start at 48000, so this message must pass alone.
    c->Consume(source_message(47999));
    ASSERT_EQ(c->out.size(), 1u) << "nothing due before 1 s";
    GraphMessage* video = source_message(48000);
    c->Consume(video);
    ASSERT_EQ(c->out.size(), 5u);
    std::vector<std::string> got;
    // Entry 0 is the earlier message, entries 1 to 3 are the captions, and entry 4 is the message
    // that made them due.
    for (size_t i = 1; i < 4; ++i) {
        GraphMessage const* m = c->out[i];
        EXPECT_EQ(m->frame->pts, 48000);
        EXPECT_EQ(m->frame->dts, 48000);
        EXPECT_EQ(m->frame->mediaIndex, m->ci->mediaIndex);
        EXPECT_EQ(m->ai, video->ai);
        got.push_back(std::to_string(m->ci->mediaIndex) + ":" + (m->ci->subtype == 2 ? "text" : "608"));
    }
    // Text cues come before the 608 frame even though its media index is lower. The Chinese cue
    // has a text frame but no 608 track of its own.
    EXPECT_EQ(got, (std::vector<std::string>{"3:text", "4:text", "2:608"}));
    // From 1 s to 9 s is 8 s, counted in samples like pts.
    EXPECT_EQ(c->out[1]->frame->dur, 8u * 48000);
    EXPECT_EQ(c->out[4], video);
    c->Consume(source_message(96000));
    // Two more entries: the text cue on index 5 and the message itself. The 608 track was taken
    // from the first file, so this cue gives no 608 frame.
    EXPECT_EQ(c->out.size(), 7u) << "the second file's cue at 2 s";
    EXPECT_EQ(c->out[5]->ci->mediaIndex, 5);
}

TEST(TTMLConverterTest, ChineseOnlySuppressionAndErrors) {
    captions_test::Scratch dir;
    std::ofstream(dir.path("zh.ttml")) << source_ttml(source_div("zh", "中文"));
    std::ofstream(dir.path("en.ttml")) << source_ttml(source_div(nullptr, "Hi"));
    std::ofstream(dir.path("empty.ttml")) << source_ttml("");
    std::ofstream(dir.path("bad.ttml")) << "<tt><body>";
    {
        quarlo::GenericGraph graph("ttml");
        auto* c = new SourceProbe<TTMLConverter>();
        graph.AddComponent(c);
        c->SetJSON("ttml_files", source_files({{dir.path("zh.ttml"), ""}}));
        c->Init();
        ASSERT_EQ(c->caption_infos().size(), 1u);
        EXPECT_EQ(c->caption_infos().front()->subtype, 2);
        // Chinese text has no place in the 608 character set, so no track qualifies and -1 stands
        // for none; the text track is made all the same.
        EXPECT_EQ(c->chosen_608_track(), -1);
        c->Consume(source_message(48000));
        ASSERT_EQ(c->out.size(), 2u);
        EXPECT_EQ(c->out[0]->ci, c->caption_infos().front());
    }
    {
        quarlo::GenericGraph graph("ttml");
        auto* c = new SourceProbe<TTMLConverter>();
        graph.AddComponent(c);
        graph.tracks_.note(0, MediaIndexProvider::E_CAPTION_TRACK);
        // Set before the files on purpose: the converter does not exist yet, so the component has
        // to keep the value and hand it on when SetJSON creates one. The query below confirms that
        // it arrived.
        c->SetInt("suppress6708cc", 1);
        c->SetJSON("ttml_files", source_files({{dir.path("en.ttml"), ""}}));
        long long q = 0;
        ASSERT_TRUE(c->QueryInt("suppress6708cc", q));
        EXPECT_EQ(q, 1);
        c->Init();
        // This message and the video message after it both carry media index 0; what gets this one
        // removed is that it is a caption message.
        GraphMessage* cc = source_message(0);
        cc->ci = std::make_shared<APCaptionInfo>();
        cc->ci->mediaIndex = 0;
        cc->vi.reset();
        c->Consume(cc);
        c->Consume(source_message(48000));
        ASSERT_EQ(c->out.size(), 2u) << "input cc_data removed, no 608 frames, the text cue";
        EXPECT_EQ(c->out[0]->ci->subtype, 2);
    }
    quarlo_test::LogCapture logs;
    struct Case {
        Json::Value files;
        char const* error;
    } const cases[] = {
        {[] { Json::Value v(Json::arrayValue); v.append(Json::Value(Json::objectValue)); return v; }(), "Invalid TTML input"},
        {source_files({{dir.path("empty.ttml"), ""}}), "Invalid or empty TTML file"},
        {source_files({{dir.path("bad.ttml"), ""}}), "Unable to parse TTML"},
        {source_files({{dir.path("none.ttml"), ""}}), "Unable to open TTML file"},
    };
    // The files are read and converted inside SetJSON, so the errors come from there, before Init
    // and without a graph around the component.
    for (auto const& k : cases) {
        TTMLConverter c;
        std::string const e = quarlo_test::error_text([&] { c.SetJSON("ttml_files", k.files); });
        EXPECT_NE(e.find(k.error), std::string::npos) << k.error << ": " << e;
    }
}

// ---- SCC files -------------------------------------------------------------------

namespace {

// The result is copied out of the component, because the graph it belongs to ends with scc_read.
struct SccRun {
    std::vector<long long> times;  // ms
    std::vector<std::string> payloads;
    double fps = 0;
};

// SetStr names the file and Init reads it, so both a missing name and a bad file are reported from
// this function. Callers that expect an error wrap the whole call.
SccRun scc_read(std::string const& path) {
    quarlo::GenericGraph graph("scc");
    auto* c = new SourceProbe<SCCCaptions>();
    graph.AddComponent(c);
    c->SetStr("scc_file", path.c_str());
    c->Init();
    SccRun r;
    r.fps = c->frame_rate();
    for (auto const& f : c->frames()) {
        r.times.push_back(f->pts);
        r.payloads.push_back(quarlo::to_hex(f->data.bytes(), f->data.size()));
    }
    return r;
}

}  // namespace

TEST(SCCCaptionsTest, FileKindsTimingAndPayloads) {
    captions_test::Scratch dir;
    struct Case {
        char const* name;
        std::string content;
        std::vector<long long> times;
        std::vector<std::string> payloads;
        // Words on a line follow one frame apart: at 29.97 fps the second is due 33 ms after the
        // first. Frame 15 is 500.5 ms, so 2:15 gives 2501. In b.ccp the added line at 3:29 raises
        // the estimate to 30 and moves that same first line to 2500, so times can be fixed only
        // after the whole file is read.
        double fps;
    } const cases[] = {
        {"a.scc", "Scenarist_SCC V1.0\n\n00:00:01:00\t9420 9420\n", {1000, 1033},
         {"96690c00000000720 1fc9420", "96690c00000000720 1fc9420"}, 29.97},
        {"a.SC2", "Scenarist_SCC V1.0\n\n00:00:01:00\t9420\n", {1000}, {"96690c00000000720 1fd9420"}, 29.97},
        {"a.ccp", "quarlo cc_data_pkts\n00:00:02:15\tfc9420\n", {2501}, {"96690c00000000720 1fc9420"}, 29.97},
        {"b.ccp", "quarlo cc_data_pkts\n00:00:02:15\tfc9420\n00:00:03:29\tfd1520\n", {2500, 3967},
         {"96690c00000000720 1fc9420", "96690c00000000720 1fd1520"}, 30},
        {"c.scc", "Scenarist_SCC V1.0\n\nno tab here\n00:00:0x\t9420\n00:00:01;02\tc8 49zz\n", {1067, 1100},
         {"96690c00000000720 1fc00c8", "96690c00000000720 1fc4900"}, 29.97},
    };
    // The extension decides the kind whatever its letter case: .scc words become FC triplets, .SC2
    // words FD, and .ccp lines bring their own type byte. In c.scc the two lines without a tab or
    // a proper timecode are skipped, the short word c8 reads as 00c8, and the bad characters of
    // 49zz read as zeros.
    for (auto const& k : cases) {
        SCOPED_TRACE(k.name);
        std::string const path = dir.path(k.name);
        std::ofstream(path) << k.content;
        quarlo_test::LogCapture logs;
        SccRun r = scc_read(path);
        EXPECT_EQ(r.times, k.times);
        std::vector<std::string> expected;
        // The literals contain a space that to_hex does not write. The loop takes a copy since the
        // cases are const.
        for (std::string p : k.payloads) {
            p.erase(std::remove(p.begin(), p.end(), ' '), p.end());
            expected.push_back(p);
        }
        EXPECT_EQ(r.payloads, expected);
        EXPECT_DOUBLE_EQ(r.fps, k.fps);
    }
}

TEST(SCCCaptionsTest, BadFilesAndOneFramePerMessage) {
    captions_test::Scratch dir;
    quarlo_test::LogCapture logs;
    std::ofstream(dir.path("v2.scc")) << "Scenarist_SCC V2.0\n";
    std::ofstream(dir.path("empty.scc")) << "";
    std::ofstream(dir.path("x.scc")) << "quarlo cc_data_pkts\n";
    // The first line has to fit the extension: the last case has a header that is valid for .ccp
    // but is refused in a .scc file. An empty name is rejected before any file is opened.
    struct Case {
        std::string path;
        char const* error;
    } const cases[] = {
        {"", "No SCC filename specified"},
        {dir.path("none.scc"), "Unable to read SCC Captions file"},
        {dir.path("empty.scc"), "Premature EOF reading SCC file"},
        {dir.path("v2.scc"), "Unknown SCC version: Scenarist_SCC V2.0"},
        {dir.path("x.scc"), "Unknown SCC version: quarlo cc_data_pkts"},
    };
    for (auto const& k : cases) {
        std::string const e = quarlo_test::error_text([&] { scc_read(k.path); });
        EXPECT_NE(e.find(k.error), std::string::npos) << k.error << ": " << e;
    }

    // Three words due at once leave one per passing message.
    std::ofstream(dir.path("three.scc")) << "Scenarist_SCC V1.0\n\n00:00:00:00\t9420 9420 942f\n";
    quarlo::GenericGraph graph("scc");
    graph.tracks_.note(0, MediaIndexProvider::E_VIDEO_TRACK);
    auto* c = new SourceProbe<SCCCaptions>();
    graph.AddComponent(c);
    c->SetStr("scc_file", dir.path("three.scc").c_str());
    c->Init();
    ASSERT_TRUE(c->caption_info());
    EXPECT_EQ(c->caption_info()->mediaIndex, 1);
    for (int i = 0; i < 4; ++i) c->Consume(source_message(48000LL * i));
    // Four messages and three captions. At the second message, 48000, the words at 33 ms and 67 ms
    // are both due, but the latter waits for the third message.
    ASSERT_EQ(c->out.size(), 7u);
    std::vector<long long> pts;
    for (GraphMessage* m : c->out) {
        if (m->IsCaption()) pts.push_back(m->frame->pts);
    }
    // Captions keep their own times, 33 * 48 = 1584 and 67 * 48 = 3216, and do not take the pts of
    // the message that released them.
    EXPECT_EQ(pts, (std::vector<long long>{0, 33 * 48, 67 * 48})) << "ms to the 48 kHz clock, one per message";
}

// Files as editors save them: a UTF-8 byte order mark, CR LF line ends, a
// line longer than a read buffer. Each reads as the plain file does.
TEST(SCCCaptionsTest, ByteOrderMarkCrLfAndLongLinesReadAsPlainFiles) {
    captions_test::Scratch dir;
    std::string const plain = "Scenarist_SCC V1.0\n\n00:00:01:00\t9420 9420 94ae 94ae 9470 9470 c849 942f 942f\n\n"
                              "00:00:03:00\t942c 942c\n";
    std::string crlf;
    for (char ch : plain) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    std::string longLine = "00:00:05:00\t";
    // 600 words of five characters after the timecode make a line of about 3000 characters.
    for (int i = 0; i < 600; ++i) longLine += "9420 ";
    // In the .ccp literal the escape for the last mark byte ends at the q. A header starting with
    // a hex digit such as c would be swallowed by the escape and need a separate literal, as the
    // other cases have.
    struct Case {
        char const* name;
        std::string content;
        std::string same;  // the file it reads like
    } const cases[] = {
        {"bom.scc", "\xEF\xBB\xBF" + plain, plain},
        {"crlf.scc", crlf, plain},
        {"bom_crlf.scc", "\xEF\xBB\xBF" + crlf, plain},
        {"bom.ccp", "\xEF\xBB\xBFquarlo cc_data_pkts\r\n00:00:02:15\tfc9420\r\n", "quarlo cc_data_pkts\n00:00:02:15\tfc9420\n"},
        {"long.scc", plain + longLine + "\n", ""},
    };
    for (auto const& k : cases) {
        SCOPED_TRACE(k.name);
        std::string const path = dir.path(k.name);
        std::ofstream(path, std::ios::binary) << k.content;
        SccRun const r = scc_read(path);
        // An empty same marks the long file, which is counted and not compared: 9 + 2 words from
        // the plain part and 600 from the long line.
        if (k.same.empty()) {
            EXPECT_EQ(r.times.size(), 11u + 600u) << "every word of the long line";
            continue;
        }
        std::string const plainPath = dir.path(std::string("plain_") + k.name);
        std::ofstream(plainPath, std::ios::binary) << k.same;
        SccRun const expected = scc_read(plainPath);
        // Without this, two reads that both found nothing would count as equal.
        EXPECT_FALSE(r.times.empty());
        EXPECT_EQ(r.times, expected.times);
        EXPECT_EQ(r.payloads, expected.payloads);
        EXPECT_DOUBLE_EQ(r.fps, expected.fps);
    }
}

// Timecodes far beyond any stream: no overflow on the way to the sample
// clock; numbers no integer holds are no timecode.
TEST(SCCCaptionsTest, HugeTimecodesStayInRange) {
    captions_test::Scratch dir;
    quarlo_test::LogCapture logs;
    std::string const path = dir.path("huge.scc");
    std::ofstream(path) << "Scenarist_SCC V1.0\n\n00:00:01:00\t9420\n2147483647:59:59:29\t942c\n"
                           "99999999999:00:00:00\t9420\n-1:00:00:00\t9420\n00:00:02:+1\t9420\n";
    quarlo::GenericGraph graph("scc");
    graph.tracks_.note(0, MediaIndexProvider::E_VIDEO_TRACK);
    auto* c = new SourceProbe<SCCCaptions>();
    graph.AddComponent(c);
    c->SetStr("scc_file", path.c_str());
    c->Init();
    // The first two timecodes give one word each. Of the others, one has hours too large for an
    // integer, and two carry a sign, which is refused in any field, even as +1.
    ASSERT_EQ(c->frames().size(), 2u) << "the last three lines hold no timecode";
    EXPECT_TRUE(logs.logged("Unable to parse timecode in SCC file: 99999999999:00:00:00"));
    EXPECT_TRUE(logs.logged("Unable to parse timecode in SCC file: -1:00:00:00"));
    long long const far = c->frames().back()->pts;
    // The hours are the largest 32-bit value, so the sum needs 64-bit arithmetic from the first
    // multiplication. At 29.97 fps frame 29 would round to 968, so 967 also shows that the rate
    // was taken as 30.
    EXPECT_EQ(far, ((2147483647LL * 3600 + 59 * 60 + 59) * 1000) + 967) << "frame 29 at 30 fps";
    // At 48 kHz the far word is due at far * 48 on the sample clock.
    for (long long pts : {0LL, 48000LL, far * 48 - 1, far * 48}) c->Consume(source_message(pts));
    std::vector<long long> captions;
    for (GraphMessage* m : c->out) {
        if (m->IsCaption()) captions.push_back(m->frame->pts);
    }
    EXPECT_EQ(captions, (std::vector<long long>{48000, far * 48}));
}

TEST(SCCCaptionsTest, FfmpegDecodesTheFileToTheSameText) {
    captions_test::Scratch dir;
    std::string const path = dir.path("hi.scc");
    std::ofstream(path) << "Scenarist_SCC V1.0\n\n00:00:01:00\t9420 9420 94ae 94ae 9470 9470 c849 942f 942f\n\n"
                           "00:00:03:00\t942c 942c\n";
    quarlo::GenericGraph graph("scc");
    auto* c = new SourceProbe<SCCCaptions>();
    graph.AddComponent(c);
    c->SetStr("scc_file", path.c_str());
    c->Init();
    CaptionParser parser;
    parser.collect = true;
    // Frame times are in milliseconds and the parser is given 48 kHz samples here, hence the
    // factor 48.
    for (auto const& f : c->frames()) parser.ParseCaptions(f->data.bytes(), f->data.size(), f->pts * 48);
    // The words are a pop-on caption in CEA-608: load, erase the hidden memory, go to row 15,
    // write, then show, with control codes sent twice but acted on once. c849 is HI with odd
    // parity, where H (48) needs the top bit and I (49) does not. The 942c at 3 s clears the
    // screen and closes the cue.
    auto const& cues = parser.doc.renderer().captions(1);
    ASSERT_EQ(cues.size(), 1u);
    EXPECT_EQ(cues.front().to_text(), "HI\n");

    std::string vtt;
    // An independent decoder reads the same file, so an error shared by this reader and this
    // parser would still show. The test needs ffmpeg on the machine and fails without it.
    ASSERT_EQ(runCommand({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "webvtt", "-"}, &vtt), 0) << vtt;
    // The newlines on both sides require HI to be a whole line of the cue, with no stray
    // characters from the control codes.
    EXPECT_NE(vtt.find("\nHI\n"), std::string::npos) << vtt;
}

// ---- Fuzz seed corpora ---------------------------------------------------------------

TEST(CaptionFilesFuzzTest, SeedCorporaRunClean) {
    quarlo_test::LogCapture logs;
    // Both corpora go through both harnesses, so TTML seeds also reach the SCC reader and the
    // other way round.
    for (char const* corpus : {"ttml_convert_fuzz", "scc_captions_fuzz"}) {
        std::filesystem::path const dir = std::string(VUSK_TEST_DATA_DIR) + "/captions/" + corpus;
        int files = 0;
        for (auto const& entry : std::filesystem::directory_iterator(dir)) {
            std::string const bytes = captions_test::read_text(entry.path().string());
            // The pointer refers into bytes, which stays alive and unchanged through both runs.
            auto const* data = reinterpret_cast<uint8_t const*>(bytes.data());
            // A broken property calls abort in the harness and ends the whole test program, so the
            // seed to blame is the one being run at that moment, not one printed by this
            // expectation.
            EXPECT_EQ(caption_files_fuzz::run_ttml(data, bytes.size()), 0) << entry.path();
            EXPECT_EQ(caption_files_fuzz::run_scc(data, bytes.size()), 0) << entry.path();
            ++files;
        }
        // An emptied corpus directory would otherwise pass without running a single input.
        EXPECT_GT(files, 0) << corpus;
    }
}
