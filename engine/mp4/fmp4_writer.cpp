/*
 * Drives the segment builder of one ray. SyncInit picks the builder from the profile and records
 * the ray count, which later guards a choice made from a message's codec. Settings that arrive
 * through SetInt and SetJSON are stored, since they can come before a builder exists, and each is
 * handed on once, ahead of a message. Messages and the final cleanup are then forwarded to the
 * builder.
 */
#include "mp4/fmp4_writer.h"

extern "C" {
#include <libavcodec/codec_id.h>
}

#include <cstring>

#include "captions/transcode_command.h"
#include "core/exception.h"
#include "graph/graphmessage.h"
#include "media/aplofile.h"
#include "mp4/atom.h"
#include "mp4/fmp4_h264_writer.h"
#include "mp4/fmp4_hevc_writer.h"
#include "net/profile.h"

Fmp4Writer::Fmp4Writer(TranscodeCommand* command, int ray, char const* keyHex, char const* keyIdHex, uint32_t scheme,
                       char const* name)
    : TrackSync(name), command(command), ray(ray), keyHex(keyHex), keyIdHex(keyIdHex), scheme(scheme) {}

Fmp4Writer::~Fmp4Writer() = default;

void Fmp4Writer::SetInt(char const* key, long long value) {
    // Flags are only ever raised here: a value other than 1 leaves them as they were.
    if (!strcmp(key, "sei_inserter_found_captions") && value == 1) captionsFound = true;
    if (!strcmp(key, "input_bitstream_is_avcc") && value == 1) avccInput = true;
}

void Fmp4Writer::SetJSON(char const* key, Json::Value const& value) {
    if (!strcmp(key, "sps_pps_nals") && spsPpsInfo.isNull()) spsPpsInfo = value;
}

void Fmp4Writer::CreateWriter(bool hevc) {
    // Any earlier builder goes before the new one takes the request's slots.
    writer.reset();
    if (hevc)
        writer = std::make_shared<Fmp4HevcWriter>(command, ray, keyHex, keyIdHex, this, scheme);
    else
        writer = std::make_shared<Fmp4H264Writer>(command, ray, keyHex, keyIdHex, this, FourCC("cenc"));
    writer->SyncInit();
}

void Fmp4Writer::SyncInit() {
    TrackSync::SyncInit();
    Profile profile(command->profile, 48000, true);
    rayCount = profile.ray_count;
    if (ray < 0 || ray >= profile.ray_count) {
        ::quarlo::detail::soft_assert(__FILE__, __LINE__, "QZ_ASSERT", "rayNum < profile.rayCount");
        // No builder exists after this return, so the first message that names a video codec makes
        // SyncedGraphMessageReady throw for this ray.
        return;
    }
    CreateWriter(profile.is_hevc(ray));
}

void Fmp4Writer::SyncedGraphMessageReady(GraphMessage* m) {
    if (!writer && m && m->vi && m->vi->codecID != AV_CODEC_ID_NONE && m->vi->codecID != -1) {
        try {
            // Segments of a ray the profile does not name would fill a slot
            // nobody asked for.
            if (ray < 0 || ray >= rayCount)
                throw new Error("Unable to write the segments of ray %d: the profile names %d rays", ray, rayCount);
            CreateWriter(m->vi->codecID == AV_CODEC_ID_HEVC);
        } catch (...) {
            // The message has gone neither to Put nor to the builder, so its reference is released
            // before the error leaves.
            m->Decref();
            throw;
        }
    }
    if (!writer) {
        // The builder is chosen from the video codec: until a message names
        // one, messages pass unchanged.
        Put(m);
        return;
    }
    // Settings go in before the message so that the builder has them when it handles it; the
    // applied flags keep them from being sent again each time.
    if (captionsFound && !captionsApplied) {
        writer->SetCCPresent(true);
        captionsApplied = true;
    }
    if (avccInput && !avccApplied) {
        writer->SetAVCCInput(true);
        avccApplied = true;
    }
    if (!spsPpsInfo.isNull() && !spsPpsApplied) {
        writer->SetSpsPpsInfo(Json::Value(spsPpsInfo));
        spsPpsApplied = true;
    }
    writer->SyncedGraphMessageReady(m);
}

void Fmp4Writer::SyncCleanup() {
    if (writer) writer->SyncCleanup();
}
