/*
 * Decodes teletext packets into rows of text and reports rows and page erasures through the
 * callback. ProcessInput cuts the payload into 42-byte packets, and ProcessVideoTextPacket sorts
 * them by magazine and packet number. A header packet selects the magazine's page in current_; the
 * rows and X/26 packets after it go to that page and are dropped while none is set. X/26
 * characters wait in the page's overlay until their row comes in.
 */
#include "captions/teletext.h"

#include <array>
#include <cstring>
#include <iterator>

namespace {

constexpr uint8_t kTtxError = 0xFF;
constexpr size_t kTtxPacket = 42;

// Bit b moves to bit 7 - b: 0x27 (0010 0111) becomes 0xE4 (1110 0100).
std::array<uint8_t, 256> make_invtab() {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
        uint8_t r = 0;
        for (int b = 0; b < 8; ++b) {
            if ((i >> b) & 1) r = static_cast<uint8_t>(r | (0x80 >> b));
        }
        t[i] = r;
    }
    return t;
}

// Hamming 8/4 code word of four data bits: P1 D1 P2 D2 P3 D3 P4 D4 from bit 0.
uint8_t ttx_ham84(unsigned d) {
    // P1 to P3 each make an odd count of ones with their three data bits, and P4 makes the whole
    // byte odd. The value 0 gives 0x15 and 1 gives 0x02.
    unsigned const d1 = d & 1, d2 = d >> 1 & 1, d3 = d >> 2 & 1, d4 = d >> 3 & 1;
    unsigned const p1 = 1 ^ d1 ^ d3 ^ d4, p2 = 1 ^ d1 ^ d2 ^ d4, p3 = 1 ^ d1 ^ d2 ^ d3;
    unsigned const p4 = 1 ^ p1 ^ d1 ^ p2 ^ d2 ^ p3 ^ d3 ^ d4;
    return static_cast<uint8_t>(p1 | d1 << 1 | p2 << 2 | d2 << 3 | p3 << 4 | d3 << 5 | p4 << 6 | d4 << 7);
}

// Two code words differ in at least four bits, so a word and its eight one-bit errors belong to no
// other word. 0 is coded as 0x15, so 0x14 also reads as 0. The bytes left over keep kTtxError,
// which no data value 0 to 15 can equal.
std::array<uint8_t, 256> make_unhamtab() {
    std::array<uint8_t, 256> t{};
    t.fill(kTtxError);
    for (unsigned d = 0; d < 16; ++d) {
        uint8_t const w = ttx_ham84(d);
        t[w] = static_cast<uint8_t>(d);
        for (int b = 0; b < 8; ++b) t[w ^ (1 << b)] = static_cast<uint8_t>(d);
    }
    return t;
}

// 'A' (0x41) has two ones, so it is sent as 0xC1 with three and gives 0x41; a received 0x41 gives
// kTtxError.
std::array<uint8_t, 256> make_parity() {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = __builtin_parity(i) ? static_cast<uint8_t>(i & 0x7F) : kTtxError;
    return t;
}

struct TtxDiff {
    uint8_t code;
    uint16_t unit;
};

// The Latin G0 set with the national option subsets of ETS 300 706 (group
// of Western and Central Europe): each subset replaces the characters of
// the thirteen national positions, and 0x7F is a solid block in every one.
std::array<std::array<uint16_t, 96>, 8> make_dictionary() {
    static TtxDiff const english[] = {{0x23, 0x00A3}, {0x5B, 0x2190}, {0x5C, 0x00BD}, {0x5D, 0x2192},
                                      {0x5E, 0x2191}, {0x5F, 0x0023}, {0x60, 0x2014}, {0x7B, 0x00BC},
                                      {0x7C, 0x2016}, {0x7D, 0x00BE}, {0x7E, 0x00F7}};
    static TtxDiff const german[] = {{0x40, 0xA7}, {0x5B, 0xC4}, {0x5C, 0xD6}, {0x5D, 0xDC}, {0x60, 0xB0},
                                     {0x7B, 0xE4}, {0x7C, 0xF6}, {0x7D, 0xFC}, {0x7E, 0xDF}};
    static TtxDiff const swedish[] = {{0x24, 0xA4}, {0x40, 0xC9}, {0x5B, 0xC4}, {0x5C, 0xD6}, {0x5D, 0xC5}, {0x5E, 0xDC},
                                      {0x60, 0xE9}, {0x7B, 0xE4}, {0x7C, 0xF6}, {0x7D, 0xE5}, {0x7E, 0xFC}};
    static TtxDiff const italian[] = {{0x23, 0x00A3}, {0x40, 0xE9},   {0x5B, 0xB0},   {0x5C, 0xE7},
                                      {0x5D, 0x2192}, {0x5E, 0x2191}, {0x5F, 0x0023}, {0x60, 0xF9},
                                      {0x7B, 0xE0},   {0x7C, 0xF2},   {0x7D, 0xE8},   {0x7E, 0xEC}};
    static TtxDiff const french[] = {{0x23, 0xE9}, {0x24, 0xEF}, {0x40, 0xE0}, {0x5B, 0xEB}, {0x5C, 0xEA},
                                     {0x5D, 0xF9}, {0x5E, 0xEE}, {0x5F, 0x23}, {0x60, 0xE8}, {0x7B, 0xE2},
                                     {0x7C, 0xF4}, {0x7D, 0xFB}, {0x7E, 0xE7}};
    static TtxDiff const spanish[] = {{0x23, 0xE7}, {0x40, 0xA1}, {0x5B, 0xE1}, {0x5C, 0xE9}, {0x5D, 0xED}, {0x5E, 0xF3},
                                      {0x5F, 0xFA}, {0x60, 0xBF}, {0x7B, 0xFC}, {0x7C, 0xF1}, {0x7D, 0xE8}, {0x7E, 0xE0}};
    static TtxDiff const czech[] = {{0x24, 0x016F}, {0x40, 0x010D}, {0x5B, 0x0165}, {0x5C, 0x017E},
                                    {0x5D, 0x00FD}, {0x5E, 0x00ED}, {0x5F, 0x0159}, {0x60, 0x00E9},
                                    {0x7B, 0x00E1}, {0x7C, 0x011B}, {0x7D, 0x00FA}, {0x7E, 0x0161}};
    // No subset: the primary set's own currency sign and broken bar.
    static TtxDiff const none[] = {{0x24, 0x00A4}, {0x7C, 0x00A6}};
    // The position in this array is the option number ProcessHeaderPacket builds from C12 (highest
    // bit) to C14: 1 is German, 4 is French. Reordering the entries would change the language of
    // pages.
    struct Subset {
        TtxDiff const* diffs;
        size_t n;
    } const subsets[8] = {{english, std::size(english)}, {german, std::size(german)}, {swedish, std::size(swedish)},
                          {italian, std::size(italian)}, {french, std::size(french)}, {spanish, std::size(spanish)},
                          {czech, std::size(czech)},     {none, std::size(none)}};
    std::array<std::array<uint16_t, 96>, 8> t{};
    for (size_t s = 0; s < 8; ++s) {
        for (int c = 0; c < 96; ++c) t[s][c] = static_cast<uint16_t>(0x20 + c);
        t[s][0x7F - 0x20] = 0x25A0;
        for (size_t i = 0; i < subsets[s].n; ++i) t[s][subsets[s].diffs[i].code - 0x20] = subsets[s].diffs[i].unit;
    }
    return t;
}

}  // namespace

namespace Teletext {

std::array<uint8_t, 256> const invtab = make_invtab();
std::array<uint8_t, 256> const unhamtab = make_unhamtab();
std::array<uint8_t, 256> const parity = make_parity();
std::array<std::array<uint16_t, 96>, 8> const DICTIONARY = make_dictionary();

// Codes not listed stay 0, which the overlay takes as no character. Some results lie below 0x80,
// such as 0x23 ('#') for 0x26; without the page's placed flag the English table would turn that
// one into a pound sign.
std::array<uint8_t, 96> const G2 = [] {
    std::array<uint8_t, 96> t{};
    static uint8_t const pairs[][2] = {
        {0x20, 0x20}, {0x21, 0xA1}, {0x22, 0xA2}, {0x23, 0xA3}, {0x24, 0x24}, {0x25, 0xA5}, {0x26, 0x23}, {0x27, 0xA7},
        {0x28, 0xA4}, {0x2B, 0xAB}, {0x30, 0xB0}, {0x31, 0xB1}, {0x32, 0xB2}, {0x33, 0xB3}, {0x34, 0xD7}, {0x35, 0xB5},
        {0x36, 0xB6}, {0x37, 0xB7}, {0x38, 0xF7}, {0x3B, 0xBB}, {0x3C, 0xBC}, {0x3D, 0xBD}, {0x3E, 0xBE}, {0x3F, 0xBF},
        {0x40, 0x20}, {0x4C, 0x5F}, {0x51, 0xB9}, {0x52, 0xAE}, {0x53, 0xA9}, {0x61, 0xC6}, {0x63, 0xAA}, {0x69, 0xD8},
        {0x6B, 0xBA}, {0x6C, 0xDE}, {0x71, 0xE6}, {0x73, 0xF0}, {0x79, 0xF8}, {0x7B, 0xDF}, {0x7C, 0xFE}, {0x7F, 0x20}};
    for (auto const& p : pairs) t[p[0] - 0x20] = p[1];
    return t;
}();

// Mode 0x12 with 'e' gives 0xE9; with 'b' it finds no pair and gives 0, and the caller then leaves
// the row's own letter alone.
uint8_t G2_ACCENTS(unsigned mode, unsigned char letter) {
    struct Form {
        unsigned mode;
        char letter;
        uint8_t latin1;
    };
    static Form const forms[] = {
        {0x11, 'A', 0xC0}, {0x11, 'E', 0xC8}, {0x11, 'I', 0xCC}, {0x11, 'O', 0xD2}, {0x11, 'U', 0xD9}, {0x11, 'a', 0xE0},
        {0x11, 'e', 0xE8}, {0x11, 'i', 0xEC}, {0x11, 'o', 0xF2}, {0x11, 'u', 0xF9}, {0x12, 'A', 0xC1}, {0x12, 'E', 0xC9},
        {0x12, 'I', 0xCD}, {0x12, 'O', 0xD3}, {0x12, 'U', 0xDA}, {0x12, 'Y', 0xDD}, {0x12, 'a', 0xE1}, {0x12, 'e', 0xE9},
        {0x12, 'i', 0xED}, {0x12, 'o', 0xF3}, {0x12, 'u', 0xFA}, {0x12, 'y', 0xFD}, {0x13, 'A', 0xC2}, {0x13, 'E', 0xCA},
        {0x13, 'I', 0xCE}, {0x13, 'O', 0xD4}, {0x13, 'U', 0xDB}, {0x13, 'a', 0xE2}, {0x13, 'e', 0xEA}, {0x13, 'i', 0xEE},
        {0x13, 'o', 0xF4}, {0x13, 'u', 0xFB}, {0x14, 'A', 0xC3}, {0x14, 'N', 0xD1}, {0x14, 'O', 0xD5}, {0x14, 'a', 0xE3},
        {0x14, 'n', 0xF1}, {0x14, 'o', 0xF5}, {0x18, 'A', 0xC4}, {0x18, 'E', 0xCB}, {0x18, 'I', 0xCF}, {0x18, 'O', 0xD6},
        {0x18, 'U', 0xDC}, {0x18, 'a', 0xE4}, {0x18, 'e', 0xEB}, {0x18, 'i', 0xEF}, {0x18, 'o', 0xF6}, {0x18, 'u', 0xFC},
        {0x18, 'y', 0xFF}, {0x1A, 'A', 0xC5}, {0x1A, 'a', 0xE5}, {0x1B, 'C', 0xC7}, {0x1B, 'c', 0xE7}};
    for (Form const& f : forms) {
        if (f.mode == mode && static_cast<unsigned char>(f.letter) == letter) return f.latin1;
    }
    return 0;
}

// The bytes must already be bit-reversed, as ProcessVideoTextPacket does for the whole packet. On
// failure the three outputs stay untouched.
bool unham_24_18(uint8_t const* bytes, unsigned& address, unsigned& mode, unsigned& data) {
    uint32_t const w = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                       static_cast<uint32_t>(bytes[2]) << 16;
    // Bit k - 1 of w is position k of the code word; parity bits sit at 1, 2,
    // 4, 8, 16 and 24 (the last one over the whole word).
    unsigned syndrome = 0;
    // Each test counts the ones at positions whose number has that bit set, and an even count
    // marks a failure. One flipped bit at position 5 (binary 101) fails tests 0 and 2, so the
    // syndrome is 5, the position itself.
    for (unsigned test = 0; test < 5; ++test) {
        unsigned ones = 0;
        for (unsigned pos = 1; pos <= 23; ++pos) {
            if ((pos >> test) & 1) ones += (w >> (pos - 1)) & 1;
        }
        if ((ones & 1) == 0) syndrome |= 1u << test;
    }
    bool const overallOk = __builtin_parity(w) == 1;
    uint32_t fixed = w;
    if (!overallOk) {
        // One error: in the word at the syndrome's position, or in the last parity bit.
        if (syndrome > 23) return false;
        if (syndrome != 0) fixed ^= 1u << (syndrome - 1);
    } else if (syndrome != 0) {
        return false;  // two errors
    }
    static unsigned const dataPositions[18] = {3, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15, 17, 18, 19, 20, 21, 22, 23};
    unsigned v = 0;
    // Packs the data bits without the parity gaps, lowest position first: six bits of address,
    // five of mode, seven of data.
    for (unsigned i = 0; i < 18; ++i) v |= ((fixed >> (dataPositions[i] - 1)) & 1) << i;
    address = v & 0x3F;
    mode = (v >> 6) & 0x1F;
    data = (v >> 11) & 0x7F;
    return true;
}

// ---- Pages -------------------------------------------------------------------------

void Page::Initialize(int magazine, uint16_t pageKey) {
    key = pageKey;
    // The key's high byte is the page within the magazine, its low byte the magazine: 0x5808 is
    // page 88 of magazine 8, number 888.
    number = static_cast<uint16_t>(magazine * 100 + (pageKey >> 8));
    control = 0;
    std::memset(display, 0, sizeof display);
    std::memset(overlay, 0, sizeof overlay);
    std::memset(placed, 0, sizeof placed);
    national = 0;
    lastRowPts = lastErasePts = 0;
}

// Codes below 0x20 take up their cell as a space. On a newsflash or subtitle page each row starts
// outside the box, and only characters after 0x0B count. With 0x0B in column 5, HI in 6 and 7 and
// 0x0A in 8, the text is six spaces, HI and a 0.
bool Page::ExtractSimpleTextLine(int row, uint16_t (&text)[40], int) const {
    if (row < 0 || row > 25) return false;
    std::array<uint16_t, 96> const& table = DICTIONARY[national & 7];
    bool const boxed = (control & (C5_NEWSFLASH | C6_SUBTITLE)) != 0;
    bool inBox = !boxed;
    for (int col = 0; col < 40; ++col) {
        uint8_t const c = display[row][col];
        if (boxed && c == 0x0B) {
            inBox = true;
        } else if (boxed && c == 0x0A) {
            inBox = false;
            text[col] = 0;
            continue;
        }
        if (c >= 0x20 && inBox) {
            text[col] = c >= 0x80 || placed[row][col] ? c : table[c - 0x20];
        } else {
            text[col] = ' ';
        }
    }
    // Trailing blanks become 0, so a row with nothing visible yields an empty text.
    for (int col = 39; col >= 0 && (text[col] == ' ' || text[col] == 0); --col) text[col] = 0;
    return true;
}

// ---- Decoder -----------------------------------------------------------------------

TeletextDecoder::TeletextDecoder(Callback callback) : callback_(std::move(callback)) {}

// A std::map does not move its nodes and no page is removed, so the pointer lasts as long as the
// decoder; later packets change the page behind it.
Page const* TeletextDecoder::FindPage(int number) const {
    for (auto const& magazine : pages_) {
        for (auto const& [key, page] : magazine) {
            if (page.number == number) return &page;
        }
    }
    return nullptr;
}

size_t TeletextDecoder::ProcessInput(uint64_t pts, uint8_t const* data, size_t size) {
    if (data == nullptr || size < 1 + 46) return size;
    uint8_t const id = data[0];
    if (!((id >= 0x10 && id <= 0x1F) || (id >= 0x99 && id <= 0x9B))) return size;
    // Each data unit is walked by its own length and must lie inside the payload.
    size_t off = 1;
    while (off + 2 <= size) {
        uint8_t const unitId = data[off];
        size_t const len = data[off + 1];
        // The loop condition keeps this subtraction from wrapping. A unit longer than the rest of
        // the payload ends the walk.
        if (len > size - off - 2) break;
        if ((unitId == 0x03 || unitId == 0xC0 || unitId == 0xC1) && len == 0x2C) {
            uint8_t packet[kTtxPacket];
            // The 44 data bytes are two that are skipped and the 42 of the packet, hence off + 4
            // with the id and length. The copy is needed because the packet is bit-reversed in
            // place.
            std::memcpy(packet, data + off + 4, kTtxPacket);
            ProcessVideoTextPacket(pts, packet);
        }
        off += len + 2;
    }
    return size;
}

void TeletextDecoder::ProcessVideoTextPacket(uint64_t pts, uint8_t* packet) {
    for (size_t i = 0; i < kTtxPacket; ++i) packet[i] = invtab[packet[i]];
    uint8_t const a = unhamtab[packet[0]], b = unhamtab[packet[1]];
    if (a == kTtxError || b == kTtxError) return;
    // The two nibbles hold three bits of magazine, where 0 means 8, and five of packet number, its
    // lowest bit in a. With a = 8 and b = 10 this is magazine 8, packet 21.
    int const magazine = (a & 7) == 0 ? 8 : (a & 7);
    int const number = b * 2 + ((a >> 3) & 1);
    if (number == 0) {
        ProcessHeaderPacket(pts, magazine, packet + 2);
    } else if (number <= 25) {
        std::optional<uint16_t> const& key = current_[magazine - 1];
        if (!key) return;
        // A key is set only after GetPage has made its page, so this lookup does not insert a
        // blank one.
        Page& page = pages_[magazine - 1][*key];
        ProcessDataLine(pts, packet + 2, number, page, 40);
    } else if (number == 26) {
        ProcessEnhancmentPacket26(magazine, packet + 2);
    }
}

void TeletextDecoder::ProcessHeaderPacket(uint64_t pts, int magazine, uint8_t const* p) {
    uint8_t n[8];
    for (int i = 0; i < 8; ++i) n[i] = unhamtab[p[i]];
    // Returns before the reset, so a header with both page digits 0xF leaves the current page
    // open.
    if (n[0] == 0xF && n[1] == 0xF) return;
    // Reset ahead of the checks: rows that follow a damaged header, or the header of a page
    // without C6, must not land in the previous page.
    current_[magazine - 1].reset();
    for (uint8_t v : n) {
        if (v == kTtxError) return;  // an address or control error: no page to trust
    }
    // Bit n holds C(n + 4), from C4 in bit 0 to C14 in bit 10, which is what the C4_ERASE to
    // C7_SUPPRESS_HEADER flags expect.
    uint16_t control = 0;
    control |= (n[3] >> 3) & 1;                      // C4
    control |= ((n[5] >> 2) & 1) << 1;               // C5
    control |= ((n[5] >> 3) & 1) << 2;               // C6
    control |= static_cast<uint16_t>((n[6] & 0xF) << 3);  // C7..C10
    control |= static_cast<uint16_t>((n[7] & 0xF) << 7);  // C11..C14
    if ((control & C6_SUBTITLE) == 0) return;
    int const pageNumber = n[0] + 10 * n[1];
    uint16_t const key = static_cast<uint16_t>(pageNumber * 256 + magazine);
    Page* page = nullptr;
    GetPage(true, key, magazine, page);
    // Overlay characters belong to one transmission of the page; kept longer, old accents would
    // replace letters of the new rows.
    std::memset(page->overlay, 0, sizeof page->overlay);
    page->control = control;
    unsigned const c12 = (n[7] >> 1) & 1, c13 = (n[7] >> 2) & 1, c14 = (n[7] >> 3) & 1;
    page->national = static_cast<uint8_t>(c12 * 4 + c13 * 2 + c14);
    // The first eight bytes were the page address and control codes, which leaves 32 characters
    // for row 0.
    if ((control & C7_SUPPRESS_HEADER) == 0) ProcessDataLine(pts, p + 8, 0, *page, 32);
    current_[magazine - 1] = key;
    if ((control & C4_ERASE) != 0) {
        std::memset(page->display, 0, sizeof page->display);
        std::memset(page->placed, 0, sizeof page->placed);
        // Reports an erasure only if a row came since the last one. After an erasure at 900 and a
        // row at 950, one at 1000 is reported; another at 1100 without new rows is not. Equal
        // times count as a new row, since all packets of one payload share its pts.
        if (page->lastErasePts <= page->lastRowPts) {
            PageEvent e;
            e.pts = pts;
            e.page = page->number;
            e.kind = 1;
            callback_(e);
        }
        page->lastErasePts = pts;
    }
}

// An overlay character wins over the received one, and a byte with bad parity leaves the cell and
// its placed flag as they were. The caller must keep row within 0 to 25 and count within 40. The
// row is reported even when nothing changed.
void TeletextDecoder::ProcessDataLine(uint64_t pts, uint8_t const* bytes, int row, Page& page, int count) {
    for (int col = 0; col < count; ++col) {
        if (page.overlay[row][col] != 0) {
            page.display[row][col] = page.overlay[row][col];
            page.placed[row][col] = true;
        } else if (parity[bytes[col]] != kTtxError) {
            page.display[row][col] = parity[bytes[col]];
            page.placed[row][col] = false;
        }
    }
    page.lastRowPts = pts;
    PageEvent e;
    if (!page.ExtractSimpleTextLine(row, e.text, 0)) return;
    e.pts = pts;
    e.page = page.number;
    e.row = static_cast<uint8_t>(row);
    e.kind = 0;
    callback_(e);
}

void TeletextDecoder::ProcessEnhancmentPacket26(int magazine, uint8_t const* p) {
    std::optional<uint16_t> const& key = current_[magazine - 1];
    if (!key) return;
    Page& page = pages_[magazine - 1][*key];
    if ((page.control & C6_SUBTITLE) == 0) return;
    int row = -1;
    // Byte 0 is stepped over; thirteen triplets of three bytes fill the remaining 39.
    for (int t = 0; t < 13; ++t) {
        unsigned address = 0, mode = 0, data = 0;
        if (!unham_24_18(p + 1 + 3 * t, address, mode, data)) continue;
        // Addresses from 40 up name a row, lower ones a column in it. Address 60 with mode 0x04
        // sets row 20; address 12 with mode 0x12 and 'e' then puts 0xE9 in column 12. Columns that
        // come before any row are ignored.
        if (address >= 40) {
            if (mode == 0x04) row = address == 40 ? 24 : static_cast<int>(address) - 40;
            if (mode == 0x07) row = 0;
            continue;
        }
        if (row < 0 || row > 25) continue;
        if (mode == 0x0F && data >= 0x20) {
            page.overlay[row][address] = G2[data - 0x20];
        } else if (mode >= 0x11 && mode <= 0x1F) {
            unsigned char const letter = static_cast<unsigned char>(data);
            bool const isLetter = (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
            uint8_t const form = isLetter ? G2_ACCENTS(mode, letter) : 0;
            // Into the overlay like G2 characters: the row itself usually
            // arrives after its X/26 packet and would overwrite the letter.
            if (form != 0) page.overlay[row][address] = form;
        }
    }
}

// Initialize runs only for a new page, so a repeated header finds the characters received so far.
// When the result is false, page is not set.
bool TeletextDecoder::GetPage(bool create, uint16_t key, int magazine, Page*& page) {
    auto& pages = pages_[magazine - 1];
    auto it = pages.find(key);
    if (it == pages.end()) {
        if (!create) return false;
        it = pages.emplace(key, Page()).first;
        it->second.Initialize(magazine, key);
    }
    page = &it->second;
    return true;
}

}  // namespace Teletext
