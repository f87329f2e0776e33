/*
 * Measures the messages that pass through without changing them, and answers questions about what
 * it saw. Consume gathers last times, frame rate, caption channels, timecodes and progress under
 * the lock, and has audio feed one loudness meter per track. About every ten seconds of audio
 * report logs interim figures and the caption channels are published to the graph. Cleanup settles
 * the final gains and drops the meters, after which progress reads as 100 percent. The Query
 * methods may be called at any point and give the figures as they stand.
 */
#include "codecs/analyzer.h"

extern "C" {
#include <libavutil/avutil.h>
}

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>

#include "captions/captionparser.h"
#include "codecs/replaygain.h"
#include "core/exception.h"
#include "core/monoclock.h"
#include "media/aplofile.h"
#include "media/slicehelper.h"

Analyzer::Analyzer() : QuarloComponent("Analyzer") {}

Analyzer::~Analyzer() = default;

void Analyzer::Consume(GraphMessage* m) {
    // Dolby frames leave no trace in the figures, not even in lastPts.
    if (m->IsAudio() && (m->frame->flags & AP_FRAME_DOLBY) != 0) {
        Put(m);
        return;
    }
    Json::Value const meta = m->GetMeta();
    Json::Value status;
    bool publish = false;
    {
        ScopeLock guard(lock);
        if (m->frame) lastPts[m->frame->mediaIndex] = m->frame->pts;
        if (meta.isMember("seenTimecode")) timecodesSeen = meta["seenTimecode"].asInt() != 0;
        if (m->IsVideo()) {
            long long const scale = m->ai && m->ai->sampleRate != 0 ? m->ai->sampleRate : 48000;
            // A picture without a decode time (a container that gives none
            // for its first ones) says nothing of the rate.
            int64_t const dts = m->frame->dts;
            if (dts != AV_NOPTS_VALUE && lastVideoDts != AV_NOPTS_VALUE && dts > lastVideoDts) {
                double const f = FindFPS(dts, lastVideoDts, scale);
                if (f > 0) fps = f;
            }
            // Stored even when it is missing or runs backwards, so the rate is only ever taken
            // from two neighbouring pictures with rising times.
            lastVideoDts = dts;
        } else if (m->IsCaption() && m->ci->subtype == 1 && !m->frame->data.empty()) {
            CaptionParser parser;
            parser.ParseCaptions(m->frame->data.bytes(), m->frame->data.size(), m->frame->pts);
            uint8_t const found = parser.GetCaptionChannels();
            for (int c = 0; c < 4; ++c) {
                // Bits 0 to 3 become the keys "1" to "4": a found value of 5 marks channels 1 and
                // 3.
                if ((found >> c & 1) != 0) captionChannels[std::to_string(c + 1)] = Json::Int64(Now() / 1000000);
            }
        } else if (m->IsAudio()) {
            audio(m);
            int64_t const pts = m->frame->pts;
            // Times count in samples, so at 48000 this is a distance of 480000 ticks.
            if (sampleRate > 0 && pts - lastReportPts >= 10LL * sampleRate) {
                report();
                lastReportPts = pts;
                status = captionChannels;
                publish = true;
            }
            if (firstAudioPts == -1) firstAudioPts = pts;
            // Progress counts from the first audio time, not from zero: with a first pts of 48000,
            // a pts of 528000 at 48000 gives 10000 ms.
            if (sampleRate > 0) analysedMs = (pts - firstAudioPts) * 1000 / sampleRate;
        }
        // Timecodes ride on the video (or other non-audio) frames.
        if (!m->IsAudio() && m->frame && meta.isMember("timecode") && meta.isMember("captured")) {
            timecode = meta["timecode"].asInt64();
            capturedMs = meta["captured"].asInt64();
            timecodePts = m->frame->pts;
        }
    }
    // Works on the copy taken above, so the graph is called with the lock released.
    if (publish && graph != nullptr) graph->SetJSON("status_cc_last_seen", status);
    Put(m);
}

// Called with the lock held. The rate is noted before the format check, so encoded audio also sets
// sampleRate and resample.
void Analyzer::audio(GraphMessage const* m) {
    APAudioCodecInfo const& ai = *m->ai;
    if (ai.sampleRate != 48000) resample = true;
    sampleRate = static_cast<int>(ai.sampleRate);
    // Loudness is measured on raw 16-bit samples only.
    if (ai.codecID != 0 || ai.sampleFormat != 1 || ai.channels == 0) return;
    auto& meter = meters[m->frame->mediaIndex];
    if (!meter) meter = std::make_unique<ReplayGain>(ai.channels, static_cast<int>(ai.sampleRate));
    // Samples per channel: 4096 bytes of stereo are 1024.
    long const frames = static_cast<long>(m->frame->data.size() / (static_cast<size_t>(ai.channels) * 2));
    meter->Analyze(reinterpret_cast<int16_t const*>(m->frame->data.bytes()), frames);
}

// Called with the lock held. The gain it leaves behind is interim, that of the last meter in the
// map; Cleanup replaces it with the greatest.
void Analyzer::report() {
    for (auto const& [index, meter] : meters) {
        gain = meter->CalculateGain();
        log("gain is %.2f for track %d", gain, index);
    }
    if (timecode != -1 && capturedMs != -1 && timecodePts != -1) {
        time_t const seconds = static_cast<time_t>(capturedMs / 1000);
        struct tm local {};
        localtime_r(&seconds, &local);
        // The timecode is packed one field to a byte, hours on top: 0x01020304 prints as
        // 1:02:03;04.
        log("captured: %d:%02d:%02d.%03d timecode: %d:%02d:%02d;%02d pts: %lld", local.tm_hour, local.tm_min,
            local.tm_sec, static_cast<int>(capturedMs % 1000), static_cast<int>(timecode >> 24 & 0xFF),
            static_cast<int>(timecode >> 16 & 0xFF), static_cast<int>(timecode >> 8 & 0xFF),
            static_cast<int>(timecode & 0xFF), static_cast<long long>(timecodePts));
        // Reset so that one pair is not logged twice; until a new one arrives a "timecode" query
        // gives -1.
        timecode = -1;
        capturedMs = -1;
    }
}

void Analyzer::Cleanup() {
    ScopeLock guard(lock);
    int ordinal = 0;
    for (auto& [index, meter] : meters) {
        double const g = meter->CalculateGain();
        // The first track overwrites gain instead of being compared with it, as gain may still
        // hold an interim value from report.
        gain = ordinal == 0 ? g : std::max(gain, g);
        // Keyed by position, not by media index: meters for indexes 1 and 3 become "gain_0" and
        // "gain_1".
        trackGains[ordinal++] = g;
        meter.reset();
    }
    meters.clear();
    finished = true;
}

void Analyzer::SetInt(char const* key, long long value) {
    if (key == nullptr || std::strcmp(key, "force_resample") != 0) return;
    ScopeLock guard(lock);
    // Can only switch resampling on; a value of 0 does not undo what the audio or an earlier call
    // set.
    if (value != 0) resample = true;
}

bool Analyzer::QueryDouble(char const* key, double& out) {
    if (key == nullptr) return false;
    ScopeLock guard(lock);
    std::string const k(key);
    if (k == "gain") {
        out = gain;
        return true;
    }
    // The number after the underscore is the position given out by Cleanup. A track without a
    // gain, which before Cleanup is each of them, is answered with 0 and not refused.
    if (k.rfind("gain_", 0) == 0) {
        auto const it = trackGains.find(std::atoi(k.c_str() + 5));
        out = it != trackGains.end() ? it->second : 0;
        return true;
    }
    if (k == "fps") {
        out = fps;
        return true;
    }
    return false;
}

bool Analyzer::QueryInt(char const* key, long long& out) {
    if (key == nullptr) return false;
    std::string const k(key);
    if (k == "analyzePercent") {
        int64_t analysed = 0;
        {
            ScopeLock guard(lock);
            if (finished) {
                out = 100;
                return true;
            }
            analysed = analysedMs;
        }
        // Asked of the graph without holding the lock: the question comes
        // back to this component too.
        double const duration = graph != nullptr ? graph->QueryDouble("duration", 0.0) : 0.0;
        // For example, 30000 ms analysed of a 120 second duration gives 25. An unknown duration
        // gives 0, and the clamp covers audio that runs past the stated length.
        out = duration > 0 ? std::clamp<long long>(static_cast<long long>(analysed / 1000.0 * 100 / duration + 0.5), 0,
                                                   100)
                           : 0;
        return true;
    }
    ScopeLock guard(lock);
    if (k == "resample") {
        out = resample ? 1 : 0;
    } else if (k == "timecode") {
        out = timecode;
    } else if (k == "sourceHasRealTimecodes") {
        out = timecodesSeen ? 1 : 0;
    } else {
        return false;
    }
    return true;
}

bool Analyzer::QueryJSON(char const* key, Json::Value& out) {
    if (key == nullptr || std::strcmp(key, "trackEnds") != 0) return false;
    ScopeLock guard(lock);
    // The audio sample rate comes first, then one pair of media index and last pts per track, such
    // as [48000, [0, 960000], [1, 958976]].
    out = Json::Value(Json::arrayValue);
    out.append(sampleRate);
    for (auto const& [index, pts] : lastPts) {
        Json::Value pair(Json::arrayValue);
        pair.append(index);
        pair.append(Json::Int64(pts));
        out.append(pair);
    }
    return true;
}
