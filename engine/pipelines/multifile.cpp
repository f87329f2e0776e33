// The multi-file source: reads the manifest, initialises each source in
// turn, and plays them one at a time through their own decoders, re-timing
// their decoded frames onto one timeline.
#include "pipelines/multifile.h"

#include <json/reader.h>
#include <json/value.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "codecs/audio_decoder_component.h"
#include "codecs/decoders.h"
#include "codecs/video_decoder_component.h"
#include "core/exception.h"
#include "core/threadbase.h"
#include "core/utils.h"
#include "graph/graphmessage.h"
#include "graph/mediaindexprovider.h"
#include "media/aplofile.h"
#include "media/frame_convert.h"
#include "pipelines/demuxercomponent.h"
#include "pipelines/ffdemux.h"
#include "pipelines/m3u8demux.h"

namespace {

// The same bound serves the three queues a frame crosses: source to video decoder, video decoder
// to audio decoder, and audio decoder to Main.
constexpr int kMfdQueueCapacity = 10;
// How long Main waits for a decoded message before it looks at its own input again, so a halting
// message is noticed even while a source is silent.
constexpr int kMfdOutputWaitMs = 100;
// The samples of one audio frame an encoder may hold back or pad (E-AC-3's).
constexpr long long kMfdCensusAudioFrame = 1536;
char const* const kMfdTrimmed = "trimmed";

// Held in range: a time beyond any clock stays beyond it.
int64_t mfd_ticks(int64_t rate, int64_t ms) {
    // The product is taken in 128 bits, since rate times ms can pass 64 bits before the division.
    // 1500 ms at 48000 gives 72000; the division drops fractions, so 1 ms at 44100 gives 44.
    return static_cast<int64_t>(std::clamp<__int128>(static_cast<__int128>(rate) * ms / 1000, INT64_MIN, INT64_MAX));
}

// a + b held in range.
int64_t mfd_add(int64_t a, int64_t b) {
    return static_cast<int64_t>(std::clamp<__int128>(static_cast<__int128>(a) + b, INT64_MIN, INT64_MAX));
}

// A stored 0xFFFF counts as no format (-1).
int mfd_format(uint16_t stored) { return stored == 0xFFFF ? -1 : stored; }

// A whole number of the object's member, or fallback when it holds none.
int64_t mfd_int(Json::Value const& object, char const* key, int64_t fallback) {
    // A missing key reads as null here, which is neither number kind, so it gives the fallback.
    Json::Value const& v = object[key];
    if (v.isInt64()) return v.asInt64();
    // The bounds lie just inside the range of int64_t, where the cast is defined; NaN fails both
    // tests and gives the fallback. A value of 2.9 becomes 2.
    if (v.isDouble() && v.asDouble() > -9.2e18 && v.asDouble() < 9.2e18) return static_cast<int64_t>(v.asDouble());
    return fallback;
}

// A source's output queue that notes whether the source ended its output
// with a halting message (a media-file source leaves that to the last of
// the sources registered with the graph, and every source of a manifest is).
// It gives the source's audio and video their joined track numbers before
// the decoders see them, so that what the decoders count (pictures they
// could not decode, an edit list's cut) lands on the joined tracks.
class MfdSourceQueue : public Queue {
public:
    // The map is held by reference, so it must outlive the queue; RunSource passes the entry's own
    // map, which Init has filled by then.
    explicit MfdSourceQueue(std::map<int, int> const& tracks) : Queue(kMfdQueueCapacity), tracks_(tracks) {}
    bool Put(void* item, long ms) override {
        auto* m = static_cast<GraphMessage*>(item);
        if (m == nullptr) return Queue::Put(item, ms);
        // A source tries again when the queue is full: each try starts from
        // the source's own numbers.
        // (Once put, the message belongs to the reader.)
        int const index = m->frame ? m->frame->mediaIndex : -1;
        // The message's own records are kept so that a refused message can be given back as it
        // came. With a map of 0 to 1 and 1 to 0, a second try on a renumbered message would turn 0
        // into 1 and back into 0.
        std::shared_ptr<APVideoCodecInfo> const vi = m->vi;
        std::shared_ptr<APAudioCodecInfo> const ai = m->ai;
        // Read before the put: once the queue has accepted the message, the reader may already
        // have released it.
        bool const halting = m->halting;
        renumber(*m);
        if (!Queue::Put(item, ms)) {
            if (index >= 0) m->frame->mediaIndex = static_cast<uint8_t>(index);
            m->vi = vi;
            m->ai = ai;
            return false;
        }
        // Set only after a put that succeeded. RunSource reads it once the source's Main has
        // returned, to decide whether the decoders still need a halting message.
        if (halting) halted = true;
        return true;
    }
    std::atomic<bool> halted{false};

private:
    // A message's kind is its frame's number matching its record's: frame
    // and records (video messages carry the audio record too) change
    // together.
    void renumber(GraphMessage& m) {
        if (m.frame) {
            // A track missing from the map keeps the source's number, as a second video or audio
            // track of the source does.
            auto const track = tracks_.find(m.frame->mediaIndex);
            if (track != tracks_.end()) m.frame->mediaIndex = static_cast<uint8_t>(track->second);
        }
        joined(m.vi, videoInfos_);
        joined(m.ai, audioInfos_);
    }

    // The source's own record is left as it is: each record it hands out
    // gets one copy under the joined number.
    template <typename Info>
    void joined(std::shared_ptr<Info>& info,
                std::map<Info const*, std::pair<std::shared_ptr<Info>, std::shared_ptr<Info>>>& copies) {
        if (!info) return;
        auto const track = tracks_.find(info->mediaIndex);
        if (track == tracks_.end()) return;
        // Copies are found by the address of the source's record. Holding the record beside its
        // copy keeps it alive, so that address cannot come to mean another record while the entry
        // exists.
        auto& [own, copy] = copies[info.get()];
        if (!copy) {
            own = info;
            // Made once per record, so messages that shared a record before still share one
            // afterwards, and a retried put makes no second copy.
            copy.reset(info->Copy());
            copy->mediaIndex = static_cast<uint8_t>(track->second);
        }
        info = copy;
    }

    std::map<int, int> const& tracks_;
    std::map<APVideoCodecInfo const*, std::pair<std::shared_ptr<APVideoCodecInfo>, std::shared_ptr<APVideoCodecInfo>>>
        videoInfos_;
    std::map<APAudioCodecInfo const*, std::pair<std::shared_ptr<APAudioCodecInfo>, std::shared_ptr<APAudioCodecInfo>>>
        audioInfos_;
};

// A media-file entry must name a local file: a name FFmpeg reads as another
// protocol ("http:", "tcp:", "pipe:", "concat:", "subfile,...") is refused.
bool mfd_local_name(std::string const& name) {
    static char const kSchemeChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.";
    size_t const scheme = std::strspn(name.c_str(), kSchemeChars);
    if (scheme < name.size() && name[scheme] == ':') {
        std::string lower = name.substr(0, scheme);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Compared in lower case, so "FILE:x" is accepted as well. A name that starts with a colon
        // has an empty scheme and is refused.
        return lower == "file";
    }
    // The comma ends the scan above before any colon is reached, so this form needs a test of its
    // own.
    return name.compare(0, 8, "subfile,") != 0;
}

// The manifest's text: a regular file of at most kManifestLimit bytes (a
// link to a device or a pipe would be read for ever).
std::string mfd_read_manifest(char const* path) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the check below
    // then refuses it. A null path ends in the same failure as a file that cannot be opened.
    int const fd = path != nullptr ? ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (fd < 0) QZ_FAIL("Unable to open manifest file");
    struct stat st {};
    // The open descriptor is checked, not the path, so the file tested is the very one that is
    // read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        QZ_FAIL("Manifest file is not a regular file");
    }
    std::string text;
    char block[65536];
    for (;;) {
        ssize_t const n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(block, static_cast<size_t>(n));
        // Stops at the first block that passes the limit, so memory overshoots it by less than one
        // block even if the file keeps growing.
        if (text.size() > MultiFileDemux::kManifestLimit) break;
    }
    ::close(fd);
    if (text.size() > MultiFileDemux::kManifestLimit) {
        QZ_FAIL("Manifest file is larger than %zu bytes", MultiFileDemux::kManifestLimit);
    }
    return text;
}

// Drains a queue without waiting and drops the reference held for each message. Its callers use it
// once the threads on that queue are done.
void mfd_release_all(Queue* q) {
    if (q == nullptr) return;
    while (void* item = q->Get(-1)) static_cast<GraphMessage*>(item)->Decref();
}

}  // namespace

// Entries come back in manifest order, which is the order of playing. The first bad entry throws,
// so a manifest is taken whole or not at all.
std::vector<MFDFileInfo> MultiFileDemux::ParseManifest(std::string const& bytes) {
    Json::Value root;
    if (!quarlo::parse_json_text(bytes, root)) {
        QZ_FAIL("Unable to parse manifest file");
    }
    if (!root.isArray()) QZ_FAIL("Manifest should contain an array of objects");
    std::vector<MFDFileInfo> result;
    for (Json::Value const& element : root) {
        // Counted from 1, for the error texts.
        size_t const number = result.size() + 1;
        if (!element.isObject()) QZ_FAIL("Manifest array should contain objects");
        MFDFileInfo entry;
        // A source is named by text; anything else names none.
        if (element.isMember("url") && element["url"].isString()) {
            // When an entry has both a text "url" and a text "filename", the url wins.
            entry.name = element["url"].asString();
            entry.hls = true;
            if (!m3u8::ProtocolAllowed(entry.name, false)) QZ_FAIL("UMF 'url' sources must be http or https addresses");
        } else if (element.isMember("filename") && element["filename"].isString()) {
            entry.name = element["filename"].asString();
            if (!mfd_local_name(entry.name)) QZ_FAIL("UMF 'filename' sources must be local files");
        } else {
            QZ_FAIL("UMF sources must have 'url' or 'filename' attributes");
        }
        if (element.isMember("trim")) {
            Json::Value const& trim = element["trim"];
            if (!trim.isArray() || trim.size() != 2 || !trim[0].isInt64() || !trim[1].isInt64()) {
                QZ_FAIL("Trim should be an array of two members");
            }
            // A trim that selects nothing would give a programme without
            // this entry, or without anything, and look like success.
            if (trim[1].asInt64() <= 0) {
                QZ_FAIL("UMF entry %zu (%s): trim [%lld, %lld] %s", number, entry.name.c_str(),
                        static_cast<long long>(trim[0].asInt64()), static_cast<long long>(trim[1].asInt64()),
                        trim[1].asInt64() < 0 ? "has a negative length" : "selects nothing (its length is 0)");
            }
            entry.trimStart = trim[0].asInt64();
            // Formatted, not concatenated: GCC 12 at -O3 misreads string
            // assignments here as overlapping copies.
            char trimText[64];
            // 64 bytes are enough: two 64-bit numbers of at most 20 characters, four characters of
            // punctuation and the terminator make 45.
            snprintf(trimText, sizeof trimText, "[%lld, %lld]", static_cast<long long>(trim[0].asInt64()),
                     static_cast<long long>(trim[1].asInt64()));
            entry.trim = std::string(trimText);
            // The manifest gives start and length, while the entry keeps start and end: [10000,
            // 5000] gives a start of 10000 and an end of 15000. The sum is taken in 128 bits, then
            // held in range, because both members may be near the limit.
            __int128 const end = static_cast<__int128>(trim[0].asInt64()) + trim[1].asInt64();
            entry.trimEnd = static_cast<int64_t>(std::clamp<__int128>(end, INT64_MIN, INT64_MAX));
        }
        // Kept as it was written; Main checks its shape and converts its times when the entry is
        // about to play.
        if (element.isMember("fade")) entry.fade = element["fade"];
        result.push_back(std::move(entry));
    }
    return result;
}

// Builds one source per entry but initialises none of them; Init does that once the graph is set.
// A manifest that cannot be read or parsed throws from here.
MultiFileDemux::MultiFileDemux(char const* manifestPath) : QuarloComponent("Demux") {
    fileQueue_ = std::make_unique<Queue>(-1);
    // One input queue shared by the sources in turn. Nothing but StopSource's halting message is
    // put on it.
    sourceInput_ = std::make_unique<Queue>(-1);
    entries = ParseManifest(mfd_read_manifest(manifestPath));
    for (MFDFileInfo& entry : entries) {
        if (entry.hls) {
            auto hls = std::make_unique<M3u8Demux>(entry.name.c_str(), "", true);
            // Its tracks are re-numbered here: it counts under the joined
            // ones once they are known (Init), and under its own never.
            hls->census = false;
            entry.component = std::move(hls);
        } else {
            auto file = std::make_unique<FFDemux>("Demux");
            // It counts what it reads under the joined tracks (set in Init).
            file->censusTracks.joined = true;
            entry.component = std::move(file);
            entry.component->SetStr("filename", entry.name.c_str());
        }
    }
}

// The sources go first, before the queues they may point to are drained. A failure that Main never
// took is still owned here and is deleted.
MultiFileDemux::~MultiFileDemux() {
    entries.clear();
    mfd_release_all(sourceInput_.get());
    mfd_release_all(output_.get());
    delete failure_;
}

void MultiFileDemux::SetInt(char const* key, long long value) {
    if (std::strcmp(key, "forceARNum") == 0) {
        forceARNum = static_cast<int>(value);
    } else if (std::strcmp(key, "forceARDen") == 0) {
        forceARDen = static_cast<int>(value);
    } else if (std::strcmp(key, "pts_adjust") == 0) {
        // Taken; the sources keep their own times.
    } else if (std::strcmp(key, "trimStart") == 0) {
        // The key has two meanings. Before Init it is the job's trim start, handed to the first
        // entry's source; once Init has begun it is taken as the report of the source being
        // initialised, which Init reads back after that source's Init.
        if (initialised) {
            reportedTrimStart = value;
            trimStartReported = true;
        } else {
            trimStart = value;
            if (!entries.empty()) entries.front().component->SetInt("trimStart", value);
        }
    } else if (std::strcmp(key, "trimDur") == 0 && trimDur == 0) {
        // The first non-zero value becomes the job's duration. A later one falls through to
        // intSettings, which Init hands to the sources.
        trimDur = value;
    } else {
        intSettings[key] = value;
    }
}

void MultiFileDemux::SetStr(char const* key, char const* value) {
    // Each source was given its own file name in the constructor; a name stored here would
    // overwrite them all when Init passes on the text settings.
    if (std::strcmp(key, "filename") == 0) return;
    textSettings[key] = value != nullptr ? value : "";
}

void MultiFileDemux::SetJSON(char const* key, Json::Value const& value) {
    // Expects the shape QueryJSON gives: one object per entry, in manifest order. Main matches
    // them to entries by position.
    if (std::strcmp(key, "multifile_info") == 0) multifileInfo = value;
}

bool MultiFileDemux::QueryDouble(char const* key, double& out) {
    if (std::strcmp(key, "duration") != 0) return false;
    // The job's trim is in milliseconds and the answer in seconds, so 90000 gives 90.0. Without a
    // trim it is the sum of what the sources reported in Init.
    out = trimDur >= 1 ? static_cast<double>(trimDur) / 1000.0 : totalDuration;
    return true;
}

// Format values are answered only once Init has found the track. Before that, or for width and
// height without video, the result is false and out is left alone.
bool MultiFileDemux::QueryInt(char const* key, long long& out) {
    if (std::strcmp(key, "duration") == 0) {
        double d = 0;
        QueryDouble("duration", d);
        out = static_cast<long long>(d);
    } else if (std::strcmp(key, "sampleRate") == 0 && commonAudio) {
        out = commonAudio->sampleRate;
    } else if (std::strcmp(key, "width") == 0 && commonVideo) {
        out = commonVideo->width;
    } else if (std::strcmp(key, "height") == 0 && commonVideo) {
        out = commonVideo->height;
    } else if (std::strcmp(key, "audio_samples") == 0) {
        // Counts the audio frames that went through Consume, not PCM samples; silence made by
        // PutSilence is not among them.
        out = audioFrames;
    } else if (std::strcmp(key, "video_samples") == 0) {
        out = videoFrames;
    } else if (std::strcmp(key, "smallest_pts") == 0) {
        out = smallestPts;
    } else if (std::strcmp(key, "smallest_audio") == 0) {
        out = smallestAudioPts;
    } else {
        return false;
    }
    return true;
}

bool MultiFileDemux::QueryJSON(char const* key, Json::Value& out) {
    if (std::strcmp(key, "multifile_info") != 0) return false;
    out = Json::Value(Json::arrayValue);
    for (MFDFileInfo const& e : entries) {
        Json::Value v(Json::objectValue);
        // Positions are sample ticks on the joined timeline. A first position of -1 means that no
        // such frame was seen.
        v["firstAudioPTS"] = static_cast<Json::Int64>(e.firstAudioPTS);
        v["firstVideoPTS"] = static_cast<Json::Int64>(e.firstVideoPTS);
        v["lastAudioPTS"] = static_cast<Json::Int64>(e.lastAudioPTS);
        v["lastVideoPTS"] = static_cast<Json::Int64>(e.lastVideoPTS);
        out.append(v);
    }
    return true;
}

void MultiFileDemux::Init() {
    QZ_THROW_IF(graph == nullptr);
    // Set before any source is initialised, so that a trimStart arriving from now on is stored as
    // a report and does not replace the job's own.
    initialised = true;
    output_ = std::make_unique<Queue>(kMfdQueueCapacity);
    for (MFDFileInfo& entry : entries) {
        QuarloComponent& source = *entry.component;
        source.graph = graph;
        // The shared settings go in first, so the entry's own trim below replaces them where both
        // name the same key.
        for (auto const& [key, value] : intSettings) source.SetInt(key.c_str(), value);
        for (auto const& [key, value] : textSettings) source.SetStr(key.c_str(), value.c_str());
        reportedTrimStart = 0;
        trimStartReported = false;
        // The source's trimDur is given the end of the wanted part, not its length: a trim of
        // [10000, 5000] passes 15000.
        if (entry.trimEnd > 0) source.SetInt("trimDur", entry.trimEnd);
        if (entry.trimStart > 0) source.SetInt("trimStart", entry.trimStart);
        if (forceARNum != 0 && forceARDen != 0) {
            source.SetInt("forceARNum", forceARNum);
            source.SetInt("forceARDen", forceARDen);
        }
        // Cleared for every source, so their track numbers may coincide. The entry's tracks map
        // later brings them to the joined numbers.
        graph->tracks_.clear();
        try {
            source.Init();
        } catch (Error* e) {
            // Errors are thrown as pointers and belong to whoever catches them. Without a trim the
            // same pointer goes on; otherwise its text is copied before it is deleted.
            if (entry.trim.empty()) throw;
            // The source's text names what failed; the entry's trim may be why.
            std::string const text = e->what();
            delete e;
            QZ_FAIL("UMF entry %zu (%s) with trim %s: %s", static_cast<size_t>(&entry - entries.data()) + 1,
                    entry.name.c_str(), entry.trim.c_str(), text.c_str());
        }
        if (trimStartReported) {
            // The source dropped the slices before its trim start: only the
            // part inside its first kept slice is left to drop here.
            entry.trimStart = reportedTrimStart;
            // Hands the graph the job's own trim start again after a source has reported one of
            // its own.
            graph->SetInt("trimStart", trimStart);
            trimStartReported = false;
        }
        auto const* demuxer = dynamic_cast<DemuxerComponent const*>(&source);
        if (demuxer != nullptr) {
            for (auto const& [index, record] : demuxer->codecMap) {
                if (auto vi = std::dynamic_pointer_cast<APVideoCodecInfo>(record)) {
                    // The picture with the largest area sets the common size, and the first wins a
                    // tie: 1920x1080 replaces 1280x720, but not the other way round. A copy is
                    // kept because its track number is changed below, and the source's record must
                    // stay as it is.
                    if (!commonVideo || static_cast<long>(vi->width) * vi->height >
                                            static_cast<long>(commonVideo->width) * commonVideo->height) {
                        commonVideo.reset(vi->Copy());
                    }
                } else if (auto ci = std::dynamic_pointer_cast<APCaptionInfo>(record)) {
                    if (!commonCaption) commonCaption.reset(ci->Copy());
                } else if (auto ai = std::dynamic_pointer_cast<APAudioCodecInfo>(record)) {
                    // The timeline counts in samples of one rate, and trims, offsets and video
                    // times are all compared in it, so sources of different rates cannot be
                    // joined.
                    if (commonAudio && commonAudio->sampleRate != ai->sampleRate) QZ_FAIL("Sample rates must match");
                    if (!commonAudio || ai->channels > commonAudio->channels) commonAudio.reset(ai->Copy());
                }
            }
        }
        double duration = 0;
        if (source.QueryDouble("duration", duration)) totalDuration += duration;
        // Without audio there is no clock to count the trim in.
        if (!commonAudio) QZ_FAIL("No audio tracks found");
        // A start before 0 trims nothing, as the source was given none.
        entry.trimStart = std::max<int64_t>(0, mfd_ticks(commonAudio->sampleRate, entry.trimStart));
    }
    if (!commonAudio) QZ_FAIL("No audio tracks found");
    // Forgets the last source's numbers, so the joined tracks are numbered afresh: audio first,
    // then video, then captions.
    graph->tracks_.clear();
    auto reserve = [this](MediaIndexProvider::TrackType type) {
        int const index = graph->tracks_.reserve(type);
        if (index < 0) QZ_FAIL("MediaIndexProvider exhausted");
        return static_cast<uint8_t>(index);
    };
    commonAudio->mediaIndex = reserve(MediaIndexProvider::E_AUDIO_TRACK);
    // The value is used as an AVSampleFormat, where 1 is interleaved signed 16-bit. PutSilence
    // depends on it when it counts two bytes per sample.
    commonAudio->sampleFormat = 1;
    commonAudio->codecID = 0;
    if (commonVideo) {
        commonVideo->mediaIndex = reserve(MediaIndexProvider::E_VIDEO_TRACK);
        commonVideo->codecID = 0;
    }
    if (commonCaption) {
        commonCaption->mediaIndex = reserve(commonCaption->subtype == 1 ? MediaIndexProvider::E_CAPTION_TRACK
                                                                        : MediaIndexProvider::E_SUBTITLE_TRACK);
    }
    // Must come after the numbers above are reserved, since the maps built there point to them.
    DeclareCensus();
}

// The job's census counts the joined programme's tracks once: each source's
// first audio and video track count under the joined ones.
void MultiFileDemux::DeclareCensus() {
    quarlo::MediaCensus& census = graph->census_;
    // Each source's encoder may hold back or pad one audio frame.
    long long const frame = quarlo::MediaCensus::audio_units(kMfdCensusAudioFrame, commonAudio->sampleRate);
    census.declare(commonAudio->mediaIndex, quarlo::MediaCensus::Kind::Audio, "audio",
                   frame * static_cast<long long>(entries.size()));
    if (commonVideo) census.declare(commonVideo->mediaIndex, quarlo::MediaCensus::Kind::Video, "video");
    for (MFDFileInfo& entry : entries) {
        // Filled before playing and then only read: the source's queue keeps a reference to this
        // map while the runner thread uses it.
        entry.tracks.clear();
        auto const* demuxer = dynamic_cast<DemuxerComponent const*>(entry.component.get());
        if (demuxer == nullptr) continue;
        bool video = false;
        bool audio = false;
        for (auto const& [index, record] : demuxer->codecMap) {
            if (std::dynamic_pointer_cast<APVideoCodecInfo>(record)) {
                // Just the first video track is mapped; further ones stay out of the map and keep
                // their own numbers. The same holds for audio below.
                if (commonVideo && !video) entry.tracks[index] = commonVideo->mediaIndex;
                video = true;
            } else if (std::dynamic_pointer_cast<APCaptionInfo>(record)) {
                continue;
            } else if (std::dynamic_pointer_cast<APAudioCodecInfo>(record)) {
                if (!audio) entry.tracks[index] = commonAudio->mediaIndex;
                audio = true;
            }
        }
        if (auto* file = dynamic_cast<FFDemux*>(entry.component.get())) file->censusTracks.map = entry.tracks;
        if (auto* hls = dynamic_cast<M3u8Demux*>(entry.component.get())) {
            hls->censusTracks = {true, entry.tracks};
            // Turned on only now that its map is in place; the constructor had turned it off.
            hls->census = true;
        }
    }
}

// Runs the sources on one thread, one after another. Main hands over the next source after it has
// taken the last one's halting message, and ends the loop with a null item.
void* MultiFileDemux::RunnerThread(void* self) {
    auto* me = static_cast<MultiFileDemux*>(self);
    while (void* item = me->fileQueue_->Get(0)) me->RunSource(static_cast<QuarloComponent*>(item));
    return nullptr;
}

// Plays one source through its decoders: source, compressed queue, video decoder, decodedVideo,
// audio decoder, then output_. The source's Main runs on this thread. Two of the queues are local,
// so the decoders are joined before they go away.
void MultiFileDemux::RunSource(QuarloComponent* source) {
    Queue decodedVideo(kMfdQueueCapacity);
    auto const entry = std::find_if(entries.begin(), entries.end(),
                                    [source](MFDFileInfo const& e) { return e.component.get() == source; });
    QZ_THROW_IF(entry == entries.end());
    MfdSourceQueue compressed(entry->tracks);
    source->inQ = sourceInput_.get();
    source->outQ = &compressed;
    VideoDecoderComponent video(true, "VideoDecoder");
    AudioDecoderComponent audio(false, "AudioDecoder");
    video.graph = graph;
    video.inQ = &compressed;
    video.outQ = &decodedVideo;
    audio.graph = graph;
    audio.inQ = &decodedVideo;
    audio.outQ = output_.get();
    bool started = false;
    try {
        video.Init();
        audio.Init();
        video.Run();
        audio.Run();
        // Tells the end of this method whether there are decoders that will carry a halting
        // message through to output_.
        started = true;
        source->Main();
    } catch (Error* e) {
        std::lock_guard<std::mutex> hold(failureLock_);
        // The first failure is kept for Main and later ones are deleted. It is stored before the
        // halting message goes out below, so Main finds it when it takes that message.
        if (failure_ == nullptr) {
            failure_ = e;
        } else {
            delete e;
        }
    } catch (std::exception const& x) {
        std::lock_guard<std::mutex> hold(failureLock_);
        if (failure_ == nullptr) failure_ = new Error("Unknown component error: %s", x.what());
    }
    bool failed = false;
    {
        std::lock_guard<std::mutex> hold(failureLock_);
        failed = failure_ != nullptr;
    }
    if (started) {
        // A source that failed, or left the halting message to another,
        // passed none: the decoders end on this one.
        if (failed || !compressed.halted) compressed.Put(ShutdownMessage(), 0);
        video.Join();
        audio.Join();
    } else {
        // No decoder is there to pass the message on, so it goes straight to output_; Main would
        // otherwise go on waiting for this source to end.
        output_->Put(ShutdownMessage(), 0);
    }
    // Whatever was left unread when the decoders ended is released here, as the queues are about
    // to be destroyed.
    mfd_release_all(&compressed);
    mfd_release_all(&decodedVideo);
    // The component outlives this call, but its output queue is a local here.
    source->inQ = nullptr;
    source->outQ = nullptr;
}

void MultiFileDemux::PutSilence(int64_t start, int64_t n) {
    // Pieces of at most one second: 100000 samples at 48000 Hz go out as 48000, 48000 and 4000.
    // The lower bound of 1 keeps the loop moving.
    int64_t const piece = std::max<int64_t>(1, commonAudio->sampleRate);
    int64_t at = start;
    int64_t left = n;
    while (left > 0) {
        int64_t const length = std::min(left, piece);
        auto frame = std::make_shared<APFrame>();
        frame->pts = frame->dts = at;
        frame->dur = static_cast<uint64_t>(length);
        std::memset(frame->data.alloc(static_cast<size_t>(length) * commonAudio->channels * 2), 0,
                    static_cast<size_t>(length) * commonAudio->channels * 2);
        frame->mediaIndex = commonAudio->mediaIndex;
        // Made here, not read: counted in so that it balances what it adds.
        if (graph->census_.declared(frame->mediaIndex)) {
            graph->census_.add_audio_in(frame->mediaIndex, length, commonAudio->sampleRate,
                                        quarlo::Time(at, commonAudio->sampleRate));
        }
        auto* m = new GraphMessage();
        m->frame = frame;
        m->ai = commonAudio;
        // Goes out directly and not through Consume: it is already in the common format, and it
        // must not change the entry's first and last audio positions.
        Put(m);
        at += length;
        left -= length;
    }
    // Moves the end of the audio, so that padding and the next source's offset start after the
    // silence.
    nextAudioPts = start + n;
}

// Fills with silence from the end of the audio to the end of the video, so the next source starts
// after both. For a source without audio this covers its whole length.
void MultiFileDemux::PadAudioToVideoEnd() {
    if (nextAudioPts >= videoEnd) return;
    // A thirtieth of a second: at 48000 Hz a gap of 4000 goes out as 1600, 1600 and 800. The step
    // would be 0 at rates below 30, hence the minimum of 1 in the loop.
    int64_t const step = static_cast<int64_t>(static_cast<uint64_t>(commonAudio->sampleRate) / 30);
    int64_t at = nextAudioPts;
    while (at < videoEnd) {
        int64_t const n = std::max<int64_t>(1, std::min(step, videoEnd - at));
        PutSilence(at, n);
        at += n;
    }
    nextAudioPts = at;
}

// Asks the running source to stop and takes its output until the halting message comes through.
// The draining is needed because the queues are bounded: a source or decoder waiting for room
// could not get to its end. Call it only while that halting message has not been taken, or the
// loop has nothing to end on.
void MultiFileDemux::StopSource(char const* why) {
    sourceInput_->Put(ShutdownMessage(), 0);
    for (;;) {
        auto* m = static_cast<GraphMessage*>(output_->Get(0));
        if (m == nullptr) continue;
        bool const halting = m->halting;
        // With a reason given, the discarded messages are entered in the census as left out for
        // it; with null they are dropped without an entry.
        if (why != nullptr) quarlo::census_left_out(graph, m, why);
        m->Decref();
        if (halting) break;
    }
}

// Takes over the message, whose times are already on the joined timeline, brings it to the common
// format and puts it on. Messages without a frame pass unchanged.
void MultiFileDemux::Consume(GraphMessage* m) {
    try {
        if (m->frame) {
            APFrame& f = *m->frame;
            smallestPts = std::min(smallestPts, f.pts);
            if (m->IsAudio()) {
                ++audioFrames;
                smallestAudioPts = std::min(smallestAudioPts, f.pts);
                APAudioCodecInfo const& a = *m->ai;
                // A converter made for other input would misread these samples.
                if (converter_ && !converter_->Reads(a)) converter_.reset();
                // No converter is made while the input already has the common format. Main drops
                // the old one at each new source.
                if (!converter_ && (a.sampleRate != commonAudio->sampleRate || a.channels != commonAudio->channels ||
                                    a.sampleFormat != commonAudio->sampleFormat)) {
                    converter_ = std::make_shared<AudioConverter>(static_cast<int>(a.sampleRate),
                                                                  static_cast<int>(commonAudio->sampleRate),
                                                                  static_cast<AVSampleFormat>(a.sampleFormat), a.channels,
                                                                  commonAudio->channels, -1);
                }
                if (converter_) converter_->Convert(&f);
                m->ai = commonAudio;
                f.mediaIndex = commonAudio->mediaIndex;
                // Taken after the conversion, from the frame as Convert leaves it. This is where
                // silence or the next source will begin.
                nextAudioPts = f.pts + static_cast<int64_t>(f.dur);
                if (current != nullptr) {
                    current->lastAudioPTS = f.pts;
                    // Set once: a first position that Main loaded from multifileInfo is kept,
                    // while the last position follows every frame.
                    if (current->firstAudioPTS == -1) current->firstAudioPTS = f.pts;
                }
            } else if (m->IsVideo()) {
                ++videoFrames;
                APVideoCodecInfo const& v = *m->vi;
                if (!scaler_ && commonVideo &&
                    (v.width != commonVideo->width || v.height != commonVideo->height ||
                     mfd_format(v.pixelFormat) != mfd_format(commonVideo->pixelFormat))) {
                    scaler_ = std::make_shared<VideoScaler>(v.width, v.height, static_cast<AVPixelFormat>(mfd_format(v.pixelFormat)),
                                                            commonVideo->width, commonVideo->height,
                                                            static_cast<AVPixelFormat>(mfd_format(commonVideo->pixelFormat)));
                }
                if (scaler_) {
                    std::shared_ptr<APFrame> scaled(scaler_->Scale(&f));
                    // The scaled picture is a new frame, so its timing and flags are carried over
                    // by hand.
                    scaled->pts = f.pts;
                    scaled->dts = f.dts;
                    scaled->dur = f.dur;
                    scaled->flags = f.flags;
                    m->frame = scaled;
                }
                m->ai = commonAudio;
                if (commonVideo) {
                    m->vi = commonVideo;
                    m->frame->mediaIndex = commonVideo->mediaIndex;
                }
                // Read from the message and not through f, which may refer to a frame already
                // released when the scaled one took its place.
                int64_t const pts = m->frame->pts;
                // The end minus the interval is the previous picture's time. After a picture at
                // 1600, one at 3200 gives an interval of 1600 and an end of 4800. A picture that
                // does not advance keeps the last interval.
                int64_t const previous = videoEnd - videoFrameInterval;
                if (pts > previous) videoFrameInterval = pts - previous;
                videoEnd = pts + videoFrameInterval;
                if (current != nullptr) {
                    current->lastVideoPTS = pts;
                    if (current->firstVideoPTS == -1) current->firstVideoPTS = pts;
                }
            } else if (m->IsCaption()) {
                if (commonCaption) {
                    m->ci = commonCaption;
                    f.mediaIndex = commonCaption->mediaIndex;
                }
                m->ai = commonAudio;
            }
        }
    } catch (...) {
        // A frame that cannot be brought to the common format is not passed on.
        m->Decref();
        throw;
    }
    // Outside the try, so a failure in Put does not make this method release a message it has
    // already handed over.
    Put(m);
}

void MultiFileDemux::Main() {
    // Init must have run: it creates the output queue and finds the common audio format whose rate
    // is the clock here.
    QZ_THROW_IF(output_ == nullptr || !commonAudio);
    runner_ = std::make_unique<Thread>(&MultiFileDemux::RunnerThread, this);
    runner_->SetName("MultiFileDemux runnerThread");
    runner_->Start();
    int64_t const rate = commonAudio->sampleRate;
    bool stopped = false;
    bool sourceRunning = false;
    Error* failed = nullptr;
    // Set when the job's trim ends the programme: what the running source
    // still passes on is trimmed.
    char const* stoppedFor = nullptr;
    // Whatever ends the playing, the running source is stopped and the
    // runner joined before this returns or throws.
    auto finish = [&] {
        // Only when the source's halting message is still to come; once Main has taken it,
        // StopSource would wait for a second one.
        if (sourceRunning) StopSource(stoppedFor);
        // The null item ends RunnerThread's loop, so the join below can return.
        fileQueue_->Put(nullptr, 0);
        runner_->Join(0);
        current = nullptr;
    };
    try {
        for (size_t k = 0; k < entries.size() && !stopped; ++k) {
            MFDFileInfo& entry = entries[k];
            current = &entry;
            // Both were built for the previous source's format; Consume makes new ones from this
            // source's frames if they are needed.
            converter_.reset();
            scaler_.reset();
            if (multifileInfo.isArray() && k < multifileInfo.size() && multifileInfo[static_cast<int>(k)].isObject()) {
                Json::Value const& info = multifileInfo[static_cast<int>(k)];
                entry.firstAudioPTS = mfd_int(info, "firstAudioPTS", -1);
                entry.firstVideoPTS = mfd_int(info, "firstVideoPTS", -1);
                entry.lastVideoPTS = mfd_int(info, "lastVideoPTS", 0);
                entry.lastAudioPTS = mfd_int(info, "lastAudioPTS", 0);
            }
            if (entry.fade.isArray()) {
                // Iterates over copies, so the times rewritten below do not alter the entry's own
                // fade.
                for (Json::Value f : entry.fade) {
                    if (!f.isObject()) continue;
                    int64_t const e = std::max(entry.lastAudioPTS, entry.lastVideoPTS);
                    // Without known last positions there is no end to measure from, so the fade is
                    // skipped.
                    if (e <= 0) continue;
                    int64_t const start = mfd_int(f, "start", 0);
                    f["duration"] = static_cast<Json::Int64>(mfd_ticks(rate, mfd_int(f, "duration", 0)));
                    // A negative start counts back from the end, any other from the entry's first
                    // position. With an end of 480000 at 48000 Hz, a start of -2000 ms gives
                    // 384000.
                    int64_t const from = start < 0 ? e : std::min(entry.firstAudioPTS, entry.firstVideoPTS);
                    f["start"] = static_cast<Json::Int64>(mfd_add(from, mfd_ticks(rate, start)));
                    f["needsConvert"] = 0;
                    graph->SetJSON("fade", f);
                }
            }
            // Put after the fades, so the graph has them before any frame of this entry is played.
            fileQueue_->Put(entry.component.get(), 0);
            sourceRunning = true;
            bool firstAudio = true;
            bool kept = false;
            for (;;) {
                // Looks at this component's own input without waiting. A halting message there
                // ends the whole programme; others are passed on.
                if (GraphMessage* in = Get(-1)) {
                    if (in->halting) {
                        in->Decref();
                        stopped = true;
                        break;
                    }
                    Put(in);
                }
                auto* m = static_cast<GraphMessage*>(output_->Get(kMfdOutputWaitMs));
                if (m == nullptr) continue;
                if (m->halting) {
                    m->Decref();
                    // Cleared so that finish does not call StopSource for a source that has
                    // already ended.
                    sourceRunning = false;
                    std::lock_guard<std::mutex> hold(failureLock_);
                    if (failure_ != nullptr) {
                        // Ownership moves to this local, so the destructor will not delete an
                        // error that is about to be thrown.
                        failed = failure_;
                        failure_ = nullptr;
                        stopped = true;
                    }
                    break;
                }
                if (!m->frame) {
                    Consume(m);
                    continue;
                }
                APFrame& f = *m->frame;
                if (trimDur > 0 && f.pts > mfd_ticks(rate, trimDur)) {
                    quarlo::census_left_out(graph, m, kMfdTrimmed);
                    m->Decref();
                    // The source still counts as running, so finish stops it and enters the rest
                    // of its output under this reason.
                    stoppedFor = kMfdTrimmed;
                    stopped = true;
                    break;
                }
                if (f.pts < entry.trimStart) {
                    quarlo::census_left_out(graph, m, kMfdTrimmed);
                    m->Decref();
                    continue;
                }
                kept = true;
                // The trim comes off before the offset goes on, so in between the time is relative
                // to the start of the kept part. With a trim start of 480000 and an offset of
                // 960000, a frame at 480512 becomes 512 and ends at 960512.
                f.pts -= entry.trimStart;
                f.dts -= entry.trimStart;
                if (firstAudio && m->IsAudio()) {
                    // Audio that starts late is preceded by silence, so the joined audio has no
                    // hole: in the example above, 512 samples from 960000.
                    if (f.pts > 0) PutSilence(fileOffset, f.pts);
                    firstAudio = false;
                }
                f.pts += fileOffset;
                f.dts += fileOffset;
                Consume(m);
            }
            if (stopped) break;
            // An untrimmed source that gives no frames is accepted; a trimmed one is an error, as
            // its trim lies past the end of the source.
            if (!kept && !entry.trim.empty()) {
                QZ_FAIL("UMF entry %zu (%s): trim %s selects nothing: the source ends before it starts", k + 1,
                        entry.name.c_str(), entry.trim.c_str());
            }
            PadAudioToVideoEnd();
            // Must follow the padding, which has moved the end of the audio at least as far as the
            // end of the video.
            fileOffset = nextAudioPts;
        }
    } catch (...) {
        // The runner thread uses this object and its queues, so it is ended before the error
        // leaves.
        finish();
        throw;
    }
    finish();
    // Thrown only after the runner is joined. In that case no halting message is put; it goes out
    // when the entries are done, the trim ends the programme or the input asks for a stop.
    if (failed != nullptr) throw failed;
    Put(ShutdownMessage());
}
