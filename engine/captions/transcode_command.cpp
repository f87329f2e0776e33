/*
 * Frees and resets the output side of a TranscodeCommand in two independent passes. The buffer
 * pass hands the output pointers to QuarloFree through two small templates and nulls them; the
 * size pass zeroes lengths, counts and the mask without touching a pointer. Neither calls the
 * other, so a caller who wants an empty output side needs both.
 */
#include "captions/transcode_command.h"

#include <algorithm>
#include <iterator>

#include "core/mem.h"

namespace {

// Taking the array by reference lets the compiler deduce N, so a slot count changed in the record
// needs no edit here.
template <class T, size_t N>
void transcode_free_all(T* (&slots)[N]) {
    for (T*& p : slots) {
        if (p != nullptr) QuarloFree(p);
        // Nulling the slot makes a second cleanup of the same record skip it instead of freeing
        // the buffer twice.
        p = nullptr;
    }
}

// The pointer comes in by reference so that the null lands in the record, not in a copy.
template <class T>
void transcode_free_one(T*& p) {
    if (p != nullptr) QuarloFree(p);
    p = nullptr;
}

}  // namespace

void cleanup(TranscodeCommand& r) {
    transcode_free_one(r.outInfo);
    transcode_free_one(r.thumbnail);
    transcode_free_one(r.primaryAacTrack);
    transcode_free_one(r.primaryAacSummary);
    transcode_free_all(r.dests);
    transcode_free_all(r.FPdests);
    transcode_free_all(r.dashMedia);
    transcode_free_all(r.dashInit);
    transcode_free_all(r.dashAudioMedia);
    transcode_free_all(r.dashAudioInit);
    transcode_free_all(r.cbcsMedia);
    transcode_free_all(r.cbcsInit);
    transcode_free_all(r.dolby);
    transcode_free_all(r.dolbySummaries);
    transcode_free_all(r.dolby6);
    transcode_free_all(r.dolby6Summaries);
    transcode_free_all(r.FPdolby);
    transcode_free_all(r.FPdolbySummaries);
    transcode_free_all(r.FPdolby6);
    transcode_free_all(r.FPdolby6Summaries);
    transcode_free_all(r.dashDolbyInit);
    transcode_free_all(r.dashDolbyMedia);
    transcode_free_all(r.dashDolby6Init);
    transcode_free_all(r.dashDolby6Media);
    transcode_free_all(r.summaries);
    transcode_free_all(r.ifos);
    transcode_free_all(r.FPifos);
    transcode_free_all(r.FPifoInit);
    transcode_free_all(r.FPifoMedia);
    transcode_free_all(r.altTracks);
    transcode_free_all(r.FPaltTracks);
    transcode_free_all(r.altSummaries);
    transcode_free_all(r.dashVttInit);
    transcode_free_all(r.dashVtt);
    transcode_free_all(r.vtt);
}

void clear_output_sizes(TranscodeCommand& r) {
    // A generic lambda, because the arrays may differ in length and element type; std::begin and
    // std::end need the arrays themselves, not pointers to them.
    auto zero = [](auto& lens) { std::fill(std::begin(lens), std::end(lens), 0); };
    r.thumbnailLen = r.thumbnailWidth = r.thumbnailHeight = r.thumbnailPixFmt = 0;
    r.numRays = r.numDashAudio = r.numIFOs = r.numAltTracks = 0;
    r.primaryAacTrackLen = r.primaryAacSummaryLen = 0;
    r.vttMask = 0;
    r.captionChannels = 0;
    zero(r.destLens);
    zero(r.FPdestLens);
    zero(r.dashMediaLens);
    zero(r.dashInitLens);
    zero(r.dashAudioMediaLens);
    zero(r.dashAudioInitLens);
    zero(r.dashVttInitLens);
    zero(r.dashVttLens);
    zero(r.cbcsMediaLens);
    zero(r.cbcsInitLens);
    zero(r.altTrackLens);
    zero(r.FPaltTrackLens);
    zero(r.altSummaryLens);
    zero(r.dolbyLens);
    zero(r.dolbySummaryLens);
    zero(r.dolby6Lens);
    zero(r.dolby6SummaryLens);
    zero(r.FPdolbyLens);
    zero(r.FPdolbySummaryLens);
    zero(r.FPdolby6Lens);
    zero(r.FPdolby6SummaryLens);
    zero(r.dashDolbyInitLens);
    zero(r.dashDolbyMediaLens);
    zero(r.dashDolby6InitLens);
    zero(r.dashDolby6MediaLens);
    zero(r.summaryLens);
    zero(r.ifoLens);
    zero(r.FPifoLens);
    zero(r.FPifoInitLens);
    zero(r.FPifoMediaLens);
}

// C linkage gives hosts an unmangled name. A null record is accepted and ignored.
extern "C" void transcode_command_cleanup(TranscodeCommand* r) {
    if (r != nullptr) cleanup(*r);
}
