// The typed job setters of the C interface: texts, numbers and flags, audio
// track slots, gains, deinterlacing, DRM mode, container and the getters
// that read them back. They only store; the job starts read the fields.
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "api/quarlo_calls.h"
#include "api/quarlo_handle.h"
#include "api/quarlo_job.h"
#include "codecs/audio_gain.h"
#include "codecs/audio_routing.h"
#include "core/exception.h"
#include "core/utils.h"

namespace quarlo::capi {

// Stores host settings in the fields of a job and reads a few of them back. Texts go through
// store_text or store_slot_text, most single numbers through store_value, and names are turned
// into numbers by small tables. The describing calls write the audio slot at index job->tracks,
// and QZSelectAudioTrack or QZAddAudioTrackMix then claims that slot by raising the count, so a
// track is described before it is added. Selecting and mixing share selected_audio_mask, which
// lets QZMixAudioTrack refuse an input that is already in use.
int refuse_without_job(char const* call) noexcept {
    elog("%s: no job given", call);
    return kParameterError;
}

// Records a printf-style message as the job's last error and returns kParameterError, so a caller
// can refuse in one return statement. Callers rule out a null job first.
int refuse(_QuarloJob* job, char const* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    try {
        // Formatting or storing the message may throw. The handler swallows that, because the
        // function is noexcept and the result code matters more than its text.
        Error const error(format, args);
        replace_last_error(job, &error);
    } catch (...) {
    }
    // Placed after the handler so that it runs on both paths; va_start requires a matching va_end.
    va_end(args);
    return kParameterError;
}

namespace {

// The slot the describing calls write: the one the next track-adding call
// fills; refused (5, nothing written) when all slots are in use.
int describe_next_slot(_QuarloJob* job, char const* call) {
    // tracks is both the number of slots in use and the index of the next free one, so at
    // kMaxTracks that index would lie past the end of the slot arrays.
    if (job->tracks >= kMaxTracks) {
        Error const error("%s: all %d audio track slots are in use", call, kMaxTracks);
        replace_last_error(job, &error);
        return kMemoryError;
    }
    return kOk;
}

// Checks job, text and free slot in that order, then lets store write. The callers' lambdas read
// job->tracks only when store runs, so by then the index is known to be in range.
template <class Store>
int store_slot_text(_QuarloJob* job, char const* call, char const* text, Store&& store) noexcept {
    if (job == nullptr) return refuse_without_job(call);
    if (text == nullptr) return refuse(job, "%s: a text is required", call);
    return guarded(job, Rule::Setter, [&] {
        int const slot = describe_next_slot(job, call);
        // Despite its name, slot holds a result code; the slot's index is job->tracks.
        if (slot != kOk) return slot;
        store(text);
        return static_cast<int>(kOk);
    });
}

// Stores a number or flag in a field of the job: 0, or 4 without a job.
template <class Field, class Value>
int store_value(_QuarloJob* job, char const* call, Field _QuarloJob::*field, Value value) noexcept {
    if (job == nullptr) return refuse_without_job(call);
    // The cast converts to the field's own type, so one helper serves numbers and flags alike.
    job->*field = static_cast<Field>(value);
    return kOk;
}

// A name looked up in a table; false when it is not there.
struct NamedValue {
    // Compared by content and exact case, so a caller that wants to ignore case has to lower the
    // name first.
    char const* name;
    int value;
};
// Taking the table by reference lets the compiler deduce its length. out is written only on a
// match, and the first match wins.
template <size_t N>
bool look_up(NamedValue const (&table)[N], std::string const& name, int& out) {
    for (auto const& entry : table) {
        if (name == entry.name) {
            out = entry.value;
            return true;
        }
    }
    return false;
}

}  // namespace

}  // namespace quarlo::capi

using quarlo::capi::kOk;
using quarlo::capi::kParameterError;
using quarlo::capi::refuse;
using quarlo::capi::refuse_without_job;
using quarlo::capi::store_text;

extern "C" {

// ---- Texts ------------------------------------------------------------------------

int QZSetSourceFile(_QuarloJob* job, char const* path) {
    // With a member pointer, store_text fills that field itself; setters that do more than this
    // pass a lambda instead.
    return store_text(job, "QZSetSourceFile", path, &_QuarloJob::source_path);
}

int QZSetDescription(_QuarloJob* job, char const* text) {
    return store_text(job, "QZSetDescription", text, &_QuarloJob::description);
}

int QZSetExternalID(_QuarloJob* job, char const* text) {
    return store_text(job, "QZSetExternalID", text, &_QuarloJob::external_id);
}

int QZSetBreakRanges(_QuarloJob* job, char const* text) {
    return store_text(job, "QZSetBreakRanges", text, &_QuarloJob::break_ranges);
}

int QZSetExportTTMLPath(_QuarloJob* job, char const* path) {
    return store_text(job, "QZSetExportTTMLPath", path, &_QuarloJob::export_ttml_path);
}

int QZAddTTML(_QuarloJob* job, char const* path, char const* language) {
    // Checked here because the lambda below uses language, and store_text only knows about the
    // path. A null job is left for store_text to report.
    if (job != nullptr && language == nullptr) return refuse(job, "QZAddTTML: a language is required");
    return store_text(job, "QZAddTTML", path, [&](char const* t) {
        Json::Value entry(Json::objectValue);
        entry["file_path"] = t;
        entry["lang"] = language;
        // Repeated calls add up: each appends another file with its language, and none replaces an
        // earlier one.
        job->ttml_list.append(entry);
    });
}

int QZSetSCCPath(_QuarloJob* job, char const* path) {
    return store_text(job, "QZSetSCCPath", path, &_QuarloJob::scc_path);
}

int QZSetPrimaryTrack(_QuarloJob* job, char const* assetId) {
    return store_text(job, "QZSetPrimaryTrack", assetId, [&](char const* t) {
        job->primary_track.set(t);
        // QZSelectVideoTrack writes the same field, so whichever of the two calls comes last
        // decides.
        job->video_track = -2;  // the file adds no video track to that asset
    });
}

int QZSetLanguageCode(_QuarloJob* job, char const* language) {
    // Writes the slot that the next QZSelectAudioTrack or QZAddAudioTrackMix claims. Called after
    // the track was added, it would describe the following one.
    return quarlo::capi::store_slot_text(job, "QZSetLanguageCode", language,
                                         [&](char const* t) { job->track_lang[job->tracks].set(t); });
}

int QZSetTrackDescription(_QuarloJob* job, char const* text) {
    return quarlo::capi::store_slot_text(job, "QZSetTrackDescription", text,
                                         [&](char const* t) { job->track_desc[job->tracks].set(t); });
}

int QZSetLibraries(_QuarloJob* job, char const* text) {
    return store_text(job, "QZSetLibraries", text, &_QuarloJob::libraries);
}

int QZSetAPIPort(_QuarloJob* job, char const* port) {
    return store_text(job, "QZSetAPIPort", port, &_QuarloJob::api_port);
}

int QZSetSSLPort(_QuarloJob* job, char const* port) {
    return store_text(job, "QZSetSSLPort", port, &_QuarloJob::ssl_port);
}

int QZSetSSLCert(_QuarloJob* job, char const* path) {
    return store_text(job, "QZSetSSLCert", path, &_QuarloJob::ssl_cert);
}

int QZSetContainer(_QuarloJob* job, int type, char const* id) {
    return store_text(job, "QZSetContainer", id, [&](char const* t) {
        // The text is stored first, so if that raises, the type still belongs to the old id.
        job->container_id.set(t);
        job->container_type = type;
    });
}

int QZSetChannel(_QuarloJob* job, char const* id) {
    return store_text(job, "QZSetChannel", id, [&](char const* t) {
        job->container_id.set(t);
        // Same two fields as QZSetContainer with the type fixed at 1, so the later of the two
        // calls wins.
        job->container_type = 1;
    });
}

// ---- Numbers and flags --------------------------------------------------------------

#define VUSK_API_NEED_JOB(call)                                  \
    do {                                                         \
        if (job == nullptr) return refuse_without_job(call);     \
    } while (0)

int QZSetTrim(_QuarloJob* job, int startMs, int durationMs) {
    VUSK_API_NEED_JOB("QZSetTrim");
    job->trim_start = startMs;
    job->trim_dur = durationMs;
    return kOk;
}

int QZSetAspectRatio(_QuarloJob* job, int numerator, int denominator) {
    VUSK_API_NEED_JOB("QZSetAspectRatio");
    job->force_ar_num = numerator;
    job->force_ar_den = denominator;
    return kOk;
}

int QZSelectVideoTrack(_QuarloJob* job, int track) {
    return quarlo::capi::store_value(job, "QZSelectVideoTrack", &_QuarloJob::video_track, track);
}

int QZSetClearDash(_QuarloJob* job, int value) {
    return quarlo::capi::store_value(job, "QZSetClearDash", &_QuarloJob::clear_dash, value);
}

int QZSetLowLatency(_QuarloJob* job, uint8_t flag) {
    return quarlo::capi::store_value(job, "QZSetLowLatency", &_QuarloJob::low_latency, flag);
}

int QZSetRTMPStrictPaths(_QuarloJob* job, uint8_t flag) {
    return quarlo::capi::store_value(job, "QZSetRTMPStrictPaths", &_QuarloJob::rtmp_strict_paths, flag);
}

int QZSetFmp4Aes128(_QuarloJob* job, uint8_t flag) {
    return quarlo::capi::store_value(job, "QZSetFmp4Aes128", &_QuarloJob::fmp4_aes128, flag);
}

int QZSetSliceDownloadFailureNonFatal(_QuarloJob* job, int value) {
    return quarlo::capi::store_value(job, "QZSetSliceDownloadFailureNonFatal",
                                     &_QuarloJob::slice_download_failure_nonfatal, value);
}

int QZSetAudioLayout(_QuarloJob* job, int value) {
    return quarlo::capi::store_value(job, "QZSetAudioLayout", &_QuarloJob::audio_layout, value);
}

int QZSetSourceType(_QuarloJob* job, int value) {
    return quarlo::capi::store_value(job, "QZSetSourceType", &_QuarloJob::source_type, value);
}

int QZSetExpireAge(_QuarloJob* job, int value) {
    return quarlo::capi::store_value(job, "QZSetExpireAge", &_QuarloJob::expire_age, value);
}

int QZAddThumb(_QuarloJob* job, char const* prefix, int boxWidth, int boxHeight) {
    return store_text(job, "QZAddThumb", prefix, [&](char const* t) {
        Json::Value entry(Json::objectValue);
        entry["prefix"] = t;
        entry["bw"] = boxWidth;
        entry["bh"] = boxHeight;
        // Appended, so a job can hold several thumbnail sets, each with its own prefix and box.
        job->thumbs.append(entry);
    });
}

// Accepts the call for any job but keeps nothing: the type has no parameter name and no field
// changes.
int QZSetJobType(_QuarloJob* job, int) {
    VUSK_API_NEED_JOB("QZSetJobType");
    return kOk;
}

// ---- Audio track slots --------------------------------------------------------------

int QZSelectAudioTrack(_QuarloJob* job, int sourceTrack) {
    VUSK_API_NEED_JOB("QZSelectAudioTrack");
    // Tested before the source number, so with all slots taken even a bad number yields
    // kMemoryError.
    if (job->tracks >= quarlo::capi::kMaxTracks) {
        elog("QZSelectAudioTrack: all %d audio track slots are in use", quarlo::capi::kMaxTracks);
        return quarlo::capi::kMemoryError;
    }
    // The range matches the 64 bits of selected_audio_mask; shifting by a negative count or by 64
    // and more would be undefined.
    if (sourceTrack < 0 || sourceTrack > 63) {
        return refuse(job, "QZSelectAudioTrack: source track %d is outside 0 to 63", sourceTrack);
    }
    // Source track 3 sets bit 3 (0x8). QZMixAudioTrack later refuses that track as an input.
    job->selected_audio_mask |= std::uint64_t{1} << sourceTrack;
    job->track_index[job->tracks] = sourceTrack;
    // Claims the slot. Language, description and Dolby mark stored at this index now belong to
    // this track, and the describing calls move on to the next one.
    ++job->tracks;
    return kOk;
}

int QZAddAudioTrackMix(_QuarloJob* job, int* outputTrack) {
    VUSK_API_NEED_JOB("QZAddAudioTrackMix");
    if (outputTrack == nullptr) return refuse(job, "QZAddAudioTrackMix: an output pointer is required");
    constexpr int MAX_TRACKS = quarlo::capi::kMaxTracks;
    QZ_ASSERT(job->tracks < MAX_TRACKS);
    if (job->tracks >= MAX_TRACKS) {
        *outputTrack = -1;
        return quarlo::capi::kNoRoom;
    }
    *outputTrack = job->tracks;
    // A mixed slot has no single source, so it records its own number. That number, also handed to
    // the host, is what QZMixAudioTrack expects as outputTrack. No mask bit is set, because no
    // input is taken yet.
    job->track_index[job->tracks] = job->tracks;
    ++job->tracks;
    return kOk;
}

int QZMixAudioTrack(_QuarloJob* job, int outputTrack, int inputTrack, int channel) {
    VUSK_API_NEED_JOB("QZMixAudioTrack");
    // Track numbers read as unsigned: negative ones are out of range too.
    bool const sane_track_index = static_cast<unsigned>(outputTrack) < quarlo::capi::kMaxTracks &&
                                  static_cast<unsigned>(inputTrack) < quarlo::capi::kMaxTracks;
    QZ_ASSERT(sane_track_index);
    if (!sane_track_index) return kParameterError;
    // The mixer keeps 64 channel positions.
    bool const sane_channel = static_cast<unsigned>(channel) < 64u;
    QZ_ASSERT(sane_channel);
    if (!sane_channel) return kParameterError;
    // The 64-bit one is needed: a plain int shifted by 31 or more would not give the right bit.
    std::uint64_t const input_bit = std::uint64_t{1} << inputTrack;
    // Input 2 has bit 0x4. If QZSelectAudioTrack or an earlier mix has set it, the call ends here
    // with nothing changed.
    if ((job->selected_audio_mask & input_bit) != 0) {
        QZ_ASSERT(false);  // the input is selected or mixed already
        return kParameterError;
    }
    // Uses find, because operator[] would create an empty mix even for a call that is then
    // refused.
    auto const existing = job->mixes.find(outputTrack);
    if (existing != job->mixes.end() && existing->second.channelToTrack.count(channel) != 0) {
        QZ_ASSERT(false);  // the channel has its input
        return kParameterError;
    }
    return quarlo::capi::guarded(job, quarlo::capi::Rule::Setter, [&] {
        // Creates the mix when the output track gets its first input.
        quarlo::AMix& mix = job->mixes[outputTrack];
        mix.channelToTrack[channel] = inputTrack;
        try {
            mix.trackToChannel[inputTrack] = channel;
        } catch (...) {
            // The two maps mirror each other. If the second insertion throws, the first is taken
            // back, so that neither holds a pair the other lacks.
            mix.channelToTrack.erase(channel);
            throw;
        }
        // Marked last, once both maps hold the pair; after a failure the input is still free and
        // the call can be repeated.
        job->selected_audio_mask |= input_bit;
        return static_cast<int>(kOk);
    });
}

int QZSetMix(_QuarloJob* job, char const* text) {
    VUSK_API_NEED_JOB("QZSetMix");
    if (text == nullptr) return refuse(job, "QZSetMix: a routing text is required");
    return quarlo::capi::guarded(job, quarlo::capi::Rule::Check, [&] {
        quarlo::audio::audio_routing_data_t routing;
        // The text is parsed into a local first, so an unusable one never reaches job->routing.
        if (!quarlo::audio::parse_audio_routing(text, routing)) {
            elog("QZSetMix: unusable routing text \"%s\"", text);
            return static_cast<int>(kParameterError);
        }
        // The routing is filed under the number of the next free slot, like the other describing
        // calls. The count is not raised here; the track still has to be added.
        switch (job->routing.addRoutingDataForOutputTrack(routing, static_cast<unsigned long>(job->tracks))) {
        case 0:
            return static_cast<int>(kOk);
        case -1:
            elog("QZSetMix: all %d audio track slots are in use", quarlo::capi::kMaxTracks);
            return static_cast<int>(quarlo::capi::kNoRoom);
        case -3:
            elog("QZSetMix: out of memory");
            return static_cast<int>(quarlo::capi::kMemoryError);
        // Codes other than 0, -1 and -3 end up here and are logged as an unknown codec.
        default:
            elog("QZSetMix: unknown codec \"%s\"", routing.codec.c_str());
            return static_cast<int>(quarlo::capi::kFailed);
        }
    });
}

int QZSetDolbyOnTrack(_QuarloJob* job) {
    VUSK_API_NEED_JOB("QZSetDolbyOnTrack");
    int const slot = quarlo::capi::describe_next_slot(job, "QZSetDolbyOnTrack");
    if (slot != kOk) return slot;
    // Marks the next slot and not the last one added, so this call too comes before the track is
    // added.
    job->track_dolby[job->tracks] = 1;
    return kOk;
}

// ---- Gains --------------------------------------------------------------------------

int QZSetGain(_QuarloJob* job, char const* text) {
    VUSK_API_NEED_JOB("QZSetGain");
    return quarlo::capi::guarded(job, quarlo::capi::Rule::Check, [&] {
        std::unique_ptr<quarlo::AudioGain> gains;
        try {
            // Built apart from the job's table, because the constructor can throw halfway through
            // a text.
            gains = std::make_unique<quarlo::AudioGain>(text);
        } catch (std::exception const& e) {
            // A pair element that is not a number: the table stays as it was.
            QZ_FAIL("QZSetGain: unusable gain text: %s", e.what());
        }
        // Replaces the whole table, including gains set one by one before this call.
        job->gains = *gains;
        job->gain_set = true;
        return static_cast<int>(kOk);
    });
}

int QZSetGainForTrackAndSubtrack(_QuarloJob* job, uint64_t track, uint64_t subTrack, double gain) {
    VUSK_API_NEED_JOB("QZSetGainForTrackAndSubtrack");
    // setGain takes the gain first, unlike this entry point, so the arguments change places here.
    // Any nonzero result is reported as kFrameRefused.
    if (job->gains.setGain(gain, track, subTrack) != 0) return quarlo::capi::kFrameRefused;
    return kOk;
}

// ---- Name tables --------------------------------------------------------------------

int QZSetDeinterlaceType(_QuarloJob* job, char const* name) {
    VUSK_API_NEED_JOB("QZSetDeinterlaceType");
    // "wasteful" and "doubler" are two names for the same value. Case matters here: "Good" is
    // refused.
    static quarlo::capi::NamedValue const kTypes[] = {{"none", 2}, {"good", 1}, {"wasteful", 3}, {"doubler", 3}};
    int value = 0;
    // The null test comes first and short-circuits, since look_up would build a std::string from
    // the pointer.
    if (name == nullptr || !quarlo::capi::look_up(kTypes, name, value)) {
        elog("QZSetDeinterlaceType: unknown deinterlace type %s", name != nullptr ? name : "(null)");
        return kParameterError;
    }
    // Reached only for a known name, so a refused one leaves the earlier choice standing.
    job->deinterlace = value;
    return kOk;
}

int QZSetDeinterlaceFieldOrder(_QuarloJob* job, char const* name) {
    VUSK_API_NEED_JOB("QZSetDeinterlaceFieldOrder");
    static quarlo::capi::NamedValue const kOrders[] = {{"auto", -1}, {"tff", 0}, {"bff", 1}};
    int value = 0;
    // The name is lowered before the lookup, so "TFF" matches "tff". Names added to this table
    // therefore have to be lower case.
    if (name == nullptr || !quarlo::capi::look_up(kOrders, quarlo::to_lower(name), value)) {
        elog("QZSetDeinterlaceFieldOrder: unknown field order %s", name != nullptr ? name : "(null)");
        return kParameterError;
    }
    job->deinterlace_field_order = value;
    return kOk;
}

int QZSetDRMMode(_QuarloJob* job, char const* name) {
    VUSK_API_NEED_JOB("QZSetDRMMode");
    // Nine names share three values. Note that "off" is 1 and "default" is 0, so a zero mode does
    // not mean that DRM is off.
    static quarlo::capi::NamedValue const kModes[] = {
        {"none", 1},    {"skip", 1},   {"off", 1},    {"default", 0},          {"regular", 0},
        {"normal", 0},  {"quarlo", 0}, {"studio", 2}, {"studio_drm_required", 2},
    };
    int value = 0;
    if (name == nullptr || !quarlo::capi::look_up(kModes, name, value)) {
        elog("Unknown drm mode: %s", name != nullptr ? name : "(null)");
        return kParameterError;
    }
    job->drm_mode = value;
    return kOk;
}

// ---- Getters ------------------------------------------------------------------------

int QZGetDeinterlaceType(_QuarloJob* job) { return job != nullptr ? job->deinterlace : 0; }

// Without a job this gives -1, which is also the stored value of "auto".
int QZGetDeinterlaceFieldOrder(_QuarloJob* job) { return job != nullptr ? job->deinterlace_field_order : -1; }

// Reduced to exactly 1 or 0, and a missing job reads as 0.
uint8_t QZGetNoAudio(_QuarloJob* job) { return job != nullptr && job->no_audio ? 1 : 0; }

// No name in the table maps to -1, so here it tells a missing job apart from the named modes.
int QZGetDRMMode(_QuarloJob* job) { return job != nullptr ? job->drm_mode : -1; }

// Points into text the job holds: the host must not free it, and should copy it if it has to
// outlast the job or a new id.
char const* QZGetDraloxID(_QuarloJob* job) { return job != nullptr ? job->dralox_id.get() : nullptr; }

}  // extern "C"

// Exported with C++ linkage, as hosts have always linked it.
int QZDeinterlace(_QuarloJob* job) {
    VUSK_API_NEED_JOB("QZDeinterlace");
    // The same value that QZSetDeinterlaceType stores for "good"; both write one field, so the
    // last call counts.
    job->deinterlace = 1;
    return kOk;
}

#undef VUSK_API_NEED_JOB
