// EBU teletext in MPEG-TS PES packets (EN 300 472, ETS 300 706) decoded into
// the text of subtitle pages, row by row, through a callback: Hamming
// protected addresses, odd-parity characters, the X/26 enhancement packet
// and the national option subsets. The PES data is outside input: damaged
// bytes are dropped or keep old characters, never read past the payload.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

namespace Teletext {

// Bit reversal of a byte.
extern std::array<uint8_t, 256> const invtab;
// Hamming 8/4 with single-bit correction: the four data bits, or 0xFF for an
// uncorrectable byte.
extern std::array<uint8_t, 256> const unhamtab;
// A byte with odd parity gives its low seven bits, any other 0xFF.
extern std::array<uint8_t, 256> const parity;
// X/26 supplementary characters (data 0x20..0x7F, as Latin-1; 0 = none).
extern std::array<uint8_t, 96> const G2;
// X/26 diacritical mark of mode 0x11..0x1F on a letter, as Latin-1; 0 = no form.
uint8_t G2_ACCENTS(unsigned mode, unsigned char letter);
// The national option subsets: [option][code - 0x20] as UTF-16.
extern std::array<std::array<uint16_t, 96>, 8> const DICTIONARY;

// Hamming 24/18 with single-bit correction; false for a triplet with more errors.
bool unham_24_18(uint8_t const* bytes, unsigned& address, unsigned& mode, unsigned& data);

struct PageEvent {
    uint64_t pts = 0;
    uint16_t page = 0;  // magazine * 100 + page number
    uint8_t row = 0;
    uint8_t kind = 0;  // 0 row text, 1 page erased
    uint16_t text[40] = {};  // UTF-16, ended by a 0 unit when shorter
};

enum : uint16_t {
    C4_ERASE = 1 << 0,
    C5_NEWSFLASH = 1 << 1,
    C6_SUBTITLE = 1 << 2,
    C7_SUPPRESS_HEADER = 1 << 3,
};

class Page {
public:
    void Initialize(int magazine, uint16_t key);
    // The row's text in the national option's table; false for a row out of range.
    bool ExtractSimpleTextLine(int row, uint16_t (&text)[40], int language) const;

    uint16_t key = 0xFFFF;
    uint16_t number = 0;
    uint16_t control = 0;
    uint8_t display[26][40] = {};
    uint8_t overlay[26][40] = {};
    // The display cell holds an overlay character: Latin-1 as it is, never
    // through the national option's table.
    bool placed[26][40] = {};
    uint8_t national = 0;
    uint64_t lastRowPts = 0;
    uint64_t lastErasePts = 0;
};

class TeletextDecoder {
public:
    using Callback = std::function<void(PageEvent const&)>;
    explicit TeletextDecoder(Callback callback);

    // One PES payload (data identifier first); returns size.
    size_t ProcessInput(uint64_t pts, uint8_t const* data, size_t size);

    // The page of that decimal number, or null.
    Page const* FindPage(int number) const;

private:
    void ProcessVideoTextPacket(uint64_t pts, uint8_t* packet);
    void ProcessHeaderPacket(uint64_t pts, int magazine, uint8_t const* packet);
    void ProcessDataLine(uint64_t pts, uint8_t const* bytes, int row, Page& page, int count);
    void ProcessEnhancmentPacket26(int magazine, uint8_t const* packet);
    bool GetPage(bool create, uint16_t key, int magazine, Page*& page);

    Callback callback_;
    std::map<uint16_t, Page> pages_[8];
    std::optional<uint16_t> current_[8];  // key of the magazine's current subtitle page
};

}  // namespace Teletext
