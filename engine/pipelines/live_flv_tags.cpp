#include "pipelines/live_flv_tags.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace quarlo {
namespace {

constexpr size_t kFLVTagHeader = 11;
constexpr size_t kFLVTagTrailer = 4;  // the size of the tag, repeated
// A header larger than this is no FLV header a writer makes.
constexpr uint32_t kFLVMaxHeader = 4096;
// While looking for the next tag after damaged bytes, a candidate whose
// end has not arrived yet is waited for only when it is this small or its
// time lies near the last good tag's; any other would hold the stream up
// for as many bytes as its random size says.
constexpr uint32_t kFLVResyncWaitBytes = 1 << 20;
constexpr int64_t kFLVResyncNearMs = 60000;
// A picture or sound tag whose time lies this far from the stream's last
// one, while the next tag goes on near that last one, carries a damaged
// time: it is left out like damaged bytes (it would cut the programme in
// two places, a jump out and one back). A tag the next one follows is a
// jump of the stream's own clock and goes on.
constexpr int64_t kFLVOutlierMs = 1000;

constexpr uint8_t kFLVAudio = 8;
constexpr uint8_t kFLVVideo = 9;
constexpr uint8_t kFLVScript = 18;

uint32_t be24(uint8_t const* p) { return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2]; }
uint32_t be32(uint8_t const* p) { return be24(p) << 8 | p[3]; }
// A tag's time in milliseconds: 24 bits and 8 more above them.
int64_t tag_time(uint8_t const* tag) { return static_cast<int64_t>(be24(tag + 4) | static_cast<uint32_t>(tag[7]) << 24); }

bool flv_is_key_frame(uint8_t const* data, uint32_t size) {
    return size > 0 && ((data[0] >> 4) == 1 || (data[0] >> 4) == 4);
}

}  // namespace

void FLVTagChecker::push(uint8_t const* data, size_t size) {
    pushed_ += static_cast<int64_t>(size);
    if (size == 0 || failed()) return;
    if (at_ > 0 && at_ >= in_.size() / 2) {
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(at_));
        at_ = 0;
    }
    in_.insert(in_.end(), data, data + size);
    run();
}

void FLVTagChecker::end() {
    if (ended_) return;
    ended_ = true;
    run();
    // What is left is a tag cut short, or damage the stream never got past.
    consumed_ += static_cast<int64_t>(avail());
    in_.clear();
    at_ = 0;
}

size_t FLVTagChecker::take(uint8_t* out, size_t size) {
    size_t const n = std::min(size, out_.size() - outAt_);
    if (n == 0) return 0;
    std::memcpy(out, out_.data() + outAt_, n);
    outAt_ += n;
    taken_ += static_cast<int64_t>(n);
    if (outAt_ == out_.size()) {
        out_.clear();
        outAt_ = 0;
    }
    return n;
}

void FLVTagChecker::run() {
    if (!headerDone_ && !read_header()) return;
    for (;;) {
        bool const progressed = synced_ ? sync_step() : resync_step();
        if (!progressed || failed()) return;
    }
}

bool FLVTagChecker::read_header() {
    if (avail() < 9) {
        if (ended_ && avail() > 0) reason_ = "it ends inside its FLV header";
        return false;
    }
    uint8_t const* p = in_.data() + at_;
    uint32_t const offset = be32(p + 5);
    // The same test as FFmpeg's FLV probe, and a header of a sensible size.
    if (p[0] != 'F' || p[1] != 'L' || p[2] != 'V' || p[3] >= 5 || offset < 9 || offset > kFLVMaxHeader) {
        reason_ = "it does not begin with an FLV header";
        return false;
    }
    size_t const size = offset + kFLVTagTrailer;
    if (avail() < size) {
        if (ended_) reason_ = "it ends inside its FLV header";
        return false;
    }
    emit(at_, size);
    at_ += size;
    consumed_ += static_cast<int64_t>(size);
    headerDone_ = true;
    return true;
}

bool FLVTagChecker::sync_step() {
    if (avail() < kFLVTagHeader) return false;
    uint8_t const* p = in_.data() + at_;
    uint32_t const size = be24(p + 1);
    size_t const total = kFLVTagHeader + size + kFLVTagTrailer;
    // The stream id is always 0; anything else is no tag.
    bool good = be24(p + 8) == 0;
    if (good) {
        if (avail() < total) return false;
        uint32_t const trailer = be32(p + kFLVTagHeader + size);
        // What FFmpeg takes as a matching size, writers differ.
        good = trailer == size + 11 || trailer == size + 10 || (size != 0 && trailer == size);
        if (!good) {
            // A wrong size after a whole tag, which a valid tag follows: only
            // the size is wrong (FFmpeg reads such a stream whole too).
            if (avail() < total + kFLVTagHeader) {
                if (!ended_) return false;
            } else {
                uint8_t const* q = p + total;
                uint8_t const type = q[0] & 0x1F;
                good = (type == kFLVAudio || type == kFLVVideo || type == kFLVScript) && be24(q + 8) == 0;
            }
        }
    }
    if (!good) {
        synced_ = false;
        lostAt_ = consumed_;
        ++at_;
        ++consumed_;
        return true;
    }
    uint8_t const type = p[0] & 0x1F;
    int64_t const time = tag_time(p);
    if ((type == kFLVAudio || type == kFLVVideo) && haveMediaTime_ && std::llabs(time - lastMediaTime_) > kFLVOutlierMs) {
        int64_t next = 0;
        switch (next_media_time(total, next)) {
        case Next::Wait:
            return false;
        case Next::Found:
            if (std::llabs(next - lastMediaTime_) <= kFLVOutlierMs && std::llabs(next - time) > kFLVOutlierMs) {
                gaps_.push_back({emitted_, static_cast<int64_t>(total)});
                at_ += total;
                consumed_ += static_cast<int64_t>(total);
                ++outliers_;
                return true;
            }
            break;
        case Next::None:
            break;
        }
    }
    if (type == kFLVAudio || type == kFLVVideo) {
        lastMediaTime_ = time;
        haveMediaTime_ = true;
    }
    lastTime_ = time;
    haveTime_ = true;
    uint8_t const* data = p + kFLVTagHeader;
    // After a gap the pictures go on to their decoder, which says which of
    // them it cannot decode for want of the pictures lost in the gap (where
    // only junk was added, none).
    if (needKeyFrame_ && (p[0] & 0x1F) == kFLVVideo && flv_is_key_frame(data, size)) needKeyFrame_ = false;
    emit_tag(total);
    return true;
}

FLVTagChecker::Next FLVTagChecker::next_media_time(size_t from, int64_t& time) const {
    size_t at = at_ + from;
    for (;;) {
        if (in_.size() - at < kFLVTagHeader) return ended_ ? Next::None : Next::Wait;
        uint8_t const* q = in_.data() + at;
        uint8_t const type = q[0] & 0x1F;
        // Only a tag that looks whole can say where the stream's clock is.
        if ((type != kFLVAudio && type != kFLVVideo && type != kFLVScript) || be24(q + 8) != 0) return Next::None;
        if (type != kFLVScript) {
            time = tag_time(q);
            return Next::Found;
        }
        at += kFLVTagHeader + be24(q + 1) + kFLVTagTrailer;
        if (at > in_.size()) return ended_ ? Next::None : Next::Wait;
    }
}

bool FLVTagChecker::resync_step() {
    while (avail() >= kFLVTagHeader) {
        uint8_t const* p = in_.data() + at_;
        uint8_t const type = p[0];
        uint32_t const size = be24(p + 1);
        if ((type == kFLVAudio || type == kFLVVideo || type == kFLVScript) && size > 0 && be24(p + 8) == 0) {
            size_t const total = kFLVTagHeader + size + kFLVTagTrailer;
            if (avail() < total) {
                bool const near = haveTime_ && std::llabs(tag_time(p) - lastTime_) <= kFLVResyncNearMs;
                if (!ended_ && (size <= kFLVResyncWaitBytes || near)) return false;
            } else if (be32(p + kFLVTagHeader + size) == size + 11) {
                synced_ = true;
                needKeyFrame_ = true;
                gaps_.push_back({emitted_, consumed_ - lostAt_});
                return true;
            }
        }
        ++at_;
        ++consumed_;
    }
    return false;
}

void FLVTagChecker::emit(size_t at, size_t size) {
    out_.insert(out_.end(), in_.begin() + static_cast<std::ptrdiff_t>(at),
                in_.begin() + static_cast<std::ptrdiff_t>(at + size));
    emitted_ += static_cast<int64_t>(size);
}

void FLVTagChecker::emit_tag(size_t size) {
    emit(at_, size);
    at_ += size;
    consumed_ += static_cast<int64_t>(size);
}

}  // namespace quarlo
