/*
 * Hands out media indices from 0 to 63 and remembers each one's kind in 64-bit masks, where bit i
 * stands for index i. Each recorded index goes through one routine that sets the bits and raises
 * the matching counts, so masks and counts move together under one lock. Methods ending in _locked
 * expect the caller to hold that lock; the public ones take it themselves. The free functions at
 * the end work on mask snapshots from the getters, turning a track number into the position of a
 * set bit and back.
 */
#include "graph/mediaindexprovider.h"

#include "core/exception.h"

namespace {

// The operand is 64 bits wide because indices reach 63. A shift by a negative amount or by 64 and
// more is undefined, so callers check in_range() first or loop within the limit.
constexpr unsigned long long bit(int index) { return 1ULL << index; }

bool in_range(int index) { return index >= 0 && index < MediaIndexProvider::kMaxIndices; }

// Subtracting 1 from bit(index) leaves just the bits below index. With mask 0b1101 and index 3,
// 0b1101 & 0b0111 is 0b0101, so the result is 2; index 0 gives 0.
int count_below(unsigned long long mask, int index) {
    return __builtin_popcountll(mask & (bit(index) - 1));
}

}  // namespace

MediaIndexProvider::MediaIndexProvider(LogFunction log) : log_(log) {}

// Indices handed out earlier become free again, so the next reserve() starts over from 0.
void MediaIndexProvider::clear() {
    ScopeLock guard(lock_);
    reserved_count_ = 0;
    reserved_mask_ = audio_mask_ = video_mask_ = caption_mask_ = subtitle_mask_ = timed_metadata_mask_ = 0;
    video_count_ = audio_count_ = caption_count_ = subtitle_count_ = timed_metadata_count_ = 0;
}

// Needs lock_ held and an index that is in range and still free; neither is checked here.
// Recording a taken index would raise the counts without adding a bit, and reserved_count_ would
// no longer equal the number of bits in reserved_mask_.
void MediaIndexProvider::record_locked(int index, TrackType type) {
    unsigned long long b = bit(index);
    reserved_mask_ |= b;
    ++reserved_count_;
    switch (type) {
        case E_AUDIO_TRACK:
            audio_mask_ |= b;
            ++audio_count_;
            break;
        case E_VIDEO_TRACK:
            video_mask_ |= b;
            ++video_count_;
            break;
        case E_CAPTION_TRACK:
            caption_mask_ |= b;
            ++caption_count_;
            break;
        // A subtitle sets both masks and both counts, so caption queries include it. Adding the
        // caption and subtitle counts would count it twice.
        case E_SUBTITLE_TRACK:
            caption_mask_ |= b;
            ++caption_count_;
            subtitle_mask_ |= b;
            ++subtitle_count_;
            break;
        case E_TIMED_METADATA_TRACK:
            timed_metadata_mask_ |= b;
            ++timed_metadata_count_;
            break;
        default:
            break;
    }
}

int MediaIndexProvider::reserve(TrackType type) {
    ScopeLock guard(lock_);
    // The count matches the bits in reserved_mask_, so passing this test means the scan below
    // finds a free bit. log_ runs while lock_ is held.
    if (reserved_count_ >= kMaxIndices) {
        if (log_ != nullptr) log_("ERROR: All indicies reserved!!!");
        return E_INVALID_INDEX;
    }
    // Gaps are filled first: with indices 0, 1 and 3 taken, the result is 2.
    for (int i = 0; i < kMaxIndices; ++i) {
        if ((reserved_mask_ & bit(i)) == 0) {
            record_locked(i, type);
            return i;
        }
    }
    QZ_ASSERT(false);
    return E_INVALID_INDEX;
}

// Expects lock_ held and a range check already done, because bit(index) is evaluated at once.
void MediaIndexProvider::note_locked(int index, TrackType type) {
    if ((reserved_mask_ & bit(index)) != 0) QZ_FAIL("media index %i is already reserved", index);
    record_locked(index, type);
}

void MediaIndexProvider::note(int index, TrackType type) {
    // A negative index would shift out of the mask just as a large one.
    if (!in_range(index)) QZ_FAIL("media index %i is greater than possible maximum %i", index, kMaxIndices);
    ScopeLock guard(lock_);
    note_locked(index, type);
}

// The test for a taken index and the recording share one lock, so no other thread can take the
// index in between. An index that is already taken is only checked against type; masks and counts
// stay as they are.
void MediaIndexProvider::note_subtrack(int index, TrackType type) {
    if (!in_range(index)) QZ_FAIL("media index %i is greater than possible maximum %i", index, kMaxIndices);
    ScopeLock guard(lock_);
    if ((reserved_mask_ & bit(index)) != 0) {
        throw_unless_locked(index, type);
    } else {
        note_locked(index, type);
    }
}

// The lock is taken anew for each bit, so other threads may get in between. When one bit fails,
// the lower ones have already been recorded.
void MediaIndexProvider::add_track_mask(unsigned long long mask, TrackType type) {
    for (int i = 0; i < kMaxIndices; ++i) {
        if ((mask & bit(i)) != 0) note_subtrack(i, type);
    }
}

// The soft counterpart of throw_unless(): an index that is free, out of range or of another kind
// gives false.
bool MediaIndexProvider::verify(int index, TrackType type) const {
    ScopeLock guard(lock_);
    if (!in_range(index) || (reserved_mask_ & bit(index)) == 0) return false;
    unsigned long long b = bit(index);
    switch (type) {
        case E_AUDIO_TRACK:
            return (audio_mask_ & b) != 0;
        case E_VIDEO_TRACK:
            return (video_mask_ & b) != 0;
        case E_CAPTION_TRACK:
            return (caption_mask_ & b) != 0;
        case E_SUBTITLE_TRACK:
            return (caption_mask_ & b) != 0 && (subtitle_mask_ & b) != 0;
        case E_TIMED_METADATA_TRACK:
            return (timed_metadata_mask_ & b) != 0;
    }
    QZ_ASSERT(false);
    return false;
}

// Needs lock_ held, which lets note_subtrack() call it in the middle of its own locked step.
void MediaIndexProvider::throw_unless_locked(int index, TrackType type) const {
    if (!in_range(index) || (reserved_mask_ & bit(index)) == 0) QZ_FAIL("media index %i is not reserved", index);
    unsigned long long b = bit(index);
    switch (type) {
        case E_AUDIO_TRACK:
            if ((audio_mask_ & b) == 0) QZ_FAIL("media index %i is not an audio track", index);
            break;
        case E_VIDEO_TRACK:
            if ((video_mask_ & b) == 0) QZ_FAIL("media index %i is not a video track", index);
            break;
        // The kinds are not symmetric: an index recorded as a subtitle passes as a caption, but
        // one recorded as a plain caption fails as a subtitle.
        case E_CAPTION_TRACK:
        case E_SUBTITLE_TRACK:
            if ((caption_mask_ & b) == 0) QZ_FAIL("media index %i is not a captions track", index);
            if (type == E_SUBTITLE_TRACK && (subtitle_mask_ & b) == 0)
                QZ_FAIL("media index %i is not a subtitles track", index);
            break;
        case E_TIMED_METADATA_TRACK:
            if ((timed_metadata_mask_ & b) == 0) QZ_FAIL("media index %i is not a timed metadata track", index);
            break;
    }
}

void MediaIndexProvider::throw_unless(int index, TrackType type) const {
    ScopeLock guard(lock_);
    throw_unless_locked(index, type);
}

// The field comes by reference so that it is read after the lock is taken; passed by value, it
// would be read by the caller before that.
int MediaIndexProvider::read_count(int const& field) const {
    ScopeLock guard(lock_);
    return field;
}

unsigned long long MediaIndexProvider::read_mask(unsigned long long const& field) const {
    ScopeLock guard(lock_);
    return field;
}

int MediaIndexProvider::getNumTracks() const { return read_count(reserved_count_); }
unsigned long long MediaIndexProvider::getTrackMask() const { return read_mask(reserved_mask_); }
int MediaIndexProvider::getNumVideoTracks() const { return read_count(video_count_); }
unsigned long long MediaIndexProvider::getVideoTrackMask() const { return read_mask(video_mask_); }
int MediaIndexProvider::getNumAudioTracks() const { return read_count(audio_count_); }
unsigned long long MediaIndexProvider::getAudioTrackMask() const { return read_mask(audio_mask_); }
int MediaIndexProvider::getNumCaptionTracks() const { return read_count(caption_count_); }
unsigned long long MediaIndexProvider::getCaptionTrackMask() const { return read_mask(caption_mask_); }
int MediaIndexProvider::getNumSubtitleTracks() const { return read_count(subtitle_count_); }
unsigned long long MediaIndexProvider::getSubtitleTrackMask() const { return read_mask(subtitle_mask_); }
int MediaIndexProvider::getNumTimedMetadataTracks() const { return read_count(timed_metadata_count_); }
unsigned long long MediaIndexProvider::getTimedMetadataTrackMask() const { return read_mask(timed_metadata_mask_); }

namespace quarlo {

// Takes index as already valid: E_INVALID_INDEX would come out as -1.
int media_index_to_mp4_track_index(int index) { return index + 1; }

// Walks the set bits upward and counts those passed. For mask 0b110100 and n = 1, bit 2 is number
// 0 and bit 4 is number 1, so the result is 4.
int track_index_to_media_index(int n, unsigned long long mask) {
    if (n >= 0) {
        int seen = 0;
        for (int i = 0; i < MediaIndexProvider::kMaxIndices; ++i) {
            if ((mask & bit(i)) == 0) continue;
            if (seen == n) return i;
            ++seen;
        }
    }
    QZ_ASSERT(false);
    return MediaIndexProvider::E_INVALID_INDEX;
}

int audio_track_to_media_index(int n, MediaIndexProvider const& p) {
    return track_index_to_media_index(n, p.getAudioTrackMask());
}

namespace {

// The inverse of track_index_to_media_index() for the same mask: index 4 in 0b110100 gives 1.
int position_in_mask(int index, unsigned long long mask) {
    if (!in_range(index) || (mask & bit(index)) == 0) {
        QZ_ASSERT(false);
        return MediaIndexProvider::E_INVALID_INDEX;
    }
    return count_below(mask, index);
}

}  // namespace

int media_index_to_audio_track(int index, MediaIndexProvider const& p) {
    return position_in_mask(index, p.getAudioTrackMask());
}

// Exclusive or drops indices found in both registries: audio bits 1 and 3 in a, with 3 and 6 in b,
// leave 1 and 6. The two locks are taken one after the other, never nested, so a and b need no
// lock order.
unsigned long long output_audio_tracks_media_index_mask(MediaIndexProvider const& a, MediaIndexProvider const& b) {
    unsigned long long first = a.getAudioTrackMask();
    return first ^ b.getAudioTrackMask();
}

int output_audio_track_to_media_index(int n, MediaIndexProvider const& a, MediaIndexProvider const& b) {
    return track_index_to_media_index(n, output_audio_tracks_media_index_mask(a, b));
}

int media_index_to_output_audio_track(int index, MediaIndexProvider const& a, MediaIndexProvider const& b) {
    return position_in_mask(index, output_audio_tracks_media_index_mask(a, b));
}

// With output tracks at media indices 1 and 6, a trackMask of 0b10 selects track number 1, which
// is index 6, and the result is 0x40.
unsigned long long to_media_index_mask(unsigned long long trackMask, MediaIndexProvider const& a,
                                       MediaIndexProvider const& b) {
    unsigned long long result = 0;
    for (int n = 0; n < MediaIndexProvider::kMaxIndices; ++n) {
        if ((trackMask & bit(n)) == 0) continue;
        int media_index = output_audio_track_to_media_index(n, a, b);
        // Where the assertion does not stop the program, the number is skipped, since bit(-2)
        // would be an undefined shift.
        if (media_index == MediaIndexProvider::E_INVALID_INDEX) {
            QZ_ASSERT(media_index != MediaIndexProvider::E_INVALID_INDEX);
            continue;
        }
        result |= bit(media_index);
    }
    return result;
}

}  // namespace quarlo
