#include "mp4/ifo_writer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <string>

#include "captions/transcode_command.h"
#include "core/exception.h"
#include "graph/graphmessage.h"
#include "media/aplofile.h"
#include "mp4/atom.h"
#include "mp4/fmp4_hevc_writer.h"
#include "streams/adtsout.h"
#include "streams/fpencryptor.h"
#include "streams/tswriter.h"

namespace {

// Guards the request's I-frame count, which the I-frame writers of parallel
// ray graphs raise as they finish.
std::mutex& ifo_writer_count_lock() {
    static std::mutex lock;
    return lock;
}

// start + t on the 90 kHz clock; an error when it is beyond the clock's range.
int64_t ifo_writer_to_90k(int64_t start, int64_t t, int64_t rate, std::string const& who) {
    return rate > 0 ? ADTSOut::To90k(start, t, static_cast<uint32_t>(rate), who.c_str()) : 0;
}

}  // namespace

IFOWriter::IFOWriter(TranscodeCommand* command, int ray, bool hevc, char const* name)
    : QuarloComponent(name), command(command), ray(ray), hevc(hevc) {
    memcpy(contentKey, command->FPkeys[0], 16);
}

IFOWriter::~IFOWriter() { ReleaseKeyFrames(); }

// The rays asked for share the request's 32 index slots, interleaved in ray
// order: with k rays asked, entry n of the j-th of them (from 0) goes to
// slot n * k + j. Writers of parallel ray graphs so never touch the same
// slot, and a request for a single ray keeps entry n in slot n.
uint64_t IFOWriter::AskedRays() const {
    uint64_t const own = ray >= 0 && ray < 64 ? uint64_t{1} << ray : 0;
    return command->ifoRayMask | own;
}

int IFOWriter::SlotStride() const { return std::popcount(AskedRays()); }

int IFOWriter::FirstSlot() const {
    uint64_t const below = ray > 0 && ray < 64 ? (uint64_t{1} << ray) - 1 : 0;
    return std::popcount(AskedRays() & below);
}

void IFOWriter::ReleaseKeyFrames() {
    for (auto* m : keyFrames) m->Decref();
    keyFrames.clear();
}

int64_t IFOWriter::Spacing(int intervalSeconds, int64_t rate) {
    if (intervalSeconds <= 0 || rate <= 0) return 0;
    int64_t s = int64_t(intervalSeconds) * rate;
    return (s + 6143) / 6144 * 6144;
}

void IFOWriter::Consume(GraphMessage* m) {
    if (m && m->vi && m->vi->codecID > 0 && m->frame && m->frame->mediaIndex == m->vi->mediaIndex && m->tm &&
        m->frame->pts >= 0 && m->frame->pts <= quarlo::window_end(*m->tm) - m->tm->start && (m->frame->flags & 1)) {
        m->Incref();
        keyFrames.push_back(m);
        spanStart = 0;
        spanEnd = quarlo::window_end(*m->tm) - m->tm->start;
        if (m->ai && m->ai->sampleRate > 0) clockRate = m->ai->sampleRate;
    }
    Put(m);
}

GraphMessage* IFOWriter::Closest(int64_t t) const {
    GraphMessage* best = nullptr;
    int64_t bestDistance = 0;
    for (auto* m : keyFrames) {
        int64_t d = m->frame->pts > t ? m->frame->pts - t : t - m->frame->pts;
        if (!best || d < bestDistance) best = m, bestDistance = d;
    }
    return best;
}

void IFOWriter::WriteTSEntry(GraphMessage* m, bool encrypted, int n) {
    GraphMessage* source = m;
    quarlo::AutoRefPtr<GraphMessage> copy;
    if (encrypted) {
        if (!encryptor) encryptor = std::make_shared<FPH264Encryptor>(contentKey, command->FPiv);
        // The kept frame stays clear: the copy carries the protected bytes.
        copy = quarlo::AutoRefPtr<GraphMessage>(m->Copy(), false);
        encryptor->EncryptMessage(copy.get());
        source = copy.get();
    }
    APFrame const& f = *source->frame;
    TSWriter ts(static_cast<int>(command->sliceNumber), 0, -1);
    ts.m_video = ts.m_muxer.AddStream(0xE0, encrypted ? 0xDB : 0x1B, TSWriter::kVideoPid);
    ts.StartSegment();
    if (f.data.size() > 0x7FFFFFFF) throw new Error("Unable to write an I-frame entry of %zu bytes", f.data.size());
    std::string const who = "IFOWriter " + name;
    ts.WriteVideoFrame(f.data.bytes(), static_cast<int>(f.data.size()),
                       ifo_writer_to_90k(source->tm->start, f.pts, clockRate, who),
                       ifo_writer_to_90k(source->tm->start, f.dts, clockRate, who));
    auto segment = ts.FinishSegment(false);
    if (encrypted)
        Fmp4H264Writer::StoreCopy(command->FPifos[n], command->FPifoLens[n], segment);
    else
        Fmp4H264Writer::StoreCopy(command->ifos[n], command->ifoLens[n], segment);
}

void IFOWriter::WriteHevcEntry(GraphMessage* m, int64_t duration, int n) {
    bool cbcs = command->FPenabled == 1;
    Fmp4HevcWriter writer(command, ray, command->dashKeys, command->dashKeyIds, this,
                          cbcs ? FourCC("cbcs") : FourCC("cenc"));
    if (cbcs) writer.UseKeyIndex(0, command->dashKeys, command->dashKeyIds);
    writer.StartSegment();
    // The entry is a segment of its own: its decode time is the frame's, in
    // the stream clock, so entries of one slice do not all claim its start.
    quarlo::AutoRefPtr<GraphMessage> one(m->ShallowCopy(), false);
    auto marker = std::make_shared<APTimeMarker>(*m->tm);
    // The decode time comes from the slice: one whose 90 kHz form is past
    // the clock is an error as for an MPEG-TS entry, and so is a pts too far
    // from it.
    std::string const who = "IFOWriter " + name;
    ifo_writer_to_90k(m->tm->start, m->frame->dts, clockRate, who);
    int64_t composition = 0;
    if (__builtin_sub_overflow(m->frame->pts, m->frame->dts, &composition))
        throw new Error("%s: a time beyond the clock's range", who.c_str());
    marker->start = m->tm->start + m->frame->dts;
    one->tm = marker;
    one->frame->pts = composition;
    one->frame->dts = 0;
    writer.ProcessVideoFrame(one.get());
    writer.AddSampleDuration(static_cast<uint32_t>(std::clamp<int64_t>(duration, 1, 0xFFFFFFFF)));
    writer.FinishSegment();
    auto segments = writer.GetBufferData();
    Fmp4H264Writer::StoreCopy(command->FPifoInit[n], command->FPifoInitLens[n], segments.first);
    Fmp4H264Writer::StoreCopy(command->FPifoMedia[n], command->FPifoMediaLens[n], segments.second);
    writer.Cleanup(false);
}

void IFOWriter::Cleanup() {
    try {
        int64_t spacing = Spacing(command->ifoInterval, clockRate);
        int64_t span = spanEnd - spanStart;
        // An HEVC ray has entries only as 'cbcs' fMP4: without FairPlay
        // output there is nothing to write, and nothing to count.
        bool writes = !hevc || command->FPenabled == 1;
        int const stride = SlotStride();
        int const first = FirstSlot();
        for (int64_t t = spanStart; writes && t < spanEnd && !keyFrames.empty();) {
            int const slot = first + entryCount * stride;
            if (slot >= 32) break;
            GraphMessage* m = Closest(t);
            int n = entryCount;
            if (!hevc) WriteTSEntry(m, false, slot);
            if (command->FPenabled == 1) {
                if (hevc) {
                    // With one entry per slice the frame stands for the whole span.
                    int64_t duration = spacing > 0 ? std::min(span - n * spacing, spacing) : span;
                    WriteHevcEntry(m, duration, slot);
                } else {
                    WriteTSEntry(m, true, slot);
                }
            }
            ++entryCount;
            if (spacing == 0) break;
            t += spacing;
        }
    } catch (...) {
        {
            std::lock_guard<std::mutex> g(ifo_writer_count_lock());
            command->numIFOs = std::max(command->numIFOs, entryCount);
        }
        ReleaseKeyFrames();
        throw;
    }
    {
        std::lock_guard<std::mutex> g(ifo_writer_count_lock());
        command->numIFOs = std::max(command->numIFOs, entryCount);
    }
    ReleaseKeyFrames();
}
