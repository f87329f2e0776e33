// Burned-in diagnostic text. The prerendered test font paints each glyph's
// luma with the character's own code, so the lines are read back from the
// pictures by position. Also: FreeType glyph geometry, the font-file
// generator and reader with bad records, the font fallbacks, pass-through
// cases, the room check, settings and queries.
#include "video/debugoverlay.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "video/image_test_support.h"

using vusk_image_test::flat_picture;

namespace {

constexpr int kDovGlyphW = 8;   // the test font's glyph size
constexpr int kDovGlyphH = 12;

// A profile with a single ray, which makes w x h the size at which drawn pictures leave: with
// 712x400 a 1280x720 input comes out 400 rows high.
std::string dov_profile(int w, int h) {
    return R"({"rays":[{"preset":"fast","maxW":)" + std::to_string(w) + R"(,"maxH":)" + std::to_string(h) +
           R"(,"vKbps":800}]})";
}

// The text drawn with the test font at (x, y): one character per glyph.
std::string dov_read(AVFrame const& f, int x, int y, size_t count) {
    std::string s;
    for (size_t i = 0; i < count; ++i) {
        // Samples the middle of the 8x12 glyph cell, where luma equals the character's code. With
        // x = 10 the third character is read at column 10 + 16 + 4 = 30.
        s += static_cast<char>(vusk_clut_test::get(f, 0, x + static_cast<int>(i) * kDovGlyphW + 4, y + 6));
    }
    return s;
}

// Answers the source's questions the way a live source does.
class DovSource : public QuarloComponent {
public:
    DovSource() : QuarloComponent("source") {}
    // Knows a single key and returns false for the others, which leaves those questions
    // unanswered.
    bool QueryInt(char const* key, long long& out) override {
        if (std::string(key) != "sourceHasRealTimecodes") return false;
        out = 1;
        return true;
    }
};

// An overlay with the test font (the working folder holds it) and a queue
// behind it.
struct DovRig {
    explicit DovRig(Json::Value const& options, int ray = -1) : out(-1), c(options, ray) {
        c.outQ = &out;
        // No file can be loaded from this path, so Init has to fall back to the prerendered font
        // in the working folder. It must be set before Init, or the text would not have the glyph
        // codes that dov_read relies on.
        c.SetStr("overlayfont", "/nonexistent/font.ttf");
    }
    DovRig(int ray, char const* name) : out(-1), c(ray, name) {
        c.outQ = &out;
        c.SetStr("overlayfont", "/nonexistent/font.ttf");
    }
    // Releases messages a test left in the queue. This body runs before the members are destroyed,
    // so the queue is still usable here.
    ~DovRig() {
        while (auto* m = static_cast<GraphMessage*>(out.Get(-1))) m->Decref();
    }
    // The picture that leaves for a flat picture at pts (null when none).
    GraphMessage* pass(GraphMessage* m) {
        // Consume runs on the calling thread, so its result is already queued when Get asks for
        // it. The caller takes over the message and has to Decref it.
        c.Consume(m);
        return static_cast<GraphMessage*>(out.Get(-1));
    }
    GraphMessage* picture(int64_t pts, int w = 1280, int h = 720) {
        return pass(flat_picture(AV_PIX_FMT_YUV420P, w, h, pts, 50, 128, 128));
    }
    // Declared before the overlay so that it is destroyed after it: c.outQ points at this queue
    // for the overlay's whole life.
    Queue out;
    DebugOverlay c;
};

// Options with the filter on, so that only the lines named in keys are drawn. An empty list leaves
// just the operator message, which needs no key.
Json::Value dov_options(std::vector<char const*> const& keys) {
    Json::Value o(Json::objectValue);
    o["filter"] = 1;
    for (char const* k : keys) o[k] = 1;
    return o;
}

class DebugOverlayTest : public quarlo_test::LogCaptureTest {
protected:
    // The working folder belongs to the whole process, so the old one is remembered as an absolute
    // path and restored in TearDown. Rigs find the test font only while this folder is current.
    void SetUp() override {
        LogCaptureTest::SetUp();
        char here[PATH_MAX] = {};
        ASSERT_NE(nullptr, getcwd(here, sizeof here));
        cwd_ = here;
        ASSERT_EQ(0, chdir((std::string(VUSK_TEST_DATA_DIR) + "/video").c_str()));
    }
    void TearDown() override {
        // An absolute path works from wherever the test stopped, even from the images folder when
        // an assertion ended it there.
        EXPECT_EQ(0, chdir(cwd_.c_str()));
        LogCaptureTest::TearDown();
    }

private:
    std::string cwd_;
};

}  // namespace

TEST_F(DebugOverlayTest, FreeTypeGlyphsShareOneLineHeight) {
    FreeTypeLoader font;
    ASSERT_TRUE(font.LoadFont("", 30)) << "no default font";
    EXPECT_FALSE(font.font_path().empty());
    ASSERT_EQ(94u, font.glyphs().size());  // ' ' to '}'
    int const H = font.glyphs().begin()->second.height;
    EXPECT_GT(H, 30);
    for (auto const& g : font.glyphs()) {
        SCOPED_TRACE(std::string(1, static_cast<char>(g.first)));
        EXPECT_EQ(H, g.second.height);
        // A glyph is stored as a luma plane followed by two chroma planes, with odd sizes rounded
        // up. For 9x37 that is 333 luma bytes plus 5 * 38 = 190 chroma bytes, 523 in all.
        EXPECT_EQ(g.second.width * H + ((g.second.width + 1) / 2) * ((H + 1) & ~1), g.second.bytes);
        ASSERT_NE(nullptr, g.second.texture);
        // Covers the luma plane only; the chroma bytes behind it are not looked at.
        for (int i = 0; i < g.second.width * H; ++i) {
            ASSERT_GE(g.second.texture[i], 16);
            ASSERT_LE(g.second.texture[i], 236);
        }
    }
    // Characters outside 32 to 125 fall back to '?'.
    EXPECT_EQ(&font.GetChar('?'), &font.GetChar('~'));
    // Where char is signed this code is -23, so the lookup has to cope with negative values as
    // well as with those above 125.
    EXPECT_EQ(&font.GetChar('?'), &font.GetChar(static_cast<char>(0xe9)));
    EXPECT_NE(&font.GetChar('?'), &font.GetChar('A'));
    // The generator writes records the reader takes back unchanged.
    std::string const path = vusk_video_test::temp_path("font.dat");
    ASSERT_TRUE(font.WriteFontFile(path.c_str()));
    DebugOverlay reader(0, "reader");
    // Called without Init, so the glyphs compared below can only come from the file just written.
    reader.ReadFont(path.c_str());
    for (char c : {'A', 'g', '?', ' '}) {
        FontChar const& a = font.GetChar(c);
        FontChar const& b = reader.text_font().GetChar(c);
        // Must be fatal: the memcmp below reads a.bytes from both textures and would run past the
        // shorter one.
        ASSERT_EQ(a.bytes, b.bytes);
        EXPECT_EQ(0, std::memcmp(a.texture, b.texture, static_cast<size_t>(a.bytes)));
    }
    std::remove(path.c_str());
    // A font that FreeType cannot read.
    std::string const bogus = vusk_video_test::write_temp("bogus.ttf", "not a font", 10);
    FreeTypeLoader bad;
    // Unreadable font data gives false and two log lines rather than an exception, which is what
    // lets a caller try another font.
    EXPECT_FALSE(bad.LoadFont(bogus.c_str(), 30));
    EXPECT_TRUE(logged("Failed FT_New_Memory_Face"));
    EXPECT_TRUE(logged("Failed to read font"));
    std::remove(bogus.c_str());
}

TEST_F(DebugOverlayTest, BadFontFilesAreRefused) {
    // Builds one font-file record: a code byte, then width, height and byte count as four
    // little-endian bytes each, then the texture. That makes a 13 byte header. The declared byte
    // count and the real texture length are separate arguments, so a record can promise more than
    // it holds.
    auto record = [](int c, int w, int h, int bytes, int texture) {
        std::string r(1, static_cast<char>(c));
        for (int v : {w, h, bytes}) {
            for (int b = 0; b < 4; ++b) r += static_cast<char>((static_cast<uint32_t>(v) >> (8 * b)) & 0xff);
        }
        return r + std::string(static_cast<size_t>(texture), '\x10');
    };
    // The sizes follow the plane rule of the FreeType test: 10x10 needs 100 + 5 * 10 = 150 bytes
    // and 9x9 needs 81 + 5 * 10 = 131, so 100 and 121 are too few. The last case declares the
    // right 144 bytes for 8x12 but brings only 100.
    struct Case {
        char const* what;
        std::string bytes;
        char const* error;
    } const cases[] = {
        {"too wide", record('A', 101, 10, 2000, 2000), "width > 100 || height > 100 || bytes > 15000"},
        {"too many bytes", record('A', 10, 10, 15001, 15001), "width > 100 || height > 100 || bytes > 15000"},
        {"negative", record('A', -1, 10, 100, 100), "width > 100 || height > 100 || bytes > 15000"},
        {"texture too small", record('A', 10, 10, 100, 100), "cannot hold a 10x10 glyph"},
        {"odd size too small", record('A', 9, 9, 81 + 40, 121), "cannot hold a 9x9 glyph"},
        {"cut texture", record('A', 8, 12, 144, 100), "ends inside its texture"},
    };
    for (auto const& k : cases) {
        SCOPED_TRACE(k.what);
        std::string const path = vusk_video_test::write_temp("bad.dat", k.bytes.data(), k.bytes.size());
        DebugOverlay o(0, "reader");
        // Searches for a part of the message, since the full text may hold more than the expected
        // words.
        EXPECT_NE(std::string::npos, quarlo_test::error_text([&] { o.ReadFont(path.c_str()); }).find(k.error));
        std::remove(path.c_str());
    }
    // A record cut inside its header ends the file quietly.
    std::string const head = record('A', 8, 12, 144, 144) + record('B', 8, 12, 144, 0).substr(0, 7);
    std::string const path = vusk_video_test::write_temp("head.dat", head.data(), head.size());
    DebugOverlay o(0, "reader");
    o.ReadFont(path.c_str());
    // Only 7 of the second record's 13 header bytes are there. The complete record before it has
    // to stay loaded.
    EXPECT_EQ(8, o.text_font().GetChar('A').width);
    std::remove(path.c_str());
    EXPECT_EQ("Unable to open font file", quarlo_test::error_text([&] { o.ReadFont("/nonexistent/font_i420.dat"); }));
}

TEST_F(DebugOverlayTest, InitFallsBackToTheFontFileOrFails) {
    DovRig rig(dov_options({"pts"}));
    rig.c.Init();
    // The first message belongs to the bad overlayfont path. The overlay then goes on with the
    // prerendered font, whose 12 row glyphs are checked below.
    EXPECT_TRUE(logged("Unable to open font file"));
    EXPECT_TRUE(logged("Font Failed To Load"));
    EXPECT_FALSE(rig.c.large_font_loaded());
    EXPECT_EQ(kDovGlyphH, rig.c.text_font().GetChar('A').height);
    // With neither the configured font nor the fallback within reach, Init has nothing left to
    // draw with and must raise an error.
    ASSERT_EQ(0, chdir("images"));  // no font file here
    DovRig none(dov_options({"pts"}));
    std::string const text = quarlo_test::error_text([&] { none.c.Init(); });
    // Goes back before the result is compared, so a wrong text cannot leave the rest of the test
    // in the images folder.
    ASSERT_EQ(0, chdir(".."));
    EXPECT_EQ("Unable to open font file", text);
}

TEST_F(DebugOverlayTest, PassesSmallStreamsAndStreamsWithoutAProfile) {
    DovRig rig(dov_options({"pts"}));
    rig.c.Init();
    GraphMessage* in = flat_picture(AV_PIX_FMT_YUV420P, 1280, 720, 48000, 50, 128, 128);
    GraphMessage* out = rig.pass(in);
    // The same pointer coming back means that the message was passed on as it is, not replaced by
    // one with a drawn picture.
    EXPECT_EQ(in, out);  // no profile yet
    out->Decref();
    // A 640x360 ray is too small for the text, while the room test below still gets its lines at
    // 712x400.
    rig.c.SetStr("profileStr", dov_profile(640, 360).c_str());
    in = flat_picture(AV_PIX_FMT_YUV420P, 640, 360, 48000, 50, 128, 128);
    out = rig.pass(in);
    EXPECT_EQ(in, out);
    out->Decref();
    rig.c.SetInt("overlayenabled", 0);
    in = flat_picture(AV_PIX_FMT_YUV420P, 1280, 720, 48000, 50, 128, 128);
    out = rig.pass(in);
    EXPECT_EQ(in, out);
    out->Decref();
}

TEST_F(DebugOverlayTest, DrawsTheTimingLinesFromTheBottomUp) {
    quarlo::GenericGraph g("live");
    g.AddComponent(new DovSource());
    DovRig rig(dov_options({"opts", "timecode", "pts", "id"}));
    // Through the graph the overlay can reach DovSource, which says that the source has real
    // timecodes.
    rig.c.graph = &g;
    rig.c.Init();
    rig.c.SetStr("profileStr", dov_profile(1280, 720).c_str());
    rig.c.SetStr("cms_dralox_id", "abc");
    // At 48000 ticks a second this pts is 3661 seconds, which the PTS line shows as 1:01:01.000.
    GraphMessage* in = flat_picture(AV_PIX_FMT_YUV420P, 1280, 720, 175728000, 50, 128, 128);
    // Drawn in 90 kHz units: 48000 * 90000 / 48000 = 90000.
    in->meta["original_pts"] = 48000;
    // One byte each for hours, minutes, seconds and frames, so this reads 1:02:03;04.
    in->meta["timecode"] = 0x01020304;
    GraphMessage* out = rig.pass(in);
    ASSERT_NE(nullptr, out);
    AVFrame const& f = *out->frame->avfrm;
    // Each line takes the glyph height and a gap of 10 rows, 22 in all. On 720 rows the lines
    // start at 698, 676, 654 and 632, counted from the bottom up.
    int const step = kDovGlyphH + 10;
    EXPECT_EQ("Original PTS: 90000", dov_read(f, 10, 720 - step, 19));
    EXPECT_EQ("Timecode: 1:02:03;04", dov_read(f, 10, 720 - 2 * step, 20));
    EXPECT_EQ("PTS: 1:01:01.000", dov_read(f, 10, 720 - 3 * step, 16));
    EXPECT_EQ("Dralox ID: abc", dov_read(f, 10, 720 - 4 * step, 14));
    EXPECT_EQ(50u, vusk_clut_test::get(f, 0, 500, 300));  // the rest is untouched
    out->Decref();
    // A negative pts draws no PTS line: the id moves down.
    out = rig.picture(-100);
    // This picture has no original_pts or timecode either, so the id gets the lowest place: a line
    // that is not drawn leaves no gap.
    EXPECT_EQ("Dralox ID: abc", dov_read(*out->frame->avfrm, 10, 720 - step, 14));
    out->Decref();
    // A timecode with its calendar date above bit 31 shows its time of day.
    in = flat_picture(AV_PIX_FMT_YUV420P, 1280, 720, 175728000, 50, 128, 128);
    // The low 32 bits are the same 0x01020304 as above. The value needs the 64-bit type, and
    // reading it as a 32-bit number would fail or lose the date.
    in->meta["timecode"] = Json::Int64(0x07E8030501020304LL);  // 2024-03-05 01:02:03;04
    out = rig.pass(in);
    ASSERT_NE(nullptr, out);
    EXPECT_EQ("Timecode: 1:02:03;04", dov_read(*out->frame->avfrm, 10, 720 - step, 20));
    out->Decref();
    // One that is no number draws no line.
    in = flat_picture(AV_PIX_FMT_YUV420P, 1280, 720, 175728000, 50, 128, 128);
    in->meta["timecode"] = "01:02:03;04";
    out = rig.pass(in);
    ASSERT_NE(nullptr, out);
    // PTS in the lowest place shows that the text timecode was skipped without reserving a row or
    // stopping the lines after it.
    EXPECT_EQ("PTS: 1:01:01.000", dov_read(*out->frame->avfrm, 10, 720 - step, 16));
    out->Decref();
}

TEST_F(DebugOverlayTest, FilterDrawsOnlyTheListedLinesAndMissingGlyphsAsQuestionMarks) {
    DovRig rig(dov_options({"cpu", "signal"}));
    rig.c.Init();
    rig.c.SetStr("profileStr", dov_profile(1280, 720).c_str());
    // The message is drawn although the filter does not list it. Its '~' is code 126, just past
    // the font's last character, so it shows as '?'.
    rig.c.SetStr("overlaymessage", "a~b");
    GraphMessage* out = rig.picture(4800);
    AVFrame const& f = *out->frame->avfrm;
    int const step = kDovGlyphH + 10;
    EXPECT_EQ("Signal: Unknown", dov_read(f, 10, 720 - step, 15));  // nothing answers "unified_status"
    // Only the label is compared, because the figure behind it changes from run to run.
    EXPECT_EQ("CPU: ", dov_read(f, 10, 720 - 2 * step, 5));
    EXPECT_EQ("a?b", dov_read(f, 10, 720 - 3 * step, 3));
    // The centre of the first glyph in the fourth place still has the background luma, so no
    // unlisted line was drawn above the message.
    EXPECT_EQ(50u, vusk_clut_test::get(f, 0, 14, 720 - 4 * step + 6));
    out->Decref();
    long long v = 0;
    EXPECT_TRUE(rig.c.QueryInt("debugOverlay", v));
    EXPECT_EQ(1, v);
    EXPECT_FALSE(rig.c.QueryInt("debugOverlayShowRay", v));
    // Without a filter the ray question is answered, whereas the filtered rig above, which does
    // not list it, returns false.
    DovRig defaults{Json::Value(Json::objectValue)};
    EXPECT_TRUE(defaults.c.QueryInt("debugOverlayShowRay", v));
}

TEST_F(DebugOverlayTest, LinesWithoutRoomAreSwitchedOffOnce) {
    DovRig rig(dov_options({"slice", "signal", "bmdriver", "cpu", "mem", "uptime", "opts", "captured", "pts"}));
    rig.c.Init();
    // Glyphs 37 rows high: the ninth line would start at row 400 - 9 * 47.
    for (int c = 32; c < 126; ++c) {
        // Room for 592 bytes, more than the 296 + 4 * 38 = 448 that an 8x37 glyph needs.
        auto* tex = static_cast<uint8_t*>(QuarloMalloc(8 * 37 * 2));
        // Filling the texture with the character's code keeps dov_read working, as its sample at
        // column 4, row 6 lies inside the larger glyph too.
        std::memset(tex, c, 8 * 37 * 2);
        rig.c.text_font().SetChar(static_cast<char>(c), 8, 37, 8 * 37 * 2, tex);
    }
    // Nine lines of 37 + 10 rows are wanted on 400 rows. The eighth starts at row 24, the ninth
    // would start at -23, and that one is pts.
    rig.c.SetStr("profileStr", dov_profile(712, 400).c_str());
    auto tm = std::make_shared<APTimeMarker>();
    tm->sliceNumber = 7;
    // The first picture finds the missing room and the second must not warn again, hence exactly
    // one warning below.
    for (int i = 0; i < 2; ++i) {
        GraphMessage* in = flat_picture(AV_PIX_FMT_YUV420P, 1280, 720, 48000 + i * 1600, 50, 128, 128);
        in->tm = tm;
        in->meta["original_pts"] = 1;
        in->meta["captured"] = static_cast<Json::Int64>(1700000000123LL);
        GraphMessage* out = rig.pass(in);
        ASSERT_NE(nullptr, out);
        EXPECT_EQ(400, out->frame->avfrm->height);
        EXPECT_EQ("Slice: 7", dov_read(*out->frame->avfrm, 10, 400 - 47, 8));
        out->Decref();
    }
    int warnings = 0;
    for (auto const& l : lines()) warnings += l.find("Not enough room for pts, disabling") != std::string::npos;
    EXPECT_EQ(1, warnings);
    // The line is switched off by removing its key from the options, so later pictures do not try
    // it. Lines that had room keep theirs.
    EXPECT_FALSE(rig.c.options().isMember("pts"));
    EXPECT_TRUE(rig.c.options().isMember("cpu"));
}

TEST_F(DebugOverlayTest, TheOperatorMessageExpires) {
    DovRig rig(dov_options({}));
    rig.c.Init();
    rig.c.SetStr("profileStr", dov_profile(1280, 720).c_str());
    // Moves the overlay's clock to 48000 before the message is set. The five seconds count from
    // this picture, not from the next one, and so end at 48000 + 5 * 48000 = 288000.
    rig.picture(48000)->Decref();
    rig.c.SetStr("overlaymessage", std::string(80, 'x').c_str());
    rig.c.SetInt("overlaymessagetime", 5);
    int const y = 720 - 10 - kDovGlyphH;
    struct Step {
        int64_t pts;
        // The end tick 288000 itself still shows the message; 400000 is well past it.
        bool shown;
    } const steps[] = {{96000, true}, {48000 + 5 * 48000 - 1, true}, {48000 + 5 * 48000, true}, {400000, false}};
    for (auto const& s : steps) {
        GraphMessage* out = rig.picture(s.pts);
        AVFrame const& f = *out->frame->avfrm;
        // Without a message the sampled luma is the background's 50, which dov_read returns as the
        // character with code 50.
        EXPECT_EQ(s.shown ? std::string(60, 'x') : std::string(60, static_cast<char>(50)), dov_read(f, 10, y, 60)) << s.pts;
        // Column 10 + 480 + 4 = 494 would be the 61st character of the 80 that were set.
        EXPECT_EQ(50u, vusk_clut_test::get(f, 0, 10 + 60 * kDovGlyphW + 4, y + 6));  // 60 characters at most
        out->Decref();
    }
    rig.c.SetStr("overlaymessage", "keep");
    // A negative time keeps the message for good, so it is still there an hour into the stream.
    rig.c.SetInt("overlaymessagetime", -1);
    GraphMessage* out = rig.picture(48000LL * 3600);
    EXPECT_EQ("keep", dov_read(*out->frame->avfrm, 10, y, 4));
    out->Decref();
    // A time of more seconds than the clock can count keeps the message as
    // well (the control interface passes any number it is sent).
    for (long long seconds : {LLONG_MAX / 1000, LLONG_MAX}) {
        rig.c.SetStr("overlaymessage", "long");
        // Multiplied by 48000 ticks both values exceed 64 bits. A wrapped product could put the
        // end in the past and hide the message at once.
        rig.c.SetInt("overlaymessagetime", seconds);
        for (int64_t pts : {48000LL * 3601, 48000LL * 86400 * 365}) {
            out = rig.picture(pts);
            EXPECT_EQ("long", dov_read(*out->frame->avfrm, 10, y, 4)) << seconds << " at " << pts;
            out->Decref();
        }
    }
}

TEST_F(DebugOverlayTest, PerRayModeNamesTheRay) {
    // Ray index 2 is the third entry of the profile, so the name ends in C and the size and
    // bitrate come from that entry, not from the first.
    DovRig rig(2, "ray_c_debug_overlay");
    rig.c.Init();
    rig.c.SetStr("profileStr", R"({"rays":[{"preset":"fast","maxW":640,"maxH":360},{"preset":"fast","maxW":960,"maxH":540},{"preset":"fast","maxW":1280,"maxH":720,"vKbps":3000}]})");
    GraphMessage* out = rig.picture(0);
    AVFrame const& f = *out->frame->avfrm;
    EXPECT_EQ(1280, f.width);
    // In this mode the lines run from the top down, again 22 rows apart: the first starts at row
    // 22 and the second at row 44.
    EXPECT_EQ("RAY: C", dov_read(f, 10, kDovGlyphH + 10, 6));
    EXPECT_EQ("1280x720 @ 3000kbps", dov_read(f, 10, 2 * kDovGlyphH + 20, 19));
    out->Decref();
}
