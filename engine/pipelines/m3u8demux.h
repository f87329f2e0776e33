// The HLS source: fetches a master or media playlist, chooses a variant, and
// downloads, decrypts and caches its segments ("slices"). Playlists, segment
// addresses and keys come from outside servers, so every request is limited
// to http(s) and every reply has a size limit.
#pragma once

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/quarlo_time.h"
#include "graph/media_census.h"
#include "net/vuskcurl.h"
#include "pipelines/demuxercomponent.h"
#include "streams/reader.h"

class APAudioCodecInfo;
class APCaptionInfo;
class APVideoCodecInfo;
class Buffer;
class GraphMessage;
class TsConverter;

namespace m3u8 {

// Removes leading and trailing white space (as isspace says), in place.
void trim(std::string& text);
// reference resolved against base as RFC 3986 says. Raises Error "Unable to
// build absolute URL from <base> and <reference>" when either cannot be read.
std::string AbsoluteURL(std::string const& base, std::string const& reference);
// True for an http:// or https:// URL, and for a file:// one when allowFile.
bool ProtocolAllowed(std::string const& url, bool allowFile);
// True when url names one of the service's own content hosts (the prefix of
// the alternate site when QUARLO_SITE is "morvane") and an asset of 32
// characters before ".m3u8".
bool IsQuarloSource(std::string const& url);
// The content host prefixes IsQuarloSource looks for (deployment settings).
void SetContentHostPrefixes(std::string const& mainSite, std::string const& alternateSite);
// The prefix in use: the alternate site's when QUARLO_SITE is "morvane".
std::string ContentHostPrefix();
// The 16-byte IV of an "IV=0x..." value (the text after "0x"): up to 32 hex
// digits as a big-endian 128-bit number. False (iv untouched) for no digits,
// more than 32 or a character that is not a hex digit.
bool ParseIV(std::string const& hex, unsigned char iv[16]);

// One GET of the HLS source: the final status, the URL that answered, and,
// when the status is not 200, what went wrong in words ("HTTP 404", "no
// answer within 16000 ms", ...).
struct Fetched {
    int status = -1;
    std::string url;
    std::string problem;
};
// The most redirects one request follows.
constexpr int kMaxRedirects = 5;
// GET url through http under one time-out for the whole request and a reply
// size limit. Redirects (301, 302, 303, 307, 308) are followed to http or
// https addresses only and never from https to http. Other protocols than
// http and https (and file, when allowFile) are refused without a request.
Fetched Get(VuskCurl& http, std::string const& url, int timeoutMs, long long limit, bool allowFile);

// Reply size limits of the three kinds of request.
constexpr long long kPlaylistLimit = 4LL << 20;
constexpr long long kKeyLimit = 1024;
constexpr long long kSliceLimit = 256LL << 20;
// The most slices one media playlist may list (more than 55 hours of 2 s
// slices): each costs memory from the moment the playlist is read.
constexpr uint64_t kSliceCountLimit = 100000;

// What an ADTS header says of its AAC frame.
struct AdtsConfig {
    int profile = 0;
    int rate = 0;
    int channels = 0;
    int samples = 0;  // per frame (1024 per raw data block)
    bool same_stream(AdtsConfig const& o) const {
        return profile == o.profile && rate == o.rate && channels == o.channels;
    }
};
// False for bytes that do not begin with an ADTS header of a known rate.
bool ReadAdts(unsigned char const* p, size_t n, AdtsConfig& out);

// ADTS frames (one stretch of one configuration) decoded, brought to rate and
// channels and encoded again as AAC-LC, over [start + skip, until) in ticks
// of rate (skip: samples over audio heard already): each frame's time, its
// length in ticks, and the samples of padding its decoder drops at its end.
struct RecodedFrame {
    std::vector<unsigned char> bytes;
    int64_t at = 0;
    int64_t dur = 0;
    int64_t discard = 0;
};
std::vector<RecodedFrame> RecodeAac(std::vector<std::shared_ptr<Buffer>> const& frames, int64_t start, int rate,
                                    int channels, int64_t skip = 0, int64_t until = INT64_MAX);

}  // namespace m3u8

// Places the media of an HLS presentation's segments on the job's timeline
// (ticks of the presentation's audio clock). Every frame keeps the time its
// PES carries, moved by one offset per clock: the first segment's, one per
// discontinuity (tagged, or a step of the clock between segments: back, or
// ahead of where the playlist puts the segment) and one per restart of the
// clock inside a segment (a step back). A new clock goes on from where the
// media before it ended (as early as none of its tracks starts before that
// track's end), unless the segments before it fell short of their EXTINF:
// then it starts where the playlist puts it, and the shortfall stays a gap. Nothing is re-timed by counting frames and nothing is moved into a
// gap: what the presentation lacks inside one clock (audio missing for a
// while, a segment that stops early) is a hole where it lies.
class HlsTimeline {
public:
    static constexpr int64_t kNone = INT64_MIN;

    struct Frame {
        bool video = false;
        int64_t pts = 0;  // in the source, 90 kHz
        int64_t dts = 0;  // in the source, 90 kHz (audio: its pts)
        int64_t dur = 0;  // audio: its length in ticks
        int64_t at = 0;     // placed: presentation time in ticks
        int64_t atDts = 0;  // placed: decoding time in ticks
    };
    // Media the presentation lacks: [from, to) in ticks, of video (with the
    // pictures missing) or audio, inside the segment `segment` (an index
    // into segments()).
    struct Hole {
        bool video = false;
        int64_t from = 0;
        int64_t to = 0;
        long long pictures = 0;
        size_t segment = 0;
    };
    struct Segment {
        std::string url;
        int64_t start = 0;   // ticks (where the playlist puts it, for one that gave nothing)
        int64_t length = 0;  // its EXTINF, ticks
    };

    explicit HlsTimeline(long long rate);

    // Places one segment's frames: each track's frames in their order
    // (video in decoding order), the tracks in any order. The first segment's
    // source time origin (90 kHz) becomes 0; kNone: its earliest frame.
    // length: the segment's EXTINF in ticks. Returns the holes found.
    std::vector<Hole> place(std::vector<Frame>& frames, std::string const& url, int64_t length, bool discontinuity,
                            int64_t origin = kNone);
    // A segment that gave nothing: the playlist's time goes on over it; what
    // follows it is not a hole of what came before (the segment is named
    // on its own).
    void skip(std::string const& url, int64_t length);
    // The end of the presentation: a last clock that fell short of its
    // segments' EXTINF has holes up to where they end.
    std::vector<Hole> finish();

    // Where the playlist puts the next segment (ticks); kNone before any.
    int64_t expected_next() const { return expectedNext_; }
    // Where the audio placed so far ends (ticks); kNone before any.
    int64_t audio_end() const { return audioEnd_; }
    // The timeline time of a source time (90 kHz) of the segment placed
    // last: by the clock of the pictures around it (captions).
    int64_t place_time(int64_t t90) const;
    // New clocks after the first.
    int clocks() const { return clocks_; }
    std::vector<Segment> const& segments() const { return segments_; }
    long long rate() const { return rate_; }

private:
    struct Clock {
        int64_t src = 0;   // source time (90 kHz) ...
        int64_t tick = 0;  // ... at this timeline time
    };
    struct Run {
        int64_t from = kNone;  // video presentation times of the run (90 kHz)
        int64_t to = kNone;
        Clock clock;
    };
    int64_t map(Clock const& c, int64_t t90) const;
    int64_t ticks(double seconds) const { return static_cast<int64_t>(seconds * static_cast<double>(rate_)); }
    void check_video(Frame const& f, std::vector<Hole>& holes);
    void check_audio(Frame const& f, std::vector<Hole>& holes);
    void name(std::vector<Hole>& holes) const;

    long long rate_;
    bool started_ = false;
    Clock clock_;
    int clocks_ = 0;
    // The last source times of each track on the current clock.
    int64_t lastVideoDts_ = kNone;
    int64_t lastAudioPts_ = kNone;
    // On the timeline: the last picture's decoding time, a picture's step,
    // the end of the pictures and of the audio.
    int64_t videoDts_ = kNone;
    int64_t videoStep_ = 0;
    int64_t videoEnd_ = kNone;
    int64_t audioEnd_ = kNone;
    // Whether the next frame of a track is looked at for a hole before it.
    bool checkVideo_ = false;
    bool checkAudio_ = false;
    int64_t expectedNext_ = kNone;
    int64_t placedEnd_ = kNone;  // where the last segment that gave media ends, as the playlist says
    std::vector<Segment> segments_;
    std::vector<Run> runs_;  // of the segment placed last
};

// Reads a byte block it does not own; the owner points it at a slice.
class SliceReader : public Reader {
public:
    long ReadBytes(unsigned char* destination, long count) override;
    long BytesLeft() override;
    // Starts reading size bytes at data, which must outlive the reading.
    void Point(unsigned char const* bytes, long length);

    unsigned char const* data = nullptr;
    long size = 0;
    long position = 0;
};

// One media segment of the selected variant.
class SliceInfo {
public:
    // iv starts as the Media Sequence Number (sequence + position).
    SliceInfo(std::string url, std::string keyLine, double duration, bool discontinuity, uint64_t position,
              uint64_t sequence = 0);
    ~SliceInfo();
    SliceInfo(SliceInfo const&) = delete;
    SliceInfo& operator=(SliceInfo const&) = delete;

    // Stores an owned copy of the first length bytes as the key (16 used).
    void SetKey(unsigned char const* bytes, size_t length);
    void SetIV(uint64_t high, uint64_t low);
    // The segment's position in its media playlist.
    uint64_t GetSliceNum() const { return position; }

    // The slice's bytes: from the data already held, the cache folder or an
    // HTTP download (5 attempts of 16000 ms, retryPauseMs apart, then
    // std::runtime_error "<url>: <what went wrong>"); also reads the key line and gets the
    // key (Error "Unsupported encryption method", "Unable to get key").
    // dev picks the cache folder. Downloaded bytes are not cached yet: the
    // caller stores them once they proved to be media (StoreInCache).
    unsigned char* Download(VuskCurl& http, bool dev);
    // Puts downloaded bytes into the cache folder (nothing for bytes that
    // came from it).
    void StoreInCache(bool dev);
    // Removes the cache file that the bytes came from (they are no media).
    void DropFromCache(bool dev);

    // The cache file of this slice: the SHA-256 of its URL (hex) in the
    // cache folder ("" without a usable folder).
    std::string CachePath(bool dev) const;
    // The usable cache folder ("" when missing, not a folder of the current
    // user, or writable by group or others).
    static std::string CacheFolder(bool dev);
    // Moves the cache folders (tests); empty texts restore the defaults.
    static void SetCacheFolders(std::string const& devFolder, std::string const& folder);
    // The cache folder is kept within a size: once this process has cached a
    // sixteenth of it since it last looked, the least recently used files
    // (by modification time, which a read renews) are removed until the
    // folder holds at most the limit. Tests lower it; 0 restores the default.
    static constexpr long long kDefaultCacheLimit = 1LL << 30;
    static void SetCacheLimit(long long bytes);
    static long long CacheLimit();
    // Removes the least recently used cache files of folder (ending in "/")
    // until it holds at most limit bytes, and temporary files older than an
    // hour; other files are left alone.
    static void PruneCache(std::string const& folder, long long limit);
    // Writes bytes under path through a new temporary file and a rename.
    static bool WriteCacheFile(std::string const& path, unsigned char const* bytes, size_t length);
    // The whole non-empty regular file at path (not through a link).
    static bool ReadCacheFile(std::string const& path, std::string& bytes);

    // Process-wide key cache: key URI -> key as fetched.
    static std::map<std::string, std::string> keys;
    static std::mutex keysLock;

    std::string url;
    std::string keyLine;
    double duration = 0;
    bool discontinuity = false;
    unsigned char* data = nullptr;
    unsigned char IV[16] = {};
    unsigned char* key = nullptr;
    std::string keyURI;
    int length = 0;
    // Where data came from: the network (not cached yet) or the cache.
    bool downloaded = false;
    bool cached = false;
    uint64_t position = 0;
    // URL that relative key URIs are resolved against (the media playlist).
    std::string base;
    // file:// is allowed for the slice and key only when the source is a file.
    bool allowFile = false;
    // Prescribed pauses and time-outs (tests shorten them, also for the
    // slices a job makes, through the defaults).
    static std::atomic<int> retryPauseDefaultMs;     // 5000
    static std::atomic<int> attemptTimeoutDefaultMs;  // 16000
    int attempts = 5;
    int attemptTimeoutMs = attemptTimeoutDefaultMs.load();
    int retryPauseMs = retryPauseDefaultMs.load();
    // True once the job no longer wants the slice (it was aborted): no
    // further attempt or pause. Unset: every attempt is made.
    std::function<bool()> stopped;

    // Reads the key line once: method, key URI and IV (Error "Unsupported
    // encryption method" for a method other than NONE or AES-128).
    void ReadKeyLine();

private:
    void FetchKey(VuskCurl& http);
};

class M3u8Demux : public DemuxerComponent {
public:
    // keypack: hexadecimal slice keys (may be empty); fatal: a slice that
    // cannot be downloaded fails the component instead of being skipped.
    M3u8Demux(char const* url, char const* keypack, bool fatal);
    ~M3u8Demux() override;

    // The playlist phase (playlists, variant choice, keys and trimming), then
    // track discovery on the first slice.
    void Init() override;
    // The playlist phase alone: Init without track discovery.
    void ReadPlaylists();
    // Downloads, converts and passes on the selected variant's slices, then
    // the halting message.
    void Main() override;
    bool QueryInt(char const* key, long long& out) override;
    bool QueryStr(char const* key, std::string& out) const override;
    bool QueryDouble(char const* key, double& out) override;
    void SetInt(char const* key, long long value) override;
    // "hls_playlists": the playlists an earlier reading of the same source
    // used ({url: {"url": where it came from, "text": ...}}), read from
    // there instead of fetched again, so that the job's analysis and its
    // graph work on one list of a playlist that is still growing.
    void SetJSON(char const* key, Json::Value const& value) override;
    bool QueryJSON(char const* key, Json::Value& out) override;

    // Keys of the keypack (32 hex digits each); Error "Unable to get key"
    // for an odd number of digits or a character that is not a hex digit.
    size_t UnpackKeys();
    // Reads a master playlist (or, with no variant, the text as a media
    // playlist) into the variant tables.
    void ParseVariantList(std::string const& text);
    // The segments of a media playlist at url, trimmed at trimStart.
    std::deque<std::shared_ptr<SliceInfo>> ParseRay(std::string const& url, std::string const& text);

    std::string playlistURL;
    // Where the playlist came from after redirects: what its references are
    // relative to (the playlist URL until it is fetched).
    std::string playlistBase;
    std::string keypack;
    bool fatalDownloadFailures = true;
    VuskCurl http;
    bool quarloSource = false;
    bool devFlag = false;

    std::map<int, std::string> variantURLs;
    std::map<int, long> bandwidths;
    std::map<int, std::deque<std::shared_ptr<SliceInfo>>> sliceLists;
    std::map<int, int> rayLetters;
    std::map<int, std::string> rayNames;
    int selectedVariant = 0;
    std::vector<std::vector<unsigned char>> keys;

    // The playlists given by an earlier reading, and those read here.
    Json::Value givenPlaylists;
    Json::Value readPlaylists;
    // The first variant playlist that could not be read, and why.
    std::string variantProblem;
    // The first variant skipped for a bit rate above the limit, and its rate.
    std::string bitrateProblem;
    // The last media playlist read and the length its segments list (48 kHz
    // ticks, before any trim).
    std::string listedURL;
    int64_t listedTicks = 0;
    // Every variant playlist of a master is fetched within this time; the
    // ones it leaves are skipped (tests shorten it).
    int variantScanMs = 30000;

    uint32_t bitrateLimit = 0;
    int64_t trimStart = 0;
    int64_t trimDur = 0;
    int forceARNum = 0;
    int forceARDen = 0;

    int64_t extraAtStart = 0;
    long sliceCount = 0;
    long slicesAcquired = 0;
    double totalDuration = 0;
    long long audioSamples = 0;
    long long videoSamples = 0;
    // Slices skipped when download failures are not fatal, with the reason:
    // the emission goes on with the next slice and fails when it ends.
    struct MissingSlice {
        std::string url;
        std::string reason;
    };
    std::vector<MissingSlice> missing;
    // Media the presentation lacks inside slices it gave (a hole in a track,
    // a slice that stops short of its EXTINF), each named with its slice.
    std::vector<MissingSlice> incomplete;
    // Where every frame lies on the job's timeline.
    std::unique_ptr<HlsTimeline> timeline;
    // The presentation's audio as its first slice's ADTS headers give it:
    // slices of another rate or layout are brought to it.
    m3u8::AdtsConfig presentationAdts;

    std::shared_ptr<SliceReader> reader;
    std::shared_ptr<TsConverter> converter;

    // Emission. Track discovery: downloads the first slice and learns the
    // video size and extradata, the audio rate, channels and frame size, and
    // the timestamp offset that makes its earliest tag time 0.
    void ParseSliceForTrackInfo(SliceInfo& slice);
    // Takes every tag the converter holds (the media of slice, when given),
    // places it on the timeline and passes it on; 1 when the end of the
    // wanted range was reached.
    int SendFrames(SliceInfo const* slice = nullptr);
    // A slice that gave no media (reason names it): Error at once when
    // download failures are fatal, else noted in missing and its duration
    // kept as a gap.
    void SliceMissing(SliceInfo const& slice, std::string const& reason, bool downloadFailed);
    // Media the presentation lacks (holes the timeline found): counted, then
    // an Error at once when failures are fatal, else noted in incomplete.
    void MediaMissing(std::vector<HlsTimeline::Hole> const& holes, bool fatal);
    // Error naming the missing slices and media, when there are any.
    void FailOnMissingSlices() const;
    // The end of the wanted range in ticks (INT64_MAX for none).
    int64_t RangeEnd() const;
    // Passes the held message on and holds m instead.
    void DelayPut(GraphMessage* m);
    // The pending list's order: by decoding time.
    static bool ByPTS(GraphMessage* a, GraphMessage* b);
    // The payload of one FLV audio or video tag with its times (ms) and flags
    // (1 key frame, 2 sequence header); Error for a tag shorter than its
    // header says or an audio tag that is not AAC.
    static std::shared_ptr<Buffer> ParseFLVTag(std::shared_ptr<Buffer> const& tag);
    // The numeric entries of one script tag into scriptValues; "onTextData"
    // entries feed the caption assembly. Error for a tag that ends early or
    // a value that is neither a number nor a string.
    void ParseScriptData(std::shared_ptr<Buffer> const& tag);
    void ParseCCData(std::string const& key, double value, quarlo::Time const& time);
    // The assembled caption triples as one caption frame on the pending list.
    void FlushCCData();

    std::shared_ptr<APVideoCodecInfo> videoInfo;
    std::shared_ptr<APAudioCodecInfo> audioInfo;
    std::shared_ptr<APCaptionInfo> captionInfo;
    std::map<std::string, double> scriptValues;
    int ccData1 = 0;
    int ccData2 = 0;
    unsigned char ccBuffer[96] = {};
    int ccLength = 0;
    quarlo::Time ccTime{0, 1};
    std::list<GraphMessage*> pending;
    GraphMessage* held = nullptr;
    long aacFrameSize = 1024;
    // A picture's step on the timeline (ticks), for the last picture of a slice.
    int64_t videoStep = 0;
    int clocksLogged = 0;
    bool loggedForeign = false;

    // Whether this source adds what it reads to its graph's census (a
    // manifest source, which re-numbers the tracks, counts for its entries).
    bool census = true;
    // Set by a manifest source: the joined tracks it counts under.
    quarlo::CensusTracks censusTracks;
    quarlo::Time CensusTime(int64_t ticks, long long rate) const;
    // The census's track of a media index (declared on first use); -1 when
    // not counted.
    int CensusTrack(int mediaIndex, bool video);
    // The census: a video or audio message read from the presentation.
    void CountIn(GraphMessage const& m);
    // The census: a message read and left out by a trim.
    void LeaveOut(GraphMessage const& m);
    // The trim's start dropped whole segments: the range begins with the
    // first picture of the first segment kept.
    bool startAtPicture = false;

private:
    void MakeConverter();
    void ReleasePending();
    // True once the graph is aborted: requests under way end at once.
    bool JobAborted() const;
    // GET under a size limit, refusing other protocols.
    m3u8::Fetched Fetch(std::string const& url, int timeoutMs, long long limit);
    // A playlist: from the given ones when there, else fetched; its text
    // into text.
    m3u8::Fetched FetchPlaylist(std::string const& url, int timeoutMs, std::string& text);
    // Notes a playlist read, for a later reading of the same source.
    void KeepPlaylist(std::string const& url, std::string const& from, std::string const& text);
};

// Analysis of one playlist: the variants its source finds.
class M3u8AnalyzerGraph : public Graph {
public:
    explicit M3u8AnalyzerGraph(std::string url);
    void BuildGraph() override;
    // Runs the source's playlist phase and copies its variant tables.
    void Analyze();

    std::string url;
    M3u8Demux* demux = nullptr;
    std::map<int, std::string> variantURLs;
    std::map<int, long> bandwidths;
    std::map<int, std::string> rayNames;
};
