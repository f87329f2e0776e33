// The export writer. The media data is copied once: into the temporary file
// while frames arrive, then behind the headers; only the sample tables are
// kept in memory.
#include "mp4/mp4_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include <algorithm>
#include <filesystem>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/exception.h"
#include "core/utils.h"
#include "graph/graphmessage.h"
#include "media/aplofile.h"
#include "media/h264.h"
#include "mp4/iso14496.h"
#include "mp4/sample_atoms.h"
#include "streams/adtsout.h"

namespace {

constexpr uint64_t kMP4WriterCopyBlock = 0x80000;  // 512 KiB
constexpr uint32_t kMP4WriterAudioDelta = 1024;     // AAC samples per frame

// Releases the message in hand however its handling ends.
struct MP4WriterRelease {
    GraphMessage* m;
    ~MP4WriterRelease() { m->Decref(); }
};

// Writes all n bytes at the file's position; false on any failure.
bool mp4writer_write_all(int fd, void const* p, size_t n) {
    auto const* b = static_cast<unsigned char const*>(p);
    while (n > 0) {
        ssize_t w = ::write(fd, b, n);
        // A signal may interrupt the call before any byte is written, so the same range is tried
        // again. A short write is no error either: the pointer and the count move on by what was
        // taken.
        if (w < 0 && errno == EINTR) continue;
        // A result of zero also ends the loop, which would otherwise spin without progress.
        if (w <= 0) return false;
        b += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// A child appended to a container, returned for further children.
template <class C, class T>
T* mp4writer_add(C* parent, T* child) {
    parent->children.push_back(child);
    return child;
}

// Each track needs a data reference for its sample description to point at. The single 'url '
// entry carries flag 1, so no location has to be given.
ContainerAtom* mp4writer_dinf() {
    auto* dinf = new ContainerAtom(FourCC("dinf"));
    auto* dref = mp4writer_add(dinf, new DREFAtom());
    dref->children.push_back(new URLAtom());
    return dinf;
}

// A plain file name: no folder part and not a reference to a folder.
bool mp4writer_plain_name(std::string const& s) {
    // An empty name passes this test; Init checks for that case first and falls back to fixed
    // names.
    return s.find('/') == std::string::npos && s != "." && s != "..";
}

// Reads errno as it stands, so call it before any other system call can overwrite the cause.
std::string mp4writer_errno_text() { return std::strerror(errno); }

// An owned copy of a view into the codec description's bytes.
std::shared_ptr<Buffer> mp4writer_owned(std::shared_ptr<Buffer> const& view) {
    auto b = std::make_shared<Buffer>(static_cast<size_t>(view->size));
    // The parameter sets are needed until the headers are built in Cleanup, long after the message
    // that brought them was released, so the bytes are copied.
    if (view->size > 0) std::memcpy(b->data, view->data, view->size);
    return b;
}

}  // namespace

// ---------------------------------------------------------------- headers

MP4WriterHeaders BuildMP4WriterHeaders(MP4WriterTables& t) {
    // Builds 'ftyp' and the 'moov' tree, measures them, settles the width of the chunk offsets and
    // fills in their base last. The size, sync and offset boxes point into t, so t must outlive
    // the result, and destroying the result empties the size and sync lists.
    MP4WriterHeaders h;
    // The track lasts as long as its samples do: the table also holds the
    // last picture's duration, which the span of decode times leaves out.
    int64_t const span = t.lastVideoDts - t.firstVideoDts - t.gapTotal;
    // The table's total is preferred. Three pictures at 0, 3003 and 6006 with a last duration of
    // 3003 total 9009 ticks, while the span gives just 6006. The span is the fallback, with
    // cut-out gaps removed, and a span that is not positive counts as zero.
    uint64_t const videoTicks = t.videoFrames == 0 ? 0 : t.videoStts.total > 0 ? t.videoStts.total
                                                      : span > 0                ? static_cast<uint64_t>(span)
                                                                                : 0;
    // Rounds down to whole milliseconds: 9009 ticks become 100 ms.
    uint64_t const videoMs = videoTicks * 1000 / 90000;
    log("[MP4Writer] Video Duration Estimate: %fs\n", videoMs / 1000.0);
    uint32_t const rate = t.actualRate;
    // Audio length comes from the number of frames and not from their times: 469 frames are 480256
    // samples, which at 48000 Hz is 10005 ms.
    uint64_t const audioTicks = t.audioFrames * kMP4WriterAudioDelta;
    uint64_t const audioMs = rate > 0 ? audioTicks * 1000 / rate : 0;
    // The sample entry cannot be built without both parameter sets. parse_avcc merely logs a bad
    // description, so this is where the export stops.
    if (t.videoFrames > 0 && (!t.sps || !t.pps)) {
        throw new Error("[MP4Writer] No H.264 parameter sets (avcC extradata) came with the %llu video frames",
                        static_cast<unsigned long long>(t.videoFrames));
    }
    if (t.audioFrames > 0 && rate == 0) throw new Error("[MP4Writer] The audio sample rate is unknown");

    h.ftyp = std::make_unique<FTYPAtom>(FourCC("iso2"), 512, FourCC("isom"), FourCC("iso2"), FourCC("avc1"),
                                        FourCC("mp41"));
    h.moov = std::make_unique<MOOVAtom>();
    // A reported duration past the 63-bit range of milliseconds is the longest
    // there is (readers take the field as signed).
    double const reportedMs = t.duration * 1000;
    // The movie lasts as long as its longest track's samples: the source's
    // announced length (a playlist's EXTINF sum) may be wrong. Only without
    // any sample does the announced length stand.
    uint64_t const movieMs = std::max(videoMs, audioMs) > 0      ? std::max(videoMs, audioMs)
                             : !(t.duration > 0)                  ? 0
                             : reportedMs < 9223372036854775808.0 ? static_cast<uint64_t>(reportedMs)
                                                                 : uint64_t(INT64_MAX);
    // The timescale of 1000 is why track headers and edit durations are given in milliseconds. The
    // next track ID is 3 because video takes 1 and audio 2, even when just one of them is present.
    mp4writer_add(h.moov.get(), new MVHDAtom(1000, movieMs, 3));
    auto* iods = mp4writer_add(h.moov.get(), new IODSAtom());
    static unsigned char const kIods[9] = {0x10, 0x07, 0x00, 0x4F, 0xFF, 0xFF, 0x29, 0x15, 0xFF};
    std::memcpy(iods->data, kIods, sizeof kIods);

    // Collects the chunk-offset boxes of both tracks, whose width and base can be set only once
    // the whole header is known.
    std::vector<STCOAtom*> offsets;
    if (t.videoFrames > 0) {
        auto* trak = mp4writer_add(h.moov.get(), new ContainerAtom(FourCC("trak")));
        // The video is shown from its first picture's time (its first
        // composition offset), as far after the audio's start as it was in
        // the source: an empty edit for that wait, or, for video that began
        // before the audio, an edit that skips what came before. The host's
        // edit offset skips that much more of the video.
        int64_t const wait = std::max<int64_t>(0, t.videoDelay);
        // In 90 kHz ticks. With a first composition offset of 6006, video starting 9000 ticks
        // before the audio and a host offset of 500 ms, this is 6006 + 9000 + 45000 = 60006. When
        // the video starts later instead, the middle term is 0 and the wait becomes the empty
        // edit.
        int64_t const mediaTime = int64_t(t.firstVideoCts) + std::max<int64_t>(0, -t.videoDelay) +
                                  int64_t(t.editOffsetMs > 0 ? t.editOffsetMs : 0) * 90;
        // Adding 45 rounds to the nearest millisecond: 134 ticks give 1 ms, 135 give 2 ms.
        uint64_t const emptyMs = static_cast<uint64_t>((wait + 45) / 90);
        // Flags 3 mark the track as enabled and used in the movie. The duration includes the empty
        // edit, unlike the media header below, which counts just the samples in 90 kHz ticks.
        mp4writer_add(trak, new TKHDAtom(1, 3, videoMs + emptyMs, t.width, t.height, 0));
        // A track that starts at once with its first sample needs no edit list.
        if (mediaTime != 0 || emptyMs > 0) {
            dlog("*** ADDING ELST ATOM ***");
            auto* elst = new ELSTAtom();
            // Edits play in list order, so the wait has to be added before the edit that shows the
            // video.
            if (emptyMs > 0) {
                ELSTEntry empty;
                empty.segment_duration = emptyMs;
                empty.media_time = -1;
                elst->AddEntry(empty);
            }
            ELSTEntry e;
            // The two fields use different clocks: the length is in movie milliseconds, the start
            // in the track's 90 kHz ticks.
            e.segment_duration = videoMs;
            e.media_time = mediaTime;
            elst->AddEntry(e);
            mp4writer_add(trak, new EDTSAtom(elst));
        }
        auto* mdia = mp4writer_add(trak, new ContainerAtom(FourCC("mdia")));
        mp4writer_add(mdia, new MDHDAtom(videoTicks, 90000));
        mp4writer_add(mdia, new HDLRAtom(FourCC("vide"), "VideoHandler"));
        auto* minf = mp4writer_add(mdia, new ContainerAtom(FourCC("minf")));
        mp4writer_add(minf, new VMHDAtom(1));
        mp4writer_add(minf, mp4writer_dinf());
        auto* stbl = mp4writer_add(minf, new ContainerAtom(FourCC("stbl")));
        auto* stsd = mp4writer_add(stbl, new STSDAtom());
        stsd->children.push_back(new AVCSampleEntryAtom(
            static_cast<unsigned short>(t.width), static_cast<unsigned short>(t.height),
            new AVCCAtom(t.avcProfile, t.avcCompatibility, t.avcLevel, t.nalLengthSize, t.sps, t.pps)));
        log("[MP4Writer] [STTS] Adding %lu Entries | Total Frames: %u | Total = %llu  | Duration %f",
            static_cast<unsigned long>(t.videoStts.runs.size()), static_cast<unsigned>(t.videoStts.sample_count),
            static_cast<unsigned long long>(t.videoStts.total), t.videoStts.total / 90000.0);
        mp4writer_add(stbl, new STTSAtom(t.videoStts));
        mp4writer_add(stbl, new CTTSAtom(t.videoCtts));
        mp4writer_add(stbl, new STSSAtom(&t.videoKeys));
        // One entry covers the whole track: from chunk 1 on, one sample per chunk with sample
        // description 1. This holds because the consume methods record one offset for each frame,
        // which lets audio and video lie in the file in order of arrival.
        mp4writer_add(stbl, new STSCAtom())->AddEntry({1, 1, 1});
        mp4writer_add(stbl, new STSZAtom(&t.videoSizes));
        offsets.push_back(mp4writer_add(stbl, new STCOAtom(&t.videoOffsets)));
    }
    if (t.audioFrames > 0) {
        log("[MP4Writer] Audio Duration: %f vs Media Duration: %f", double(audioTicks) / rate, audioMs / 1000.0);
        auto* trak = mp4writer_add(h.moov.get(), new ContainerAtom(FourCC("trak")));
        // Volume 0x0100 is 1.0 in 8.8 format; the video track above has 0.
        mp4writer_add(trak, new TKHDAtom(2, 1, audioMs, 0, 0, 0x0100));
        auto* mdia = mp4writer_add(trak, new ContainerAtom(FourCC("mdia")));
        mp4writer_add(mdia, new MDHDAtom(audioTicks, rate));
        mp4writer_add(mdia, new HDLRAtom(FourCC("soun"), "SoundHandler"));
        auto* minf = mp4writer_add(mdia, new ContainerAtom(FourCC("minf")));
        mp4writer_add(minf, new SMHDAtom());
        mp4writer_add(minf, mp4writer_dinf());
        auto* stbl = mp4writer_add(minf, new ContainerAtom(FourCC("stbl")));
        auto* stsd = mp4writer_add(stbl, new STSDAtom());
        std::shared_ptr<ESDSAtom> esds;
        try {
            esds = std::make_shared<ESDSAtom>(rate, 2, 2);
        } catch (std::out_of_range const&) {
            throw new Error("[MP4Writer] An AAC sample rate of %u Hz cannot be described in 'esds'", rate);
        }
        stsd->children.push_back(new AudioSampleAtom(2, 16, rate, esds));
        auto* stts = mp4writer_add(stbl, new STTSAtom());
        // A single run gives each frame 1024 samples. The differences gathered in audioDeltas_ are
        // used for logging and do not reach this table.
        stts->AddEntries(static_cast<unsigned long>(t.audioFrames), kMP4WriterAudioDelta);
        log("[MP4Writer] Audio Sample Duration: %f\n", double(kMP4WriterAudioDelta));
        mp4writer_add(stbl, new STSCAtom())->AddEntry({1, 1, 1});
        mp4writer_add(stbl, new STSZAtom(&t.audioSizes));
        offsets.push_back(mp4writer_add(stbl, new STCOAtom(&t.audioOffsets)));
    }
    log("[MP4Writer] [Headers] Finished Creation\n");

    // A 32-bit box size includes its own 8 bytes, so 0xFFFFFFF7 media bytes still fit and
    // 0xFFFFFFF8 do not. The value has to match the header that write_file produces, or the chunk
    // offsets would be off by eight.
    h.mdatHeaderSize = t.mediaBytes >= 0xFFFFFFF8ull ? 16 : 8;
    // Absolute offsets are the recorded ones plus the header size, which
    // itself grows by 4 bytes per chunk when the tables turn 'co64'.
    uint64_t lastOffset = 0;
    for (auto const* list : {&t.videoOffsets, &t.audioOffsets}) {
        // Offsets are recorded as the media data grows, so the last entry of each list is its
        // largest.
        if (!list->empty()) lastOffset = std::max(lastOffset, list->back());
    }
    auto widen = [&] {
        h.wideOffsets = true;
        for (auto* stco : offsets) stco->SetBoxType(FourCC("co64"));
    };
    // Media data this long settles the question before anything is measured.
    if (t.mediaBytes > 0x100000000ull || lastOffset > 0xFFFFFFFFull) widen();
    h.headerSize = h.ftyp->Size() + h.moov->Size();
    // The header itself can push the last chunk over the limit: offset 0xFFFFFF00 with 1000 bytes
    // of header and 8 of 'mdat' passes 32 bits. The header is then measured again, because its
    // offset entries grew from 4 to 8 bytes. One repeat is enough, as nothing is wider than
    // 'co64'.
    if (!h.wideOffsets && h.headerSize + h.mdatHeaderSize + lastOffset > 0xFFFFFFFFull) {
        widen();
        h.headerSize = h.ftyp->Size() + h.moov->Size();
    }
    log("[MP4Writer] Header Size: %lu", static_cast<unsigned long>(h.headerSize));
    // Set after the last measurement, which it does not affect, since entry widths are fixed by
    // now. With 5000 header bytes and 8 for 'mdat', recorded offset 0 becomes 5008.
    for (auto* stco : offsets) stco->base_offset = static_cast<uint32_t>(h.headerSize + h.mdatHeaderSize);
    return h;
}

// ---------------------------------------------------------------- component

MP4Writer::MP4Writer(int edit_offset_ms) : TrackSync("Mux") { t_.editOffsetMs = edit_offset_ms; }

MP4Writer::~MP4Writer() { close_files(); }

// Keeps the two keys that name the files and passes the others to the base class. A null value
// clears the setting. A change takes effect at the next Init, which copies both values under the
// same lock.
void MP4Writer::SetStr(char const* key, char const* value) {
    if (key == nullptr) return;
    std::string const k = key;
    if (k == "mp4_writer_output_prefix" || k == "export_folder") {
        ScopeLock guard(lock);
        (k == "export_folder" ? folder_ : prefix_) = value != nullptr ? value : "";
        return;
    }
    TrackSync::SetStr(key, value);
}

// Folder "/a" and prefix "clip" give "/a/clip.tmp" here and "/a/clip.mp4" from OutputPath, so the
// two files cannot collide.
std::string MP4Writer::TempPath(std::string const& folder, std::string const& prefix) {
    return folder + "/" + (prefix.empty() ? std::string("quarlo_export") : prefix + ".tmp");
}

std::string MP4Writer::OutputPath(std::string const& folder, std::string const& prefix) {
    return folder + "/" + (prefix.empty() ? std::string("output.mp4") : prefix + ".mp4");
}

std::string MP4Writer::temp_path() const { return tempPath_; }
std::string MP4Writer::output_path() const { return outPath_; }

// Starts a run from empty tables and ends with both files open, which Cleanup later takes as the
// sign that Init succeeded. Without a graph the duration, picture size and rate keep their
// defaults.
void MP4Writer::Init() {
    if (graph != nullptr) TrackSync::Init();
    // The edit offset comes from the constructor, so it is carried over while the rest of the
    // tables is reset.
    int const editOffset = t_.editOffsetMs;
    t_ = MP4WriterTables();
    t_.editOffsetMs = editOffset;
    audioStartKnown_ = videoStartKnown_ = false;
    if (graph != nullptr) {
        t_.duration = graph->QueryDouble("duration", 0.0);
        t_.width = static_cast<uint32_t>(graph->QueryInt("width", 0));
        t_.height = static_cast<uint32_t>(graph->QueryInt("height", 0));
        t_.reportedRate = static_cast<uint32_t>(graph->QueryInt("sampleRate", 0));
        log("[MP4Writer] duration:%f | resolution:%dx%d | video samples:%d | sample rate:%d", t_.duration,
            int(t_.width), int(t_.height), int(graph->QueryInt("video_samples", 0)), int(t_.reportedRate));
    }
    // The reported rate is provisional: the first audio frame may replace it in consume_audio.
    t_.actualRate = t_.reportedRate;
    rateKnown_ = false;
    prevVideoDts_ = 0;
    prevVideoDelta_ = 0;
    audioDeltas_ = STTSAtom();

    // Copied under the lock so that the slow file work below runs without it.
    std::string folder, prefix;
    {
        ScopeLock guard(lock);
        folder = folder_;
        prefix = prefix_;
    }
    // A prefix such as "../x" would place the files outside the chosen folder.
    if (!prefix.empty() && !mp4writer_plain_name(prefix)) {
        throw new Error("[MP4Writer] The output prefix \"%s\" is not a plain file name", prefix.c_str());
    }
    if (folder.empty()) {
        // A folder of this job's own: fixed names in a shared folder would
        // let two exports, or anyone who can write there, meet our files.
        char const* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quarlo_export.XXXXXX";
        // mkdtemp replaces the X's in place, so templ holds the real folder name afterwards.
        if (mkdtemp(templ.data()) == nullptr) {
            throw new Error("IO Error: Failed to create an export folder [%s]: %s", templ.c_str(),
                            mp4writer_errno_text().c_str());
        }
        folder = templ;
        // Remembering the folder marks it as the writer's own; remove_own_folder leaves a folder
        // chosen by the host alone.
        ownFolder_ = folder;
        {
            ScopeLock guard(lock);
            folder_ = folder;
        }
        // Publishes the new folder on the graph, because no one else knows its generated name.
        if (graph != nullptr) graph->SetStr("export_folder", folder.c_str());
    }
    tempPath_ = TempPath(folder, prefix);
    outPath_ = OutputPath(folder, prefix);

    // Closes descriptors left from an earlier Init before they are overwritten.
    close_files();
    // Opened for reading too, because write_file copies the data back out of it. O_TRUNC drops
    // leftovers of an earlier run, O_NOFOLLOW refuses a symbolic link in the file's place, and
    // mode 0600 limits access to the owner.
    tempFd_ = ::open(tempPath_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (tempFd_ < 0) {
        remove_own_folder();
        throw new Error("IO Error: Failed to Open Temp File [%s]: %s", tempPath_.c_str(),
                        mp4writer_errno_text().c_str());
    }
    outFd_ = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (outFd_ < 0) {
        // The reason is taken first, because closing and unlinking may change errno.
        std::string const reason = mp4writer_errno_text();
        close_files();
        ::unlink(tempPath_.c_str());
        remove_own_folder();
        throw new Error("IO Error: Faled to Open Output File [%s]: %s", outPath_.c_str(), reason.c_str());
    }
    log("Using %s", tempPath_.c_str());
}

// Takes over the message's reference and gives it back on each path, including a throw. Messages
// without a frame, captions and timed metadata are dropped; any other frame without an audio or
// video description is an error.
void MP4Writer::Consume(GraphMessage* m) {
    MP4WriterRelease release{m};
    if (!m->frame) return;
    if (m->IsAudio()) {
        consume_audio(m);
    } else if (m->IsVideo()) {
        consume_video(m);
    } else if (!m->IsCaption() && !m->IsTimedMetadata()) {
        throw new Error("[MP4Writer] A frame of media index %u came without an audio or video description",
                        unsigned(m->frame->mediaIndex));
    }
}

// Appends one AAC frame, without its ADTS header, to the temporary file and records its offset and
// size. The rate and the start time are settled from the earliest frames that give them.
void MP4Writer::consume_audio(GraphMessage* m) {
    APFrame const& f = *m->frame;
    if (m->ai->codecID != AV_CODEC_ID_AAC) {
        throw new Error("[MP4Writer] Audio codec %d is not AAC", int(m->ai->codecID));
    }
    unsigned char const* p = f.data.bytes();
    size_t const n = f.data.size();
    // The ADTS header is 7 bytes, 9 with its CRC; raw AAC frames have none.
    size_t header = 0;
    // Mask 0xF6 checks the rest of the sync word and the two layer bits, and ignores the MPEG
    // version and CRC bits. A second byte of 0xF1 means no CRC and 7 bytes, 0xF0 means a CRC and 9
    // bytes.
    if (n >= 7 && p[0] == 0xFF && (p[1] & 0xF6) == 0xF0) header = (p[1] & 1) != 0 ? 7 : 9;
    // Reached by a frame of 7 or 8 bytes that announces a CRC; without this check the subtraction
    // below would wrap.
    if (n < header) throw new Error("[MP4Writer] Audio frame of %zu bytes is shorter than its ADTS header", n);
    // Decided once, on the first audio frame: a rate in the ADTS header wins over the reported
    // one, and the codec description is used when neither gives a rate.
    if (!rateKnown_) {
        rateKnown_ = true;
        ADTSInfo info;
        info.sampleRate = t_.reportedRate;
        if (header > 0 && ParseADTS(p, n, &info) && info.sampleRate != 0 && info.sampleRate != t_.reportedRate) {
            dlog("[MP4Writer] *** SAMPLE RATE from ADTS Differs From Reported Value  %u vs %u ***", t_.reportedRate,
                 info.sampleRate);
            t_.actualRate = info.sampleRate;
        }
        if (t_.actualRate == 0) t_.actualRate = m->ai->sampleRate;
    }
    size_t const size = n - header;
    // The offset is the media size before this frame, counted from the start of the media data.
    // The final position is formed when the headers are built, through base_offset.
    t_.audioOffsets.push_back(t_.mediaBytes);
    t_.audioSizes.push_back(static_cast<uint32_t>(size));
    if (!mp4writer_write_all(tempFd_, p + header, size)) {
        throw new Error("IO Error: Failed to write to the temp file [%s]: %s", tempPath_.c_str(),
                        mp4writer_errno_text().c_str());
    }
    t_.mediaBytes += size;
    if (t_.audioFrames > 0) audioDeltas_.AddEntry(static_cast<uint32_t>(f.pts - lastAudioPts_));
    if (t_.audioFrames == 0) firstAudioPts_ = f.pts;
    // Frame times count in samples, so a start can be worked out only when the rate is known. At
    // 48000 Hz, a time of 48000 becomes 90000 ticks.
    if (!audioStartKnown_ && m->ai->sampleRate > 0) {
        audioStartKnown_ = true;
        audioStart90_ = m->GetPts().get(90000);
    }
    lastAudioPts_ = f.pts;
    ++t_.audioFrames;
    if (graph != nullptr && m->ai->sampleRate > 0) {
        long long const rate = m->ai->sampleRate;
        // A frame without a duration of its own is counted as 1024 samples.
        long long const us =
            quarlo::MediaCensus::audio_units(f.dur > 0 ? static_cast<long long>(f.dur) : kMP4WriterAudioDelta, rate);
        long long const from = quarlo::Time(f.pts, rate).get(1000000);
        graph->census_.add_out(f.mediaIndex, us, quarlo::MediaCensus::At{from, from + us, true});
    }
}

void MP4Writer::consume_video(GraphMessage* m) {
    APFrame const& f = *m->frame;
    if (m->vi->codecID != AV_CODEC_ID_H264) {
        throw new Error("[MP4Writer] Video codec %d is not H.264", int(m->vi->codecID));
    }
    bool const key = (f.flags & AP_FRAME_KEY) != 0;
    // The transport stream's own 90 kHz times when the source kept them.
    int64_t pts = 0, dts = 0;
    // Both times must be present: mixing one of them with the frame's own clock would give a
    // meaningless composition offset.
    bool const tsTimes = f.props.isObject() && f.props.isMember("tspts") && f.props.isMember("tsdts");
    if (tsTimes) {
        pts = f.props["tspts"].asInt64();
        dts = f.props["tsdts"].asInt64();
    } else {
        // The frame's own times run on the audio clock, so without a rate they cannot be converted
        // to 90 kHz.
        if (!m->ai || m->ai->sampleRate == 0) {
            throw new Error("[MP4Writer] Video frame %llu has neither 90 kHz times nor an audio clock to time it",
                            static_cast<unsigned long long>(t_.videoFrames + 1));
        }
        pts = m->GetPts().get(90000);
        dts = m->GetDts().get(90000);
    }
    // The 90 kHz times of the stream may run on another clock than the audio:
    // the frame's own times (on the audio's clock) place the video.
    if (!videoStartKnown_ && m->ai && m->ai->sampleRate > 0) {
        videoStartKnown_ = true;
        videoStart90_ = m->GetPts().get(90000);
    }
    // Sync samples are numbered from 1, and the counter has not yet moved past this frame.
    if (key) t_.videoKeys.push_back(static_cast<uint32_t>(t_.videoFrames + 1));
    // A picture's duration is known only when the next one arrives, so each frame adds the entry
    // of the one before it. The table stays one entry short until finalise_timing.
    if (t_.videoFrames > 0) {
        // The difference is unsigned, so a decode time that jumps backwards becomes a huge value
        // and, on a key frame, is handled as a break too; gapTotal then takes a negative amount.
        uint64_t delta = static_cast<uint64_t>(dts - prevVideoDts_);
        // After pictures 3003 ticks apart the limit is 12012. A key frame that comes 903003 ticks
        // later is entered as 3003, and the other 900000 go to gapTotal.
        if (key && delta > 4ull * prevVideoDelta_) {
            // The edge of a break cut out of the source: the pictures on
            // either side follow each other in the file.
            log("\n***V [AD BREAK] | pts:%lld | vpts:%lld | dts:%lld | flags: %d | delta: %lld\n",
                static_cast<long long>(f.pts), static_cast<long long>(pts), static_cast<long long>(dts),
                int(f.flags), static_cast<long long>(delta));
            // Only the time beyond one picture was cut out: the picture
            // before the cut keeps its duration in the file and in V.
            t_.gapTotal += static_cast<int64_t>(delta - prevVideoDelta_);
            delta = prevVideoDelta_;
        }
        t_.videoStts.AddEntry(static_cast<uint32_t>(delta));
        prevVideoDelta_ = static_cast<uint32_t>(delta);
    } else {
        t_.firstVideoDts = dts;
        // A picture shown before its decode time would give a negative start, which is held at
        // zero.
        firstVideoCts_ = static_cast<uint32_t>(std::max<int64_t>(0, pts - dts));
    }
    // Added for the first frame as well, so this table has one entry per picture and needs no
    // completion at the end.
    t_.videoCtts.AddEntry(static_cast<uint32_t>(pts - dts));
    prevVideoDts_ = dts;
    t_.lastVideoDts = dts;

    // The frame is stored unchanged, so its NAL units must already have the length prefixes that
    // the codec description announces.
    size_t const n = f.data.size();
    t_.videoOffsets.push_back(t_.mediaBytes);
    t_.videoSizes.push_back(static_cast<uint32_t>(n));
    if (!mp4writer_write_all(tempFd_, f.data.bytes(), n)) {
        throw new Error("IO Error: Failed to write to the temp file [%s]: %s", tempPath_.c_str(),
                        mp4writer_errno_text().c_str());
    }
    t_.mediaBytes += n;
    ++t_.videoFrames;
    if (graph != nullptr) graph->census_.add_out(f.mediaIndex, 1, quarlo::census_at(m));
    // Tried again with each frame until a description yields both parameter sets.
    if (!t_.sps) parse_avcc(*m->vi);
}

// Reads the avcC record and stores its values together at the end, so a record that is rejected
// part way leaves the tables as they were.
void MP4Writer::parse_avcc(APVideoCodecInfo const& vi) {
    if (vi.extradata.empty()) return;
    Bits bits(vi.extradata.data_);
    // The record starts with version 1. Parameter sets in start-code form begin with a zero byte
    // and are turned away here.
    if (bits.read_bits(8) != 1) {
        elog("INVALID AVCC extradata ");
        return;
    }
    uint8_t const profile = static_cast<uint8_t>(bits.read_bits(8));
    uint8_t const compat = static_cast<uint8_t>(bits.read_bits(8));
    uint8_t const level = static_cast<uint8_t>(bits.read_bits(8));
    bits.read_bits(6);
    // The two bits hold the prefix length minus one: 3 means NAL units with 4-byte lengths.
    uint8_t const nalSize = static_cast<uint8_t>(bits.read_bits(2) + 1);
    log("[MP4Writer] avc profile:%u compat:%u level:%u | nalu size: %u", profile, compat, level, nalSize);
    std::shared_ptr<Buffer> sps, pps;
    // The count is in the low five bits: 0xE1 means one set.
    unsigned const spsCount = static_cast<unsigned>(bits.read_bits(8) & 0x1F);
    // Each set has to be read past to reach the picture parameter sets behind them, although just
    // the first is kept.
    for (unsigned i = 0; i < spsCount; ++i) {
        auto one = bits.read_string(bits.read_bits(16));
        if (!sps) sps = mp4writer_owned(one);
    }
    unsigned const ppsCount = static_cast<unsigned>(bits.read_bits(8));
    if (ppsCount > 0) pps = mp4writer_owned(bits.read_string(bits.read_bits(16)));
    if (!sps || !pps) {
        elog("[MP4Writer] avcC without SPS or PPS (%u, %u)", spsCount, ppsCount);
        return;
    }
    dlog("[MP4Writer] SPS: [%05lu] %s", static_cast<unsigned long>(sps->size),
         quarlo::to_hex(sps->data, sps->size).c_str());
    dlog("[MP4Writer] PPS: [%05lu] %s", static_cast<unsigned long>(pps->size),
         quarlo::to_hex(pps->data, pps->size).c_str());
    // Diagnostics only: what the stream says about itself.
    if (sps->size > 1) {
        // Drops the 0x03 bytes that the encoder inserts after two zero bytes, as the parser needs
        // the plain bits. The stored set keeps them, because the file holds NAL units in their
        // escaped form.
        auto clean = h264_remove_emulation(sps->data, static_cast<int>(sps->size));
        dlog("[MP4Writer] SPS (after 0x03 removal): [%05lu] %s", static_cast<unsigned long>(clean->size),
             quarlo::to_hex(clean->data, clean->size).c_str());
        try {
            Bits reader(clean);
            reader.read_bits(8);  // NAL header
            SPS parsed;
            parsed.Parse(&reader);
            parsed.Log();
            dlog("[MP4Writer][sps] resolution: %ux%u (macroblocks)", parsed.pic_width_in_mbs_minus1 + 1,
                 parsed.pic_height_in_map_units_minus1 + 1);
        } catch (Error* e) {
            dlog("[MP4Writer][sps] not parsed: %s", e->what());
            // Errors are thrown as pointers, so whoever catches one and does not pass it on has to
            // delete it.
            delete e;
        } catch (std::exception const& x) {
            dlog("[MP4Writer][sps] not parsed: %s", x.what());
        }
    }
    t_.avcProfile = profile;
    t_.avcCompatibility = compat;
    t_.avcLevel = level;
    t_.nalLengthSize = nalSize;
    t_.sps = sps;
    t_.pps = pps;
}

// Nothing is written to the output here: the headers come first in the file and depend on each
// frame's size, so they wait for Cleanup.
void MP4Writer::Flush() { log("MP4Writer::Flush"); }

// Completes the video tables after the last frame and before write_file uses them. It must run
// once per export, because a second call would add another last duration.
void MP4Writer::finalise_timing() {
    // Positive when the video starts later: starts of 90000 and 81000 give 9000 ticks, a wait of
    // 100 ms. If either start is unknown, the default delay stays.
    if (audioStartKnown_ && videoStartKnown_) t_.videoDelay = videoStart90_ - audioStart90_;
    t_.firstVideoCts = firstVideoCts_;
    if (!t_.videoStts.runs.empty()) {
        if (prevVideoDelta_ >= 1) {
            // No picture follows the last one, so it gets the duration of the one before.
            t_.videoStts.AddEntry(prevVideoDelta_);
            log("[MP4Writer] [Video] finalize Video STTS: %u  |  %lld", prevVideoDelta_,
                static_cast<long long>(t_.lastVideoDts));
        } else {
            dlog("[MP4Writer] [Video] *** LAST PTS Delta == 0");
        }
    } else if (t_.videoFrames == 1) {
        // A single picture still needs a duration to be shown at all.
        t_.videoStts.AddEntry(3003);
    }
    double const D = t_.duration;
    double T = t_.videoStts.total / 90000.0;
    // Without a reported duration there is nothing to measure the tables against.
    if (D > 0 && T / D > 1.5) {
        log("[MP4Writer] [Video] WARNING: Video frame durations appears to be off, adjusting by %f\n", T / D);
        t_.videoStts.Rescale(D / T);
        t_.videoCtts.Rescale(D / T);
        T = t_.videoStts.total / 90000.0;
    }
    log("[MP4Writer] [Video] Total of STTS Entries to Reported Duration %f vs %f  frame count: %u vs %lld", T, D,
        static_cast<unsigned>(t_.videoStts.sample_count), static_cast<long long>(t_.videoFrames));
    if (t_.audioFrames > 1 && !audioDeltas_.runs.empty()) {
        log("[MP4Writer] [Audio] Total of STTS Entries to Reported Duration %f vs %f  frame count: %u vs %lld",
            t_.actualRate > 0 ? double(t_.audioFrames * kMP4WriterAudioDelta) / t_.actualRate : 0.0, D,
            static_cast<unsigned>(audioDeltas_.sample_count + 1), static_cast<long long>(t_.audioFrames));
    }
}

void MP4Writer::remove_own_folder() {
    // Empty when the host chose the folder or it was removed already.
    if (ownFolder_.empty()) return;
    // Only what this writer may have left there (the caption file beside
    // the MP4, then the folder itself once empty).
    std::error_code ignored;
    for (auto const& entry : std::filesystem::directory_iterator(ownFolder_, ignored)) {
        // remove deletes files and empty folders but not full ones. What cannot be removed stays,
        // and the error code keeps a failure from throwing during error handling.
        std::filesystem::remove(entry.path(), ignored);
    }
    std::filesystem::remove(ownFolder_, ignored);
    ownFolder_.clear();
}

void MP4Writer::close_files() {
    if (tempFd_ >= 0) ::close(tempFd_);
    if (outFd_ >= 0) ::close(outFd_);
    // Resetting to -1 lets Init, Cleanup and the destructor all call this without closing a
    // descriptor twice.
    tempFd_ = outFd_ = -1;
}

// Must be called right after the failed call, since the text comes from errno. The caller throws
// the result.
Error* MP4Writer::write_failure() const {
    return new Error("[MP4Writer] ERROR: *** Failed to Write Data to Output File [%s]: %s ***", outPath_.c_str(),
                     mp4writer_errno_text().c_str());
}

// Writes 'ftyp', 'moov', the 'mdat' header and then the media data. The chunk offsets were
// computed for exactly this order and these sizes, so nothing may be inserted between them.
void MP4Writer::write_file() {
    MP4WriterHeaders h = BuildMP4WriterHeaders(t_);
    for (Atom const* box : {static_cast<Atom const*>(h.ftyp.get()), static_cast<Atom const*>(h.moov.get())}) {
        std::vector<unsigned char> bytes(box->Size());
        Bits bits(bytes.data(), bytes.size());
        box->Serialize(&bits);
        if (!mp4writer_write_all(outFd_, bytes.data(), bytes.size())) {
            throw write_failure();
        }
    }
    log("\n[MP4Writer] Headers Complete\n");
    log("[MP4Writer] Creating MDAT Header\n");
    {
        MDATAtom mdat(t_.mediaBytes);
        // These bytes have to number mdatHeaderSize, on which the chunk offsets are based.
        std::vector<unsigned char> bytes(mdat.Size());
        Bits bits(bytes.data(), bytes.size());
        mdat.Serialize(&bits);
        if (!mp4writer_write_all(outFd_, bytes.data(), bytes.size())) {
            throw write_failure();
        }
    }
    log("[MP4Writer] Copying AV Data from temp storage to output file (data size: %lld)",
        static_cast<long long>(t_.mediaBytes));
    std::vector<unsigned char> block(kMP4WriterCopyBlock);
    uint64_t copied = 0;
    while (copied < t_.mediaBytes) {
        // The last block is cut to what remains: 1000000 bytes are copied as 524288 and 475712.
        size_t const want = static_cast<size_t>(std::min<uint64_t>(block.size(), t_.mediaBytes - copied));
        // pread takes its own offset, so it does not matter that the file position still stands at
        // the end after the frames were written.
        ssize_t const got = ::pread(tempFd_, block.data(), want, static_cast<off_t>(copied));
        if (got < 0 && errno == EINTR) continue;
        // Zero means that the temporary file ends before mediaBytes, so the loop could not finish.
        if (got <= 0) {
            throw new Error("[MP4Writer] ERROR: *** Failed to Read Data From Temp File (%ld vs %lu) [Read %llu of %llu] ***",
                            static_cast<long>(got), static_cast<unsigned long>(want),
                            static_cast<unsigned long long>(copied), static_cast<unsigned long long>(t_.mediaBytes));
        }
        if (!mp4writer_write_all(outFd_, block.data(), static_cast<size_t>(got))) {
            throw write_failure();
        }
        copied += static_cast<uint64_t>(got);
    }
    log("[MP4Writer] Data Written  %llu vs %llu", static_cast<unsigned long long>(copied),
        static_cast<unsigned long long>(t_.mediaBytes));
    // Brings out write errors that the system had put off. EINVAL is accepted because some kinds
    // of file cannot be synchronised.
    if (::fsync(outFd_) != 0 && errno != EINVAL) {
        throw write_failure();
    }
}

// Does the real export once all frames are in. An error is held back until the files are closed
// and the temporary file is removed, then thrown, so both outcomes take the same closing steps.
void MP4Writer::Cleanup() {
    log("\n[MP4Writer] ::Cleanup\n");
    TrackSync::Cleanup();
    log("\n[MP4Writer] duration:%f | resolution:%dx%d | video frames:%lld | audio blocks: %lld | sample rate:%d",
        t_.duration, int(t_.width), int(t_.height), static_cast<long long>(t_.videoFrames),
        static_cast<long long>(t_.audioFrames), int(t_.reportedRate));
    log("[MP4Writer] last audio pts: %lld  first:%lld", static_cast<long long>(lastAudioPts_),
        static_cast<long long>(firstAudioPts_));
    log("[MP4Writer] last video dts: %lld  delta: %u  first:%lld", static_cast<long long>(t_.lastVideoDts),
        prevVideoDelta_, static_cast<long long>(t_.firstVideoDts));
    if (tempFd_ < 0 || outFd_ < 0) return;  // Init did not open the files
    Error* failure = nullptr;
    try {
        if (t_.videoFrames == 0 && t_.audioFrames == 0) {
            throw new Error("[MP4Writer] No audio or video frame arrived: no file written");
        }
        // The job failed before this: what arrived is not the export.
        if (graph != nullptr && graph->has_errors()) throw new Error("[MP4Writer] The export failed: no file written");
        finalise_timing();
        // An edit that starts past the video would leave a file without a
        // picture: the host's offset is refused with its value.
        // Compared in the track's own 90 kHz ticks: a video of 19.9993 s takes
        // an offset of 19999 ms.
        uint64_t const videoTicks = t_.videoStts.total;
        // Checked after finalise_timing, because the total must include the last picture and any
        // rescaling. An offset of 1000 ms is 90000 ticks, so it needs a video of at least 90001.
        if (t_.videoFrames > 0 && t_.editOffsetMs > 0 && static_cast<uint64_t>(t_.editOffsetMs) * 90 >= videoTicks) {
            throw new Error("The edit offset of %d ms is outside the asset: its video lasts %.3f s", t_.editOffsetMs,
                            static_cast<double>(videoTicks) / 90000.0);
        }
        write_file();
    } catch (Error* e) {
        failure = e;
    }
    close_files();
    log("[MP4Writer] Output file closed\n");
    if (::unlink(tempPath_.c_str()) != 0) {
        // A leftover temporary file is reported but does not make a finished export fail.
        elog("[MP4Writer] ERROR: Failed to remove temp file %s\n", tempPath_.c_str());
        printf("[MP4Writer] ERROR: Failed to remove temp file %s\n", tempPath_.c_str());
    }
    log("[MP4Writer] Temp file closed\n");
    t_.sps.reset();
    t_.pps.reset();
    log("[MP4Writer] Cleaning up memory\n");
    if (failure != nullptr) {
        // A partial file would be uploaded as if it were the export.
        ::unlink(outPath_.c_str());
        // The folder goes only on failure; after a success it holds the exported file.
        remove_own_folder();
        throw failure;
    }
    log("[MP4Writer] Done!");
}
