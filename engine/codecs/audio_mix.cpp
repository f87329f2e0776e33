/*
 * Parses a routing text into a matrix of levels and mixes 16-bit PCM through such matrices. A
 * matrix has one row for each input channel and one column for each output channel, stored row by
 * row, with levels in thousandths, so 1000 keeps a sample as it is. Each mixer sums a frame's
 * inputs per output in 64 bits, then divides and limits once, so intermediate sums may exceed the
 * 16-bit range.
 */
#include "codecs/audio_mix.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/exception.h"
#include "core/utils.h"

namespace {

constexpr int kAudioMixInputRows = 16;

// Sums are in thousandths of a sample: 30000 and 20000, both at level 1000, add up to 50000000,
// which becomes 50000 and is limited to 32767. The division truncates toward zero.
inline int16_t audio_mix_clamp(int64_t sum) {
    return static_cast<int16_t>(std::clamp<int64_t>(sum / 1000, -32767, 32767));
}

// Output columns of the routing text's layouts, by name.
int audio_mix_column(std::string const& layout, std::string const& name) {
    static char const* const kStereo[] = {"L", "R"};
    static char const* const kSurround[] = {"L", "R", "C", "LFE", "LR", "RR"};
    if (layout == "mono") {
        if (name == "X") return 0;
        QZ_FAIL("Use channel X for mono");
    }
    if (layout == "stereo") {
        for (int k = 0; k < 2; ++k)
            if (name == kStereo[k]) return k;
        QZ_FAIL("Use channel L or R for stereo");
    }
    for (int k = 0; k < 6; ++k)
        if (name == kSurround[k]) return k;
    QZ_FAIL("Use channel L,R,C,LFE,LR,RR for 5.1");
}

// Empty parts are kept: a trailing comma in the routing text gives an empty entry, which then
// fails as a channel name.
std::vector<std::string> audio_mix_split(std::string const& text, char sep) {
    std::vector<std::string> parts;
    size_t pos = 0;
    for (;;) {
        size_t const end = text.find(sep, pos);
        parts.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        if (end == std::string::npos) return parts;
        pos = end + 1;
    }
}

struct AudioMixLevel {
    int row;
    int column;
    int level;
};

}  // namespace

extern "C" int64_t* GetCustomLayout(char const* text, int* channels) {
    if (text == nullptr || *text == '\0') QZ_FAIL("Invalid Audio Layout String");
    dlog("[Custom Config]Parsing %s", text);
    std::string const all(text);
    size_t const bar = all.find('|');
    if (bar == std::string::npos) QZ_FAIL("format string doesn't contain |");
    std::string const layout = all.substr(0, bar);
    int columns = 0;
    if (layout == "mono") {
        columns = 1;
    } else if (layout == "stereo") {
        columns = 2;
    } else if (layout == "5.1") {
        columns = 6;
    } else {
        QZ_FAIL("channel configuration must be mono, stereo, or 5.1");
    }
    // Everything is read before the matrix is allocated, so a failure leaves
    // nothing behind.
    std::vector<AudioMixLevel> levels;
    // For stereo|L=0&2@500,R=1 the cells are row 0 column 0 = 1000, row 2 column 0 = 500 and row 1
    // column 1 = 1000.
    for (std::string const& entry : audio_mix_split(all.substr(bar + 1), ',')) {
        size_t const eq = entry.find('=');
        std::string const dest = entry.substr(0, eq);
        int const column = audio_mix_column(layout, dest);
        if (eq == std::string::npos) QZ_FAIL("Invalid Audio Layout String");
        for (std::string const& source : audio_mix_split(entry.substr(eq + 1), '&')) {
            size_t const at = source.find('@');
            int const input = StringToInt(source.substr(0, at).c_str());
            int const level = at == std::string::npos ? 1000 : StringToInt(source.substr(at + 1).c_str());
            if (input < 0 || input >= kAudioMixInputRows) QZ_FAIL("input channel out of range");
            dlog("[Custom Config]Source %s Dest %s Level %d", source.c_str(), dest.c_str(), level);
            levels.push_back({input, column, level});
        }
    }
    size_t const n = static_cast<size_t>(kAudioMixInputRows * columns + 1);
    // calloc leaves every route the text does not name at level 0; the caller must release the
    // matrix with free.
    auto* matrix = static_cast<int64_t*>(std::calloc(n, sizeof(int64_t)));
    if (matrix == nullptr) QZ_FAIL("Invalid Audio Layout String");
    // Levels are stored, not added: if a source is named twice for one output, the last level
    // counts.
    for (AudioMixLevel const& l : levels) matrix[l.row * columns + l.column] = l.level;
    if (channels != nullptr) *channels = columns;
    return matrix;
}

// The matrix must have two columns and at least in_channels rows; one from GetCustomLayout fits
// only for stereo and up to 16 inputs.
extern "C" void DownMix(int16_t const* in, int16_t* out, int in_channels, int frames, int64_t const* matrix) {
    for (int f = 0; f < frames; ++f) {
        int64_t left = 0;
        int64_t right = 0;
        for (int i = 0; i < in_channels; ++i) {
            int64_t const s = in[i];
            left += s * matrix[2 * i];
            right += s * matrix[2 * i + 1];
        }
        out[0] = audio_mix_clamp(left);
        out[1] = audio_mix_clamp(right);
        // A count of 0 or less reads no input and writes silence, so the input pointer must not
        // move.
        if (in_channels > 0) in += in_channels;
        out += 2;
    }
}

extern "C" void DownMix51(int16_t const* in, int16_t* out, int in_channels, int frames, int64_t const* matrix) {
    for (int f = 0; f < frames; ++f) {
        int64_t sums[6] = {0, 0, 0, 0, 0, 0};
        for (int i = 0; i < in_channels; ++i) {
            int64_t const s = in[i];
            int64_t const* row = matrix + 6 * i;
            for (int k = 0; k < 6; ++k) sums[k] += s * row[k];
        }
        for (int k = 0; k < 6; ++k) out[k] = audio_mix_clamp(sums[k]);
        if (in_channels > 0) in += in_channels;
        out += 6;
    }
}

extern "C" void DownMixToChannels(int16_t const* in, int16_t* out, int in_channels, int frames, int64_t const* matrix,
                                  int out_channels) {
    if (out_channels <= 0) return;
    // One scratch row serves all frames and is cleared for each.
    std::vector<int64_t> sums(static_cast<size_t>(out_channels));
    for (int f = 0; f < frames; ++f) {
        std::fill(sums.begin(), sums.end(), 0);
        for (int i = 0; i < in_channels; ++i) {
            int64_t const s = in[i];
            // The offset is computed in ptrdiff_t so that the product is not limited to the range
            // of int.
            int64_t const* row = matrix + static_cast<ptrdiff_t>(out_channels) * i;
            for (int k = 0; k < out_channels; ++k) sums[static_cast<size_t>(k)] += s * row[k];
        }
        for (int k = 0; k < out_channels; ++k) out[k] = audio_mix_clamp(sums[static_cast<size_t>(k)]);
        if (in_channels > 0) in += in_channels;
        out += out_channels;
    }
}

// size counts input bytes, and up to 3 bytes at the end are ignored. Shifting keeps the upper half
// of each sample: 0x12345678 becomes 0x1234.
extern "C" void ConvertS32ToS16(int32_t const* in, int16_t* out, int size) {
    int const n = size / 4;
    for (int i = 0; i < n; ++i) out[i] = static_cast<int16_t>(in[i] >> 16);
}

// The same mix as DownMix for samples stored as one plane per channel; each plane must hold at
// least as many samples as there are frames.
void PlanarMix(int16_t const* const* planes, int16_t* out, int in_channels, int frames, int64_t const* matrix) {
    for (int f = 0; f < frames; ++f) {
        int64_t left = 0;
        int64_t right = 0;
        for (int i = 0; i < in_channels; ++i) {
            int64_t const s = planes[i][f];
            left += s * matrix[2 * i];
            right += s * matrix[2 * i + 1];
        }
        out[0] = audio_mix_clamp(left);
        out[1] = audio_mix_clamp(right);
        out += 2;
    }
}
