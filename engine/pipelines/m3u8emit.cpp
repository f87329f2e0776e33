// The HLS source's emission: track discovery on the first slice, FLV tag and
// AMF script parsing, caption assembly, and the re-timing that makes audio
// gap-free and shifts the other tracks with it.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>

#include "codecs/decoders.h"
#include "core/buffer.h"
#include "core/exception.h"
#include "core/mem.h"
#include "core/monoclock.h"
#include "graph/graphmessage.h"
#include "graph/mediaindexprovider.h"
#include "media/aplofile.h"
#include "pipelines/m3u8demux.h"
#include "streams/tsconverter.h"

namespace {

constexpr int kFlvTagHeader = 11;
constexpr int kCaptionFrameLimit = 92;  // a buffer above this is emitted first

// The AAC sampling frequencies by index; 13 to 15 are not rates.
constexpr int kM3u8AacRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                   16000, 12000, 11025, 8000,  7350,  0,     0,     0};

// A reader over one tag's header and data: nothing past the data size it
// announces, nor past the bytes the buffer holds. The announced size is
// returned through dataSize.
Bits m3u8_tag_bits(std::shared_ptr<Buffer> const& tag, uint32_t& dataSize) {
    if (!tag || tag->data == nullptr || tag->size < kFlvTagHeader) QZ_FAIL("FLV tag shorter than its header");
    dataSize = static_cast<uint32_t>(tag->data[1]) << 16 | static_cast<uint32_t>(tag->data[2]) << 8 | tag->data[3];
    if (dataSize > tag->size - kFlvTagHeader) {
        QZ_FAIL("FLV tag of %u data bytes holds only %llu", dataSize,
                static_cast<unsigned long long>(tag->size - kFlvTagHeader));
    }
    return Bits(tag->data, kFlvTagHeader + static_cast<size_t>(dataSize));
}

int64_t m3u8_ticks(quarlo::Time const& t, long long rate) { return t.get(rate); }

void m3u8_set_aspect(APVideoCodecInfo& vi, long long num, long long den) {
    // Reduced so that 16-bit fields hold it (1280x720 at 16:9 is 11520:11520).
    long long a = num;
    long long b = den;
    while (b != 0) {
        long long const r = a % b;
        a = b;
        b = r;
    }
    if (a > 1) {
        num /= a;
        den /= a;
    }
    while (num > 0xFFFF || den > 0xFFFF) {
        num = (num + 1) / 2;
        den = (den + 1) / 2;
    }
    vi.pixelARNum = static_cast<uint16_t>(num);
    vi.pixelARDen = static_cast<uint16_t>(den);
}

uint16_t m3u8_u16(double v) {
    if (!(v > 0)) return 0;
    return v >= 65535 ? 65535 : static_cast<uint16_t>(static_cast<int>(v));
}

// True when the queue holds a tag that is a frame, not a sequence header
// (the packet type byte after the tag header and the codec byte is 0).
bool m3u8_holds_frames(BufferList const& tags) {
    for (auto const& tag : tags.buffers) {
        if (tag && tag->data != nullptr && tag->size > kFlvTagHeader + 1 && tag->data[kFlvTagHeader + 1] != 0) {
            return true;
        }
    }
    return false;
}

void m3u8_drop_tags(TsConverter& converter) {
    while (converter.getVideoQ()->Pop()) {
    }
    while (converter.getAudioQ()->Pop()) {
    }
    while (converter.getMetadataQ()->Pop()) {
    }
}

}  // namespace

std::shared_ptr<Buffer> M3u8Demux::ParseFLVTag(std::shared_ptr<Buffer> const& tag) {
    uint32_t dataSize = 0;
    Bits bits = m3u8_tag_bits(tag, dataSize);
    int const type = static_cast<int>(bits.read_bits(8));
    bits.read_bits(24);
    uint32_t const low = static_cast<uint32_t>(bits.read_bits(24));
    uint32_t const high = static_cast<uint32_t>(bits.read_bits(8));
    int32_t const timestamp = static_cast<int32_t>(high << 24 | low);
    bits.read_bits(24);  // stream id
    bool const video = type == 9;
    uint32_t flags = 0;
    uint32_t composition = 0;
    uint32_t header = 0;
    if (video) {
        if (bits.read_bits(8) == 0x17) flags |= 1;
        if (bits.read_bits(8) == 0) flags |= 2;
        composition = static_cast<uint32_t>(bits.read_bits(24));
        header = 5;
    } else {
        if (bits.read_bits(8) != 0xAF) ::quarlo::detail::throw_assertion(__FILE__, __LINE__, "bits.read(8) != 0xAF");
        if (bits.read_bits(8) == 0) flags |= 2;
        header = 2;
    }
    auto payload = SubBuffer(tag, kFlvTagHeader + header, dataSize - header);
    payload->pts = quarlo::Time(static_cast<long long>(timestamp) + composition, 1000);
    payload->dts = quarlo::Time(timestamp, 1000);
    payload->tag = flags;
    return payload;
}

void M3u8Demux::ParseScriptData(std::shared_ptr<Buffer> const& tag) {
    uint32_t dataSize = 0;
    Bits bits = m3u8_tag_bits(tag, dataSize);
    if (bits.read_bits(8) != 18) return;
    // Data size, timestamp, its extension and the stream id: 80 bits, more
    // than one read takes.
    bits.read_bits(24 + 24);
    bits.read_bits(8 + 24);
    if (!bits.has_enough_bits(8) || bits.read_bits(8) != 2) return;
    size_t const nameLength = bits.read_bits(16);
    if (!bits.has_enough_bytes(nameLength)) QZ_FAIL("Script name longer than its tag");
    std::string const name(reinterpret_cast<char const*>(tag->data + bits.pos / 8), nameLength);
    bits.seek(bits.pos + nameLength * 8);
    if (!bits.has_enough_bits(8) || bits.read_bits(8) != 8) return;
    uint64_t const count = bits.read_bits(32);
    bool const captions = name == "onTextData";
    for (uint64_t i = 0; i < count; ++i) {
        size_t const keyLength = bits.read_bits(16);
        if (!bits.has_enough_bytes(keyLength)) QZ_FAIL("Script key longer than its tag");
        std::string const key(reinterpret_cast<char const*>(tag->data + bits.pos / 8), keyLength);
        bits.seek(bits.pos + keyLength * 8);
        uint64_t const t = bits.read_bits(8);
        if (t == 0) {
            uint64_t const raw = bits.read_bits(64);
            double value = 0;
            std::memcpy(&value, &raw, sizeof value);
            if (captions) ParseCCData(key, value, tag->pts);
            scriptValues[key] = value;
        } else if (t == 2) {
            size_t const skip = bits.read_bits(16);
            if (!bits.has_enough_bytes(skip)) QZ_FAIL("Script text longer than its tag");
            bits.seek(bits.pos + skip * 8);
        } else {
            ::quarlo::detail::throw_assertion(__FILE__, __LINE__, "t != 0");
        }
    }
    // The end marker; the previous-tag size after it lies outside the data
    // and is not used.
    bits.read_bits(24);
}

void M3u8Demux::ParseCCData(std::string const& key, double value, quarlo::Time const& time) {
    if (ccLength > 0 && (time != ccTime || ccLength > kCaptionFrameLimit)) {
        quarlo::Time const keep = time;
        FlushCCData();
        ccTime = keep;
    }
    // Truncated like a C cast, but a value out of int's range is no byte.
    int const v = std::isfinite(value) && std::fabs(value) < 2147483647.0 ? static_cast<int>(value) : 0;
    if (key == "CC_Data1") {
        ccData1 = v;
    } else if (key == "CC_Data2") {
        ccData2 = v;
    } else if (key == "CC_Type") {
        if (ccLength + 3 > static_cast<int>(sizeof ccBuffer)) FlushCCData();
        ccBuffer[ccLength++] = static_cast<unsigned char>(v | 0xFC);
        ccBuffer[ccLength++] = static_cast<unsigned char>(ccData1);
        ccBuffer[ccLength++] = static_cast<unsigned char>(ccData2);
    }
    ccTime = time;
}

void M3u8Demux::FlushCCData() {
    // Before track discovery has the records there is no track to carry them.
    if (ccLength > 0 && audioInfo && captionInfo && audioInfo->sampleRate > 0) {
        auto frame = std::make_shared<APFrame>();
        frame->data.assign(ccBuffer, static_cast<size_t>(ccLength));
        frame->pts = frame->dts = m3u8_ticks(ccTime, audioInfo->sampleRate);
        frame->mediaIndex = captionInfo->mediaIndex;
        auto* m = new GraphMessage();
        m->frame = frame;
        m->ai = audioInfo;
        m->ci = captionInfo;
        pending.push_back(m);
    }
    ccLength = 0;
    ccTime = quarlo::Time(0, 1);
}

void M3u8Demux::DelayPut(GraphMessage* m) {
    if (held != nullptr) Put(held);
    held = m;
}

bool M3u8Demux::ByPTS(GraphMessage* a, GraphMessage* b) { return a->frame->dts < b->frame->dts; }

void M3u8Demux::CountIn(GraphMessage const& m) {
    if (!census || graph == nullptr || !m.frame) return;
    quarlo::MediaCensus& c = graph->census_;
    int const track = censusTracks.of(m.frame->mediaIndex);
    if (track < 0) return;
    if (m.IsVideo()) {
        if (!c.declared(track)) c.declare(track, quarlo::MediaCensus::Kind::Video, "video");
        c.add_in(track, 1);
    } else if (m.IsAudio() && audioInfo && audioInfo->sampleRate > 0) {
        // One frame's time of tolerance: the end of a range may cut a frame.
        if (!c.declared(track)) {
            c.declare(track, quarlo::MediaCensus::Kind::Audio, "audio",
                      quarlo::MediaCensus::audio_units(aacFrameSize, audioInfo->sampleRate));
        }
        c.add_in(track, quarlo::MediaCensus::audio_units(aacFrameSize, audioInfo->sampleRate));
    }
}

void M3u8Demux::LeaveOut(GraphMessage const& m) {
    if (!census || graph == nullptr || !m.frame || !audioInfo || audioInfo->sampleRate == 0) return;
    int const track = censusTracks.of(m.frame->mediaIndex);
    if (track < 0) return;
    if (m.IsVideo()) {
        graph->census_.add_left_out(track, 1, "trim");
    } else if (m.IsAudio()) {
        graph->census_.add_left_out(track, quarlo::MediaCensus::audio_units(aacFrameSize, audioInfo->sampleRate), "trim");
    }
}

void M3u8Demux::LeavePendingOut() {
    for (GraphMessage const* m : pending) LeaveOut(*m);
    ReleasePending();
}

void M3u8Demux::ReleasePending() {
    for (GraphMessage* m : pending) m->Decref();
    pending.clear();
}

void M3u8Demux::ParseSliceForTrackInfo(SliceInfo& slice) {
    QZ_THROW_IF(graph == nullptr);
    auto convert = [&] {
        // Nothing else can be learnt without it: the job ends naming it.
        try {
            slice.Download(http, devFlag);
        } catch (std::exception const& e) {
            QZ_FAIL("Unable to download the first slice %s", e.what());
        }
        if (slice.data == nullptr) QZ_FAIL("Unable to download the first slice %s", slice.url.c_str());
        reader->Point(slice.data, slice.length);
        if (slice.key != nullptr) converter->SetKeyData(slice.key, slice.IV);
        while (reader->BytesLeft() > 0) converter->ConvertData(true);
    };
    convert();
    if (slice.cached && converter->getVideoQ()->buffers.empty() && converter->getAudioQ()->buffers.empty()) {
        // A damaged file in the cache would stop every later job of this
        // asset: it is taken out and the slice fetched again.
        slice.DropFromCache(devFlag);
        reader->Point(nullptr, 0);
        QuarloFree(slice.data);
        slice.data = nullptr;
        slice.length = 0;
        MakeConverter();
        convert();
    }

    BufferList* scripts = converter->getMetadataQ();
    while (scriptValues.find("width") == scriptValues.end()) {
        auto tag = scripts->Pop();
        if (!tag) break;
        ParseScriptData(tag);
    }
    auto const width = scriptValues.find("width");
    auto const height = scriptValues.find("height");
    MediaIndexProvider& tracks = graph->tracks_;
    auto reserve = [&tracks](MediaIndexProvider::TrackType type) {
        int const index = tracks.reserve(type);
        if (index < 0) QZ_FAIL("MediaIndexProvider exhausted");
        return static_cast<uint8_t>(index);
    };

    auto vi = std::make_shared<APVideoCodecInfo>();
    vi->mediaIndex = reserve(MediaIndexProvider::E_VIDEO_TRACK);
    vi->codecID = 27;
    vi->pixelFormat = 0;
    vi->pixelARNum = vi->pixelARDen = 1;
    vi->width = width == scriptValues.end() ? 0 : m3u8_u16(width->second);
    vi->height = height == scriptValues.end() ? 0 : m3u8_u16(height->second);
    if (forceARNum != 0 && forceARDen != 0) {
        m3u8_set_aspect(*vi, static_cast<long long>(forceARNum) * vi->height,
                        static_cast<long long>(forceARDen) * vi->width);
    }

    int64_t earliest = INT64_MAX;
    while (auto tag = converter->getVideoQ()->Pop()) {
        auto const payload = ParseFLVTag(tag);
        earliest = std::min<int64_t>(earliest, payload->pts.get(1000));
        if ((payload->tag & 2) != 0) {
            vi->extradata.assign(payload->data, payload->size);
            break;
        }
    }

    auto ai = std::make_shared<APAudioCodecInfo>();
    ai->mediaIndex = reserve(MediaIndexProvider::E_AUDIO_TRACK);
    ai->codecID = 86018;
    ai->sampleFormat = 1;
    BufferList* audio = converter->getAudioQ();
    while (auto tag = audio->Pop()) {
        auto const payload = ParseFLVTag(tag);
        earliest = std::min<int64_t>(earliest, payload->pts.get(1000));
        if ((payload->tag & 2) == 0) continue;
        if (payload->size < 2) QZ_FAIL("AAC sequence header of %llu bytes", static_cast<unsigned long long>(payload->size));
        unsigned const b0 = payload->data[0];
        unsigned const b1 = payload->data[1];
        ai->channels = static_cast<uint8_t>((b1 >> 3) & 15);
        ai->sampleRate = static_cast<uint32_t>(kM3u8AacRates[((b0 & 7) << 1) | (b1 >> 7)]);
        if (!audio->buffers.empty() && ai->sampleRate > 0) {
            auto const next = ParseFLVTag(audio->buffers.front());
            AudioDecoder decoder(ai, true, 0);
            APFrame in;
            in.data.assign(next->data, next->size);
            in.pts = next->pts.get(ai->sampleRate);
            in.mediaIndex = ai->mediaIndex;
            std::unique_ptr<APFrame> out(decoder.Decode(&in));
            if (decoder.frame_size() > 0) aacFrameSize = decoder.frame_size();
            if (decoder.sample_rate() > 0) ai->sampleRate = static_cast<uint32_t>(decoder.sample_rate());
            if (decoder.channels() > 0) ai->channels = static_cast<uint8_t>(decoder.channels());
        }
        break;
    }
    // Without a rate no timestamp can be made, and without any tag there is
    // no start: such a slice cannot be played.
    if (ai->sampleRate == 0) {
        QZ_FAIL("No AAC audio configuration in the first slice %s: %s", slice.url.c_str(),
                earliest == INT64_MAX ? "no audio or video could be read from it (only MPEG-TS segments are read)"
                                      : "it holds no AAC audio");
    }
    if (earliest == INT64_MAX) QZ_FAIL("No audio or video in the first slice %s", slice.url.c_str());
    timestampOffset -= earliest;
    videoInfo = vi;
    audioInfo = ai;
    // Captions seen while looking belong to no emitted time.
    ccLength = 0;
    ccTime = quarlo::Time(0, 1);
    scriptValues.clear();
}

int M3u8Demux::SendFrames(bool force) {
    bool const firstAudioBatch = audioSamples == 0;
    int64_t base = static_cast<int64_t>(aacFrameSize) * audioSamples + gapTicks;
    long long const rate = audioInfo->sampleRate;
    quarlo::Time const offset(timestampOffset, 1000);

    BufferList* scripts = converter->getMetadataQ();
    while (auto tag = scripts->Pop()) {
        tag->pts += offset;
        ParseScriptData(tag);
        if (videoInfo->width != 0 && videoInfo->height != 0) continue;
        auto const w = scriptValues.find("width");
        auto const h = scriptValues.find("height");
        uint16_t const width = w == scriptValues.end() ? 0 : m3u8_u16(w->second);
        uint16_t const height = h == scriptValues.end() ? 0 : m3u8_u16(h->second);
        if (width == 0 || height == 0) continue;
        std::shared_ptr<APVideoCodecInfo> copy(videoInfo->Copy());
        copy->width = width;
        copy->height = height;
        if (forceARNum != 0 && forceARDen != 0) {
            m3u8_set_aspect(*copy, static_cast<long long>(forceARNum) * height,
                            static_cast<long long>(forceARDen) * width);
        }
        videoInfo = copy;
    }
    scriptValues.clear();

    auto stamp = [&](GraphMessage* m) {
        ScopeLock guard(m->lock);
        m->meta["captured"] = static_cast<Json::Int64>(Now() / 1000);
    };
    auto timed = [&](APFrame& frame, std::shared_ptr<Buffer> const& tag, std::shared_ptr<Buffer> const& payload) {
        frame.pts = m3u8_ticks(tag->pts + offset, rate);
        frame.dts = frame.pts + m3u8_ticks(payload->dts - payload->pts, rate);
    };

    while (auto tag = converter->getVideoQ()->Pop()) {
        int64_t const tspts = tag->pts.get(90000);
        int64_t const tsdts = tag->dts.get(90000);
        auto const payload = ParseFLVTag(tag);
        if ((payload->tag & 2) != 0) {
            if (videoInfo->extradata.empty()) {
                std::shared_ptr<APVideoCodecInfo> copy(videoInfo->Copy());
                copy->extradata.assign(payload->data, payload->size);
                videoInfo = copy;
            }
            continue;
        }
        auto frame = std::make_shared<APFrame>();
        frame->data.assign(payload->data, payload->size);
        frame->mediaIndex = videoInfo->mediaIndex;
        frame->flags = (payload->tag & 1) != 0 ? AP_FRAME_KEY : 0;
        timed(*frame, tag, payload);
        auto* m = new GraphMessage();
        m->frame = frame;
        m->ai = audioInfo;
        m->vi = videoInfo;
        {
            ScopeLock guard(m->lock);
            m->meta["tspts"] = static_cast<Json::Int64>(tspts);
            m->meta["tsdts"] = static_cast<Json::Int64>(tsdts);
        }
        stamp(m);
        pending.push_back(m);
        ++videoSamples;
        CountIn(*m);
    }

    while (auto tag = converter->getAudioQ()->Pop()) {
        auto const payload = ParseFLVTag(tag);
        if ((payload->tag & 2) != 0) continue;
        auto frame = std::make_shared<APFrame>();
        frame->data.assign(payload->data, payload->size);
        frame->mediaIndex = audioInfo->mediaIndex;
        timed(*frame, tag, payload);
        auto* m = new GraphMessage();
        m->frame = frame;
        m->ai = audioInfo;
        stamp(m);
        pending.push_back(m);
        ++audioSamples;
        CountIn(*m);
    }

    pending.sort(ByPTS);  // std::list::sort is stable

    GraphMessage* previousVideo = nullptr;
    bool haveAudio = false;
    int64_t firstAudio = 0;
    for (GraphMessage* m : pending) {
        if (m->IsVideo()) {
            if (previousVideo != nullptr) {
                int64_t const step = m->frame->pts - previousVideo->frame->pts;
                m->frame->dur = static_cast<uint64_t>(step);
                previousVideo->frame->dur = static_cast<uint64_t>(step);
            }
            previousVideo = m;
        } else if (!haveAudio && m->IsAudio()) {
            haveAudio = true;
            firstAudio = m->frame->pts;
        }
    }
    if (!haveAudio && !force) return 0;
    if (haveAudio && firstAudioBatch) {
        int64_t earliestVideo = INT64_MAX;
        for (GraphMessage const* m : pending) {
            if (m->IsVideo()) earliestVideo = std::min(earliestVideo, m->frame->pts);
        }
        if (startAtPicture && earliestVideo != INT64_MAX) {
            // A trim that begins at a segment: the range begins with the
            // segment's first picture (segments begin at a key frame). Audio
            // the segment carries from before it lies outside the range;
            // keeping it would move every picture later by its length and
            // push the range's last pictures past its end.
            for (auto it = pending.begin(); it != pending.end();) {
                GraphMessage* m = *it;
                if (m->IsAudio() && m->frame->pts + aacFrameSize <= earliestVideo) {
                    LeaveOut(*m);
                    m->Decref();
                    it = pending.erase(it);
                    --audioSamples;  // the count times the audio that follows
                } else {
                    ++it;
                }
            }
            firstAudio = INT64_MAX;
            for (GraphMessage const* m : pending) {
                if (m->IsAudio()) firstAudio = std::min(firstAudio, m->frame->pts);
            }
            haveAudio = firstAudio != INT64_MAX;
            if (!haveAudio) firstAudio = 0;
        }
        // Pictures shown before the first audio frame (a segment cut at a
        // key frame, the audio frame that follows a little later) keep their
        // place: the timeline starts at the earliest picture and the audio
        // starts after it, instead of those pictures falling before 0.
        if (haveAudio && earliestVideo < firstAudio) {
            gapTicks += firstAudio - earliestVideo;
            base += firstAudio - earliestVideo;
        }
    }

    // Held in range: a trim beyond any clock keeps everything.
    int64_t const end = static_cast<int64_t>(std::min<__int128>(static_cast<__int128>(rate) * trimDur / 1000, INT64_MAX));
    int64_t next = base;
    while (!pending.empty()) {
        GraphMessage* m = pending.front();
        pending.pop_front();
        APFrame& f = *m->frame;
        bool const timedTrack = m->IsVideo() || m->IsAudio();
        if (!haveAudio) {
            if (trimDur > 0 && f.pts > end) {
                pending.push_front(m);
                LeavePendingOut();
                return 1;
            }
        } else if (m->IsAudio()) {
            f.pts = f.dts = next;
            f.dur = static_cast<uint64_t>(aacFrameSize);
            next += aacFrameSize;
        } else {
            int64_t const dts = f.dts - firstAudio + base;
            f.pts = dts + (f.pts - f.dts);
            f.dts = dts;
        }
        if (haveAudio && trimDur > 0 && f.pts > end && timedTrack) {
            pending.push_front(m);
            LeavePendingOut();
            return 1;
        }
        lastPts = std::max(lastPts, f.pts);
        DelayPut(m);
    }
    return 0;
}

void M3u8Demux::Main() {
    auto& slices = sliceLists[selectedVariant];
    converter->Flush();
    SendFrames(true);
    while (!slices.empty()) {
        if (GraphMessage* in = Get(-1)) {
            if (in->halting) {
                in->Decref();
                break;
            }
            Put(in);
        }
        std::shared_ptr<SliceInfo> const record = slices.front();
        if (record->discontinuity) {
            converter->Discont();
            FlushCCData();
            if (SendFrames(false) == 1) break;
        }
        bool downloaded = false;
        try {
            downloaded = record->Download(http, devFlag) != nullptr;
            if (!downloaded) throw std::runtime_error("no data for " + record->url);
        } catch (std::exception const& e) {
            SliceMissing(*record, e.what(), true);
        }
        if (downloaded) {
            slicesAcquired = static_cast<long>(record->GetSliceNum()) + 1;
            reader->Point(record->data, record->length);
            if (record->key != nullptr) converter->SetKeyData(record->key, record->IV);
            while (reader->BytesLeft() > 0) converter->ConvertData(true);
        }
        converter->Flush();
        if (downloaded) {
            // Bytes that give no audio or video tag are no slice of this
            // presentation (an error page, a damaged file): missing, and kept
            // out of the cache.
            bool const video = m3u8_holds_frames(*converter->getVideoQ());
            bool const audio = m3u8_holds_frames(*converter->getAudioQ());
            if (!video && !audio) {
                record->DropFromCache(devFlag);
                SliceMissing(*record, record->url + ": no audio or video could be read from it", false);
            } else {
                record->StoreInCache(devFlag);
                // A segment without one of the presentation's tracks would
                // let the other tracks' later media move up into its time
                // (audio is timed by its own count): the segment counts as
                // missing, so that what follows keeps its place and the job
                // names it.
                char const* lacking = !audio ? "audio" : (!video && videoSamples > 0) ? "video" : nullptr;
                if (lacking != nullptr) {
                    m3u8_drop_tags(*converter);
                    SliceMissing(*record,
                                 record->url + ": it holds no " + lacking + " (another track layout than the "
                                               "presentation's); a track missing from a segment is not filled",
                                 false);
                }
            }
        }
        int const ended = SendFrames(true);
        // The reader never points at bytes that are about to be released.
        reader->Point(nullptr, 0);
        if (ended == 1) break;
        slices.pop_front();
    }
    if (held != nullptr) {
        Put(held);
        held = nullptr;
    }
    // What was made is passed on; the job still fails for what is missing.
    FailOnMissingSlices();
    Put(ShutdownMessage());
}

void M3u8Demux::SliceMissing(SliceInfo const& slice, std::string const& reason, bool downloadFailed) {
    if (fatalDownloadFailures) {
        if (downloadFailed) QZ_FAIL("Fatal failure to download slice: %s", reason.c_str());
        QZ_FAIL("Unusable slice: %s", reason.c_str());
    }
    if (downloadFailed) {
        elog("Unable to download slice, skipping: %s", reason.c_str());
    } else {
        elog("Unusable slice, skipping: %s", reason.c_str());
    }
    missing.push_back({slice.url, reason});
    // Whole AAC frames, so that the audio after the gap stays on its grid.
    long long const rate = audioInfo ? audioInfo->sampleRate : 0;
    if (rate > 0 && aacFrameSize > 0 && slice.duration > 0) {
        double const frames = std::round(slice.duration * static_cast<double>(rate) / static_cast<double>(aacFrameSize));
        gapTicks += static_cast<int64_t>(frames) * aacFrameSize;
    }
}

void M3u8Demux::FailOnMissingSlices() const {
    if (missing.empty()) return;
    // The first few are named; a long list would flood the job's text.
    constexpr size_t kNamed = 5;
    std::string names;
    for (size_t i = 0; i < missing.size() && i < kNamed; ++i) {
        names += (i == 0 ? "" : "; ") + missing[i].reason;
    }
    if (missing.size() > kNamed) names += "; and " + std::to_string(missing.size() - kNamed) + " more";
    QZ_FAIL("%zu of %ld slices are missing: %s", missing.size(), sliceCount, names.c_str());
}
