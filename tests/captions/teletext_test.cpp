// Teletext: the Hamming, parity and bit-reversal tables and the 24/18
// decoder against libzvbi (loaded at run time), the national option
// character sets against libzvbi's own page decoder, subtitle pages decoded from
// PES payloads (erase events, boxes, non-subtitle pages, parity errors,
// X/26 accents, damaged units), and the component that sends shown rows as
// subtitle frames.
#include "captions/teletext.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <libzvbi.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "captions/teletext_to_subs.h"
#include "captions_test_support.h"
#include "teletext_fuzz.h"
#include "media/aplofile.h"
#include "support/test_support.h"

namespace {

// libzvbi's tables and 24/18 decoder, from the runtime library.
struct TtxZvbi {
    TtxZvbi() {
        lib = dlopen("libzvbi.so.0", RTLD_NOW);
        if (lib == nullptr) return;
        bitReverse = static_cast<uint8_t const*>(dlsym(lib, "_vbi_bit_reverse"));
        hamm8Inv = static_cast<int8_t const*>(dlsym(lib, "_vbi_hamm8_inv"));
        hamm8Fwd = static_cast<uint8_t const*>(dlsym(lib, "_vbi_hamm8_fwd"));
        hamm24InvPar = static_cast<uint8_t const*>(dlsym(lib, "_vbi_hamm24_inv_par"));
        unham24p = reinterpret_cast<int (*)(uint8_t const*)>(dlsym(lib, "vbi_unham24p"));
    }
    ~TtxZvbi() {
        if (lib != nullptr) dlclose(lib);
    }
    bool ok() const { return bitReverse && hamm8Inv && hamm8Fwd && hamm24InvPar && unham24p; }
    void* lib = nullptr;
    uint8_t const* bitReverse = nullptr;
    int8_t const* hamm8Inv = nullptr;
    uint8_t const* hamm8Fwd = nullptr;
    uint8_t const* hamm24InvPar = nullptr;  // [3][256]
    int (*unham24p)(uint8_t const*) = nullptr;
};

TtxZvbi const& ttx_zvbi() {
    static TtxZvbi z;
    return z;
}

uint8_t ttx_odd(uint8_t c) { return __builtin_parity(c) ? c : static_cast<uint8_t>(c | 0x80); }

// A 24/18 triplet: data bits at the non-power-of-two positions, odd parity
// per test and over the whole word.
void ttx_ham24(unsigned value, uint8_t* out) {
    static unsigned const dataPositions[18] = {3, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15, 17, 18, 19, 20, 21, 22, 23};
    uint32_t w = 0;
    for (unsigned i = 0; i < 18; ++i) w |= ((value >> i) & 1u) << (dataPositions[i] - 1);
    for (unsigned test = 0; test < 5; ++test) {
        unsigned ones = 0;
        for (unsigned pos = 1; pos <= 23; ++pos) {
            if ((pos >> test) & 1) ones += (w >> (pos - 1)) & 1;
        }
        if ((ones & 1) == 0) w |= 1u << ((1u << test) - 1);
    }
    if (!__builtin_parity(w)) w |= 1u << 23;
    out[0] = static_cast<uint8_t>(w);
    out[1] = static_cast<uint8_t>(w >> 8);
    out[2] = static_cast<uint8_t>(w >> 16);
}

// Builds PES payloads of teletext packets as transmitted (bit-reversed).
struct TtxPes {
    std::vector<uint8_t> bytes = {0x10};

    void packet(int magazine, int number, std::vector<uint8_t> const& body) {
        uint8_t const* fwd = ttx_zvbi().hamm8Fwd;
        std::vector<uint8_t> p = {fwd[(magazine & 7) | ((number & 1) << 3)], fwd[number >> 1]};
        p.insert(p.end(), body.begin(), body.end());
        p.resize(42, ttx_odd(' '));
        bytes.insert(bytes.end(), {0x03, 0x2C, 0xE0, 0xE4});
        for (uint8_t b : p) bytes.push_back(ttx_zvbi().bitReverse[b]);
    }
    // Header of page tens/units with the control bits C4..C14 (bit 0 = C4).
    void header(int magazine, int page, unsigned control, bool suppressHeader = true) {
        uint8_t const* fwd = ttx_zvbi().hamm8Fwd;
        if (suppressHeader) control |= 1u << 3;
        std::vector<uint8_t> body = {fwd[page % 10], fwd[page / 10], fwd[0], fwd[(control & 1) << 3], fwd[0],
                                     fwd[((control >> 1) & 1) << 2 | ((control >> 2) & 1) << 3],
                                     fwd[(control >> 3) & 0xF], fwd[(control >> 7) & 0xF]};
        packet(magazine, 0, body);
    }
    void row(int magazine, int number, std::string const& text) {
        std::vector<uint8_t> body;
        for (char c : text) body.push_back(ttx_odd(static_cast<uint8_t>(c)));
        packet(magazine, number, body);
    }
};

constexpr unsigned kTtxSubtitle = 1u << 2;
constexpr unsigned kTtxErase = 1u << 0;

std::string ttx_text(Teletext::PageEvent const& e) {
    std::string s;
    for (uint16_t u : e.text) {
        if (u == 0) break;
        s += u < 0x80 ? static_cast<char>(u) : '?';
    }
    return s;
}

struct TtxEvents {
    std::vector<Teletext::PageEvent> all;
    Teletext::TeletextDecoder decoder{[this](Teletext::PageEvent const& e) { all.push_back(e); }};
    void feed(uint64_t pts, TtxPes const& pes) { decoder.ProcessInput(pts, pes.bytes.data(), pes.bytes.size()); }
};

}  // namespace

TEST(TeletextTablesTest, AgreeWithLibzvbi) {
    TtxZvbi const& z = ttx_zvbi();
    ASSERT_TRUE(z.ok()) << "libzvbi.so.0 (package libzvbi0) with its tables";
    for (int b = 0; b < 256; ++b) {
        EXPECT_EQ(Teletext::invtab[b], z.bitReverse[b]) << b;
        EXPECT_EQ(Teletext::unhamtab[b], z.hamm8Inv[b] < 0 ? 0xFF : z.hamm8Inv[b]) << b;
        int const unpar = (z.hamm24InvPar[b] & 32) ? (b & 127) : -1;
        EXPECT_EQ(Teletext::parity[b], unpar < 0 ? 0xFF : unpar) << b;
    }
    unsigned mismatches = 0, errors = 0;
    for (uint32_t w = 0; w < (1u << 24); ++w) {
        uint8_t const p[3] = {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w >> 16)};
        int const expected = z.unham24p(p);
        unsigned address = 0, mode = 0, data = 0;
        bool const ok = Teletext::unham_24_18(p, address, mode, data);
        errors += expected < 0;
        if (ok != (expected >= 0) ||
            (ok && (address != (expected & 63u) || mode != ((expected >> 6) & 31u) || data != static_cast<unsigned>(expected >> 11)))) {
            if (++mismatches < 5) ADD_FAILURE() << "triplet " << std::hex << w << " zvbi " << expected;
        }
    }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_GT(errors, 0u);
    // The test's own encoder makes what both decode.
    uint8_t t[3];
    ttx_ham24(0x2ABCD, t);
    EXPECT_EQ(z.unham24p(t), 0x2ABCD);
}

// Every code 0x20-0x7F of every national option (C12-C14) on a subtitle
// page, decoded by the engine and by libzvbi's page decoder (Western and
// Central European group, no enhancements) from the same packets.
TEST(TeletextDecoderTest, NationalOptionsAsLibzvbiDecodesThem) {
    ASSERT_TRUE(ttx_zvbi().ok());
    for (unsigned option = 0; option < 8; ++option) {
        unsigned const c12_c14 = ((option >> 2) & 1) << 8 | ((option >> 1) & 1) << 9 | (option & 1) << 10;
        TtxPes pes;
        pes.header(1, 0, kTtxSubtitle | c12_c14);
        for (int row = 1; row <= 3; ++row) {
            std::string text = "\x0b\x0b";
            for (int i = 0; i < 32; ++i) text += static_cast<char>(0x20 * row + i);
            pes.row(1, row, text + "\x0a\x0a");
        }
        uint8_t const* fwd = ttx_zvbi().hamm8Fwd;
        pes.packet(1, 0, {fwd[0xF], fwd[0xF], fwd[0], fwd[0], fwd[0], fwd[0], fwd[0], fwd[0]});  // page 1FF ends it

        TtxEvents ev;
        ev.feed(1, pes);
        std::map<int, Teletext::PageEvent> rows;
        for (auto const& e : ev.all) {
            if (e.kind == 0) rows[e.row] = e;
        }
        ASSERT_EQ(rows.size(), 3u) << "option " << option;

        // The same packets as libzvbi takes them: in transmission order, one per frame.
        std::unique_ptr<vbi_decoder, void (*)(vbi_decoder*)> const decoder(vbi_decoder_new(), vbi_decoder_delete);
        vbi_decoder* vbi = decoder.get();
        ASSERT_NE(vbi, nullptr);
        vbi_teletext_set_default_region(vbi, 0);
        // libzvbi keeps pages only while someone listens for them.
        vbi_event_handler_register(vbi, VBI_EVENT_TTX_PAGE, [](vbi_event*, void*) {}, nullptr);
        double when = 0;
        for (size_t at = 1; at + 46 <= pes.bytes.size(); at += 46) {
            vbi_sliced sliced{};
            sliced.id = VBI_SLICED_TELETEXT_B;
            sliced.line = 7;
            for (size_t i = 0; i < 42; ++i) sliced.data[i] = ttx_zvbi().bitReverse[pes.bytes[at + 4 + i]];
            vbi_decode(vbi, &sliced, 1, when += 0.04);
        }
        vbi_page page{};
        ASSERT_TRUE(vbi_fetch_vt_page(vbi, &page, 0x100, VBI_ANY_SUBNO, VBI_WST_LEVEL_1, 25, TRUE)) << option;
        unsigned differ = 0;
        for (int row = 1; row <= 3; ++row) {
            for (int i = 0; i < 32; ++i) {
                int const column = 2 + i;
                unsigned const zvbi = page.text[row * page.columns + column].unicode;
                uint16_t const ours = rows[row].text[column];
                if (ours != zvbi && ++differ < 20) {
                    ADD_FAILURE() << "option " << option << " code 0x" << std::hex << 0x20 * row + i << ": engine U+"
                                  << ours << ", libzvbi U+" << zvbi;
                }
            }
        }
        EXPECT_EQ(differ, 0u) << "option " << option;
        vbi_unref_page(&page);
    }
}

TEST(TeletextDecoderTest, SubtitlePagesRowsAndErases) {
    ASSERT_TRUE(ttx_zvbi().ok());
    TtxEvents ev;
    TtxPes first;
    first.header(0, 88, kTtxSubtitle | kTtxErase);
    first.row(0, 20, "\x0b\x0bHello\x0a\x0a");
    ev.feed(100, first);
    ASSERT_EQ(ev.all.size(), 2u);
    EXPECT_EQ(ev.all[0].kind, 1) << "the first erase is reported";
    EXPECT_EQ(ev.all[0].page, 888);
    EXPECT_EQ(ev.all[1].kind, 0);
    EXPECT_EQ(ev.all[1].row, 20);
    EXPECT_EQ(ttx_text(ev.all[1]), "  Hello");

    // The box rule: outside blanks, Start Box columns blank, End Box ends the text.
    TtxPes box;
    box.row(0, 21, "  \x0b\x0bword\x0a\x0a more");
    ev.feed(200, box);
    EXPECT_EQ(ttx_text(ev.all.back()), "    word");

    // Even parity keeps what the row held; a good byte replaces it.
    TtxPes damaged;
    damaged.row(0, 21, "  \x0b\x0bWOrd\x0a\x0a more");
    damaged.bytes[damaged.bytes.size() - 42 + 2 + 4] ^= 0x80;  // 'W' in its reversed form: bit 0 flips
    ev.feed(300, damaged);
    EXPECT_EQ(ttx_text(ev.all.back()), "    wOrd");

    // Two erases without rows between: one event.
    size_t const before = ev.all.size();
    TtxPes erase;
    erase.header(0, 88, kTtxSubtitle | kTtxErase);
    ev.feed(400, erase);
    ev.feed(500, erase);
    std::vector<int> kinds;
    for (size_t i = before; i < ev.all.size(); ++i) kinds.push_back(ev.all[i].kind);
    EXPECT_EQ(kinds, std::vector<int>{1});

    // A non-subtitle header silences its magazine; other magazines go on.
    TtxPes other;
    other.header(0, 10, 0);
    other.row(0, 20, "\x0b\x0bhidden");
    other.header(1, 23, kTtxSubtitle);
    other.row(1, 5, "\x0b\x0bshown");
    size_t const mark = ev.all.size();
    ev.feed(600, other);
    ASSERT_EQ(ev.all.size(), mark + 1);
    EXPECT_EQ(ev.all.back().page, 123);
    EXPECT_EQ(ttx_text(ev.all.back()), "  shown");
}

TEST(TeletextDecoderTest, EnhancementAccentsAndDamagedUnits) {
    ASSERT_TRUE(ttx_zvbi().ok());
    TtxEvents ev;
    TtxPes pes;
    pes.header(2, 50, kTtxSubtitle);
    // X/26: a column triplet before any row (ignored), row 3 (address 43, mode
    // 4), then column 5: acute on 'e'; column 6: G2 0x23 (pound).
    std::vector<uint8_t> body(1, ttx_zvbi().hamm8Fwd[0]);
    for (unsigned v : {7u | 0x0Fu << 6 | 0x23u << 11, 43u | 0x04u << 6, 5u | 0x12u << 6 | unsigned('e') << 11,
                       6u | 0x0Fu << 6 | 0x23u << 11}) {
        uint8_t t[3];
        ttx_ham24(v, t);
        body.insert(body.end(), t, t + 3);
    }
    body.resize(40, 0);  // zero triplets are uncorrectable: skipped
    pes.packet(2, 26, body);
    pes.row(2, 3, "\x0b\x0b" "Caf? X");
    ev.feed(1, pes);
    ASSERT_FALSE(ev.all.empty());
    Teletext::PageEvent const& e = ev.all.back();
    EXPECT_EQ(e.text[2], 'C');
    EXPECT_EQ(e.text[5], 0xE9) << "é from the accent triplet";
    EXPECT_EQ(e.text[6], 0xA3) << "£ from G2";
    EXPECT_EQ(e.text[7], 'X') << "the triplet before the row address is ignored";

    // Units that claim more bytes than remain, unknown identifiers, short payloads.
    std::vector<std::vector<uint8_t>> damaged = {
        {0x10, 0x03, 0xFF},
        [] { std::vector<uint8_t> b(47, 0); b[0] = 0x10; b[1] = 0x03; b[2] = 0xFF; return b; }(),
        [] { std::vector<uint8_t> b(100, 0x2C); b[0] = 0x99; return b; }(),
        [&] { std::vector<uint8_t> b = pes.bytes; b[0] = 0x20; return b; }(),
        [&] { std::vector<uint8_t> b = pes.bytes; b.resize(b.size() - 1); return b; }(),
    };
    for (auto const& d : damaged) EXPECT_EQ(ev.decoder.ProcessInput(2, d.data(), d.size()), d.size());
}

// A supplementary character placed by X/26 is that character on every
// page: the national option replaces only characters the row itself sends.
TEST(TeletextDecoderTest, SupplementaryCharactersIgnoreTheNationalOption) {
    ASSERT_TRUE(ttx_zvbi().ok());
    struct Case {
        unsigned option;  // C12..C14 as the decoder indexes them
        unsigned g2;      // X/26 mode 0x0F data
        uint16_t shown;
    } const cases[] = {
        {0, 0x26, '#'},    // not the English subset's pound sign
        {6, 0x24, '$'},    // not the Czech subset's ů
        {0, 0x23, 0xA3},   // the pound sign of G2 itself
        {1, 0x40, ' '},
    };
    for (Case const& k : cases) {
        unsigned const c12_c14 = ((k.option >> 2) & 1) << 8 | ((k.option >> 1) & 1) << 9 | (k.option & 1) << 10;
        TtxPes pes;
        pes.header(3, 10, kTtxSubtitle | c12_c14);
        std::vector<uint8_t> body(1, ttx_zvbi().hamm8Fwd[0]);
        for (unsigned v : {42u | 0x04u << 6, 4u | 0x0Fu << 6 | k.g2 << 11}) {  // row 2, column 4
            uint8_t t[3];
            ttx_ham24(v, t);
            body.insert(body.end(), t, t + 3);
        }
        body.resize(40, 0);
        pes.packet(3, 26, body);
        pes.row(3, 2, "\x0b\x0b" "ab#$xy");
        TtxEvents ev;
        ev.feed(1, pes);
        ASSERT_FALSE(ev.all.empty());
        Teletext::PageEvent const& e = ev.all.back();
        EXPECT_EQ(e.text[4], k.shown) << "option " << k.option << ", G2 0x" << std::hex << k.g2;
        // The row's own characters still go through the option's table.
        EXPECT_EQ(e.text[5], Teletext::DICTIONARY[k.option]['$' - 0x20]) << k.option;
    }
}

TEST(TeletextToSubsTest, ShownRowsEveryHalfSecond) {
    ASSERT_TRUE(ttx_zvbi().ok());
    quarlo::GenericGraph graph("ttx");
    graph.tracks_.note(0, MediaIndexProvider::E_VIDEO_TRACK);
    graph.tracks_.note(1, MediaIndexProvider::E_CAPTION_TRACK);
    struct Probe : quarlo::TeletextToSubs {
        using TeletextToSubs::TeletextToSubs;
        ~Probe() override {
            for (GraphMessage* m : out) m->Decref();
        }
        void Put(GraphMessage* m) override { out.push_back(m); }
        std::vector<GraphMessage*> out;
    };
    auto* c = new Probe("render_teletext", "888:eng,150:fra");
    graph.AddComponent(c);
    c->Init();
    ASSERT_TRUE(c->caption_info(888));
    EXPECT_EQ(c->caption_info(888)->mediaIndex, 2);
    EXPECT_EQ(c->caption_info(150)->mediaIndex, 3);

    auto ai = std::make_shared<APAudioCodecInfo>();
    ai->sampleRate = 48000;
    auto teletext = [&](long long pts, TtxPes const& pes) {
        auto* m = new GraphMessage();
        m->ai = ai;
        m->ci = std::make_shared<APCaptionInfo>();
        m->ci->mediaIndex = 1;
        m->ci->subtype = 3;
        m->frame = std::make_shared<APFrame>();
        m->frame->mediaIndex = 1;
        m->frame->pts = pts;
        m->frame->data = APData(pes.bytes.data(), pes.bytes.size());
        return m;
    };
    auto video = [&](long long pts) {
        auto* m = new GraphMessage();
        m->ai = ai;
        m->vi = std::make_shared<APVideoCodecInfo>();
        m->frame = std::make_shared<APFrame>();
        m->frame->pts = pts;
        return m;
    };
    TtxPes rows;
    rows.header(0, 88, kTtxSubtitle);
    rows.row(0, 20, "\x0b\x0bTop");
    rows.row(0, 22, "\x0b\x0b" "B\xe9");  // not 7-bit: parity makes it 'i' or keeps nothing odd
    c->Consume(teletext(1000, rows));
    EXPECT_TRUE(c->out.empty()) << "teletext stops here";
    std::vector<std::string> texts;
    for (long long t : {12000LL, 24000LL, 36000LL, 48000LL}) {
        size_t const from = c->out.size();
        c->Consume(video(t));
        for (size_t i = from; i < c->out.size(); ++i) {
            GraphMessage const* m = c->out[i];
            if (!m->IsCaption()) continue;
            texts.push_back(std::string(reinterpret_cast<char const*>(m->frame->data.bytes()), m->frame->data.size()));
            EXPECT_EQ(m->frame->mediaIndex, 2);
            EXPECT_EQ(m->frame->dur, 24000u);
            EXPECT_EQ(m->frame->dts, 1000);
            EXPECT_EQ(m->frame->pts % 24000, 0);
        }
    }
    ASSERT_EQ(texts.size(), 4u) << "two rows at 24000 and at 48000";
    EXPECT_EQ(texts[0], "--> line:80% position:10% align:start snaptolines:false\n  Top");
    EXPECT_EQ(texts[1].substr(0, 15), "--> line:88% po");

    // An erase clears the page: nothing more until rows come again.
    TtxPes erase;
    erase.header(0, 88, kTtxSubtitle | kTtxErase);
    c->Consume(teletext(50000, erase));
    size_t const n = c->out.size();
    c->Consume(video(72000));
    EXPECT_EQ(c->out.size(), n + 1) << "the video only";

    // Rows again, then a row that arrives empty clears the whole page.
    TtxPes again;
    again.header(0, 88, kTtxSubtitle);
    again.row(0, 20, "\x0b\x0bTop");
    again.row(0, 22, "\x0b\x0bLow");
    c->Consume(teletext(80000, again));
    c->Consume(video(96000));
    EXPECT_EQ(c->out.size(), n + 4);
    TtxPes blank;
    blank.row(0, 22, "");
    c->Consume(teletext(100000, blank));
    c->Consume(video(120000));
    EXPECT_EQ(c->out.size(), n + 5) << "the video only";
}

TEST(TeletextDecoderTest, SeedCorpusRunsClean) {
    std::filesystem::path const dir = std::string(VUSK_TEST_DATA_DIR) + "/captions/teletext_fuzz";
    int files = 0;
    for (auto const& entry : std::filesystem::directory_iterator(dir)) {
        std::string const bytes = captions_test::read_text(entry.path().string());
        EXPECT_EQ(teletext_fuzz::run_one(reinterpret_cast<uint8_t const*>(bytes.data()), bytes.size()), 0) << entry.path();
        ++files;
    }
    EXPECT_GT(files, 0);
}
