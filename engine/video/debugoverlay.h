// Burned-in diagnostic text: lines naming the rendition, stream timing and
// machine state drawn into live and transcoded pictures after the
// component's own filter chain has brought them to the output size. Glyphs
// are rendered once from a TrueType font with FreeType, or read from the
// prerendered font file "font_i420.dat".
#pragma once

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/threadbase.h"
#include "graph/graph.h"
#include "media/aplofile.h"
#include "media/quarlo_ffmpeg_utils.h"
#include "media/quarlo_filter_chain.h"
#include "media/quarlo_framerate_estimator.h"
#include "media/sysinfo.h"
#include "net/profile.h"

class Buffer;

// One glyph: an opaque 8-bit YUV 4:2:0 texture, Y then U (at w*h) then V
// (at w*h + w*h/4), chroma rows of ceil(w/2) samples.
struct FontChar {
    int width = 0;
    int height = 0;
    int bytes = 0;
    uint8_t* texture = nullptr;  // QuarloMalloc block, owned by the loader
};

class FreeTypeLoader {
public:
    FreeTypeLoader() = default;
    ~FreeTypeLoader();
    FreeTypeLoader(FreeTypeLoader const&) = delete;
    FreeTypeLoader& operator=(FreeTypeLoader const&) = delete;

    // Opens the font (empty path: the system's Arial or its metric twin) and
    // renders characters 32 to 125 at size pixels; false (logged) on failure.
    bool LoadFont(char const* path, int size);
    bool OpenFontFile(char const* path);
    bool ReadChars(int size);
    // The glyph of c, else that of '?' (created empty when missing too).
    FontChar const& GetChar(char c);
    // Replaces the fields of c's glyph; takes the texture.
    void SetChar(char c, int width, int height, int bytes, uint8_t* texture);
    // Writes every glyph as a "font_i420.dat" record; false when the file
    // cannot be written.
    bool WriteFontFile(char const* path) const;

    std::map<signed char, FontChar> const& glyphs() const { return glyphs_; }
    int size() const { return size_; }
    // The file the default font was found in (empty before a load).
    std::string const& font_path() const { return fontPath_; }

private:
    std::map<signed char, FontChar> glyphs_;
    int size_ = 0;
    std::shared_ptr<Buffer> data_;
    std::string fontPath_;
};

class DebugOverlay : public QuarloComponent {
public:
    // Per-ray mode (rayIndex >= 0) or top-ray mode (-1) with the default lines.
    DebugOverlay(int rayIndex, char const* name);
    // Top-ray or per-ray mode with options; without "filter" the default
    // lines are added to them.
    DebugOverlay(Json::Value const& options, int rayIndex);
    ~DebugOverlay() override;

    // Loads the fonts; Error when neither a font nor the font file loads.
    void Init() override;
    void Consume(GraphMessage* m) override;
    bool QueryInt(char const* key, long long& out) override;
    void SetInt(char const* key, long long value) override;
    void SetStr(char const* key, char const* value) override;

    // Draws text with its top-left corner at (x, y) of the message's picture.
    void RenderText(char const* text, GraphMessage* m, int x, int y);
    void TextSize(char const* text, int& width, int& height);
    // Fills the text font from a font file; Error for a file that cannot be
    // opened or a bad record.
    void ReadFont(char const* path);

    FreeTypeLoader& text_font() { return font_; }
    bool large_font_loaded() const { return largeLoaded_; }
    // The options (a copy).
    Json::Value options() const;

private:
    void output_filtered_frames(GraphMessage const* templ);
    void draw_ray_lines(GraphMessage* m);
    void draw_top_lines(GraphMessage* m);
    bool has_option(char const* key) const;
    void drop_option(char const* key);
    std::string profile_line(ProfileRay const& ray, quarlo::AvFrm const& picture) const;
    Json::Value unified_status();
    double estimate_fps(int64_t pts, long long rate);

    quarlo::AvFrmSpecs outSpecs_;
    quarlo::VideoFilterChain chain_;
    std::shared_ptr<APVideoCodecInfo> outVi_;
    std::string draloxId_;  // guarded by lock
    quarlo::SysInfo sysinfo_;
    FreeTypeLoader font_;
    FreeTypeLoader largeFont_;
    bool largeLoaded_ = false;
    std::string fontPath_;     // guarded by lock
    std::string profileText_;  // guarded by lock
    std::shared_ptr<Profile> profile_;
    ProfileRay* ray_ = nullptr;
    Lock messageLock_;
    char message_[61] = {};
    int64_t lastPts_ = 0;
    int64_t messageEnd_ = 0;
    int64_t startTime_;
    int rayIndex_;
    quarlo::FramerateEstimator estimator_{60};
    Json::Value options_;  // guarded by lock
    std::atomic<bool> enabled_{true};
};
