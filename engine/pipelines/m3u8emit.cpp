// The HLS source's emission: track discovery on the first slice, FLV tag and
// AMF script parsing, caption assembly, and each slice's frames passed on at
// the times their PES carry (HlsTimeline places them), with what the
// presentation lacks counted and named.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <stdexcept>

#include "codecs/decoders.h"
#include "core/buffer.h"
#include "core/exception.h"
#include "core/mem.h"
#include "core/monoclock.h"
#include "graph/graphmessage.h"
#include "graph/mediaindexprovider.h"
#include "media/aplofile.h"
#include "media/audio_trim.h"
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

int M3u8Demux::CensusTrack(int mediaIndex, bool video) {
    if (!census || graph == nullptr || !audioInfo || audioInfo->sampleRate == 0) return -1;
    int const track = censusTracks.of(mediaIndex);
    if (track < 0) return -1;
    quarlo::MediaCensus& c = graph->census_;
    if (!c.declared(track)) {
        if (video) {
            c.declare(track, quarlo::MediaCensus::Kind::Video, "video");
        } else {
            // One frame's time of tolerance: the end of a range may cut a frame.
            c.declare(track, quarlo::MediaCensus::Kind::Audio, "audio",
                      quarlo::MediaCensus::audio_units(aacFrameSize, audioInfo->sampleRate));
        }
    }
    return track;
}

namespace {

}  // namespace

// Where a frame of the source lies on the census's timeline: a manifest
// plays the source from where its entry begins.
quarlo::Time M3u8Demux::CensusTime(int64_t ticks, long long rate) const {
    quarlo::Time const at(ticks, rate);
    return censusTracks.shift.base() != 0 ? at + censusTracks.shift : at;
}

void M3u8Demux::CountIn(GraphMessage const& m) {
    if (!m.frame || (!m.IsVideo() && !m.IsAudio())) return;
    int const track = CensusTrack(m.frame->mediaIndex, m.IsVideo());
    if (track < 0) return;
    long long const rate = audioInfo->sampleRate;
    quarlo::Time const at = CensusTime(m.frame->pts, rate);
    if (m.IsVideo()) {
        graph->census_.add_in(track, 1, quarlo::MediaCensus::at(at));
    } else {
        graph->census_.add_audio_in(track, static_cast<long long>(m.frame->dur), rate, at);
    }
}

void M3u8Demux::LeaveOut(GraphMessage const& m) {
    if (!m.frame || (!m.IsVideo() && !m.IsAudio())) return;
    int const track = CensusTrack(m.frame->mediaIndex, m.IsVideo());
    if (track < 0) return;
    long long const rate = audioInfo->sampleRate;
    quarlo::Time const at = CensusTime(m.frame->pts, rate);
    if (m.IsVideo()) {
        graph->census_.add_left_out(track, 1, "trim", quarlo::MediaCensus::at(at));
    } else {
        graph->census_.add_audio_left_out(track, static_cast<long long>(m.frame->dur), rate, "trim", at);
    }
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
            // Later slices of another rate or layout are brought to this one.
            m3u8::ReadAdts(next->data, next->size, presentationAdts);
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
    ReleasePending();
    ccLength = 0;
    ccTime = quarlo::Time(0, 1);
    scriptValues.clear();
}

int64_t M3u8Demux::RangeEnd() const {
    if (trimDur <= 0 || !audioInfo || audioInfo->sampleRate == 0) return INT64_MAX;
    // Held in range: a trim beyond any clock keeps everything.
    return static_cast<int64_t>(
        std::min<__int128>(static_cast<__int128>(audioInfo->sampleRate) * trimDur / 1000, INT64_MAX));
}

namespace {

// One frame of a slice on its way to a message.
struct M3u8Item {
    HlsTimeline::Frame f;
    std::shared_ptr<Buffer> payload;
    bool key = false;
    m3u8::AdtsConfig adts;
    bool foreign = false;  // audio of another rate or layout than the presentation's
    int64_t discard = 0;   // samples of padding at its end (recoded audio)
    bool cut = false;      // decoded for the pictures after it, not shown
    bool past = false;     // past the end of the wanted range
};

std::string m3u8_seconds(int64_t ticks, long long rate) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(ticks) / static_cast<double>(rate));
    return buf;
}

}  // namespace

int M3u8Demux::SendFrames(SliceInfo const* slice) {
    QZ_THROW_IF(!audioInfo || !videoInfo || audioInfo->sampleRate == 0);
    long long const rate = audioInfo->sampleRate;
    if (!timeline) timeline = std::make_unique<HlsTimeline>(rate);
    bool const first = timeline->segments().empty();

    // Script tags are read once the pictures are placed: their times follow them.
    std::vector<std::shared_ptr<Buffer>> scripts;
    while (auto tag = converter->getMetadataQ()->Pop()) scripts.push_back(tag);

    std::vector<M3u8Item> items;
    while (auto tag = converter->getVideoQ()->Pop()) {
        auto const payload = ParseFLVTag(tag);
        if ((payload->tag & 2) != 0) {
            if (videoInfo->extradata.empty()) {
                std::shared_ptr<APVideoCodecInfo> copy(videoInfo->Copy());
                copy->extradata.assign(payload->data, payload->size);
                videoInfo = copy;
            }
            continue;
        }
        M3u8Item item;
        item.f.video = true;
        item.f.pts = tag->pts.get(90000);
        item.f.dts = tag->dts.base() != 0 ? tag->dts.get(90000) : item.f.pts;
        item.payload = payload;
        item.key = (payload->tag & 1) != 0;
        items.push_back(std::move(item));
    }
    while (auto tag = converter->getAudioQ()->Pop()) {
        auto const payload = ParseFLVTag(tag);
        if ((payload->tag & 2) != 0) continue;
        M3u8Item item;
        item.f.pts = item.f.dts = tag->pts.get(90000);
        item.payload = payload;
        item.f.dur = aacFrameSize;
        if (m3u8::ReadAdts(payload->data, payload->size, item.adts)) {
            item.foreign = presentationAdts.rate != 0 && !item.adts.same_stream(presentationAdts);
            int64_t const blocks = item.adts.samples / 1024;
            item.f.dur = item.foreign ? (static_cast<int64_t>(item.adts.samples) * rate + item.adts.rate / 2) / item.adts.rate
                                      : aacFrameSize * std::max<int64_t>(1, blocks);
        }
        items.push_back(std::move(item));
    }

    // Every frame at the time its PES carries, on its clock.
    std::vector<HlsTimeline::Frame> frames;
    frames.reserve(items.size());
    int64_t origin = HlsTimeline::kNone;
    for (M3u8Item const& item : items) {
        frames.push_back(item.f);
        // A trim that begins at a slice begins with its first picture (slices
        // begin at a key frame); the audio the slice carries from before it
        // lies outside the range.
        if (first && startAtPicture && item.f.video) origin = origin == HlsTimeline::kNone ? item.f.pts : std::min(origin, item.f.pts);
    }
    int64_t const length = slice != nullptr ? static_cast<int64_t>(std::llround(slice->duration * static_cast<double>(rate))) : 0;
    int64_t const audioBefore = timeline->audio_end();
    std::vector<HlsTimeline::Hole> const holes =
        timeline->place(frames, slice != nullptr ? slice->url : std::string(), length,
                        slice != nullptr && slice->discontinuity, origin);
    for (size_t i = 0; i < items.size(); ++i) items[i].f = frames[i];
    if (timeline->clocks() > clocksLogged) {
        log("[M3u8Demux] %s: the timestamps start again (%d clocks so far): what follows goes on after what came "
            "before",
            slice != nullptr ? slice->url.c_str() : "slice", timeline->clocks() + 1);
        clocksLogged = timeline->clocks();
    }

    for (auto const& tag : scripts) {
        tag->pts = quarlo::Time(timeline->place_time(tag->pts.get(90000)), rate);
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
            m3u8_set_aspect(*copy, static_cast<long long>(forceARNum) * height, static_cast<long long>(forceARDen) * width);
        }
        videoInfo = copy;
    }
    scriptValues.clear();

    // Audio of another rate or layout: each stretch of it made anew at the
    // presentation's, over the same time. The census counts what was read.
    std::vector<M3u8Item> recoded;
    for (size_t i = 0; i < items.size();) {
        if (items[i].f.video || !items[i].foreign) {
            ++i;
            continue;
        }
        size_t j = i;
        std::vector<std::shared_ptr<Buffer>> stretch;
        int64_t end = items[i].f.at;
        while (j < items.size() && !items[j].f.video && items[j].foreign && items[j].adts.same_stream(items[i].adts) &&
               std::llabs(items[j].f.at - end) <= rate / 100) {
            stretch.push_back(items[j].payload);
            end = items[j].f.at + items[j].f.dur;
            ++j;
        }
        if (!loggedForeign) {
            log("[M3u8Demux] %s: its audio is AAC at %d Hz with %d channels, the presentation's at %d Hz with %d: "
                "brought to the presentation's",
                slice != nullptr ? slice->url.c_str() : "slice", items[i].adts.rate, items[i].adts.channels,
                presentationAdts.rate, presentationAdts.channels);
            loggedForeign = true;
        }
        // Audio heard already (the frame before on the same clock) is not
        // made twice: the stretch starts where it ended.
        int64_t heard = audioBefore;
        for (size_t k = 0; k < i; ++k) {
            if (!items[k].f.video) heard = items[k].f.at + items[k].f.dur;
        }
        int64_t const overlap = heard != HlsTimeline::kNone && heard > items[i].f.at && heard - items[i].f.at < rate
                                    ? heard - items[i].f.at
                                    : 0;
        int const channels = std::max(1, static_cast<int>(audioInfo->channels));
        for (auto& r : m3u8::RecodeAac(stretch, items[i].f.at, static_cast<int>(rate), channels, overlap, end)) {
            M3u8Item item;
            item.f.at = item.f.atDts = r.at;
            item.f.dur = r.dur;
            item.discard = r.discard;
            item.payload = std::make_shared<Buffer>(r.bytes.size());
            if (!r.bytes.empty()) std::memcpy(item.payload->data, r.bytes.data(), r.bytes.size());
            recoded.push_back(std::move(item));
        }
        // What was read is counted as read, in its own rate.
        int const track = CensusTrack(audioInfo->mediaIndex, false);
        for (size_t k = i; k < j && track >= 0; ++k) {
            graph->census_.add_audio_in(track, items[k].adts.samples, items[k].adts.rate,
                                        CensusTime(items[k].f.at, rate));
        }
        if (overlap > 0 && track >= 0) {
            graph->census_.add_audio_left_out(track, overlap, rate, "heard already",
                                              CensusTime(items[i].f.at, rate));
        }
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(i), items.begin() + static_cast<std::ptrdiff_t>(j));
    }

    // The end of the wanted range: nothing at or after it is passed on but
    // the pictures the ones before it are decoded from.
    int64_t const end = RangeEnd();
    bool reached = false;
    int64_t lastNeeded = -1;  // index of the last picture inside the range
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].f.video && items[i].f.at < end) lastNeeded = static_cast<int64_t>(i);
    }
    for (size_t i = 0; i < items.size(); ++i) {
        M3u8Item& item = items[i];
        if (item.f.at < end) continue;
        reached = true;
        if (item.f.video && static_cast<int64_t>(i) < lastNeeded) {
            item.cut = true;
        } else {
            item.past = true;
        }
    }
    for (M3u8Item& item : recoded) {
        if (item.f.at >= end) {
            reached = true;
            item.past = true;
        }
    }

    auto stamp = [](GraphMessage* m) {
        ScopeLock guard(m->lock);
        m->meta["captured"] = static_cast<Json::Int64>(Now() / 1000);
    };
    // Pictures last until the next one is shown.
    std::vector<size_t> shown;
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].f.video) shown.push_back(i);
    }
    std::stable_sort(shown.begin(), shown.end(), [&items](size_t a, size_t b) { return items[a].f.at < items[b].f.at; });
    std::map<size_t, int64_t> durations;
    for (size_t k = 0; k < shown.size(); ++k) {
        int64_t step = k + 1 < shown.size() ? items[shown[k + 1]].f.at - items[shown[k]].f.at : 0;
        if (step <= 0 || step > rate) step = videoStep;
        if (k + 1 < shown.size() && step > 0) videoStep = step;
        durations[shown[k]] = std::max<int64_t>(step, 0);
    }

    std::vector<GraphMessage*> made;
    auto make_audio = [&](M3u8Item const& item, bool countIn) {
        auto frame = std::make_shared<APFrame>();
        frame->data.assign(item.payload->data, item.payload->size);
        frame->mediaIndex = audioInfo->mediaIndex;
        frame->pts = frame->dts = item.f.at;
        frame->dur = static_cast<uint64_t>(std::max<int64_t>(item.f.dur, 0));
        if (item.discard > 0) {
            quarlo::AudioTrim trim;
            trim.discardSamples = trim.discardTicks = item.discard;
            quarlo::set_audio_trim(*frame, trim);
        }
        auto* m = new GraphMessage();
        m->frame = frame;
        m->ai = audioInfo;
        stamp(m);
        ++audioSamples;
        // Audio made anew was counted as read in its own rate.
        if (countIn) CountIn(*m);
        if (item.past || item.f.at < 0) {
            // Outside the wanted range: read, and left out.
            LeaveOut(*m);
            m->Decref();
            return;
        }
        made.push_back(m);
    };
    for (size_t i = 0; i < items.size(); ++i) {
        M3u8Item const& item = items[i];
        if (!item.f.video) {
            make_audio(item, true);
            continue;
        }
        auto frame = std::make_shared<APFrame>();
        frame->data.assign(item.payload->data, item.payload->size);
        frame->mediaIndex = videoInfo->mediaIndex;
        frame->flags = item.key ? AP_FRAME_KEY : 0;
        frame->pts = item.f.at;
        frame->dts = item.f.atDts;
        frame->dur = static_cast<uint64_t>(durations[i]);
        if (item.cut) quarlo::set_edit_cut(*frame);
        auto* m = new GraphMessage();
        m->frame = frame;
        m->ai = audioInfo;
        m->vi = videoInfo;
        {
            ScopeLock guard(m->lock);
            m->meta["tspts"] = static_cast<Json::Int64>(item.f.pts);
            m->meta["tsdts"] = static_cast<Json::Int64>(item.f.dts);
        }
        stamp(m);
        ++videoSamples;
        CountIn(*m);
        if (item.past) {
            LeaveOut(*m);
            m->Decref();
            continue;
        }
        made.push_back(m);
    }
    for (M3u8Item const& item : recoded) make_audio(item, false);

    // Captions made while the scripts were read come first among equals.
    std::vector<GraphMessage*> ordered(pending.begin(), pending.end());
    pending.clear();
    ordered.insert(ordered.end(), made.begin(), made.end());
    std::stable_sort(ordered.begin(), ordered.end(), ByPTS);
    for (GraphMessage* m : ordered) {
        if (m->frame && (m->IsVideo() || m->IsAudio())) lastPts = std::max(lastPts, m->frame->pts);
        DelayPut(m);
    }
    MediaMissing(holes, fatalDownloadFailures);
    return reached ? 1 : 0;
}

void M3u8Demux::MediaMissing(std::vector<HlsTimeline::Hole> const& holes, bool fatal) {
    if (holes.empty()) return;
    long long const rate = audioInfo->sampleRate;
    std::string reasons;
    for (HlsTimeline::Hole const& h : holes) {
        std::string const url = h.segment < timeline->segments().size() ? timeline->segments()[h.segment].url : "";
        std::string const why = "were missing from " + (url.empty() ? std::string("the presentation") : url);
        quarlo::Time const from = CensusTime(h.from, rate);
        quarlo::Time const to = CensusTime(h.to, rate);
        int const track = CensusTrack(h.video ? videoInfo->mediaIndex : audioInfo->mediaIndex, h.video);
        if (track >= 0 && h.video && h.pictures > 0) {
            int64_t const step = h.pictures > 0 ? (h.to - h.from) / h.pictures : 0;
            graph->census_.add_in(track, h.pictures, quarlo::MediaCensus::span(from, to));
            graph->census_.add_lost(track, h.pictures, why, from,
                                    CensusTime(h.from + step * (h.pictures - 1), rate));
        } else if (track >= 0 && !h.video) {
            graph->census_.add_audio_in(track, h.to - h.from, rate, from);
            graph->census_.add_audio_lost(track, h.to - h.from, rate, why, from, to);
        }
        std::string reason = url + ": no " + (h.video ? "video" : "audio") + " from " + m3u8_seconds(h.from, rate) +
                             " s to " + m3u8_seconds(h.to, rate) + " s";
        if (h.video) reason += " (" + std::to_string(h.pictures) + " pictures)";
        elog("[M3u8Demux] The presentation lacks media: %s", reason.c_str());
        incomplete.push_back({url, reason});
        reasons += (reasons.empty() ? "" : "; ") + reason;
    }
    if (fatal) QZ_FAIL("Incomplete slice: %s", reasons.c_str());
}

void M3u8Demux::Main() {
    auto& slices = sliceLists[selectedVariant];
    if (!timeline && audioInfo && audioInfo->sampleRate > 0) timeline = std::make_unique<HlsTimeline>(audioInfo->sampleRate);
    bool ended = false;
    bool halted = false;
    while (!slices.empty()) {
        if (GraphMessage* in = Get(-1)) {
            if (in->halting) {
                in->Decref();
                halted = true;
                break;
            }
            Put(in);
        }
        std::shared_ptr<SliceInfo> const record = slices.front();
        // A slice that starts where the wanted range has ended is not needed.
        if (timeline && timeline->expected_next() != HlsTimeline::kNone && timeline->expected_next() >= RangeEnd()) {
            ended = true;
            break;
        }
        if (record->discontinuity) {
            converter->Discont();
            FlushCCData();
        }
        bool downloaded = false;
        try {
            downloaded = record->Download(http, devFlag) != nullptr;
            if (!downloaded) throw std::runtime_error("no data for " + record->url);
        } catch (std::exception const& e) {
            SliceMissing(*record, e.what(), true);
        }
        bool usable = downloaded;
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
                usable = false;
                SliceMissing(*record, record->url + ": no audio or video could be read from it", false);
            } else {
                record->StoreInCache(devFlag);
                // A segment without one of the presentation's tracks is not
                // filled: it counts as missing, and the job names it.
                char const* lacking = !audio ? "audio" : (!video && videoSamples > 0) ? "video" : nullptr;
                if (lacking != nullptr) {
                    usable = false;
                    SliceMissing(*record,
                                 record->url + ": it holds no " + lacking + " (another track layout than the "
                                               "presentation's); a track missing from a segment is not filled",
                                 false);
                }
            }
        }
        int result = 0;
        if (usable) {
            result = SendFrames(record.get());
        } else {
            m3u8_drop_tags(*converter);
        }
        // The reader never points at bytes that are about to be released.
        reader->Point(nullptr, 0);
        if (result == 1) {
            ended = true;
            break;
        }
        slices.pop_front();
    }
    FlushCCData();
    if (!pending.empty()) {
        for (GraphMessage* m : pending) DelayPut(m);
        pending.clear();
    }
    // A presentation that stops short of its EXTINF lacks the rest.
    if (!ended && !halted && timeline) MediaMissing(timeline->finish(), false);
    if (held != nullptr) {
        Put(held);
        held = nullptr;
    }
    // What was made is passed on; the job still fails for what is missing.
    FailOnMissingSlices();
    Put(ShutdownMessage());
}

void M3u8Demux::SliceMissing(SliceInfo const& slice, std::string const& why, bool downloadFailed) {
    // Where its media would have been, as the playlist says.
    std::string reason = why;
    long long const rate = audioInfo ? audioInfo->sampleRate : 0;
    int64_t const length = rate > 0 ? static_cast<int64_t>(std::llround(slice.duration * static_cast<double>(rate))) : 0;
    if (timeline && rate > 0) {
        int64_t const from = timeline->expected_next() != HlsTimeline::kNone ? timeline->expected_next() : 0;
        std::string const span = " (" + m3u8_seconds(from, rate) + " s to " + m3u8_seconds(from + length, rate) + " s)";
        size_t const at = reason.rfind(slice.url, 0) == 0 ? slice.url.size() : reason.size();
        reason.insert(at, span);
    }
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
    // Its time stays a gap: what follows keeps its place.
    if (timeline && rate > 0) timeline->skip(slice.url, length);
}

void M3u8Demux::FailOnMissingSlices() const {
    if (missing.empty() && incomplete.empty()) return;
    // The first few are named; a long list would flood the job's text.
    constexpr size_t kNamed = 5;
    auto list = [](std::vector<MissingSlice> const& all) {
        std::string names;
        for (size_t i = 0; i < all.size() && i < kNamed; ++i) names += (i == 0 ? "" : "; ") + all[i].reason;
        if (all.size() > kNamed) names += "; and " + std::to_string(all.size() - kNamed) + " more";
        return names;
    };
    std::string text;
    if (!missing.empty()) {
        text = std::to_string(missing.size()) + " of " + std::to_string(sliceCount) + " slices are missing: " + list(missing);
    }
    if (!incomplete.empty()) {
        text += (text.empty() ? "" : "; ") + std::string("the presentation lacks media: ") + list(incomplete);
    }
    QZ_FAIL("%s", text.c_str());
}
