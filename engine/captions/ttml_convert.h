// TTML caption documents turned into what the engine carries: per division,
// a CEA-608 caption channel 1 stream cut into packets of at most 31 pairs in
// the engine's cc_data packet form, and text cues with WebVTT cue settings.
// Documents come from operators: a bad one ends in an Error.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class APFrame;

namespace cea {

// Unicode code points to the one CEA-608 byte that shows them, behind a
// prefix byte for the special and extended sets (0 for the basic set).
class CharMap {
public:
    struct Entry {
        uint32_t codePoint;
        unsigned char byte;
    };
    CharMap(unsigned char prefix, std::vector<Entry> const& entries);
    bool find(uint32_t codePoint, unsigned char& byte) const;
    unsigned char prefix() const { return prefix_; }

private:
    unsigned char prefix_;
    std::map<uint32_t, unsigned char> map_;
};

class BasicNorthAmericanCharset : public CharMap {
public:
    BasicNorthAmericanCharset();
};
class SpecialNorthAmericanCharset : public CharMap {
public:
    SpecialNorthAmericanCharset();
};
class ExtendedSpanishMisc : public CharMap {
public:
    ExtendedSpanishMisc();
};
class ExtendedFrenchCharset : public CharMap {
public:
    ExtendedFrenchCharset();
};
class PortugueseCharset : public CharMap {
public:
    PortugueseCharset();
};
class GermanDanishCharset : public CharMap {
public:
    GermanDanishCharset();
};

extern BasicNorthAmericanCharset const basic;
extern SpecialNorthAmericanCharset const special;
extern ExtendedSpanishMisc const spanish;
extern ExtendedFrenchCharset const french;
extern PortugueseCharset const portuguese;
extern GermanDanishCharset const german;

}  // namespace cea

namespace quarlo {

// A converter of TTML documents; each converted div becomes the next track.
// Times of the frames it hands out are milliseconds.
class TTMLConvert {
public:
    virtual ~TTMLConvert() = default;
    // Error "Unable to open TTML file" when the file cannot be read; then as below.
    virtual void Convert(char const* path, char const* language) = 0;
    // Converts a document in memory (copied first). Error "Unable to parse
    // TTML" for bad XML, or for a time expression without two colons;
    // tracks converted before stay.
    virtual void Convert(char const* data, size_t size, char const* language) = 0;
    virtual double FrameRate() const = 0;
    virtual int NumTracks() const = 0;
    // Null when the track has none (or i is no track).
    virtual char const* TrackLang(int i) const = 0;
    virtual char const* TrackDesc(int i) const = 0;
    // Time of the first waiting frame of track i; -1 when none.
    virtual long long GetNextPts_608(int i) const = 0;
    virtual long long GetNextPts_Text(int i) const = 0;
    // The first waiting frame, removed; empty when none.
    virtual std::shared_ptr<APFrame> PopFrontFrame608(int i) = 0;
    virtual std::shared_ptr<APFrame> PopFrontFrameText(int i) = 0;
    // 0 to 100: the share of the track's text bytes that CEA-608 can show.
    virtual int GetPercentConverted(int i) const = 0;
};

std::shared_ptr<TTMLConvert> create_ttml_converter(int width, int height);

// A TTML clock time in milliseconds at frame rate fps; Error without two colons.
long long timestamp_to_msec(std::string const& text, double fps);

// One UTF-8 sequence at pos (advanced over it); (uint32_t)-1 without
// advancing at end or for a byte that starts no valid sequence.
uint32_t decode_utf8(unsigned char const*& pos, unsigned char const* end);

}  // namespace quarlo

// The converter behind quarlo::create_ttml_converter.
class TTMLConvert : public quarlo::TTMLConvert {
public:
    // flags: bit 0 italic, 1 centred, 2 right-aligned, 3 centred under the line above.
    struct StyleInfo {
        int flags = 0;
        int row = 1;     // 1..15
        int column = 0;  // 0..28 from an origin, 0..31 after fitting a line
    };

    TTMLConvert(int width, int height);
    ~TTMLConvert() override;

    void Convert(char const* path, char const* language) override;
    void Convert(char const* data, size_t size, char const* language) override;
    double FrameRate() const override { return fps_; }
    int NumTracks() const override { return static_cast<int>(tracks_.size()); }
    char const* TrackLang(int i) const override;
    char const* TrackDesc(int i) const override;
    long long GetNextPts_608(int i) const override;
    long long GetNextPts_Text(int i) const override;
    std::shared_ptr<APFrame> PopFrontFrame608(int i) override;
    std::shared_ptr<APFrame> PopFrontFrameText(int i) override;
    int GetPercentConverted(int i) const override;

    // Row and column of a "tts:origin" value (percent, px, em or cells).
    void ParseOrigin(char const* value, StyleInfo& style) const;

    struct Track {
        std::deque<std::shared_ptr<APFrame>> frames608;
        std::deque<std::shared_ptr<APFrame>> text;
        std::optional<std::string> lang;
        std::optional<std::string> desc;
        int percent = 0;
    };
    struct State;

private:
    Track const* track(int i) const;

    int width_;
    int height_;
    double fps_ = 30.0;
    std::vector<Track> tracks_;
    std::map<std::string, StyleInfo> styles_;
    std::map<std::string, StyleInfo> regions_;
    std::unique_ptr<State> state_;
};
