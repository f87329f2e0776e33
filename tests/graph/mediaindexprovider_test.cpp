/*
 * Checks how MediaIndexProvider hands out and records media indices from 0 to 63, and how free
 * functions translate between those indices, track numbers and bit masks. Every test builds its
 * own provider and fills it through reserve, note or add_track_mask before reading back masks and
 * counts. Running out of indices goes to the log function given to the constructor, a bad note or
 * a wrong kind throws, and a translation that finds nothing returns -2.
 */
#include "graph/mediaindexprovider.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <utility>
#include <vector>

#include "core/exception.h"
#include "support/test_support.h"

namespace {

// Shared by the tests here and never emptied by capture_log, so a test that compares it must clear
// it first.
std::vector<std::string> g_logged;

void capture_log(char const* format, ...) {
    va_list args;
    va_start(args, format);
    g_logged.push_back(quarlo::vstrfmt(format, args));
    va_end(args);
}

using P = MediaIndexProvider;

// Runs f, which must throw Error*, and returns the error's text.
template <class F>
std::string error_text(F&& f) {
    std::string const text = quarlo_test::error_text(std::forward<F>(f));
    return text.empty() ? "<no error>" : text;
}

}  // namespace

TEST(MediaIndexProviderTest, ReserveTakesLowestFreeIndexAroundNotedOnes) {
    P p(capture_log);
    EXPECT_EQ(0, p.reserve(P::E_VIDEO_TRACK));
    EXPECT_EQ(1, p.reserve(P::E_AUDIO_TRACK));
    EXPECT_EQ(2, p.reserve(P::E_AUDIO_TRACK));
    // Taking 5 out of turn leaves a hole below it: the next calls give 3 and 4, then step over 5
    // to 6.
    p.note(5, P::E_AUDIO_TRACK);
    EXPECT_EQ(3, p.reserve(P::E_CAPTION_TRACK));
    EXPECT_EQ(4, p.reserve(static_cast<P::TrackType>(0)));  // no kind: reserved only
    EXPECT_EQ(6, p.reserve(P::E_AUDIO_TRACK));

    EXPECT_EQ(7, p.getNumTracks());
    EXPECT_EQ(0x7FULL, p.getTrackMask());
    // 0x66 is bits 1, 2, 5 and 6. Index 4, reserved without a kind, counts in the total of 7 and
    // in 0x7F but in none of the kind masks.
    EXPECT_EQ(0x66ULL, p.getAudioTrackMask());
    EXPECT_EQ(4, p.getNumAudioTracks());
    EXPECT_EQ(0x1ULL, p.getVideoTrackMask());
    EXPECT_EQ(0x8ULL, p.getCaptionTrackMask());

    p.clear();
    EXPECT_EQ(0, p.getNumTracks());
    EXPECT_EQ(0ULL, p.getAudioTrackMask());
    EXPECT_EQ(0, p.reserve(P::E_AUDIO_TRACK));
}

TEST(MediaIndexProviderTest, ExhaustionIsLoggedOnEveryCallAndNotThrown) {
    P p(capture_log);
    g_logged.clear();
    // With 63 taken first, exactly 0 to 62 stay free, and the loop's 63 calls use them up.
    p.note(63, P::E_VIDEO_TRACK);
    for (int i = 0; i < 63; ++i) ASSERT_EQ(i, p.reserve(P::E_AUDIO_TRACK));
    EXPECT_EQ(P::E_INVALID_INDEX, p.reserve(P::E_AUDIO_TRACK));
    EXPECT_EQ(-2, p.reserve(P::E_VIDEO_TRACK));
    EXPECT_EQ((std::vector<std::string>{"ERROR: All indicies reserved!!!", "ERROR: All indicies reserved!!!"}),
              g_logged);
    EXPECT_EQ(63, p.getNumAudioTracks());
    EXPECT_EQ(~0ULL, p.getTrackMask());
}

TEST(MediaIndexProviderTest, NoteFailures) {
    P p(capture_log);
    p.note(3, P::E_AUDIO_TRACK);
    // Valid indices end at 63, so 64 and -1 both get the range text. A taken index is refused even
    // for another kind, and the failed calls leave the count at 1.
    EXPECT_EQ("media index 64 is greater than possible maximum 64", error_text([&] { p.note(64, P::E_AUDIO_TRACK); }));
    EXPECT_EQ("media index -1 is greater than possible maximum 64", error_text([&] { p.note(-1, P::E_AUDIO_TRACK); }));
    EXPECT_EQ("media index 3 is already reserved", error_text([&] { p.note(3, P::E_VIDEO_TRACK); }));
    EXPECT_EQ(1, p.getNumTracks());
}

TEST(MediaIndexProviderTest, SubtitlesAreCaptionsToo) {
    P p(capture_log);
    p.note(2, P::E_SUBTITLE_TRACK);
    p.note(4, P::E_CAPTION_TRACK);
    // 0x14 is bits 2 and 4, 0x4 is bit 2 alone: noting a subtitle sets both masks, noting a
    // caption sets only its own, so index 4 fails the subtitle check.
    EXPECT_EQ(0x14ULL, p.getCaptionTrackMask());
    EXPECT_EQ(0x4ULL, p.getSubtitleTrackMask());
    EXPECT_EQ(2, p.getNumCaptionTracks());
    EXPECT_EQ(1, p.getNumSubtitleTracks());
    EXPECT_TRUE(p.verify(2, P::E_CAPTION_TRACK));
    EXPECT_TRUE(p.verify(2, P::E_SUBTITLE_TRACK));
    EXPECT_FALSE(p.verify(4, P::E_SUBTITLE_TRACK));
    p.throw_unless(2, P::E_SUBTITLE_TRACK);
    p.throw_unless(2, P::E_CAPTION_TRACK);
}

TEST(MediaIndexProviderTest, VerifyAndThrowUnlessByKind) {
    P p(capture_log);
    p.note(1, P::E_AUDIO_TRACK);
    p.note(4, P::E_CAPTION_TRACK);
    p.note(6, P::E_VIDEO_TRACK);
    p.note(7, P::E_TIMED_METADATA_TRACK);

    EXPECT_TRUE(p.verify(6, P::E_VIDEO_TRACK));
    EXPECT_FALSE(p.verify(70, P::E_VIDEO_TRACK));
    EXPECT_FALSE(p.verify(-1, P::E_VIDEO_TRACK));
    EXPECT_FALSE(p.verify(5, P::E_VIDEO_TRACK));
    EXPECT_FALSE(p.verify(1, P::E_VIDEO_TRACK));
    EXPECT_TRUE(p.verify(7, P::E_TIMED_METADATA_TRACK));

    struct Case {
        int index;
        P::TrackType type;
        char const* text;
    };
    // The texts show the order of the checks: whether the index is taken comes before its kind,
    // and a subtitle query asks for a caption first, so audio index 1 gets the captions text.
    Case const cases[] = {
        {5, P::E_AUDIO_TRACK, "media index 5 is not reserved"},
        {70, P::E_AUDIO_TRACK, "media index 70 is not reserved"},
        {6, P::E_AUDIO_TRACK, "media index 6 is not an audio track"},
        {1, P::E_VIDEO_TRACK, "media index 1 is not a video track"},
        {1, P::E_CAPTION_TRACK, "media index 1 is not a captions track"},
        {1, P::E_SUBTITLE_TRACK, "media index 1 is not a captions track"},
        {4, P::E_SUBTITLE_TRACK, "media index 4 is not a subtitles track"},
        {6, P::E_TIMED_METADATA_TRACK, "media index 6 is not a timed metadata track"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(c.text, error_text([&] { p.throw_unless(c.index, c.type); })) << c.index << "/" << c.type;
    }
    // A type without a kind only asks whether the index is taken.
    p.throw_unless(6, static_cast<P::TrackType>(9));
}

TEST(MediaIndexProviderTest, AddTrackMaskNotesNewBitsAndChecksTakenOnes) {
    P p(capture_log);
    p.add_track_mask(0, P::E_AUDIO_TRACK);
    EXPECT_EQ(0, p.getNumTracks());

    p.note(1, P::E_AUDIO_TRACK);
    p.add_track_mask(0x0AULL, P::E_AUDIO_TRACK);  // 1 is taken as audio, 3 is new
    EXPECT_EQ(0x0AULL, p.getAudioTrackMask());
    EXPECT_EQ(2, p.getNumTracks());
    p.add_track_mask(0x0AULL, P::E_AUDIO_TRACK);  // nothing changes
    EXPECT_EQ(2, p.getNumAudioTracks());

    // Bit 0 is noted before bit 1 fails the kind check.
    EXPECT_EQ("media index 1 is not a video track", error_text([&] { p.add_track_mask(0x3ULL, P::E_VIDEO_TRACK); }));
    // Nothing is rolled back when the call throws: index 0 stays taken as video, which makes three
    // tracks with 1 and 3.
    EXPECT_EQ(0x1ULL, p.getVideoTrackMask());

    // Unlike note, note_subtrack accepts an index already taken by the same kind, and the count
    // stays at 3; another kind still throws.
    p.note_subtrack(3, P::E_AUDIO_TRACK);
    EXPECT_EQ(3, p.getNumTracks());
    EXPECT_EQ("media index 3 is not a captions track", error_text([&] { p.note_subtrack(3, P::E_CAPTION_TRACK); }));
}

TEST(MediaIndexProviderTest, TrackNumbersAndMediaIndices) {
    P p(capture_log);
    p.note(1, P::E_AUDIO_TRACK);
    p.note(3, P::E_AUDIO_TRACK);
    p.note(6, P::E_AUDIO_TRACK);
    p.note(0, P::E_VIDEO_TRACK);

    EXPECT_EQ(1, quarlo::media_index_to_mp4_track_index(0));
    // Audio tracks are numbered from 0 in order of media index: 1, 3 and 6 are tracks 0, 1 and 2,
    // and the video at 0 is passed over.
    EXPECT_EQ(6, quarlo::audio_track_to_media_index(2, p));
    EXPECT_EQ(-2, quarlo::audio_track_to_media_index(3, p));
    EXPECT_EQ(-2, quarlo::audio_track_to_media_index(-1, p));
    EXPECT_EQ(0, quarlo::media_index_to_audio_track(1, p));
    EXPECT_EQ(1, quarlo::media_index_to_audio_track(3, p));
    EXPECT_EQ(-2, quarlo::media_index_to_audio_track(2, p));
    EXPECT_EQ(-2, quarlo::media_index_to_audio_track(64, p));

    unsigned long long const mask = (1ULL << 1) | (1ULL << 2) | (1ULL << 4);
    // Track n is the set bit with n set bits below it: in bits 1, 2 and 4, track 2 is index 4 and
    // track 3 does not exist.
    EXPECT_EQ(1, quarlo::track_index_to_media_index(0, mask));
    EXPECT_EQ(4, quarlo::track_index_to_media_index(2, mask));
    EXPECT_EQ(-2, quarlo::track_index_to_media_index(3, mask));
    EXPECT_EQ(63, quarlo::track_index_to_media_index(0, 1ULL << 63));
}

TEST(MediaIndexProviderTest, OutputAudioTracksAreInExactlyOneRegistry) {
    // Tracks 1, 3, 6 are inputs; a mix track 8 is added, 3 is mixed away.
    P tracks(capture_log);
    P changes(capture_log);
    tracks.note(1, P::E_AUDIO_TRACK);
    tracks.note(3, P::E_AUDIO_TRACK);
    tracks.note(6, P::E_AUDIO_TRACK);
    changes.note(3, P::E_AUDIO_TRACK);
    changes.note(8, P::E_AUDIO_TRACK);

    // An index is an output when just one registry has it as audio: 3 is in both and drops out,
    // which leaves 1, 6 and 8 as output tracks 0, 1 and 2.
    unsigned long long const expected = (1ULL << 1) | (1ULL << 6) | (1ULL << 8);
    EXPECT_EQ(expected, quarlo::output_audio_tracks_media_index_mask(tracks, changes));
    EXPECT_EQ(6, quarlo::output_audio_track_to_media_index(1, tracks, changes));
    EXPECT_EQ(2, quarlo::media_index_to_output_audio_track(8, tracks, changes));
    EXPECT_EQ(-2, quarlo::media_index_to_output_audio_track(3, tracks, changes));

    // Output tracks 0 and 2, and 5 which does not exist and is skipped.
    EXPECT_EQ((1ULL << 1) | (1ULL << 8), quarlo::to_media_index_mask(0x25ULL, tracks, changes));
    EXPECT_EQ(0ULL, quarlo::to_media_index_mask(0, tracks, changes));
}
