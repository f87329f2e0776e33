/*
 * Blends still images into passing video pictures while their time windows are open. Requests to
 * add or remove an image only append or mark a list entry; apply(), on the picture path, starts,
 * ends and erases entries, all under the component lock. Each image is decoded, fitted, padded and
 * premultiplied into its own BlendData, and the active ones are folded into one combined blend,
 * drawn with a multiply and an add per sample. The combined blend is rebuilt only when apply() has
 * flagged a change, so a missed flag would leave the old picture on screen.
 */
#include "video/imagebug.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <json/value.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/base64.h"
#include "core/buffer.h"
#include "core/exception.h"
#include "core/mem.h"
#include "media/aplofile.h"
#include "media/ffhack.h"
#include "video/imageutils.h"

namespace {

// Larger pictures are not touched.
constexpr long long kImageBugMaxPixels = 1920LL * 1080LL;

// Gives null for null text, for a failed decode and for a decode of zero bytes, so callers need
// just one check.
std::shared_ptr<Buffer> imagebug_decode_base64(char const* text) {
    if (text == nullptr) return nullptr;
    int n = 0;
    unsigned char* bytes = unbase64(text, static_cast<int>(std::strlen(text)), &n);
    if (bytes == nullptr || n <= 0) {
        if (bytes != nullptr) QuarloFree(bytes);
        return nullptr;
    }
    auto b = std::make_shared<Buffer>(static_cast<size_t>(0));
    // The buffer takes over the decoded block, which is why it is not freed here.
    b->take_custody(bytes, static_cast<size_t>(n));
    return b;
}

}  // namespace

// ---- BlendData ---------------------------------------------------------------

BlendData::BlendData(int w, int h)
    : width(w),
      height(h),
      total(w * h + (w * h) / 2),
      n(w * h),
      nc((w * h) / 4),
      pre(static_cast<size_t>(total), 0),
      keep(static_cast<size_t>(total), 0.0f) {}

// Both blends must have the same sample count; otherwise this one silently stays as it was.
void BlendData::Copy(BlendData const& src) {
    if (src.total != total) return;
    pre = src.pre;
    keep = src.keep;
}

// The sum fits a byte because a bug's premultiplied value never exceeds its alpha, while the lower
// part is scaled by the rest. For example 100 under keep 0.5 and premultiplied 60 gives 110. The
// keeps multiply, so the picture shows through both layers.
void BlendData::Blend(BlendData const& top) {
    if (top.total != total) return;
    for (int i = 0; i < total; ++i) {
        pre[i] = static_cast<uint8_t>(static_cast<int>(pre[i] * top.keep[i] + top.pre[i]));
        keep[i] = keep[i] * top.keep[i];
    }
}

// A decoded frame takes precedence over raw bytes. Raw bytes are drawn through plane pointers set
// up over them, without a copy.
void BlendData::Overlay(GraphMessage* m) const {
    if (!m->frame) return;
    if (m->frame->avfrm && m->frame->avfrm->data[0] != nullptr) {
        Overlay(*m->frame->avfrm);
        return;
    }
    if (!m->vi || m->frame->data.empty()) return;
    auto const format = static_cast<AVPixelFormat>(m->vi->pixelFormat);
    if (m->vi->width != width || m->vi->height != height) return;
    // Alignment 1 means the raw rows are tightly packed, with no padding between them.
    int const need = av_image_get_buffer_size(format, width, height, 1);
    if (need <= 0 || m->frame->data.size() < static_cast<size_t>(need)) return;
    uint8_t* data[4] = {};
    int lines[4] = {};
    if (av_image_fill_arrays(data, lines, m->frame->data.bytes(), format, width, height, 1) < 0) return;
    overlay_planes(data, lines, format);
}

void BlendData::Overlay(quarlo::AvFrm& picture) const {
    if (picture.width != width || picture.height != height) return;
    AVPixFmtDescriptor const* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(picture.format));
    QZ_ASSERT(d);
    if (d == nullptr) return;
    // Drawing changes the pixels in place, so a picture that cannot be made writable is left
    // alone.
    if (picture.make_writable() < 0) return;
    overlay_planes(picture.data, picture.linesize, picture.format);
}

// Works from FFmpeg's format descriptor, so planar, interleaved, 8-bit and deeper layouts share
// one loop. The 8-bit 4:2:0 blend is adapted to the picture, never the reverse.
void BlendData::overlay_planes(uint8_t* const data[4], int const linesize[4], int format) const {
    AVPixFmtDescriptor const* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    // Hardware frames have no pixels to address here, bitstream formats are not byte aligned, and
    // the 16-bit access below assumes little-endian samples.
    if (d == nullptr || (d->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_BE))) {
        return;
    }
    // The blend's chroma is 4:2:0: formats with coarser chroma than that
    // cannot be served.
    if (d->log2_chroma_w > 1 || d->log2_chroma_h > 1) return;
    // A fourth component, the picture's own alpha, is left untouched.
    int const comps = std::min<int>(3, d->nb_components);
    for (int c = 0; c < comps; ++c) {
        AVComponentDescriptor const& comp = d->comp[c];
        if (comp.depth < 8 || comp.depth > 16) continue;
        bool const wide = comp.depth > 8;
        int const wc = c == 0 ? width : AV_CEIL_RSHIFT(width, d->log2_chroma_w);
        int const hc = c == 0 ? height : AV_CEIL_RSHIFT(height, d->log2_chroma_h);
        // Shift from picture chroma to blend chroma: 0 for 4:2:0, 1 where the picture has full
        // resolution. In 4:4:4, columns 6 and 7 both read blend column 3.
        int const sW = c == 0 ? 0 : 1 - d->log2_chroma_w;
        int const sH = c == 0 ? 0 : 1 - d->log2_chroma_h;
        int const base = c == 0 ? 0 : (c == 1 ? n : n + nc);
        int const count = c == 0 ? n : nc;
        // Moves an 8-bit value to the sample's position in its word. For 10 bits stored low the
        // shift is 2, so 100 becomes 400; for 10 bits stored high (shift 6) it is 8.
        int const up = comp.depth + comp.shift - 8;
        uint32_t const top = wide ? 0xffffu : 0xffu;
        uint8_t const* p = pre.data() + base;
        float const* k = keep.data() + base;
        for (int y = 0; y < hc; ++y) {
            int const row = (y >> sH) * (wc >> sW);
            // A 5x4 picture has nc = 5, but its second chroma row would need indexes 3 to 5, so
            // that row is not drawn.
            if (wc > 0 && row + ((wc - 1) >> sW) >= count) break;  // an odd edge the blend does not hold
            // Plane, offset and step come from the descriptor: in NV12 both chroma components
            // share plane 1, one byte apart, with a step of 2.
            uint8_t* line = data[comp.plane] + comp.offset + static_cast<ptrdiff_t>(y) * linesize[comp.plane];
            for (int x = 0; x < wc; ++x) {
                int const i = row + (x >> sW);
                if (wide) {
                    uint8_t* at = line + static_cast<ptrdiff_t>(x) * (comp.step / 2) * 2;
                    uint16_t old = 0;
                    // Copying through memcpy avoids any assumption about the alignment of the
                    // sample's address.
                    std::memcpy(&old, at, 2);
                    uint32_t const v = (static_cast<uint32_t>(p[i]) << up) + static_cast<uint32_t>(old * k[i]);
                    uint16_t const out = static_cast<uint16_t>(std::min(v, top));
                    std::memcpy(at, &out, 2);
                } else {
                    uint8_t* at = line + static_cast<ptrdiff_t>(x) * comp.step;
                    uint32_t const v = static_cast<uint32_t>(p[i]) + static_cast<uint32_t>(*at * k[i]);
                    *at = static_cast<uint8_t>(std::min(v, top));
                }
            }
        }
    }
}

// ---- Bug -----------------------------------------------------------------------

Bug::Bug(ImageBug& owner, char const* bugId, quarlo::Time s, quarlo::Time d, char const* filename,
         std::shared_ptr<Buffer> data, bool setup)
    : setUp(setup), start(s), duration(d), owner_(owner), data_(std::move(data)) {
    if (filename != nullptr) {
        filename_ = filename;
        hasFile_ = true;
    }
    id = bugId != nullptr ? bugId : filename_;
}

// The image blocks are raw allocations owned by the bug, so they have to be freed explicitly.
Bug::~Bug() { Unload(); }

void Bug::Unload() {
    if (yuv_ != nullptr) QuarloFree(yuv_);
    if (alpha_ != nullptr) QuarloFree(alpha_);
    yuv_ = nullptr;
    alpha_ = nullptr;
    blend.reset();
    width = height = 0;
}

// Runs once per bug; the flag is set first, so later calls return at once.
void Bug::Setup(Graph* graph, GraphMessage const* m) {
    if (setUp) return;
    setUp = true;
    if (start < quarlo::Time(0, 1)) {
        long long rate = m->ai ? m->ai->sampleRate : 0;
        if (rate == 0) rate = 48000;
        // Without a known length the bug starts at the beginning.
        double const seconds = graph != nullptr ? graph->QueryDouble("duration", 0.0) : 0.0;
        // A start of -5 s in a 60 s source becomes 55 s. If the result is still negative, because
        // the source is shorter than the offset, it is clamped to zero below.
        start += quarlo::Time(static_cast<long long>(std::trunc(static_cast<double>(rate) * seconds)), rate);
        if (start < quarlo::Time(0, 1)) start = quarlo::Time(0, 1000);
    }
    // Zero is accepted and means no end, since apply() ends a bug only when its duration is above
    // zero.
    if (duration < quarlo::Time(0, 1)) QZ_FAIL("Invalid bug duration");
}

// Refuses to run over an image already held; Unload() must come first. A 640x480 image for a
// 1920x1080 frame is scaled by 2.25 to 1440x1080, then padded with 240 transparent columns on each
// side.
bool Bug::Load(int W, int H) {
    if (yuv_ != nullptr || W == 0 || H == 0) {
        elog("[ImageBug]Could not initialize bug.");
        return false;
    }
    int w = 0;
    int h = 0;
    uint8_t* yuv = nullptr;
    uint8_t* alpha = nullptr;
    if (!loadImage(data_, hasFile_ ? filename_.c_str() : nullptr, w, h, W, H, true, yuv, &alpha)) {
        elog("[ImageBug]Could not load file");
        return false;
    }
    // The members take ownership before padding, because padImage() frees the block it is given
    // and puts a larger one in its place.
    yuv_ = yuv;
    alpha_ = alpha;
    try {
        if (!padImage(w, h, W, H, yuv_, &alpha_)) {
            elog("[ImageBug]Unable to pad file");
            Unload();
            return false;
        }
    } catch (Error*) {
        // Without this the bug would keep half-prepared blocks, and a later Load() would be
        // refused.
        Unload();
        throw;
    }
    if (w != W || h != H) {
        elog("[ImageBug]Image WxH (%dx%d) must match source WxH (%dx%d) (%s)\n", w, h, W, H, id.c_str());
        Unload();
        return false;
    }
    width = W;
    height = H;
    blend = std::make_unique<BlendData>(W, H);
    log("[ImageBug]Loaded Image %s", id.c_str());
    return true;
}

// Calling it again once the blend exists is cheap and succeeds, so apply() can start a live bug
// that AddImageBug() has already loaded.
bool Bug::Init(int W, int H) {
    if (W == 0 || H == 0) {
        elog("[ImageBug]Delaying loading image since width height are %dx%d", W, H);
        return false;
    }
    if (blend) {
        dlog("[ImageBug]Already have blend data");
        return true;
    }
    if (!Load(W, H)) return false;
    if (!blend) {
        elog("[ImageBug]No blend data loaded for bug");
        return false;
    }
    int const n = blend->n;
    int const nc = blend->nc;
    uint8_t const* Y = yuv_;
    uint8_t const* U = yuv_ + n;
    uint8_t const* V = U + nc;
    uint8_t* pY = blend->pre.data();
    uint8_t* pU = pY + n;
    uint8_t* pV = pU + nc;
    float* kY = blend->keep.data();
    float* kU = kY + n;
    float* kV = kU + nc;
    for (int i = 0; i < H; ++i) {
        for (int j = 0; j < W; ++j) {
            int const p = i * W + j;
            // Index of the 2x2 block's chroma sample: with W = 4, row 3 and column 2 give 2 + 1 =
            // 3. For odd sizes it can run past nc, hence the test below.
            int const c = (W * (i / 2)) / 2 + j / 2;
            unsigned const a = alpha_[p];
            float const k = static_cast<float>(255 - a) / 255.0f;
            // With alpha 128 and luma 200, pre is 100 and keep is 127/255, about 0.498; over an
            // old value of 50 the result is 124. Padding has alpha 0, so it gives pre 0 and keep 1
            // and leaves the picture as it is.
            pY[p] = static_cast<uint8_t>(a * Y[p] / 255);
            kY[p] = k;
            if (c < nc) {
                // The block's last luma sample decides its chroma.
                pU[c] = static_cast<uint8_t>(a * U[c] / 255);
                pV[c] = static_cast<uint8_t>(a * V[c] / 255);
                kU[c] = k;
                kV[c] = k;
            }
        }
    }
    return true;
}

// ---- ImageBug ----------------------------------------------------------------

ImageBug::ImageBug() : QuarloComponent("imagebug") {}

ImageBug::~ImageBug() = default;

int ImageBug::bug_count() const {
    // The lock is not const, but reading the list still needs it.
    ScopeLock guard(const_cast<Lock&>(lock));
    return static_cast<int>(bugs_.size());
}

// The noted frame size survives, so a live bug can still be loaded afterwards.
void ImageBug::Cleanup() {
    ScopeLock guard(lock);
    blend_.reset();
    bugs_.clear();
}

// A bug marked for removal stays listed until apply() erases it, and a negative start is reported
// as such until Setup() has resolved it.
bool ImageBug::QueryJSON(char const* key, Json::Value& out) {
    if (key == nullptr || std::strcmp(key, "listbugs") != 0) return false;
    Json::Value list(Json::arrayValue);
    ScopeLock guard(lock);
    for (auto const& b : bugs_) {
        Json::Value v;
        v["id"] = b->id;
        v["start"] = static_cast<Json::Int64>(b->start.get(1000));
        v["duration"] = static_cast<Json::Int64>(b->duration.get(1000));
        list.append(v);
    }
    out = list;
    return true;
}

// Only marks the bug; apply() erases it, so that the combined blend is rebuilt in the same step.
// An unknown id is ignored.
void ImageBug::SetStr(char const* key, char const* value) {
    if (key == nullptr || value == nullptr || std::strcmp(key, "removebug") != 0) return;
    ScopeLock guard(lock);
    for (auto& b : bugs_) {
        if (b->id == value) {
            b->removeRequested = true;
            return;
        }
    }
}

// Everything is validated before the list is touched, so a rejected request leaves it unchanged.
// If both sources are given, the filename wins.
void ImageBug::SetJSON(char const* key, Json::Value const& value) {
    if (key == nullptr || std::strcmp(key, "bug") != 0) return;
    if (!value.isObject() || !value.isMember("start")) QZ_FAIL("[ImageBug]Bug needs a start time");
    if (!value.isMember("duration")) QZ_FAIL("[ImageBug]Bug needs a duration");
    bool const file = value.isMember("filename");
    if (!file && !value.isMember("imageData")) QZ_FAIL("[ImageBug]Bug needs a filename or data");
    if (!value["start"].isNumeric() || !value["duration"].isNumeric()) {
        QZ_FAIL("[ImageBug]Bug start and duration must be numbers");
    }
    quarlo::Time const start(value["start"].asInt64(), 1000);
    quarlo::Time const duration(value["duration"].asInt64(), 1000);
    if (file) {
        log("[ImageBug]Adding bug from file");
        std::string const name = value["filename"].asString();
        // The null id makes the file name the id, so removal goes by that name. The times stay
        // open for Setup(), which lets a negative start count from the end.
        auto bug = std::make_unique<Bug>(*this, nullptr, start, duration, name.c_str(), nullptr, false);
        ScopeLock guard(lock);
        bugs_.push_back(std::move(bug));
        return;
    }
    log("[ImageBug]Adding bug from mem at pts %lld", static_cast<long long>(value["start"].asInt64()));
    std::string const data = value["imageData"].asString();
    auto bytes = imagebug_decode_base64(data.c_str());
    if (!bytes) QZ_FAIL("[ImageBug]Bug image data is not Base64");
    std::string const id = value.get("id", "").asString();
    // Times of an in-memory image are final here: Setup() will skip this bug.
    auto bug = std::make_unique<Bug>(*this, id.c_str(), start, duration, nullptr, bytes, true);
    ScopeLock guard(lock);
    bugs_.push_back(std::move(bug));
}

bool ImageBug::AddImageBug(char const* id, quarlo::Time start, quarlo::Time duration, char const* imageData) {
    log("[ImageBug]Adding bug for live from mem at pts %lld", static_cast<long long>(start.count()));
    auto bytes = imagebug_decode_base64(imageData);
    if (!bytes) {
        elog("[ImageBug]Bug image data is not Base64");
        return false;
    }
    int w = 0;
    int h = 0;
    {
        // The lock is held only to read the size. Decoding runs without it, so pictures are not
        // held up meanwhile; if the size changes in between, apply() loads the image again.
        ScopeLock guard(lock);
        w = frameWidth_;
        h = frameHeight_;
    }
    auto bug = std::make_unique<Bug>(*this, id, start, duration, nullptr, bytes, true);
    if (!bug->Init(w, h)) return false;
    ScopeLock guard(lock);
    bugs_.push_back(std::move(bug));
    return true;
}

// Anything that is not a drawable picture is forwarded unchanged. The size limit is on the area,
// so 1080x1920 passes as well as 1920x1080.
void ImageBug::Consume(GraphMessage* m) {
    bool picture = m->vi && m->frame && m->frame->mediaIndex == m->vi->mediaIndex && !m->IsEncoded();
    int const W = picture ? m->vi->width : 0;
    int const H = picture ? m->vi->height : 0;
    if (picture) {
        bool const bytes = !m->frame->data.empty();
        // Frames with a hardware context are excluded because their data pointers are not plain
        // pixel memory.
        bool const decoded = m->frame->avfrm && m->frame->avfrm->data[0] != nullptr && !m->frame->avfrm->hw_frames_ctx;
        // Odd sizes have no whole 4:2:0 chroma sample at their edge: such
        // pictures pass undrawn.
        picture = (bytes || decoded) && W > 0 && H > 0 && (W % 2) == 0 && (H % 2) == 0 &&
                  static_cast<long long>(W) * H <= kImageBugMaxPixels;
    }
    if (picture) {
        // The message is released if drawing fails, so nothing is leaked.
        quarlo::AutoRef<GraphMessage> owned;
        owned.adopt(m);
        apply(m, W, H);
        m = owned.release();
    }
    Put(m);
}

// Brings the list up to date for this picture's time, rebuilds the blend if needed and then draws.
// Errors leave through Consume(), which releases the message.
bool ImageBug::apply(GraphMessage* m, int W, int H) {
    ScopeLock guard(lock);
    // Noted even when there are no bugs, because AddImageBug() needs a size to load at.
    frameWidth_ = W;
    frameHeight_ = H;
    if (bugs_.empty()) return false;
    if (!bugs_.front()->setUp && m->ai) {
        for (auto& b : bugs_) {
            if (!b->setUp) b->Setup(graph, m);
        }
    }
    if (!bugs_.front()->setUp) return false;
    quarlo::Time const t = m->GetPts();
    // The front bug gates the whole list: before its start nothing is drawn, started or erased.
    if (t < bugs_.front()->start) return false;

    bool changed = false;
    for (auto it = bugs_.begin(); it != bugs_.end();) {
        Bug& b = **it;
        if (b.removeRequested) {
            log("[ImageBug]Deleting bug %s", b.id.c_str());
            it = bugs_.erase(it);
            changed = true;
            continue;
        }
        if (t < b.start) {
            ++it;
            continue;
        }
        // The window excludes its end: a start of 10 s with a duration of 5 s is gone at exactly
        // 15 s. Testing this before Init() means an expired bug is dropped without decoding its
        // image.
        if (b.duration > quarlo::Time(0, 1) && t >= b.start + b.duration) {
            log("[ImageBug]Ending bug %s", b.id.c_str());
            it = bugs_.erase(it);
            changed = true;
            continue;
        }
        if (b.blend && (b.width != W || b.height != H)) {
            // The stream changed size: the image is fitted again.
            b.Unload();
            // Clearing the flag sends the bug through Init() below, which also marks the blend for
            // rebuilding.
            b.started = false;
        }
        if (!b.started) {
            if (!b.Init(W, H)) QZ_FAIL("[ImageBug] Failed to initialize bug");
            b.started = true;
            log("[ImageBug]Starting bug %s", b.id.c_str());
            changed = true;
        }
        // Raw bytes must be exactly one 8-bit 4:2:0 picture: for 1920x1080 that is 2073600 +
        // 1036800 = 3110400.
        if (!m->frame->data.empty() && m->frame->data.size() != static_cast<size_t>(b.blend->total)) {
            QZ_FAIL("[ImageBug]Data length mismatch %d - %d", static_cast<int>(m->frame->data.size()), b.blend->total);
        }
        if (m->frame->avfrm && m->frame->avfrm->data[0] != nullptr &&
            static_cast<long long>(m->frame->avfrm->width) * m->frame->avfrm->height < b.blend->n) {
            QZ_FAIL("[ImageBug]Chroma plane size mismatch %d - %d",
                    m->frame->avfrm->width * m->frame->avfrm->height, b.blend->n);
        }
        ++it;
    }
    // Must precede drawing, so that a bug starting or ending at this picture already counts. When
    // the last one goes, blend_ is null and nothing is drawn.
    if (changed) recompute_blend(t);
    if (blend_) blend_->Overlay(m);
    return true;
}

// List order is stacking order. Each bug past its start has just been checked against the current
// frame size in apply(), so the blends match, as Copy() and Blend() require.
void ImageBug::recompute_blend(quarlo::Time const& t) {
    log("[ImageBug]Recalculating blend");
    blend_.reset();
    for (auto const& b : bugs_) {
        // A live bug has its blend before its window opens, so the start has to be tested too.
        if (t < b->start || !b->blend) continue;
        if (!blend_) {
            blend_ = std::make_unique<BlendData>(b->blend->width, b->blend->height);
            blend_->Copy(*b->blend);
        } else {
            blend_->Blend(*b->blend);
        }
    }
}
