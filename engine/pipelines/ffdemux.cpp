#include "pipelines/ffdemux.h"

#include "pipelines/ts_continuity.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/mathematics.h>
}

#include "core/exception.h"
#include "core/mem.h"
#include "core/monoclock.h"
#include "core/utils.h"
#include "graph/graphmessage.h"
#include "graph/mediaindexprovider.h"
#include "media/aplofile.h"
#include "media/audio_trim.h"
#include "media/ff_error.h"
#include "media/slicehelper.h"
#include "slicing/fake_audio_track.h"

std::map<Graph*, std::set<FFDemux*>> FFDEMUX_INSTANCES;

Lock& get_ffdemux_instance_mutex() {
    static Lock* mutex = new Lock();  // never destroyed: demuxers may end after static destruction began
    return *mutex;
}

namespace {

// Options of every open: a container must not make FFmpeg open other files
// through its data references, and a long analysis finds sparse streams.
AVDictionary* ffdemux_open_options() {
    AVDictionary* options = nullptr;
    av_dict_set(&options, "use_absolute_path", "1", 0);
    av_dict_set(&options, "analyzeduration", "60000000", 0);
    av_dict_set(&options, "probesize", "40000000", 0);
    return options;
}

// FFmpeg's interrupt callback: true once the demuxer's graph is aborted,
// so that a read or open waiting on a network peer ends at once.
int ffdemux_interrupted(void* self) {
    Graph const* g = static_cast<FFDemux const*>(self)->graph;
    return g != nullptr && g->aborting() ? 1 : 0;
}

}  // namespace

// A local file read through an I/O context of our own, so that the bytes of
// a transport stream are watched for breaks in its continuity as FFmpeg
// reads them.
struct FFDemuxWatchedIO {
    AVIOContext* inner = nullptr;  // the file
    AVIOContext* outer = nullptr;  // what the demuxer reads
    int64_t pos = 0;               // of the next byte outer gives
    bool inspect = true;           // off once the file is known not to be a transport stream
    quarlo::TsContinuity continuity;

    ~FFDemuxWatchedIO() {
        if (outer != nullptr) av_freep(&outer->buffer);
        avio_context_free(&outer);
        avio_closep(&inner);
    }
    static int read(void* opaque, uint8_t* buf, int size) {
        auto* self = static_cast<FFDemuxWatchedIO*>(opaque);
        int const n = avio_read(self->inner, buf, size);
        if (n <= 0) return n == 0 ? AVERROR_EOF : n;
        if (self->inspect) self->continuity.feed(self->pos, buf, static_cast<size_t>(n));
        self->pos += n;
        return n;
    }
    static int64_t seek(void* opaque, int64_t offset, int whence) {
        auto* self = static_cast<FFDemuxWatchedIO*>(opaque);
        if ((whence & AVSEEK_SIZE) != 0) return avio_size(self->inner);
        int64_t const at = avio_seek(self->inner, offset, whence & ~AVSEEK_FORCE);
        if (at >= 0) {
            self->pos = at;
            self->continuity.seeked(at);
        }
        return at;
    }
};

namespace {

// Opens path into *ctx (which may hold a context prepared by the caller);
// answers FFmpeg's code. Reads are interrupted when demux's graph is aborted.
// A local file is read through watched (made here) when it is given.
int ffdemux_open_input(AVFormatContext** ctx, char const* path, FFDemux* demux,
                       std::unique_ptr<FFDemuxWatchedIO>* watched = nullptr) {
    if (*ctx == nullptr && (*ctx = avformat_alloc_context()) == nullptr) return AVERROR(ENOMEM);
    if ((*ctx)->interrupt_callback.callback == nullptr) (*ctx)->interrupt_callback = {&ffdemux_interrupted, demux};
    std::string const p = path != nullptr ? path : "";
    bool const local = p.find("://") == std::string::npos;
    if (watched != nullptr && local && (*ctx)->pb == nullptr) {
        auto io = std::make_unique<FFDemuxWatchedIO>();
        int err = avio_open2(&io->inner, path, AVIO_FLAG_READ, &(*ctx)->interrupt_callback, nullptr);
        if (err < 0) {
            avformat_free_context(*ctx);
            *ctx = nullptr;
            return err;
        }
        constexpr int kBuffer = 1 << 16;
        auto* buffer = static_cast<unsigned char*>(av_malloc(kBuffer));
        io->outer = buffer != nullptr ? avio_alloc_context(buffer, kBuffer, 0, io.get(), &FFDemuxWatchedIO::read,
                                                           nullptr, &FFDemuxWatchedIO::seek)
                                      : nullptr;
        if (io->outer == nullptr) {
            av_free(buffer);
            avformat_free_context(*ctx);
            *ctx = nullptr;
            return AVERROR(ENOMEM);
        }
        (*ctx)->pb = io->outer;
        (*ctx)->flags |= AVFMT_FLAG_CUSTOM_IO;
        *watched = std::move(io);
    }
    AVDictionary* options = ffdemux_open_options();
    int const err = avformat_open_input(ctx, path, nullptr, &options);
    av_dict_free(&options);
    if (watched != nullptr && *watched) {
        // FFmpeg freed the context on failure; the I/O is ours to close.
        if (err < 0) watched->reset();
        else if ((*ctx)->iformat == nullptr || std::strcmp((*ctx)->iformat->name, "mpegts") != 0) (*watched)->inspect = false;
    }
    return err;
}

int64_t ffdemux_saturate(long double v) {
    if (v >= static_cast<long double>(INT64_MAX)) return INT64_MAX;
    if (v <= static_cast<long double>(INT64_MIN + 1)) return INT64_MIN + 1;
    return static_cast<int64_t>(v);
}

// value (in units of tb) as ticks of rate, rounded down; a missing value
// stays missing. Exact in integers and always rounded the same way: in
// floating point, and truncated toward zero, a time far from zero (a
// transport stream past its 2^33 wrap) or one crossing zero came out a tick
// off, and audio no longer followed on. The result is held in range, so
// damaged timestamps cannot overflow.
int64_t ffdemux_to_ticks(int64_t value, AVRational tb, uint32_t rate) {
    if (value == AV_NOPTS_VALUE || tb.den <= 0) return AV_NOPTS_VALUE;
    __int128 const scaled = static_cast<__int128>(value) * rate * tb.num;
    __int128 const ticks = scaled / tb.den - (scaled % tb.den < 0 ? 1 : 0);
    if (ticks >= INT64_MAX) return INT64_MAX;
    if (ticks <= INT64_MIN + 1) return INT64_MIN + 1;
    return static_cast<int64_t>(ticks);
}

// a + b held in range (present values only: the caller checks for missing).
int64_t ffdemux_add(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum == AV_NOPTS_VALUE ? INT64_MIN + 1 : sum;
    return b > 0 ? INT64_MAX : INT64_MIN + 1;
}

// True when a length-prefixed (MP4-style) H.264 sample holds an IDR slice.
bool ffdemux_avcc_has_idr(uint8_t const* p, size_t n, int lengthSize) {
    size_t at = 0;
    while (at + static_cast<size_t>(lengthSize) <= n) {
        uint64_t len = 0;
        for (int i = 0; i < lengthSize; ++i) len = (len << 8) | p[at + static_cast<size_t>(i)];
        at += static_cast<size_t>(lengthSize);
        if (len == 0 || len > n - at) return false;
        if ((p[at] & 0x1F) == 5) return true;
        at += static_cast<size_t>(len);
    }
    return false;
}

// The key-frame rule for H.264: the packet must hold an IDR slice, in
// whichever framing the stream uses (avcC extradata starts with version 1).
bool ffdemux_h264_key(AVCodecParameters const* par, AVPacket const* pkt) {
    if (par->extradata != nullptr && par->extradata_size >= 5 && par->extradata[0] == 1) {
        return ffdemux_avcc_has_idr(pkt->data, static_cast<size_t>(pkt->size), (par->extradata[4] & 3) + 1);
    }
    return IsIDRFrame(pkt->data, static_cast<size_t>(pkt->size));
}

// Rotation in whole degrees (0 to 359) from the stream's "rotate" entry or,
// as current FFmpeg exports it, from its display matrix; false when neither.
bool ffdemux_rotation(AVStream const* st, long long* degrees) {
    if (AVDictionaryEntry const* e = av_dict_get(st->metadata, "rotate", nullptr, 0)) {
        *degrees = quarlo::to_scalar<long long>(e->value);
        return true;
    }
    size_t size = 0;
    uint8_t const* matrix = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (matrix == nullptr || size < 9 * sizeof(int32_t)) return false;
    double const angle = -av_display_rotation_get(reinterpret_cast<int32_t const*>(matrix));
    if (std::isnan(angle)) return false;
    long long d = std::llround(angle) % 360;
    if (d < 0) d += 360;
    if (d == 0) return false;
    *degrees = d;
    return true;
}

uint16_t ffdemux_u16(long long v) { return static_cast<uint16_t>(v); }

// Sample aspect ratio terms that fit the record's 16-bit fields.
void ffdemux_set_aspect(APVideoCodecInfo& vi, long long num, long long den) {
    if (num > 0xFFFF || den > 0xFFFF) {
        int n = 0;
        int d = 0;
        av_reduce(&n, &d, num, den, 0xFFFF);
        num = n;
        den = d;
    }
    vi.pixelARNum = ffdemux_u16(num);
    vi.pixelARDen = ffdemux_u16(den);
}

// A read that fails this many times in a row without the input moving on
// will not clear: reading stops with that error.
constexpr int kFFDemuxStuckReads = 16;
// Nor do this many failed reads in a row, however far they move: resyncing
// through damage ends long before, at the end of the input.
constexpr int kFFDemuxFailedReads = 4096;
// A run of one repeated log line is summed up at most this often (µs).
constexpr long long kFFDemuxRepeatSummaryUs = 1000000;
// The samples of one audio frame as the census allows for them: an encoder's
// frame (AAC 1024, E-AC-3 1536) held back or padded at the end.
constexpr long long kFFDemuxCensusAudioFrame = 1536;
char const* const kFFDemuxEditCut = "cut by the source's edit list";
char const* const kFFDemuxDamaged = "were damaged in the source";
// Audio that starts more than this after its track's last frame ended
// (µs), where the reader reported damage between them, lost what lay
// between: the rounding of a container's times is far less.
constexpr long long kFFDemuxMissingAudioUs = 2000;
// What a track timed in milliseconds without a fixed frame size may be off
// by, in microseconds, from rounding each packet's duration.
constexpr long long kFFDemuxCensusRoundingUs = 100000;
// A source that ends this many seconds or more before the end it declares
// is cut or damaged: a few frames of rounding or of an encoder's padding
// are not, a few pictures missing at the end are.
constexpr double kFFDemuxCutTolerance = 0.1;

// Containers that FFmpeg makes pictures of any bytes with (text art,
// single images): they hold no timed media to slice.
bool ffdemux_picture_format(char const* name) {
    static char const* const kNames[] = {"tty", "bin", "xbin", "adf", "idf", "image2", "image2pipe"};
    std::string const n = name != nullptr ? name : "";
    for (char const* k : kNames) {
        if (n == k) return true;
    }
    return n.size() > 5 && n.ends_with("_pipe");
}

// True when the input holds audio or video this engine can slice.
bool ffdemux_has_media(AVFormatContext const* ctx) {
    if (ctx->iformat != nullptr && ffdemux_picture_format(ctx->iformat->name)) return false;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        AVCodecParameters const* par = ctx->streams[i]->codecpar;
        bool const cover = (ctx->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0;
        if (par->codec_type == AVMEDIA_TYPE_AUDIO || (par->codec_type == AVMEDIA_TYPE_VIDEO && !cover)) return true;
    }
    return false;
}

// Logs a line once per run of the same text: the repeats are counted and
// summed up as "<text> (repeated N times)" when another text comes, when
// the run ends, and at most once a second while it lasts.
class FFDemuxRepeatLog {
public:
    ~FFDemuxRepeatLog() { flush(); }
    void line(std::string const& text) {
        if (text == last_) {
            ++repeats_;
            if (MonotonicTime() - summarisedAt_ >= kFFDemuxRepeatSummaryUs) flush();
            return;
        }
        flush();
        last_ = text;
        elog("%s", text.c_str());
    }
    void flush() {
        if (repeats_ > 0) elog("%s (repeated %lld times)", last_.c_str(), repeats_);
        repeats_ = 0;
        summarisedAt_ = MonotonicTime();
    }

private:
    std::string last_;
    long long repeats_ = 0;
    long long summarisedAt_ = MonotonicTime();
};

void ffdemux_release_all(std::vector<GraphMessage*>& list) {
    for (GraphMessage* m : list) m->Decref();
    list.clear();
}

}  // namespace

// ---------------------------------------------------------------- restarted clocks

namespace {
constexpr size_t kTimelineNoShift = SIZE_MAX;
// Packets that wait for the clock stream at most, however short their time.
constexpr size_t kTimelineMaxWaiting = 4096;
}  // namespace

FFDemuxTimeline::FFDemuxTimeline(int clock, int64_t jump, int64_t hold, int64_t leap, bool joins)
    : clock_(clock), joins_(joins), jump_(std::max<int64_t>(jump, 1)), hold_(std::max<int64_t>(hold, 0)),
      leap_(std::max<int64_t>(leap, 0)) {}

int64_t FFDemuxTimeline::shifted_end(Track const& t) const {
    return t.end == kMissing ? kMissing : ffdemux_add(t.end, offsets_[t.episode]);
}

int64_t FFDemuxTimeline::timeline_end() const {
    int64_t end = kMissing;
    for (auto const& [stream, track] : tracks_) end = std::max(end, shifted_end(track));
    return end;
}

void FFDemuxTimeline::push(Packet const& p) {
    if (!joins_) {
        queue_.push_back({p, 0});
        return;
    }
    if (p.pts == kMissing) {
        queue_.push_back({p, kTimelineNoShift});
        return;
    }
    auto [found, fresh] = tracks_.try_emplace(p.stream);
    Track& track = found->second;
    bool restarted = false;
    // Decode times do not go back within one clock: a step back in them is
    // a restarted clock (clips joined where the next starts a little before
    // the last one ended), which every track crosses together. Presentation
    // times alone go back with reordered pictures, so only a step of more
    // than the jump counts for them. Like is compared with like: a stream
    // whose first packets carry no decode time (Matroska gives it from the
    // third picture on) has not gone back when it gets one.
    bool const byDts = p.dts != kMissing && track.lastDts != kMissing;
    int64_t const t = byDts ? p.dts : p.pts;
    int64_t const last = byDts ? track.lastDts : track.lastPts;
    // A step back of a tenth of that in decode times: less is FFmpeg's own
    // interpolation going astray (the frames of one transport stream packet
    // after the sound changed its rate), as its tools take it.
    int64_t const back = byDts ? jump_ / 5 : jump_;
    // A clock that leaps far ahead (clips joined where the next one's clock
    // runs later) would leave a hole nobody announced: it restarts too.
    bool const leapt = leap_ > 0 && !p.sparse && !fresh && last != kMissing && t > ffdemux_add(last, leap_);
    if (!fresh && last != kMissing && (t < ffdemux_add(last, -back) || leapt)) {
        restarted = true;
        if (track.episode + 1 == offsets_.size()) {
            // The first stream back since the newest shift: a new shift. A
            // shift still waiting for the clock stream keeps what it has.
            int64_t const base = p.stream == clock_ ? shifted_end(track) : timeline_end();
            offsets_.push_back(base == kMissing ? 0 : ffdemux_add(base, -p.pts));
            waiting_ = clock_ >= 0 && p.stream != clock_ && tracks_.count(clock_) != 0;
            firstStream_ = p.stream;
            firstTime_ = t;
        } else if (waiting_ && p.stream == clock_) {
            // The clock stream goes on from its own end.
            int64_t const base = shifted_end(track);
            if (base != kMissing) offsets_.back() = ffdemux_add(base, -p.pts);
            waiting_ = false;
        }
        track.episode = offsets_.size() - 1;
    }
    if (!fresh && !restarted && last != kMissing && t > last) track.step = t - last;
    if (restarted) {
        track.lastDts = kMissing;
        track.lastPts = kMissing;
    }
    if (p.dts != kMissing) track.lastDts = p.dts;
    track.lastPts = restarted || track.lastPts == kMissing ? p.pts : std::max(track.lastPts, p.pts);
    int64_t const end = ffdemux_add(p.pts, p.dur > 0 ? p.dur : track.step);
    track.end = fresh || restarted || track.end == kMissing ? end : std::max(track.end, end);
    queue_.push_back({p, track.episode});
    if (waiting_ && ((p.stream == firstStream_ && t - firstTime_ > hold_) || queue_.size() > kTimelineMaxWaiting)) {
        waiting_ = false;
    }
}

bool FFDemuxTimeline::pop(Packet& out) {
    if (queue_.empty()) return false;
    Entry const& e = queue_.front();
    if (waiting_ && e.episode == offsets_.size() - 1) return false;
    out = e.packet;
    out.episode = e.episode;
    if (e.episode != kTimelineNoShift && offsets_[e.episode] != 0) {
        int64_t const shift = offsets_[e.episode];
        out.pts = ffdemux_add(out.pts, shift);
        if (out.dts != kMissing) out.dts = ffdemux_add(out.dts, shift);
    }
    queue_.pop_front();
    return true;
}

void FFDemuxTimeline::finish() { waiting_ = false; }

int64_t FFDemuxTimeline::closed() const {
    int64_t out = 0;
    for (size_t i = 1; i < offsets_.size(); ++i) {
        out = ffdemux_add(out, std::max<int64_t>(ffdemux_add(offsets_[i - 1], -offsets_[i]), 0));
    }
    return out;
}

std::vector<FFDemuxTimeline::Packet> FFDemuxTimeline::take_all() {
    std::vector<Packet> out;
    for (Entry const& e : queue_) out.push_back(e.packet);
    queue_.clear();
    return out;
}

FFDemux::FFDemux(char const* name) : DemuxerComponent(name) {}

FFDemux::~FFDemux() {
    leave_registry(nullptr);
    release_held();
    QuarloFree(filename);
    filename = nullptr;
    avformat_close_input(&input);
    watchedIO.reset();
}

void FFDemux::release_held() {
    ffdemux_release_all(heldCaptions);
    for (GraphMessage* m : heldVideo) m->Decref();
    heldVideo.clear();
}

void FFDemux::leave_registry(bool* othersRemain) {
    ScopeLock guard(get_ffdemux_instance_mutex());
    bool others = false;
    for (auto it = FFDEMUX_INSTANCES.begin(); it != FFDEMUX_INSTANCES.end();) {
        it->second.erase(this);
        if (it->first == graph) others = !it->second.empty();
        it = it->second.empty() ? FFDEMUX_INSTANCES.erase(it) : std::next(it);
    }
    if (othersRemain != nullptr) *othersRemain = others;
}

// ---------------------------------------------------------------- opening

void FFDemux::TestVast(char const* path) {
    unsigned char head[5] = {0, 0, 0, 0, 0};
    std::string const p = path != nullptr ? path : "";
    // A URL is read through FFmpeg's own protocols, which open it anyway.
    if (p.find("://") != std::string::npos && !p.starts_with("file://")) {
        AVIOContext* io = nullptr;
        if (avio_open2(&io, p.c_str(), AVIO_FLAG_READ, nullptr, nullptr) < 0) {
            QZ_FAIL("Unable to open file. Make sure the dralox has permission to read it. [%s]", p.c_str());
        }
        avio_read(io, head, sizeof head);
        avio_closep(&io);
    } else {
        std::string const local = p.starts_with("file://") ? p.substr(7) : p;
        // Opening a named pipe waits for its writer, for ever when there is
        // none; a device or a folder holds no media file either.
        struct stat st = {};
        if (stat(local.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            char const* kind = S_ISFIFO(st.st_mode)   ? "a named pipe"
                               : S_ISDIR(st.st_mode)  ? "a folder"
                               : S_ISCHR(st.st_mode)  ? "a character device"
                               : S_ISBLK(st.st_mode)  ? "a block device"
                               : S_ISSOCK(st.st_mode) ? "a socket"
                                                      : "no regular file";
            QZ_FAIL("%s is %s, not a media file: only regular files are read", p.c_str(), kind);
        }
        FILE* f = std::fopen(local.c_str(), "rb");
        if (f == nullptr) {
            QZ_FAIL("Unable to open file. Make sure the dralox has permission to read it. [%s]", p.c_str());
        }
        size_t const got = std::fread(head, 1, sizeof head, f);
        (void)got;  // missing bytes stay zero
        if (std::fclose(f) != 0) QZ_FAIL("Failed to close file for XML test");
    }
    if (std::memcmp(head, "<?xml", 5) == 0 || std::memcmp(head, "<Play", 5) == 0) {
        QZ_FAIL("Cannot slice XML - No Retry -");
    }
}

bool FFDemux::Open(char const* path) {
    if (path == nullptr) QZ_FAIL("No file name specified");
    if (input != nullptr && filename != nullptr) return std::strcmp(path, filename) == 0;
    if (filename != nullptr && input == nullptr) {
        QZ_ASSERT(!filename);
        QuarloFree(filename);
        filename = nullptr;
    }
    size_t const len = std::strlen(path);
    filename = static_cast<char*>(QuarloMalloc(len + 1));
    std::memcpy(filename, path, len + 1);

    int err = 0;
    // A context prepared by the owning graph reads through its own I/O
    // context or format, chosen by that graph: opened under the given name.
    bool const prepared = input != nullptr;
    ownInput = !prepared;
    if (!prepared) TestVast(filename);
    err = ffdemux_open_input(&input, filename, this, prepared ? nullptr : &watchedIO);
    if (err == AVERROR_INVALIDDATA) {
        input = nullptr;  // FFmpeg freed it
        QZ_FAIL("%s is not a media file this engine can read (%s)", filename, quarlo::av_error_text(err).c_str());
    }
    if (err < 0) {
        input = nullptr;
        QZ_FAIL("Unable to open file. Make sure the dralox has permission to read it. [%s]: %s", filename,
                quarlo::av_error_text(err).c_str());
    }
    // No presentation times are made up where the container has none (AVI
    // gives decode times only): FFmpeg makes them from the decode times,
    // which is wrong for pictures in another order; the decoder finds them,
    // as FFmpeg's own tools do.
    err = avformat_find_stream_info(input, nullptr);
    if (err < 0) {
        avformat_close_input(&input);
        QZ_FAIL("Unable to find streams: %s", quarlo::av_error_text(err).c_str());
    }
    if (!prepared && !ffdemux_has_media(input)) {
        std::string const format = input->iformat != nullptr ? input->iformat->name : "unknown";
        avformat_close_input(&input);
        QZ_FAIL("%s is not a media file this engine can read (read as \"%s\": no audio or video to slice)", filename,
                format.c_str());
    }
    AVDictionaryEntry const* e = nullptr;
    while ((e = av_dict_get(input->metadata, "", e, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
        dlog("%s, metadata: [%s, %s]", filename, e->key, e->value);
        if (std::strcmp(e->key, "id3v2_priv.com.apple.streaming.transportStreamTimestamp") == 0) {
            std::vector<unsigned char> bytes;
            quarlo::unescape(std::string(e->value), bytes);
            if (bytes.size() == 8) {
                uint64_t v = 0;
                for (unsigned char b : bytes) v = (v << 8) | b;
                timeOffset = quarlo::Time(static_cast<long long>(v), 90000);
            }
        }
    }
    return true;
}

quarlo::Time FFDemux::GetStartTime() const {
    if (input != nullptr && input->start_time != AV_NOPTS_VALUE) return quarlo::Time(input->start_time, 1000000);
    return quarlo::Time(0, 0);
}

void FFDemux::SetReservedVideoTrackMediaIndex(int media_index) {
    QZ_ASSERT(graph);
    if (graph != nullptr) QZ_ASSERT(graph->tracks_.verify(media_index, MediaIndexProvider::E_VIDEO_TRACK));
    reservedVideoIndex = media_index;
}

int FFDemux::FindLongestVideoTrack(AVFormatContext* ctx) {
    int answer = 0;
    int ordinal = 0;
    int64_t longest = 0;
    bool found = false;
    for (unsigned i = 0; ctx != nullptr && i < ctx->nb_streams; ++i) {
        AVStream const* st = ctx->streams[i];
        if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
        auto it = samples.find(static_cast<int>(i));
        if (it != samples.end() && it->second > 1 && (!found || st->duration > longest)) {
            found = true;
            longest = st->duration;
            answer = ordinal;
        }
        ++ordinal;
    }
    if (ordinal >= 2) elog("WARNING: No video track specified.  Using longest track: %d", answer);
    return answer;
}

// ---------------------------------------------------------------- settings and questions

void FFDemux::SetStr(char const* key, char const* value) {
    if (key == nullptr) return;
    if (std::strcmp(key, "filename") == 0) {
        Open(value);
    } else if (std::strcmp(key, "adBreaks") == 0) {
        adBreaksFromChapters = false;
    }
}

void FFDemux::SetInt(char const* key, long long value) {
    if (key == nullptr) return;
    std::string const k = key;
    if (k == "suppress6708cc") {
        suppress608 = true;
    } else if (k == "forceARNum") {
        forceARNum = static_cast<int>(value);
    } else if (k == "forceARDen") {
        forceARDen = static_cast<int>(value);
    } else if (k == "trimDur") {
        trimDur = value;
    } else if (k == "videoTrack") {
        videoTrack = value;
    } else if (k == "audioTracks") {
        audioTracks = static_cast<uint64_t>(value);
    } else if (k == "dolbyTracks") {
        dolbyTracks = static_cast<uint64_t>(value);
    } else if (k == "rewind") {
        rewind = value;
    } else if (k == "mp2captions") {
        mp2captions = value != 0;
    } else if (k.starts_with("track_samples_")) {
        samples[quarlo::to_scalar<int>(key + 14)] = static_cast<int>(value);
    } else if (k == "pts_adjust") {
        timestampOffset = -value;
    }
}

bool FFDemux::QueryStr(char const* key, std::string& out) const {
    if (key == nullptr || std::strcmp(key, "filename") != 0 || filename == nullptr) return false;
    out = filename;
    return true;
}

double FFDemux::read_seconds() const {
    if (largestEnd == INT64_MIN || smallestPts == INT64_MAX || !currentAudio || currentAudio->sampleRate == 0) return 0;
    return static_cast<double>(static_cast<__int128>(largestEnd) - smallestPts) / currentAudio->sampleRate;
}

double FFDemux::declared_seconds() const {
    if (input == nullptr || input->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) return 0;
    double const start = input->start_time != AV_NOPTS_VALUE ? static_cast<double>(input->start_time) / AV_TIME_BASE : 0;
    double end = 0;
    bool known = false;
    // FFmpeg's Ogg reader measures a stream's length from the last page's
    // position back to the first packet it can time, which for a stream
    // that begins late (sound 5 s after the pictures) is the file's start:
    // its length then reaches its end from 0, not from where it begins.
    bool const fromZero = input->iformat != nullptr && std::strcmp(input->iformat->name, "ogg") == 0;
    for (auto const& [stream, index] : streamMap) {
        if (stream < 0 || static_cast<unsigned>(stream) >= input->nb_streams) continue;
        AVStream const* st = input->streams[stream];
        if (st->duration == AV_NOPTS_VALUE || st->duration <= 0) continue;
        double const tb = av_q2d(st->time_base);
        double const from = fromZero                         ? 0.0
                            : st->start_time != AV_NOPTS_VALUE ? static_cast<double>(st->start_time) * tb
                                                               : start;
        end = std::max(end, from + static_cast<double>(st->duration) * tb);
        known = true;
    }
    if (known) return end - start;
    if (input->duration == AV_NOPTS_VALUE || input->duration <= 0) return 0;
    double const whole = static_cast<double>(input->duration) / AV_TIME_BASE;
    // A duration the container declares for itself (FLV's metadata) counts
    // from 0, not from its first packet; one FFmpeg measured from the times
    // counts from the start.
    if (input->duration_estimation_method != AVFMT_DURATION_FROM_PTS && start > 0) return std::max(0.0, whole - start);
    return whole;
}

void FFDemux::check_read_whole() const {
    double const rate = currentAudio && currentAudio->sampleRate != 0 ? currentAudio->sampleRate : 1;
    // The holes between clips whose clock leapt ahead were never media.
    double const declared = declared_seconds() - static_cast<double>(closedTicks) / rate;
    double const read = read_seconds();
    if (declared > 0 && read + kFFDemuxCutTolerance < declared) {
        QZ_FAIL("%s is cut short or damaged: only %.1f s of the %.1f s it declares could be read", filename, read,
                declared);
    }
}

bool FFDemux::QueryDouble(char const* key, double& out) {
    if (key == nullptr || std::strcmp(key, "duration") != 0) return false;
    if (readToEnd.load(std::memory_order_acquire)) {
        // What the source held, which may be more than it declared (it grew
        // while it was read, or its clock restarted) or less (it was cut).
        out = secondsRead.load(std::memory_order_relaxed);
    } else if (trimDur >= 1) {
        out = static_cast<double>(trimDur) / 1000.0;
    } else if (input != nullptr) {
        out = input->duration != AV_NOPTS_VALUE ? static_cast<double>(input->duration) / 1000000.0 : 0.0;
    } else {
        out = durationSeconds;
    }
    return true;
}

bool FFDemux::QueryInt(char const* key, long long& out) {
    if (key == nullptr) return false;
    std::string const k = key;
    if (k == "duration") {
        double d = 0;
        QueryDouble("duration", d);
        out = static_cast<long long>(d);
    } else if (k == "sampleRate") {
        if (!currentAudio) return false;
        out = currentAudio->sampleRate;
    } else if (k == "width" || k == "height") {
        for (auto const& [index, record] : codecMap) {
            if (auto vi = std::dynamic_pointer_cast<APVideoCodecInfo>(record)) {
                out = k == "width" ? vi->width : vi->height;
                return true;
            }
        }
        return false;
    } else if (k.starts_with("track_samples_")) {
        auto it = samples.find(quarlo::to_scalar<int>(key + 14));
        out = it == samples.end() ? 0 : it->second;
    } else if (k == "audio_samples") {
        out = audioSamples;
    } else if (k == "video_samples") {
        out = videoSamples;
    } else if (k == "smallest_pts") {
        out = smallestPts;
    } else if (k == "smallest_audio") {
        out = smallestAudioPts;
    } else if (k == "last_pts") {
        out = lastPts;
    } else {
        return false;
    }
    return true;
}

bool FFDemux::scan_mp2_captions() const { return mp2captions && !suppress608; }

// ---------------------------------------------------------------- Init

void FFDemux::Init() {
    if (graph == nullptr) QZ_FAIL("FFDemux %s has no graph", name.c_str());
    if (input == nullptr) QZ_FAIL("No file name specified");
    {
        ScopeLock guard(get_ffdemux_instance_mutex());
        FFDEMUX_INSTANCES[graph].insert(this);
    }
    try {
        describe_tracks();
    } catch (...) {
        // A demuxer that will never run does not keep its graph open.
        leave_registry(nullptr);
        throw;
    }
}

void FFDemux::describe_tracks() {
    videoSamples = 0;
    audioSamples = 0;
    codecMap.clear();
    streamMap.clear();
    censusFrameUs.clear();
    currentAudio.reset();
    mp2CaptionInfo.reset();
    if (videoTrack == -1) videoTrack = FindLongestVideoTrack(input);

    MediaIndexProvider& tracks = graph->tracks_;
    auto reserve = [&tracks](MediaIndexProvider::TrackType type) {
        int const index = tracks.reserve(type);
        if (index < 0) QZ_FAIL("MediaIndexProvider exhausted");
        return index;
    };
    bool hasAudioStream = false;
    int audioOrdinal = 0;
    int64_t videoCountdown = videoTrack;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        AVStream* st = input->streams[i];
        AVCodecParameters const* par = st->codecpar;
        samples[static_cast<int>(i)] = 0;
        AVDictionaryEntry const* e = nullptr;
        while ((e = av_dict_get(st->metadata, "", e, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
            dlog("%s, stream[%i] metadata: [%s, %s]", filename, static_cast<int>(i), e->key, e->value);
        }
        std::shared_ptr<APCaptionInfo> caption;
        int captionIndex = -1;
        if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
            hasAudioStream = true;
            int const a = audioOrdinal++;
            uint64_t const bit = a < 64 ? uint64_t{1} << a : 0;
            int index = -1;
            if ((audioTracks & bit) != 0) {
                index = reserve(MediaIndexProvider::E_AUDIO_TRACK);
                streamMap[static_cast<int>(i)] = index;
                audioTracks &= ~bit;
            }
            if ((dolbyTracks & bit) != 0) {
                graph->SetInt("enableDolby", tracks.getNumAudioTracks() - 1);
                dolbyTracks &= ~bit;
            }
            if (index >= 0) {
                // A container that times audio coarser than its samples
                // (FLV, in milliseconds) rounds each packet's duration: the
                // census counts the codec's frame instead.
                bool const coarse = st->time_base.num > 0 && par->sample_rate > 0 &&
                                    static_cast<int64_t>(st->time_base.den) / st->time_base.num < par->sample_rate;
                // Without a fixed frame size (FLAC) the rounding stays, and
                // the census allows for it (-1).
                censusFrameUs[index] = !coarse ? 0
                                       : par->frame_size > 0
                                           ? quarlo::MediaCensus::audio_units(par->frame_size, par->sample_rate)
                                           : -1;
                auto ai = std::make_shared<APAudioCodecInfo>();
                ai->mediaIndex = static_cast<uint8_t>(index);
                ai->codecID = par->codec_id;
                ai->codec4CC = par->codec_tag;
                ai->channels = static_cast<uint8_t>(par->ch_layout.nb_channels);
                ai->sampleRate = par->sample_rate > 0 ? static_cast<uint32_t>(par->sample_rate) : 48000;
                ai->sampleFormat = static_cast<uint16_t>(par->format);
                ai->bitrate = static_cast<uint32_t>(par->bit_rate);
                ai->block_align = static_cast<uint32_t>(par->block_align);
                ai->extradata.assign(par->extradata, static_cast<size_t>(par->extradata_size));
                currentAudio = ai;
                codecMap[index] = ai;
            }
        } else if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
            bool const chosen = videoCountdown == 0;
            --videoCountdown;
            if (!chosen) continue;
            int const index = reservedVideoIndex >= 0 ? reservedVideoIndex : tracks.reserve(MediaIndexProvider::E_VIDEO_TRACK);
            if (!tracks.verify(index, MediaIndexProvider::E_VIDEO_TRACK)) {
                QZ_FAIL("Failed to reserve video track media index");
            }
            streamMap[static_cast<int>(i)] = index;
            auto vi = std::make_shared<APVideoCodecInfo>();
            vi->version = 3;
            vi->mediaIndex = static_cast<uint8_t>(index);
            vi->codecID = par->codec_id;
            vi->codec4CC = par->codec_tag;
            vi->bitsPerCodedSample = static_cast<uint8_t>(par->bits_per_coded_sample);
            int format = par->format;
            if (format == -1) {
                log("WARNING: Unrecognized colorspace; guessing planar YUV 4:2:0");
                format = 0;
            }
            vi->pixelFormat = static_cast<uint16_t>(format);
            vi->width = ffdemux_u16(par->width);
            vi->height = ffdemux_u16(par->height);
            if (forceARNum != 0 && forceARDen != 0) {
                ffdemux_set_aspect(*vi, static_cast<long long>(forceARNum) * par->height,
                                   static_cast<long long>(forceARDen) * par->width);
            } else if (par->sample_aspect_ratio.num != 0) {
                ffdemux_set_aspect(*vi, par->sample_aspect_ratio.num, par->sample_aspect_ratio.den);
            } else if (st->sample_aspect_ratio.num != 0) {
                ffdemux_set_aspect(*vi, st->sample_aspect_ratio.num, st->sample_aspect_ratio.den);
            } else {
                ffdemux_set_aspect(*vi, 1, 1);
            }
            QZ_ASSERT(vi->pixelARNum && vi->pixelARDen);
            vi->extradata.assign(par->extradata, static_cast<size_t>(par->extradata_size));
            codecMap[index] = vi;
            long long degrees = 0;
            if (ffdemux_rotation(st, &degrees)) graph->SetInt("rotate", degrees);
        } else if ((par->codec_type == AVMEDIA_TYPE_DATA || par->codec_type == AVMEDIA_TYPE_SUBTITLE) &&
                   (par->codec_tag == MKTAG('c', '6', '0', '8') || par->codec_tag == MKTAG('c', '7', '0', '8'))) {
            if (suppress608) continue;
            captionIndex = reserve(MediaIndexProvider::E_CAPTION_TRACK);
            caption = std::make_shared<APCaptionInfo>();
            caption->subtype = 1;
        } else if (par->codec_type == AVMEDIA_TYPE_SUBTITLE && par->codec_tag == 0) {
            captionIndex = reserve(MediaIndexProvider::E_SUBTITLE_TRACK);
            caption = std::make_shared<APCaptionInfo>();
            caption->subtype = 2;
            if (AVDictionaryEntry const* lang = av_dict_get(st->metadata, "language", nullptr, 0)) {
                graph->SetStr(qz_strfmt("cms_subtitle%d_lang", static_cast<int>(i)).c_str(), lang->value);
            }
        }
        if (caption) {
            caption->mediaIndex = static_cast<uint8_t>(captionIndex);
            streamMap[static_cast<int>(i)] = captionIndex;
            codecMap[captionIndex] = caption;
        }
    }
    declare_census();
    if (hasAudioStream) {
        if (audioTracks != 0) QZ_FAIL("Specified audio track not found");
        if (dolbyTracks != 0) QZ_FAIL("Dolby Tracks Missing");
    }
    if (!currentAudio) {
        currentAudio = quarlo::make_fake_audio_track(tracks);
        graph->trackChanges_.note(currentAudio->mediaIndex, MediaIndexProvider::E_AUDIO_TRACK);
    }
    durationSeconds = input->duration != AV_NOPTS_VALUE ? static_cast<double>(input->duration) / 1000000.0 : 0.0;
    if (adBreaksFromChapters) {
        int64_t const rate = currentAudio->sampleRate;
        for (unsigned c = 1; c < input->nb_chapters; ++c) {
            AVChapter const* ch = input->chapters[c];
            if (ch->time_base.den == 0) continue;
            graph->SetInt("discont", ch->start * ch->time_base.num * rate / ch->time_base.den);
        }
    }
    if (scan_mp2_captions()) {
        int const index = reserve(MediaIndexProvider::E_CAPTION_TRACK);
        mp2CaptionInfo = std::make_shared<APCaptionInfo>();
        mp2CaptionInfo->mediaIndex = static_cast<uint8_t>(index);
        codecMap[index] = mp2CaptionInfo;
    }
}

// The census counts the tracks the job takes: pictures for video, time for
// audio (within one audio frame: encoders hold back or pad part of one).
void FFDemux::declare_census() {
    quarlo::MediaCensus& census = graph->census_;
    int audio = 0;
    int videos = 0;
    for (auto const& [index, record] : codecMap) {
        if (censusTracks.joined) break;
        if (std::dynamic_pointer_cast<APVideoCodecInfo>(record)) {
            census.declare(index, quarlo::MediaCensus::Kind::Video, videos++ == 0 ? "video" : "video " + std::to_string(videos));
        } else if (auto ai = std::dynamic_pointer_cast<APAudioCodecInfo>(record)) {
            ++audio;
            auto const coarse = censusFrameUs.find(index);
            long long const rounding = coarse != censusFrameUs.end() && coarse->second < 0 ? kFFDemuxCensusRoundingUs : 0;
            census.declare(index, quarlo::MediaCensus::Kind::Audio, audio == 1 ? "audio" : "audio " + std::to_string(audio),
                           std::max(quarlo::MediaCensus::audio_units(kFFDemuxCensusAudioFrame, ai->sampleRate), rounding));
        }
    }
    // The job takes one audio track: say which, so that a second one is not
    // dropped without a word.
    int streams = 0;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) ++streams;
    }
    if (streams > 1) {
        std::string taken;
        int ordinal = 0;
        for (unsigned i = 0; i < input->nb_streams; ++i) {
            if (input->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
            ++ordinal;
            if (streamMap.count(static_cast<int>(i)) == 0) continue;
            taken += (taken.empty() ? "" : ", ") + std::to_string(ordinal);
        }
        log("%s has %d audio tracks; the job takes track %s (the others are not used)", filename, streams,
            taken.empty() ? "none" : taken.c_str());
    }
}

// What the source read, as the census counts it: one picture per video
// packet, the time of each audio packet (the samples it marks to drop as its
// encoder's priming are left out on purpose).
void FFDemux::count_in(GraphMessage const& m) const {
    quarlo::MediaCensus& census = graph->census_;
    APFrame const& frame = *m.frame;
    int const track = censusTracks.of(frame.mediaIndex);
    if (track < 0 || !census.declared(track)) return;
    int64_t const rate = currentAudio->sampleRate;
    // Times on the job's timeline: the source's own, moved by its offset.
    int64_t const offset = census_offset();
    if (m.IsVideo()) {
        // A picture is read at its presentation time; one whose packet gave
        // none (its decode time stands in) is placed by its decoder.
        census.add_in(track, 1, quarlo::MediaCensus::at(quarlo::Time(ffdemux_add(frame.pts, offset), rate)));
    } else if (m.IsAudio() && m.ai) {
        auto const dur = static_cast<int64_t>(std::min<uint64_t>(frame.dur, INT64_MAX));
        // How long such a packet lasts only its decoder knows: it counts it.
        if (quarlo::census_at_decoder(frame)) return;
        auto const coarse = censusFrameUs.find(frame.mediaIndex);
        quarlo::Time const start(ffdemux_add(frame.pts, offset), rate);
        int64_t const skip = std::min(quarlo::audio_trim(frame).skipTicks, dur);
        if (coarse != censusFrameUs.end() && coarse->second > 0) {
            // Timed coarser than its samples: the codec's frame, at its time.
            long long const us = coarse->second;
            long long const from = start.get(1000000);
            census.add_in(track, us, quarlo::MediaCensus::At{from, from + us, true});
        } else {
            census.add_audio_in(track, dur, rate, start);
        }
        if (skip > 0) {
            census.add_audio_left_out(track, skip, rate, quarlo::edit_cut(frame) ? kFFDemuxEditCut : "priming", start);
        }
    }
}

// ---------------------------------------------------------------- Main

void FFDemux::reopen_for_rewind() {
    avformat_close_input(&input);
    watchedIO.reset();
    if (ffdemux_open_input(&input, filename, this, ownInput ? &watchedIO : nullptr) < 0) {
        input = nullptr;
        QZ_FAIL("ERR_AV_OPEN_FILE");
    }
    if (avformat_find_stream_info(input, nullptr) < 0) QZ_FAIL("ERR_AV_FIND_STREAM");
}

// A read error after which nothing more can come (the I/O layer has ended
// or failed) ends the input instead of being retried for ever.
bool FFDemux::ended_by_io() const { return input->pb != nullptr && (avio_feof(input->pb) || input->pb->error < 0); }

// The clock stream of the joined timeline: the first chosen audio stream.
int FFDemux::clock_stream() const {
    for (auto const& [index, record] : codecMap) {
        if (std::dynamic_pointer_cast<APAudioCodecInfo>(record)) return index;
    }
    return -1;
}

// A message for a packet of the given media index at its (not yet joined)
// times.
GraphMessage* FFDemux::packet_message(AVPacket const* pkt, int mediaIndex, int64_t pts, int64_t dts, int64_t dur,
                                      bool debugOverlay) {
    AVStream const* st = input->streams[pkt->stream_index];
    auto frame = std::make_shared<APFrame>();
    frame->mediaIndex = static_cast<uint8_t>(mediaIndex);
    bool key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
    if (key && st->codecpar->codec_id == AV_CODEC_ID_H264) key = ffdemux_h264_key(st->codecpar, pkt);
    if (key) frame->flags |= AP_FRAME_KEY;
    frame->dts = dts;
    frame->pts = pts;
    frame->dur = static_cast<uint64_t>(dur);
    frame->data.assign(pkt->data, static_cast<size_t>(pkt->size));
    // The container's edit list starts the media after this packet: a player
    // decodes it (later pictures may refer to it) and shows nothing of it.
    if ((pkt->flags & AV_PKT_FLAG_DISCARD) != 0 && st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
        quarlo::set_edit_cut(*frame);
    }

    auto* m = new GraphMessage();
    m->frame = frame;
    m->ai = currentAudio;
    ScopeLock guard(m->lock);
    if (debugOverlay) m->meta["original_pts"] = static_cast<Json::Int64>(pkt->pts);
    std::shared_ptr<APBase> const& record = codecMap[mediaIndex];
    if (auto vi = std::dynamic_pointer_cast<APVideoCodecInfo>(record)) {
        m->vi = vi;
        m->meta["captured"] = static_cast<Json::Int64>(Now() / 1000);
    } else if (auto ai = std::dynamic_pointer_cast<APAudioCodecInfo>(record)) {
        m->ai = ai;
        m->meta["captured"] = static_cast<Json::Int64>(Now() / 1000);
        mark_audio_trim(pkt, *frame);
        // A frame its parser cut from a packet after the first carries no
        // position and a time FFmpeg counted on from that first frame.
        if (pkt->pos < 0 && av_stream_get_parser(st) != nullptr) quarlo::set_time_interpolated(*frame);
        // Without a duration, with one rounded where the codec's frames vary
        // in length, or in a format whose sound may change its rate midway
        // (FFmpeg then times the frames of one transport packet at the rate
        // it had), its decoder says how long it is. Dolby sound is decoded
        // elsewhere, where at all.
        auto const coarse = censusFrameUs.find(mediaIndex);
        AVCodecID const codec = st->codecpar->codec_id;
        bool const changes = input->iformat != nullptr && (input->iformat->flags & AVFMT_TS_DISCONT) != 0 &&
                             codec != AV_CODEC_ID_AC3 && codec != AV_CODEC_ID_EAC3;
        if (dur == 0 || changes || (coarse != censusFrameUs.end() && coarse->second < 0)) {
            quarlo::set_census_at_decoder(*frame);
        }
    } else if (auto ci = std::dynamic_pointer_cast<APCaptionInfo>(record)) {
        m->ci = ci;
    }
    return m;
}

// The samples the container marks to drop from an audio packet: at its
// start (the encoder's delay, as skip samples) and at its end (padding, as
// discard samples, or, where it times audio in samples, as a packet shorter
// than the codec's frames, which is how MP4 ends a track within its last
// frame). The frame keeps them in its properties for the decoders, and
// lasts what is left of it.
void FFDemux::mark_audio_trim(AVPacket const* pkt, APFrame& frame) const {
    AVStream const* st = input->streams[pkt->stream_index];
    AVCodecParameters const* par = st->codecpar;
    // Only a container that times audio in samples says a packet is short:
    // durations in milliseconds (FLV, Matroska) are short or long by rounding.
    bool const samplesExact = st->time_base.num == 1 && st->time_base.den == par->sample_rate;
    int64_t const rate = currentAudio->sampleRate;
    int64_t const codecRate = par->sample_rate > 0 ? par->sample_rate : rate;
    auto const ticks = [rate, codecRate](int64_t samples) { return av_rescale(samples, rate, codecRate); };
    quarlo::AudioTrim trim;
    size_t size = 0;
    uint8_t const* side = av_packet_get_side_data(pkt, AV_PKT_DATA_SKIP_SAMPLES, &size);
    auto const dur = static_cast<int64_t>(std::min<uint64_t>(frame.dur, INT64_MAX));
    if (side != nullptr && size >= 10) {
        trim.skipSamples = AV_RL32(side);
        trim.discardSamples = AV_RL32(side + 4);
        trim.skipTicks = ticks(trim.skipSamples);
        trim.discardTicks = ticks(trim.discardSamples);
        if (trim.discardTicks > 0) frame.dur = static_cast<uint64_t>(std::max<int64_t>(dur - trim.discardTicks, 0));
    } else if ((pkt->flags & AV_PKT_FLAG_DISCARD) != 0 && dur > 0) {
        // Wholly before the edit list's start: decoded (the next frame needs
        // it) and heard of nothing, as a player does.
        trim.skipSamples = av_rescale(dur, codecRate, rate);
        trim.skipTicks = dur;
        quarlo::set_edit_cut(frame);
    } else if (par->frame_size > 0 && dur > 0 && dur < ticks(par->frame_size) && samplesExact) {
        trim.discardSamples = par->frame_size - av_rescale(dur, codecRate, rate);
        trim.discardTicks = ticks(par->frame_size) - dur;
    }
    quarlo::set_audio_trim(frame, trim);
}

bool FFDemux::emit(GraphMessage* m, FFDemuxTimeline::Packet const& joined) {
    APFrame& frame = *m->frame;
    if (joined.pts != FFDemuxTimeline::kMissing) {
        frame.pts = joined.pts;
        frame.dts = joined.dts;
    }
    if (m->IsVideo() && quarlo::edit_cut(frame)) {
        // Before the edit list's start: a picture goes to its decoder, which
        // drops it once decoded (the census counts it read and left out),
        // and takes no part in the source's span.
        count_in(*m);
        Put(m);
        return true;
    }
    // Audio starts where its first sample that is not dropped does.
    int64_t const start = m->IsAudio() ? ffdemux_add(frame.pts, quarlo::audio_trim(frame).skipTicks) : frame.pts;
    smallestPts = std::min(smallestPts, start);
    if (trimDur > 0 && frame.pts > static_cast<__int128>(trimDur) * currentAudio->sampleRate / 1000) {
        m->Decref();
        return false;
    }
    lastPts = std::max(lastPts, frame.pts);
    int64_t const dur = static_cast<int64_t>(std::min<uint64_t>(frame.dur, INT64_MAX));
    largestEnd = std::max(largestEnd, ffdemux_add(frame.pts, dur));
    count_damage(*m, joined);
    count_in(*m);
    if (m->IsVideo()) {
        ++videoSamples;
        if (scan_mp2_captions()) {
            ParseMP2Captions(m);
            return true;
        }
    } else if (m->IsAudio()) {
        smallestAudioPts = std::min(smallestAudioPts, start);
        ++audioSamples;
    }
    if (timeOffset.base() != 0) {
        int64_t const offset = timeOffset.get(m->ai->sampleRate);
        frame.pts = ffdemux_add(frame.pts, offset);
        if (frame.dts != AV_NOPTS_VALUE) frame.dts = ffdemux_add(frame.dts, offset);
    }
    Put(m);
    return true;
}

int64_t FFDemux::census_offset() const {
    int64_t const rate = currentAudio->sampleRate;
    int64_t offset = timeOffset.base() != 0 ? timeOffset.get(rate) : 0;
    if (censusTracks.shift.base() != 0) offset = ffdemux_add(offset, censusTracks.shift.get(rate));
    return offset;
}

void FFDemux::count_damage(GraphMessage& m, FFDemuxTimeline::Packet const& joined) {
    APFrame const& frame = *m.frame;
    bool const video = m.IsVideo();
    if (joined.pts == FFDemuxTimeline::kMissing || (!video && !m.IsAudio())) return;
    // Pictures follow on in decode time (presentation times go back with
    // reordered pictures).
    int64_t const t = video && joined.dts != FFDemuxTimeline::kMissing ? joined.dts : joined.pts;
    auto [found, fresh] = streamTracks.try_emplace(frame.mediaIndex);
    StreamTrack& track = found->second;
    int64_t const step = joined.dur > 0 ? joined.dur : track.step;
    // Only what the reader reported is damage; a gap it did not report is
    // the source's own and stays a gap. A picture flagged corrupt followed
    // by a key frame is a clean splice (transport streams joined end to end
    // break their continuity the same way): what the flagged one lacks, its
    // decoder finds.
    bool const damaged =
        joined.damage == 2 || (joined.damage == 1 && !(video && (frame.flags & AP_FRAME_KEY) != 0));
    if (damaged && !fresh && track.episode == joined.episode && step > 0 && t > track.last) {
        long long lost = 0;
        int64_t from = 0;
        uint32_t const rate = currentAudio->sampleRate;
        if (video) {
            // The pictures that fitted between the last one and this one.
            int64_t const span = t - track.last;
            lost = std::max<long long>(0, (span + step / 2) / step - 1);
            from = ffdemux_add(track.last, step);
        } else if (int64_t const gap = t - track.end;
                   track.end != INT64_MIN && quarlo::MediaCensus::audio_units(gap, rate) > kFFDemuxMissingAudioUs) {
            lost = quarlo::MediaCensus::audio_units(gap, rate);
            from = track.end;
        }
        int64_t const offset = census_offset();
        int64_t const to = std::max(from, video ? ffdemux_add(t, -step) : t);
        if (lost > 0) {
            quarlo::MediaCensus& census = graph->census_;
            if (int const counted = censusTracks.of(frame.mediaIndex); counted >= 0 && census.declared(counted)) {
                quarlo::Time const a(ffdemux_add(from, offset), rate);
                quarlo::Time const b(ffdemux_add(to, offset), rate);
                if (video) {
                    // In at the times the census takes the loss at: spread
                    // from the first to the last picture missing.
                    quarlo::MediaCensus::At spread = quarlo::MediaCensus::span(a, b);
                    if (lost > 1) spread.to += (spread.to - spread.from) / (lost - 1);
                    census.add_in(counted, lost, spread);
                    census.add_lost(counted, lost, kFFDemuxDamaged, a, b);
                } else {
                    census.add_in(counted, lost, quarlo::MediaCensus::span(a, quarlo::Time(ffdemux_add(t, offset), rate)));
                    census.add_lost(counted, lost, kFFDemuxDamaged, a, quarlo::Time(ffdemux_add(t, offset), rate));
                }
            }
        }
        // The slicer ends its window on the last whole frames before a hole
        // in the sound and starts the next after it, announced, so that no
        // window holds the hole; the audio keeps its time across it.
        bool const clock = static_cast<int>(frame.mediaIndex) == clock_stream() || (clock_stream() < 0 && video);
        if (clock && lost > 0) m.discont = 1;
        if (lost > 0) log("%s: the source is damaged before %.3f s on track %d%s%s", filename, static_cast<double>(t) / rate,
            static_cast<int>(frame.mediaIndex),
            lost == 0 ? "" : video ? qz_strfmt(": %lld pictures lost from %.3f s", lost, static_cast<double>(from) / rate).c_str()
                                   : qz_strfmt(": %.3f s lost from %.3f s", static_cast<double>(lost) / 1e6,
                                               static_cast<double>(from) / rate).c_str(),
            clock && lost > 0 ? ", a discontinuity follows" : "");
    }
    if (fresh || track.episode != joined.episode) track.end = INT64_MIN;
    track.episode = joined.episode;
    if (step > 0 && !fresh && t > track.last && video) track.step = t - track.last;
    if (!video && joined.dur > 0) track.step = joined.dur;
    if (fresh && step > 0) track.step = step;
    track.last = t;
    int64_t const dur = joined.dur > 0 ? joined.dur : track.step;
    track.end = std::max(track.end, ffdemux_add(joined.pts, dur));
}

void FFDemux::Main() {
    if (input == nullptr || !currentAudio) QZ_FAIL("No file name specified");
    uint32_t const rate = currentAudio->sampleRate;
    // Only a format whose clock may jump (transport and program streams)
    // or a live push can restart its clock; any other keeps the times it
    // gives, as FFmpeg's own tools take them. There a step back of the
    // decode times, or of more than half a second of presentation times
    // alone, is a restarted clock; streams that restart first wait up to
    // two seconds for the clock stream; a step forward of more than 10 s
    // is one too. A smaller step forward is a gap in the source, kept.
    bool const jumps = input->iformat != nullptr && (input->iformat->flags & AVFMT_TS_DISCONT) != 0;
    FFDemuxTimeline timeline(clock_stream(), std::max<int64_t>(rate / 2, 1), 2LL * rate,
                             jumps || !ownInput ? 10LL * rate : 0, jumps || !ownInput);
    streamTracks.clear();
    pendingDamage.clear();
    // What the demuxer reports while it reads (it resyncs past damaged
    // bytes and says so in its log) is damage to every stream it reads.
    quarlo::FFmpegErrorTally tally;
    struct Untally {
        ~Untally() { quarlo::set_ffmpeg_error_tally(nullptr); }
    } const untally;
    quarlo::set_ffmpeg_error_tally(&tally);
    auto damage_all = [this] {
        for (auto const& [stream, index] : streamMap) pendingDamage[index] = 2;
    };
    // Whatever way the loop ends, nothing stays registered or held.
    struct Leave {
        FFDemux* self;
        bool* others;
        FFDemuxTimeline* timeline;
        ~Leave() {
            self->leave_registry(others);
            self->release_held();
            for (auto const& p : timeline->take_all()) static_cast<GraphMessage*>(p.payload)->Decref();
        }
    };
    std::unique_ptr<AVPacket, void (*)(AVPacket*)> pkt(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
    if (!pkt) QZ_FAIL("Out of memory");

    bool const debugOverlay = graph != nullptr && graph->QueryInt("debugOverlay", 0) == 1;
    std::map<int, int64_t> lastEnd;  // per media index, where its last packet ended
    bool queued = false;  // a packet went to the timeline
    bool ingested = false;
    bool dtsCorrected = false;
    bool justRewound = false;
    bool halted = false;
    bool trimmed = false;
    bool others = false;
    int loops = 0;
    int failedReads = 0;  // in a row
    int stuckReads = 0;   // in a row, the input not moving on
    int64_t failedAt = -1;
    FFDemuxRepeatLog errors;
    // Emits what the timeline has ready; false once the trim point is passed.
    auto emit_ready = [&] {
        FFDemuxTimeline::Packet joined;
        while (timeline.pop(joined)) {
            if (!emit(static_cast<GraphMessage*>(joined.payload), joined)) return false;
            ingested = true;
        }
        return true;
    };
    {
        Leave leave{this, &others, &timeline};
        for (;;) {
            if (GraphMessage* in = Get(-1)) {
                if (in->halting) {
                    in->Decref();
                    halted = true;
                    break;
                }
                Put(in);
            }
            av_packet_unref(pkt.get());
            tally.watch[0] = input;
            tally.watch[1] = input->pb;
            long long const reported = tally.errors;
            int const err = av_read_frame(input, pkt.get());
            if (tally.errors != reported) {
                log("%s: the demuxer reported damage: %s%s", filename, tally.first.c_str(),
                    tally.errors > 1 ? qz_strfmt(" (%lld reports so far)", tally.errors).c_str() : "");
                tally.first.clear();
                damage_all();
            }
            if (err < 0) {
                if (rewind != 0) {
                    log("rewinding... loop %d", ++loops);
                    // What is queued belongs before the flush.
                    timeline.finish();
                    if (!emit_ready()) {
                        trimmed = true;
                        break;
                    }
                    reopen_for_rewind();
                    timestampOffset = lastPts;
                    Put(FlushMessage());
                    justRewound = true;
                    continue;
                }
                if (err == AVERROR_EOF) break;
                std::string const reason = quarlo::av_error_text(err);
                errors.line(qz_strfmt("%s demux error: %s", filename, reason.c_str()));
                if (ended_by_io()) break;
                // Nothing yet from a source that delivers as it goes: not a
                // failure, and no reason to spin.
                if (err == AVERROR(EAGAIN)) {
                    Sleep(10);
                    continue;
                }
                damage_all();
                int64_t const at = input->pb != nullptr ? avio_tell(input->pb) : -1;
                stuckReads = at == failedAt ? stuckReads + 1 : 1;
                failedAt = at;
                ++failedReads;
                if (stuckReads >= kFFDemuxStuckReads || failedReads >= kFFDemuxFailedReads) {
                    errors.flush();
                    QZ_FAIL("Reading %s failed %d times in a row: %s", filename, failedReads, reason.c_str());
                }
                continue;
            }
            failedReads = 0;
            stuckReads = 0;
            failedAt = -1;
            auto const found = streamMap.find(pkt->stream_index);
            if (found == streamMap.end()) continue;
            int const mediaIndex = found->second;
            ++samples[mediaIndex];

            AVStream const* st = input->streams[pkt->stream_index];
            int64_t pts = ffdemux_to_ticks(pkt->pts, st->time_base, rate);
            int64_t dts = ffdemux_to_ticks(pkt->dts, st->time_base, rate);
            int64_t dur = ffdemux_to_ticks(pkt->duration, st->time_base, rate);
            if (dur == AV_NOPTS_VALUE || dur < 0) dur = 0;
            if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && st->codecpar->sample_rate > 0) {
                // An audio packet lasts the samples it holds where its codec
                // says how many: without a duration (a fragmented MP4's first
                // packet) it still has them, and one whose duration runs on
                // over a gap (an MP4 times a hole in the sound as its last
                // sample's length) holds no more.
                int const samples = av_get_audio_frame_duration2(st->codecpar, pkt->size);
                int64_t const held = samples > 0 ? av_rescale(samples, rate, st->codecpar->sample_rate) : 0;
                if (held > 0 && (dur == 0 || dur > held + std::max<int64_t>(1, static_cast<int64_t>(rate) / 500))) {
                    dur = held;
                }
            }
            // A picture without a presentation time is ordered by its decode
            // time; its decoder finds where it is shown.
            bool const ptsUnknown = pts == AV_NOPTS_VALUE && dts != AV_NOPTS_VALUE &&
                                    st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
            if (justRewound) {
                if (pts != AV_NOPTS_VALUE) timestampOffset = ffdemux_add(timestampOffset, -pts);
                justRewound = false;
            }
            if (pts != AV_NOPTS_VALUE) pts = ffdemux_add(pts, timestampOffset);
            if (dts != AV_NOPTS_VALUE) dts = ffdemux_add(dts, ffdemux_add(dtsCorrection, timestampOffset));
            if (ptsUnknown) pts = dts;
            // A packet without any time follows its stream's last one: it
            // takes no part in joining restarted clocks.
            bool const timeless = pts == AV_NOPTS_VALUE;
            if (timeless) {
                auto const last = lastEnd.find(mediaIndex);
                if (last == lastEnd.end()) continue;
                pts = last->second;
                dts = last->second;
            }
            lastEnd[mediaIndex] = ffdemux_add(pts, dur);
            // The demuxer flagged the packet as damaged (its transport stream
            // lost continuity): what follows it on its stream may be missing.
            int damage = 0;
            if (auto const pending = pendingDamage.find(mediaIndex); pending != pendingDamage.end()) {
                damage = pending->second;
                pendingDamage.erase(pending);
            }
            if (damaged_before(pkt->pos)) {
                damage_all();
                if (auto const pending = pendingDamage.find(mediaIndex); pending != pendingDamage.end()) {
                    damage = std::max(damage, pending->second);
                    pendingDamage.erase(pending);
                }
            }
            // A transport stream read from a file: the continuity watch
            // says where media was lost, and tells clean splices apart.
            bool const watched = watchedIO && watchedIO->inspect && watchedIO->continuity.active();
            if (watched && pkt->pos >= 0 && watchedIO->continuity.take_break(st->id, pkt->pos) >= 0) damage = 2;
            if (!watched && (pkt->flags & AV_PKT_FLAG_CORRUPT) != 0) {
                // What is missing lies before the flagged packet or after it:
                // before it is damage whatever follows; after it, a key
                // frame may begin a clean splice.
                damage = 2;
                int& next = pendingDamage[mediaIndex];
                next = std::max(next, 1);
            }
            if (!queued && !dtsCorrected && dts != AV_NOPTS_VALUE) {
                __int128 const gap = static_cast<__int128>(pts) - dts;
                if ((gap < 0 ? -gap : gap) / rate >= 3) {
                    elog("Trying to correct suspicious dts");
                    dtsCorrection = ffdemux_saturate(static_cast<long double>(gap));
                    dtsCorrected = true;
                    dts = pts;
                }
            }
            GraphMessage* m = packet_message(pkt.get(), mediaIndex, pts, dts, dur, debugOverlay);
            if (ptsUnknown) quarlo::set_pts_unknown(*m->frame);
            int const restarts = timeline.restarts();
            bool const sparse = !m->IsAudio() && !m->IsVideo();
            FFDemuxTimeline::Packet packet{mediaIndex, timeless ? FFDemuxTimeline::kMissing : pts, dts, dur, m, sparse};
            packet.damage = damage;
            timeline.push(packet);
            queued = true;
            if (timeline.restarts() != restarts) {
                log("%s: the timestamps of track %d jumped to %.3f s: the source restarted its clock, and "
                    "all its tracks go on together after what came before",
                    filename, mediaIndex, static_cast<double>(pts) / rate);
            }
            if (!emit_ready()) {
                trimmed = true;
                break;
            }
        }
        if (!halted && !trimmed) {
            timeline.finish();
            // What waited for the clock stream may still reach the trim.
            trimmed = !emit_ready();
        }
        FlushMP2Captions();
        closedTicks = timeline.closed();
    }
    // A stopped graph gets its halting message passed on, so that the chain
    // behind this source always ends.
    if (halted) {
        Put(ShutdownMessage());
        return;
    }
    // Without any packet the failure ends the graph (the component runner
    // brings it down), so no halting message goes out first.
    if (!ingested) QZ_FAIL("Did not ingest anything");
    if (!trimmed) {
        secondsRead.store(read_seconds(), std::memory_order_relaxed);
        readToEnd.store(true, std::memory_order_release);
        // A source handed in by its graph (a live push) ends where its sender
        // stops.
        if (ownInput) check_read_whole();
    }
    if (!others) Put(ShutdownMessage());
}
