/*
 * Applies scheduled fades to the pictures and PCM audio passing through, in place, and hands
 * messages on whether or not they were changed. SetJSON queues the sessions, Init sorts them
 * before the first message, and Consume works only on the one at the front of the queue. Setup
 * turns that session's milliseconds into audio-clock ticks once a message with an audio
 * description arrives, unless it was given in ticks. From then on a message's pts picks the gain,
 * and a pts past the end retires the session, so the order in the queue decides which fades get
 * their turn.
 */
#include "video/fade.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include <json/value.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/exception.h"
#include "media/aplofile.h"
#include "media/ffhack.h"
#include "media/frame_convert.h"

namespace {

// Negative starts (from the end) sort as if this much (8 h) were added.
constexpr int64_t kFadeFromEndSortOffsetMs = 28800000;
// Largest start or duration in ticks: a session's end, and its start moved
// by the source's length, stay within 64 bits.
constexpr int64_t kFadeMaxTicks = INT64_MAX / 4;

// Takes 128 bits so that callers can test a product before narrowing it to int64_t.
bool fade_ticks_fit(__int128 ticks) { return ticks >= -kFadeMaxTicks && ticks <= kFadeMaxTicks; }

double fade_clamp(double g) { return g < 0.0 ? 0.0 : (g > 1.0 ? 1.0 : g); }

// One component of a picture: v = base + (((v - base) * gain) >> depth).
template <class T>
void fade_component(AVFrame& f, AVPixFmtDescriptor const* d, int c, int base, int64_t gain) {
    AVComponentDescriptor const& comp = d->comp[c];
    int const depth = comp.depth;
    int const rows = c == 0 ? f.height : AV_CEIL_RSHIFT(f.height, d->log2_chroma_h);
    int const cols = c == 0 ? f.width : AV_CEIL_RSHIFT(f.width, d->log2_chroma_w);
    // The descriptor gives the step in bytes; here it counts samples of T. Interleaved chroma of
    // P010 has 4 bytes, so 2 samples, between neighbours of one component.
    int const step = comp.step / static_cast<int>(sizeof(T));
    uint32_t const mask = (1u << depth) - 1u;
    for (int y = 0; y < rows; ++y) {
        uint8_t* row = f.data[comp.plane] + static_cast<ptrdiff_t>(y) * f.linesize[comp.plane] + comp.offset;
        for (int x = 0; x < cols; ++x) {
            T word;
            std::memcpy(&word, row + static_cast<ptrdiff_t>(x) * step * static_cast<int>(sizeof(T)), sizeof(T));
            // Samples of MSB-aligned formats (P010) sit above their shift.
            int64_t const v = (static_cast<int64_t>(word) >> comp.shift) & mask;
            // Scales the distance from base, so gain 0 lands exactly on base. With 8 bits, base 16
            // and gain 127, a sample of 235 becomes 16 + (219 * 127 >> 8) = 124.
            int64_t out = base + (((v - base) * gain) >> depth);
            out = std::clamp<int64_t>(out, 0, mask);
            // Bits of the word outside the sample are kept as they were read.
            T const stored = static_cast<T>((static_cast<uint32_t>(out) << comp.shift) |
                                            (static_cast<uint32_t>(word) & ~(mask << comp.shift)));
            std::memcpy(row + static_cast<ptrdiff_t>(x) * step * static_cast<int>(sizeof(T)), &stored, sizeof(T));
        }
    }
}

}  // namespace

Fade::Fade() : QuarloComponent("fade") {}

Fade::~Fade() = default;

void Fade::SetJSON(char const* key, Json::Value const& value) {
    if (key == nullptr || std::strcmp(key, "fade") != 0) return;
    if (!value.isObject() || !value.isMember("start")) QZ_FAIL("Fade needs a start time");
    if (!value.isMember("duration")) QZ_FAIL("Fade needs a duration");
    if (!value.isMember("direction")) QZ_FAIL("Fade needs a direction");
    if (!value.isMember("component")) QZ_FAIL("Fade needs a component");
    FadeSession s;
    Json::Value const& dir = value["direction"];
    if (dir == Json::Value("in")) {
        s.direction = 0;
    } else if (dir == Json::Value("out")) {
        s.direction = 1;
    } else {
        QZ_FAIL("Invalid fade direction. Should be \"in\" or \"out\".");
    }
    Json::Value const& comp = value["component"];
    if (comp == Json::Value("video")) {
        s.component = 0;
    } else if (comp == Json::Value("audio")) {
        s.component = 1;
    } else if (comp == Json::Value("both")) {
        s.component = 2;
    } else {
        QZ_FAIL("Invalid fade component. Should be \"audio\", \"video\", or \"both\".");
    }
    if (!value["start"].isNumeric() || !value["duration"].isNumeric()) {
        QZ_FAIL("Fade start and duration must be numbers");
    }
    // asInt64 drops a fraction, so 1500.7 counts as 1500.
    s.start = value["start"].asInt64();
    s.duration = value["duration"].asInt64();
    // Only an explicit false marks the values as ticks; a missing or non-boolean needsConvert
    // leaves them as milliseconds for Setup to convert.
    s.setUp = value.isMember("needsConvert") && value["needsConvert"].isBool() && !value["needsConvert"].asBool();
    if (s.setUp) {
        // Ticks already: checked here as Setup checks milliseconds.
        if (!fade_ticks_fit(s.start)) QZ_FAIL("Invalid fade start");
        if (s.duration <= 0 || !fade_ticks_fit(s.duration)) QZ_FAIL("Invalid fade duration");
    }
    sessions_.push_back(s);
}

void Fade::Init() {
    // A start of -5000 sorts as 28795000, behind a start of 60000. The offset serves the
    // comparison alone and the stored start stays negative; sessions with equal keys keep the
    // order in which they were added.
    auto key = [](FadeSession const& s) { return s.start < 0 ? s.start + kFadeFromEndSortOffsetMs : s.start; };
    std::stable_sort(sessions_.begin(), sessions_.end(),
                     [&key](FadeSession const& a, FadeSession const& b) { return key(a) < key(b); });
}

void Fade::Setup(GraphMessage const* m) {
    FadeSession& s = sessions_.front();
    s.setUp = true;
    int64_t const rate = m->ai->sampleRate;
    // The product is formed in 128 bits so that an oversized start is refused by the range check
    // instead of overflowing. At 48000 Hz, 1500 ms gives 72000 ticks.
    __int128 const p = static_cast<__int128>(rate) * s.start;
    if (!fade_ticks_fit(p / 1000)) QZ_FAIL("Invalid fade start");
    s.start = static_cast<int64_t>(p / 1000);
    // True only when the start is at least one whole tick below zero; a smaller negative value has
    // already become 0. At 48000 Hz, -5000 ms is -240000 ticks, which in a 60 s source becomes
    // 2880000 - 240000 = 2640000. A start reaching back beyond the beginning is held at 0.
    if (p <= -1000) {
        // Counts back from the end of the source.
        double const seconds = graph != nullptr ? graph->QueryDouble("duration") : 0.0;
        s.start = std::max<int64_t>(0, s.start + static_cast<int64_t>(std::trunc(static_cast<double>(rate) * seconds)));
    }
    __int128 const q = static_cast<__int128>(rate) * s.duration;
    // Less than one tick is refused because Consume divides by the duration.
    if (q <= 999 || !fade_ticks_fit(q / 1000)) QZ_FAIL("Invalid fade duration");
    s.duration = static_cast<int64_t>(q / 1000);
}

void Fade::Consume(GraphMessage* m) {
    if (m->IsEncoded() || sessions_.empty()) {
        Put(m);
        return;
    }
    // The message is released if a failure leaves here.
    quarlo::AutoRef<GraphMessage> owned;
    owned.adopt(m);
    if (!sessions_.front().setUp && m->ai) Setup(m);
    FadeSession& s = sessions_.front();
    // A session still waiting for an audio description changes nothing, since its start is not yet
    // on the clock of the pts.
    if (!m->frame || m->frame->pts < s.start || !s.setUp) {
        Put(owned.release());
        return;
    }
    int64_t const pts = m->frame->pts;
    int64_t const end = s.start + s.duration;
    // The samples must be reachable in memory, as raw bytes or as a decoded picture that is not a
    // hardware one.
    bool const videoFrame = m->vi && m->frame->mediaIndex == m->vi->mediaIndex &&
                            (!m->frame->data.empty() || (m->frame->avfrm && !m->IsHwFrame()));
    if (videoFrame && (s.component == 0 || s.component == 2)) {
        // A picture exactly at the end still gets the final gain, 0 for a fade out; only later
        // ones finish the session.
        if (pts > end) {
            if (s.component == 2) {
                // Audio and video may pass the end at different messages, so whichever comes first
                // narrows the session to the other, and that one removes it.
                s.component = 1;
            } else {
                sessions_.pop_front();
            }
        } else {
            double const x = s.direction == 1 ? static_cast<double>(end - pts) / static_cast<double>(s.duration)
                                              : static_cast<double>(pts - s.start) / static_cast<double>(s.duration);
            FadeVideo(m, x);
        }
    } else if (m->ai && m->frame->mediaIndex == m->ai->mediaIndex && m->ai->codecID == 0 &&
               m->ai->sampleFormat == 1 && (s.component == 1 || s.component == 2)) {
        if (pts > end) {
            if (s.component == 1) {
                sessions_.pop_front();
            } else {
                s.component = 0;
            }
        } else {
            auto const d = static_cast<int64_t>(m->frame->dur);
            double const dur = static_cast<double>(s.duration);
            double a = 0;
            double b = 0;
            if (s.direction == 1) {
                // The gains at the frame's two edges are left unclamped on purpose. With 480 ticks
                // left of 48000 and a frame of 1024, they are 0.01 and about -0.0113, so
                // FadeAudio's per-sample clamp reaches silence at sample 480 and holds it.
                a = static_cast<double>(end - pts) / dur;
                b = static_cast<double>(end - pts - d) / dur;
            } else {
                a = static_cast<double>(pts - s.start) / dur;
                b = static_cast<double>(pts + d - s.start) / dur;
            }
            FadeAudio(m, a, b);
        }
    }
    Put(owned.release());
}

void Fade::FadeVideo(GraphMessage* m, double x) {
    std::shared_ptr<quarlo::AvFrm> picture = quarlo::get_avfrm(*m->frame, *m->vi);
    if (!picture) return;
    AVPixFmtDescriptor const* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(picture->format));
    QZ_ASSERT(d);
    if (d == nullptr || d->nb_components != 3 || (d->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BE))) return;
    // Raw bytes are changed in place; a decoded picture is made writable first.
    bool const raw = !m->frame->avfrm;
    if (!raw && picture->make_writable() < 0) return;
    for (int c = 0; c < 3; ++c) {
        int const depth = d->comp[c].depth;
        if (depth < 8 || depth > 16) continue;
        // The gain is a fixed-point factor with as many fraction bits as the sample has: x = 0.5
        // gives 127 for 8 bits and 511 for 10.
        int64_t const gain = static_cast<int64_t>(static_cast<double>((1 << depth) - 1) * fade_clamp(x));
        int base = 0;
        if (c == 0) {
            // Black is 0 in full range and 16 scaled to the depth otherwise, so 64 for 10 bits.
            // Chroma fades towards its midpoint, 512 for 10 bits, which removes the colour.
            base = picture->color_range == AVCOL_RANGE_JPEG ? 0 : 16 << (depth - 8);
        } else {
            base = 1 << (depth - 1);
        }
        if (depth == 8) {
            fade_component<uint8_t>(*picture, d, c, base, gain);
        } else {
            fade_component<uint16_t>(*picture, d, c, base, gain);
        }
    }
}

void Fade::FadeAudio(GraphMessage* m, double a, double b) {
    if (!m->frame || !m->ai) return;
    size_t const bytes = m->frame->data.size();
    QZ_ASSERT(bytes % sizeof(int16_t) == 0);
    int const channels = m->ai->channels;
    auto const d = static_cast<double>(m->frame->dur);
    if (channels == 0 || bytes < sizeof(int16_t)) return;
    // The slope is per tick but is applied per sample index, which relies on one tick being one
    // sample of each channel. Without a duration the whole frame gets gain a.
    double const slope = d > 0 ? (b - a) / d : 0.0;
    uint8_t* p = m->frame->data.bytes();
    size_t const frames = bytes / sizeof(int16_t) / static_cast<size_t>(channels);
    for (size_t k = 0; k < frames; ++k) {
        // One gain serves all channels of a sample instant, so the balance between them holds.
        double const g = fade_clamp(a + slope * static_cast<double>(k));
        for (int c = 0; c < channels; ++c) {
            uint8_t* at = p + (k * static_cast<size_t>(channels) + static_cast<size_t>(c)) * sizeof(int16_t);
            int16_t sample = 0;
            std::memcpy(&sample, at, sizeof sample);
            double const v = std::trunc(sample * g);
            auto const out = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
            std::memcpy(at, &out, sizeof out);
        }
    }
}
