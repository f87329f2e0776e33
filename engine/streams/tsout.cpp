/*
 * Turns the messages of one slice into a single MPEG-TS segment for one ray and stores a copy of
 * it in the transcode request. Write makes the writer at the first in-range message that has audio
 * info, then hands over each payload by kind, with its time converted from audio samples to 90 kHz
 * ticks. For FairPlay, audio and video are swapped for an encrypted copy before they are written
 * and passed on. SyncCleanup closes the segment, so it has to follow the last message; if no
 * writer exists by then it makes one, so the request still gets a segment.
 */
#include "streams/tsout.h"

#include <json/value.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "captions/transcode_command.h"
#include "core/exception.h"
#include "core/mem.h"
#include "core/utils.h"
#include "graph/graph.h"
#include "graph/graphmessage.h"
#include "media/aplofile.h"
#include "net/profile.h"
#include "streams/fpencryptor.h"
#include "streams/pass_on.h"
#include "streams/tswriter.h"

namespace {

constexpr unsigned kTsOutAmf = 0x54414D46;   // "TAMF"
constexpr unsigned kTsOutTxxx = 0x54585858;  // "TXXX"
constexpr int kTsOutRaySlots = 32;

// The constructor checks the ray against the request's slots, not against the number of rays in
// the profile, so each freshly parsed profile is checked here before it is indexed.
ProfileRay const& tsout_ray(Profile const& profile, int ray) {
    if (ray < 0 || ray >= profile.ray_count) throw std::out_of_range("TSOut: ray index outside the profile");
    return *profile.rays[ray];
}

// Replaces a request slot's block, releasing what an earlier run left.
void tsout_store(uint8_t*& slot, int32_t& length, std::shared_ptr<Buffer> const& bytes) {
    QZ_ASSERT(!(slot || length));
    QuarloFree(slot);
    // The slot gets its own copy because the segment's Buffer goes away with its last shared_ptr,
    // while the request keeps the bytes.
    slot = static_cast<uint8_t*>(memdup(bytes->data, static_cast<unsigned>(bytes->size)));
    length = static_cast<int32_t>(bytes->size);
}

}  // namespace

TSOut::TSOut(TranscodeCommand* command, int ray, bool fairplay, char const* name)
    : TrackSync(name), m_command(command), m_ray(ray), m_fairplay(fairplay) {
    if (command == nullptr) throw new Error("TSOut %s: no transcode request", name);
    // m_ray later indexes the request's destination arrays without another check, so the bound has
    // to hold from here on.
    if (ray < 0 || ray >= kTsOutRaySlots) throw std::out_of_range("TSOut: ray index outside the request's ray slots");
    Profile profile(command->profile, 0, true);
    auto const& keymap = fairplay ? profile.keymap_for_fairplay : profile.keymap_for_hls;
    // The mask keeps the key index within 0 to 15: a map entry of 17 selects key 1.
    int index = keymap.at(static_cast<size_t>(ray)) & 15;
    memcpy(m_key, command->FPkeys[index], sizeof m_key);
}

TSOut::~TSOut() = default;

bool TSOut::QueryStr(char const* key, std::string& out) const {
    if (strcmp(key, "assetID") != 0) return false;
    // strnlen stops at the size of the field, so an identifier that fills it without a closing NUL
    // is not read past its end.
    out.assign(m_command->assetID, strnlen(m_command->assetID, sizeof m_command->assetID));
    return true;
}

void TSOut::SetInt(char const* key, long long value) {
    // Has to arrive before the writer is made: MakeWriter adds the AMF stream only when this is
    // set, and WriteAMF throws on a segment without that stream.
    if (strcmp(key, "amfEnabled") == 0) m_amfEnabled = static_cast<int>(value);
    TrackSync::SetInt(key, value);
}

// Takes t in audio samples relative to the start of the message's window, for video and metadata
// as well. A window starting at sample 480000 with t = 1024 at 48000 Hz gives 481024 * 90000 /
// 48000 = 901920 ticks. Multiplying before dividing keeps the precision; the division drops the
// fraction.
long long TSOut::ToTs(GraphMessage const* m, int64_t t) const {
    if (!m->ai || m->ai->sampleRate == 0) throw new Error("TSOut %s: a message without audio clock", name.c_str());
    // Times come from the slice: a hostile one must not overflow them.
    int64_t at = 0;
    int64_t scaled = 0;
    if (__builtin_add_overflow(m->tm->start, t, &at) || __builtin_mul_overflow(at, int64_t{90000}, &scaled))
        throw new Error("TSOut %s: a time beyond the clock's range", name.c_str());
    return scaled / static_cast<int64_t>(m->ai->sampleRate);
}

int TSOut::GetH264Level(unsigned char const* data, size_t size) {
    for (size_t i = 0; data != nullptr && i + 4 < size; ++i) {
        // In 00 00 00 01 67 64 00 1F the byte 0x67 has NAL type 7 (SPS), and the three bytes
        // behind it are profile, compatibility flags and level, so the result is 31, meaning level
        // 3.1.
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 0 || data[i + 3] != 1) continue;
        if ((data[i + 4] & 0x1F) != 7) continue;
        // An SPS cut off before its level byte ends the search instead of reading past the frame.
        if (i + 7 >= size) return -1;
        int profile = data[i + 5], compat = data[i + 6], level = data[i + 7];
        log("profile: %d, compat: %d, level: %d", profile, compat, level);
        return level;
    }
    return -1;
}

void TSOut::MakeWriter(int sampleRate, int channels, int objectType, int writerRay, bool alwaysVideo) {
    Profile profile(m_command->profile, sampleRate, true);
    ProfileRay const& ray = tsout_ray(profile, m_ray);
    // The low-rate flag is set when video and audio together stay under 64 kbps: 0 + 48 sets it, 0
    // + 64 does not.
    auto writer = std::make_shared<TSWriter>(static_cast<int>(m_command->sliceNumber),
                                             ray.vKbps + ray.aKbps < 64 ? 1 : 0, writerRay);
    if (graph == nullptr || graph->tracks_.getNumAudioTracks() > 0) {
        writer->AddAudio(sampleRate, channels, objectType, m_fairplay);
    }
    if (m_hasVideo || alwaysVideo) {
        // The stream is added without parameter sets, as none are known yet. StartSegment
        // therefore leaves their insertion off until UseVideoConfig supplies them.
        writer->m_video = writer->m_muxer.AddStream(0xE0, m_fairplay ? 0xDB : 0x1B, TSWriter::kVideoPid);
    }
    writer->AddMetadata();
    if (m_amfEnabled) writer->AddAMF();
    writer->StartSegment();
    // Assigned last, so an exception on the way leaves m_writer empty rather than half set up.
    m_writer = writer;
}

void TSOut::SyncedGraphMessageReady(GraphMessage* m) {
    PassOnAfter(*this, m, [this](GraphMessage*& w) { Write(w); });
}

void TSOut::Write(GraphMessage*& m) {
    // Frame times count from the window start and the range is half open: a pts equal to the
    // window's length is already out. Later code relies on this test for m->tm and m->frame being
    // set.
    bool inRange = m->tm && m->frame && m->frame->pts >= 0 && m->frame->pts < quarlo::window_end(*m->tm) - m->tm->start;
    bool ptsOk = inRange;
    if (m->IsVideo()) QZ_ASSERT(!m->IsVideo() || ptsOk);

    if (inRange && !m_writer && m->ai) {
        Profile profile(m_command->profile, static_cast<int>(m->ai->sampleRate), true);
        // Settled before the encryption step and MakeWriter, which both consult it, and fixed once
        // the writer exists.
        m_hasVideo = graph != nullptr && graph->tracks_.getNumVideoTracks() >= 1 && tsout_ray(profile, m_ray).vKbps > 0;
    }
    if (m_fairplay) {
        if (!m_encryptor) m_encryptor = std::make_shared<FairPlayEncryptor>(m_key, m_command->FPiv);
        // The encrypted copy is written and passed on; the message as
        // received is released.
        if ((m->IsVideo() && m_hasVideo) || m->IsAudio()) {
            GraphMessage* copy = m->Copy();
            m->Decref();
            m = copy;
            m_encryptor->Encrypt(m);
        }
    }
    // Comes after the encryption, so an out-of-range message is left out of the segment but still
    // passed on encrypted.
    if (!inRange) return;

    if (!m_writer && m->ai) {
        // A two-byte extradata is an AAC AudioSpecificConfig, whose top five bits are the object
        // type: 0x12 >> 3 = 2, AAC-LC. Other sizes fall back to 2.
        int objectType = m->ai->extradata.size() == 2 ? m->ai->extradata[0] >> 3 : 2;
        MakeWriter(static_cast<int>(m->ai->sampleRate), m->ai->channels, objectType, m_ray, false);
        char segmentName[50];
        // Asset "abc", ray 1 and slice 26 give "abc_b_0000001a"; snprintf cuts longer names to 49
        // characters.
        snprintf(segmentName, sizeof segmentName, "%s_%c_%08x",
                 std::string(m_command->assetID, strnlen(m_command->assetID, sizeof m_command->assetID)).c_str(),
                 'a' + m_ray, m_command->sliceNumber);
        m_writer->WriteMetadata(segmentName, ToTs(m, m->frame->pts), kTsOutTxxx, nullptr);
    }

    APFrame const& f = *m->frame;
    if (m_writer && m->IsAudio()) {
        m_writer->WriteAudioBlock(f.data.bytes(), static_cast<int>(f.data.size()), ToTs(m, f.pts));
        if (!m_audioInfo) m_audioInfo = m->ai;
    } else if (m_writer && m->IsVideo() && m_hasVideo) {
        // Tried again on each written video frame until one yields a level; the summary reports -1
        // if none does.
        if (m_level == -1) m_level = GetH264Level(f.data.bytes(), f.data.size());
        m_width = m->vi->width;
        m_height = m->vi->height;
        // An avcC record names length prefixes and holds the parameter sets
        // the access units then lack; Annex B extradata names start codes.
        APData const& extra = m->vi->extradata;
        if (!extra.empty() && extra[0] == 1) {
            // The record is read, not kept: borrowing its bytes is enough.
            if (!m_writer->m_paramSetsEachIdr) {
                // Finding both an SPS and a PPS sets m_paramSetsEachIdr, so later frames skip this
                // parse.
                m_writer->UseVideoConfig(
                    std::make_shared<Buffer>(const_cast<unsigned char*>(extra.bytes()), extra.size()));
            }
        } else {
            // 0 lets the writer detect the framing of each frame, -1 tells it to expect start
            // codes.
            m_writer->m_lengthPrefixed = extra.empty() ? 0 : -1;
        }
        m_writer->WriteVideoFrame(f.data.bytes(), static_cast<int>(f.data.size()), ToTs(m, f.pts), ToTs(m, f.dts));
    } else if (m_writer && m->IsTimedMetadata()) {
        // For timed metadata the duration field carries the four-character frame identifier, not a
        // length of time.
        auto id = static_cast<unsigned>(f.dur & 0xFFFFFFFFu);
        std::string text(reinterpret_cast<char const*>(f.data.bytes()), f.data.size());
        if (f.data.empty()) {
            log("[%s]timed metadata without data at %lld: nothing written", name.c_str(), (long long)f.pts);
        } else if (id == kTsOutAmf) {
            if (m_amfEnabled) m_writer->WriteAMF(text.c_str(), ToTs(m, f.pts));
        } else {
            // Text of the form key, NUL, value is split at the first NUL. With no NUL, or nothing
            // behind it, the text is passed on without a key.
            size_t nul = text.find('\0');
            if (nul != std::string::npos && nul + 1 < text.size()) {
                std::string key = text.substr(0, nul);
                std::string value = text.c_str() + nul + 1;
                log("[TXXX or PRIV] data[%s] key[%s]", value.c_str(), key.c_str());
                m_writer->WriteMetadata(value.c_str(), ToTs(m, f.pts), id, key.c_str());
            } else {
                m_writer->WriteMetadata(text.c_str(), ToTs(m, f.pts), id, nullptr);
            }
        }
    }
}

void TSOut::SyncCleanup() {
    int sampleRate = static_cast<int>(graph ? graph->QueryInt("sampleRate", 48000) : 48000);
    int channels = static_cast<int>(graph ? graph->QueryInt("channels", 2) : 2);
    // Nothing started a writer, so one is built from the graph's defaults with the video stream
    // forced in; the segment then has its streams but no samples.
    if (!m_writer) MakeWriter(sampleRate, channels, 2, -1, true);
    auto segment = m_writer->FinishSegment(false);
    if (m_fairplay) {
        tsout_store(m_command->FPdests[m_ray], m_command->FPdestLens[m_ray], segment);
    } else {
        tsout_store(m_command->dests[m_ray], m_command->destLens[m_ray], segment);
    }
    m_writer.reset();

    if (!m_fairplay) {
        // The format of the first audio message written takes precedence over the graph's
        // defaults.
        if (m_audioInfo) {
            sampleRate = static_cast<int>(m_audioInfo->sampleRate);
            channels = m_audioInfo->channels;
        }
        Profile profile(m_command->profile, sampleRate, true);
        ProfileRay const& ray = tsout_ray(profile, m_ray);
        Json::Value summary(Json::objectValue);
        summary["w"] = m_width;
        summary["h"] = m_height;
        summary["fps"] = ray.fps;
        summary["profile"] = ray.profile ? ray.profile : "";
        summary["level"] = m_level;
        summary["srate"] = sampleRate;
        summary["channels"] = channels;
        summary["hasVideo"] = m_hasVideo ? 1 : 0;
        summary["hevc"] = 0;
        Json::Value v(Json::objectValue);
        v["ray_index"] = m_ray;
        v["ray_summary"] = summary;
        if (graph != nullptr) graph->SetJSON("profile_ray_summary", v);
    }
    // Dropped so that a later slice builds a new encryptor from the key and IV.
    m_encryptor.reset();
}
