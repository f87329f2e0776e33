/*
 * Reads ADTS headers and collects a slice's AAC frames into one packed-audio segment. Each message
 * goes through Write, which appends the frames that lie inside the slice window and puts an ID3
 * tag with the first one's time in front. In the FairPlay variant the frames are encrypted on the
 * way. SyncCleanup then moves the segment into the slot of the transcode request chosen by
 * primaryAac, fairplay and altTrack, and resets the state so that the next slice opens with a tag
 * of its own.
 */
#include "streams/adtsout.h"

#include <json/value.h>
#include <json/writer.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "captions/transcode_command.h"
#include "core/exception.h"
#include "core/mem.h"
#include "core/utils.h"
#include "graph/graph.h"
#include "graph/graphmessage.h"
#include "media/aplofile.h"
#include "streams/fpencryptor.h"
#include "streams/pass_on.h"

uint32_t const adts_rates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                 16000, 12000, 11025, 8000,  7350,  0,     0,     0};

namespace {

// The owner strings are written with sizeof, so the closing NUL that a PRIV frame needs after its
// owner is included.
constexpr char kAdtsOutTimestampOwner[] = "com.apple.streaming.transportStreamTimestamp";
constexpr char kAdtsOutDescriptionOwner[] = "com.apple.streaming.audioDescription";

void adtsout_put32(std::vector<unsigned char>& v, uint32_t x) {
    for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<unsigned char>(x >> s));
}

// A request slot takes a new block; what an earlier run left is released.
template <class T>
void adtsout_store(T*& slot, int32_t& length, void* block, int32_t n) {
    QuarloFree(slot);
    slot = static_cast<T*>(block);
    length = n;
}

}  // namespace

bool ParseADTS(unsigned char const* data, unsigned long len, ADTSInfo* info) {
    if (data == nullptr || len < 2) throw new Error("Unable to read an ADTS header: %lu bytes", len);
    if (data[0] != 0xFF || (data[1] & 0xF0) != 0xF0) return false;
    // Two bytes are enough to rule out the sync word, but the fields below reach as far as
    // data[5].
    if (len < 6) throw new Error("Unable to read an ADTS header: %lu bytes", len);
    info->id = (data[1] >> 3) & 1;
    // For example, a third byte of 0x50 gives profile 2 and sampling index 4, which is 44100 Hz.
    info->profile = static_cast<uint8_t>((data[2] >> 6) + 1);
    info->samplingIndex = (data[2] >> 2) & 0x0F;
    if (info->samplingIndex <= 14) info->sampleRate = adts_rates[info->samplingIndex];
    info->channelConfig = static_cast<uint8_t>(((data[2] & 1) << 2) | (data[3] >> 6));
    // The length has 13 bits spread over three bytes: 0x80, 0x2E, 0x60 give 0 + 46 * 8 + 3 = 371.
    info->frameLength = (uint32_t(data[3] & 3) << 11) | (uint32_t(data[4]) << 3) | (data[5] >> 5);
    return true;
}

std::vector<unsigned char> ADTSOut::MakeTag(int64_t time90k, bool fp, int channels) {
    std::vector<unsigned char> t;
    t.reserve(135);
    t.insert(t.end(), {'I', 'D', '3', 0x04, 0x00, 0x00});
    // The size leaves out the 10-byte tag header. The timestamp frame takes 10 + 53 = 63 bytes,
    // and the description frame adds 10 + 52, which makes 125.
    adtsout_put32(t, fp ? 125 : 63);  // below 128: plain and syncsafe agree
    t.insert(t.end(), {'P', 'R', 'I', 'V'});
    // 45 bytes of owner with its NUL, plus the 8-byte timestamp.
    adtsout_put32(t, 53);
    t.insert(t.end(), {0, 0});
    t.insert(t.end(), kAdtsOutTimestampOwner, kAdtsOutTimestampOwner + sizeof kAdtsOutTimestampOwner);
    // 33 bits, as players read a transport stream timestamp.
    uint64_t ts = static_cast<uint64_t>(time90k) & ((1ULL << 33) - 1);
    // Only bit 32 is left for the upper word, so it is 0 or 1. A time of 2^33 + 90000 is written
    // as 90000.
    adtsout_put32(t, static_cast<uint32_t>(ts >> 32));
    adtsout_put32(t, static_cast<uint32_t>(ts));
    if (fp) {
        t.insert(t.end(), {'P', 'R', 'I', 'V'});
        // 37 bytes of owner with its NUL, plus 15 bytes of description.
        adtsout_put32(t, 52);
        t.insert(t.end(), {0, 0});
        t.insert(t.end(), kAdtsOutDescriptionOwner, kAdtsOutDescriptionOwner + sizeof kAdtsOutDescriptionOwner);
        // 'zach', priming 0, version 1, then a fixed HE-AAC AudioSpecificConfig.
        t.insert(t.end(), {'z', 'a', 'c', 'h', 0x00, 0x00, 0x01, 0x07, 0x13,
                           static_cast<unsigned char>(channels == 1 ? 0x08 : 0x10), 0x56, 0xE5, 0x9D, 0x48, 0x00});
    }
    return t;
}

int64_t ADTSOut::To90k(int64_t start, int64_t pts, uint32_t rate, char const* who) {
    int64_t at = 0;
    int64_t scaled = 0;
    // The sum is scaled before the division so that no fraction is lost early: start 96000 and pts
    // 48000 at 48000 Hz give 144000 * 90000 / 48000 = 270000.
    if (rate == 0 || __builtin_add_overflow(start, pts, &at) || __builtin_mul_overflow(at, int64_t{90000}, &scaled))
        throw new Error("%s: a time beyond the clock's range", who);
    return scaled / static_cast<int64_t>(rate);
}

ADTSOut::ADTSOut(TranscodeCommand* c, int ray, bool fp, int alt, bool primary, char const* name)
    : TrackSync(name), cmd(c), rayNum(ray), altTrack(alt), fairplay(fp), primaryAac(primary) {
    if (c == nullptr) throw new Error("ADTSOut %s: no transcode request", name);
    if (alt < -1 || alt >= 31) throw std::out_of_range("ADTSOut: alternate track outside the request's slots");
    // The ray is checked only when SyncCleanup will use it as an index; a primary or alternate
    // track may carry any ray number.
    if (!primary && alt == -1 && (ray < 0 || ray >= 32)) throw std::out_of_range("ADTSOut: ray outside the request's slots");
    memcpy(key, c->FPkeys[0], sizeof key);
}

ADTSOut::~ADTSOut() = default;

void ADTSOut::SyncedGraphMessageReady(GraphMessage* m) {
    // Write gets the pointer by reference because it may replace the message with an encrypted
    // copy.
    PassOnAfter(*this, m, [this](GraphMessage*& w) { Write(w); });
}

void ADTSOut::Write(GraphMessage*& m) {
    // The frame must belong to the audio described by ai, be AAC and start inside the window; its
    // pts counts from the window's start.
    bool written = m->ai && m->frame && m->frame->mediaIndex == m->ai->mediaIndex && m->ai->codecID == AV_CODEC_ID_AAC &&
                   m->tm && m->frame->pts >= 0 && m->frame->pts < quarlo::window_end(*m->tm) - m->tm->start;
    if (written) {
        if (fairplay) {
            if (!encryptor) encryptor = std::make_shared<FairPlayEncryptor>(key, cmd->FPiv);
            // Encryption works on a copy that takes the place of m; the reference to the original
            // is given up here.
            GraphMessage* copy = m->Copy();
            m->Decref();
            m = copy;
            encryptor->m_aac.EncryptMessage(m);
        }
        if (!audioInfo) audioInfo = m->ai;
        if (!hasSegment) {
            if (m->ai->sampleRate == 0) throw new Error("ADTSOut %s: audio without a sample rate", name.c_str());
            // The tag carries the time of the first frame written, not of the window's start.
            int64_t t = To90k(m->tm->start, m->frame->pts, m->ai->sampleRate, ("ADTSOut " + name).c_str());
            segment = MakeTag(t, fairplay, audioInfo->channels);
            hasSegment = true;
        }
        APData const& d = m->frame->data;
        // The bytes go in as they are, so the frames must already have their ADTS headers.
        if (!d.empty()) segment.insert(segment.end(), d.bytes(), d.bytes() + d.size());
    }
    // Also remembered for audio that was not written, so that SyncCleanup can describe a slice
    // without usable frames.
    if (m->ai) lastAudioInfo = m->ai;
}

void ADTSOut::SyncCleanup() {
    encryptor.reset();
    // If audio was seen but none written, an empty segment is still stored, with its summary where
    // the variant has one. With no audio at all the request stays untouched.
    if (!hasSegment) {
        if (!lastAudioInfo) return;
        audioInfo = lastAudioInfo;
    }
    auto length = static_cast<int32_t>(segment.size());
    void* block = QuarloMalloc(segment.size());
    if (!segment.empty()) memcpy(block, segment.data(), segment.size());
    segment = {};
    hasSegment = false;

    // Looked at before fairplay, so a primary track goes to its own slot in either variant.
    if (primaryAac) {
        QZ_ASSERT(!(cmd->primaryAacTrack || cmd->primaryAacTrackLen));
        adtsout_store(cmd->primaryAacTrack, cmd->primaryAacTrackLen, block, length);
        if (audioInfo) {
            char text[160];
            snprintf(text, sizeof text,
                     R"({"w":0,"h":0,"fps":0,"profile":"none","level":0,"srate":%d,"channels":%d})",
                     static_cast<int>(audioInfo->sampleRate), static_cast<int>(audioInfo->channels));
            QZ_ASSERT(!(cmd->primaryAacSummary || cmd->primaryAacSummaryLen));
            // NUL-terminated for hosts that read it as C text; the length leaves the NUL out.
            adtsout_store(cmd->primaryAacSummary, cmd->primaryAacSummaryLen, cstrdup(text),
                          static_cast<int32_t>(strlen(text)));
        }
        return;
    }
    if (fairplay) {
        if (altTrack == -1) {
            QZ_ASSERT(!(cmd->FPdests[rayNum] || cmd->FPdestLens[rayNum]));
            adtsout_store(cmd->FPdests[rayNum], cmd->FPdestLens[rayNum], block, length);
        } else {
            QZ_ASSERT(!(cmd->FPaltTracks[altTrack] || cmd->FPaltTrackLens[altTrack]));
            adtsout_store(cmd->FPaltTracks[altTrack], cmd->FPaltTrackLens[altTrack], block, length);
        }
        // The FairPlay variant ends here and stores no summary.
        return;
    }
    if (altTrack == -1) {
        QZ_ASSERT(!(cmd->dests[rayNum] || cmd->destLens[rayNum]));
        adtsout_store(cmd->dests[rayNum], cmd->destLens[rayNum], block, length);
    } else {
        QZ_ASSERT(!(cmd->altTracks[altTrack] || cmd->altTrackLens[altTrack]));
        adtsout_store(cmd->altTracks[altTrack], cmd->altTrackLens[altTrack], block, length);
    }
    if (!audioInfo) return;
    Json::Value summary(Json::objectValue);
    summary["w"] = 0;
    summary["h"] = 0;
    summary["fps"] = 0;
    summary["profile"] = "none";
    summary["level"] = 0;
    summary["srate"] = static_cast<Json::UInt>(audioInfo->sampleRate);
    summary["channels"] = static_cast<int>(audioInfo->channels);
    if (altTrack == -1) {
        Json::Value v(Json::objectValue);
        v["ray_index"] = rayNum;
        v["ray_summary"] = summary;
        // A ray's summary goes to the graph with its index, while an alternate track's goes into
        // the request as text.
        if (graph != nullptr) graph->SetJSON("profile_ray_summary", v);
        return;
    }
    Json::StreamWriterBuilder writer;
    // Without indentation the JSON stays on one line, closed by the newline added below. That
    // newline counts in the stored length, the NUL does not.
    writer["indentation"] = "";
    std::string text = Json::writeString(writer, summary) + "\n";
    QZ_ASSERT(!(cmd->altSummaries[altTrack] || cmd->altSummaryLens[altTrack]));
    adtsout_store(cmd->altSummaries[altTrack], cmd->altSummaryLens[altTrack], cstrdup(text.c_str()),
                  static_cast<int32_t>(text.size()));
}
