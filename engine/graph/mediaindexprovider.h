// Media indices (0 to 63) of the tracks of one graph, with their kinds, and
// the translations between media indices and track numbers.
#pragma once

#include "core/threadbase.h"

class MediaIndexProvider {
public:
    enum TrackType {
        E_VIDEO_TRACK = 1,
        E_AUDIO_TRACK = 2,
        E_CAPTION_TRACK = 3,
        E_SUBTITLE_TRACK = 4,  // also counts as a caption track
        E_TIMED_METADATA_TRACK = 5,
    };
    static constexpr int E_INVALID_INDEX = -2;
    static constexpr int kMaxIndices = 64;

    using LogFunction = void (*)(char const* format, ...);

    explicit MediaIndexProvider(LogFunction log);

    void clear();
    // The lowest free index, recorded with its kind; E_INVALID_INDEX (and a
    // log line) when every index is taken.
    int reserve(TrackType type);
    // Takes a given index; a hard failure when it is out of range or taken.
    void note(int index, TrackType type);
    // Accepts an index already taken with the right kind, else note().
    void note_subtrack(int index, TrackType type);
    // note_subtrack() for every set bit, lowest first.
    void add_track_mask(unsigned long long mask, TrackType type);
    bool verify(int index, TrackType type) const;
    // A hard failure unless the index is taken and of that kind.
    void throw_unless(int index, TrackType type) const;

    int getNumTracks() const;
    unsigned long long getTrackMask() const;
    int getNumVideoTracks() const;
    unsigned long long getVideoTrackMask() const;
    int getNumAudioTracks() const;
    unsigned long long getAudioTrackMask() const;
    int getNumCaptionTracks() const;
    unsigned long long getCaptionTrackMask() const;
    int getNumSubtitleTracks() const;
    unsigned long long getSubtitleTrackMask() const;
    int getNumTimedMetadataTracks() const;
    unsigned long long getTimedMetadataTrackMask() const;

    MediaIndexProvider(MediaIndexProvider const&) = delete;
    MediaIndexProvider& operator=(MediaIndexProvider const&) = delete;

private:
    void record_locked(int index, TrackType type);
    void note_locked(int index, TrackType type);
    void throw_unless_locked(int index, TrackType type) const;
    int read_count(int const& field) const;
    unsigned long long read_mask(unsigned long long const& field) const;

    mutable Lock lock_;
    LogFunction log_;
    int reserved_count_ = 0;
    unsigned long long reserved_mask_ = 0;
    unsigned long long audio_mask_ = 0;
    unsigned long long video_mask_ = 0;
    unsigned long long caption_mask_ = 0;
    unsigned long long subtitle_mask_ = 0;
    unsigned long long timed_metadata_mask_ = 0;
    int video_count_ = 0;
    int audio_count_ = 0;
    int caption_count_ = 0;
    int subtitle_count_ = 0;
    int timed_metadata_count_ = 0;
};

namespace quarlo {

// MP4 track numbers start at 1.
int media_index_to_mp4_track_index(int index);
// Position of the set bit numbered n (from 0, lowest first); -2 when absent.
int track_index_to_media_index(int n, unsigned long long mask);
int audio_track_to_media_index(int n, MediaIndexProvider const& p);
// Number of audio indices of p below index; -2 when index is no audio index.
int media_index_to_audio_track(int index, MediaIndexProvider const& p);

// Output audio tracks: the audio indices present in exactly one of the
// graph's track registry (a) and its track-change registry (b).
unsigned long long output_audio_tracks_media_index_mask(MediaIndexProvider const& a, MediaIndexProvider const& b);
int output_audio_track_to_media_index(int n, MediaIndexProvider const& a, MediaIndexProvider const& b);
int media_index_to_output_audio_track(int index, MediaIndexProvider const& a, MediaIndexProvider const& b);
// Media-index mask of the output audio tracks whose numbers are set in trackMask.
unsigned long long to_media_index_mask(unsigned long long trackMask, MediaIndexProvider const& a,
                                       MediaIndexProvider const& b);

}  // namespace quarlo
