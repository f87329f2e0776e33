// The media-file source: reads one file (or anything libavformat opens) and
// emits one message per packet of the chosen tracks, stamped in ticks of the
// audio clock; MPEG-2 caption user data can become a caption track of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/quarlo_time.h"
#include "core/threadbase.h"
#include "graph/media_census.h"
#include "pipelines/demuxercomponent.h"

struct AVFormatContext;
struct AVPacket;
struct FFDemuxWatchedIO;
class APAudioCodecInfo;
class APFrame;
class APCaptionInfo;

// Joins the clocks of a source that restarted its timestamps (transport
// streams joined end to end, an encoder restarted mid-recording) into one
// timeline. A stream whose time goes back by more than the jump limit has
// restarted; every stream crosses that restart with the same shift, so the
// streams stay in sync with each other, and the shift makes the clock stream
// (the audio the slices are cut on) go on without a gap or an overlap.
// Streams that restart before the clock stream wait for it (at most the hold
// span of their new time), so that their shift is the clock's.
//
// Packets leave in the order they came, each with its time shifted.
class FFDemuxTimeline {
public:
    static constexpr int64_t kMissing = INT64_MIN;  // FFmpeg's missing timestamp
    struct Packet {
        int stream = 0;
        int64_t pts = 0;  // kMissing: not re-based, and no part of the restart rule
        int64_t dts = kMissing;
        int64_t dur = 0;
        void* payload = nullptr;  // the caller's
        bool sparse = false;      // captions, subtitles: long silences are no jump
        size_t episode = 0;       // set by pop: the clock (0, then one per restart) it belongs to
        // The reader reported damage on this packet's stream since the one
        // before it: 1 that packet was flagged corrupt (a key frame after it
        // may begin a clean splice), 2 the reader failed or resynced.
        int damage = 0;
    };

    // clock: the stream whose continuity decides the shift, -1 for none;
    // jump: the smallest step back of presentation times that is a restart
    // (above 0; of decode times, a fifth of it); hold: how long
    // (in the new time of the stream that restarted first) others wait for
    // the clock stream to restart too; leap: the smallest step forward of a
    // stream that is not sparse that is a restart too (0: none is). joins
    // false: a source whose clock cannot restart, whose packets pass as
    // they come.
    FFDemuxTimeline(int clock, int64_t jump, int64_t hold, int64_t leap = 0, bool joins = true);

    void push(Packet const& p);
    // The oldest packet whose shift is known, shifted; false when none.
    bool pop(Packet& out);
    // The end of the input: packets waiting for the clock stream keep the
    // shift they have.
    void finish();
    // Packets still queued, oldest first (to release their payloads).
    std::vector<Packet> take_all();
    // Restarts found so far.
    int restarts() const { return static_cast<int>(offsets_.size()) - 1; }
    // The time the restarts that leapt ahead took out of the source's own
    // span (the holes between its clips).
    int64_t closed() const;

private:
    struct Track {
        int64_t lastDts = kMissing;  // the stream's last decode time, before the shift
        int64_t lastPts = kMissing;  // its latest presentation time, before the shift
        int64_t end = kMissing;  // end of its latest packet, before the shift
        int64_t step = 0;        // its last step between packets, for a packet without duration
        size_t episode = 0;      // the shift its packets take
    };
    struct Entry {
        Packet packet;
        size_t episode;
    };
    int64_t shifted_end(Track const& t) const;
    int64_t timeline_end() const;

    int clock_;
    bool joins_ = true;
    int64_t jump_;
    int64_t hold_;
    int64_t leap_;
    std::map<int, Track> tracks_;
    std::deque<Entry> queue_;
    std::vector<int64_t> offsets_{0};
    bool waiting_ = false;   // the newest shift waits for the clock stream
    int firstStream_ = -1;   // the stream that restarted first, while waiting
    int64_t firstTime_ = 0;  // and its first new time
};

class FFDemux : public DemuxerComponent {
public:
    explicit FFDemux(char const* name);
    // Releases the file name, the held messages and the input; leaves the
    // registry of running demuxers.
    ~FFDemux() override;

    // Opens path (refusing XML documents first). With an input already open
    // under a name, only answers whether path is that name. Failures are
    // Errors with the reason and the path.
    bool Open(char const* path);
    // Refuses XML documents ("<?xml", "<Play") and paths that cannot be read.
    static void TestVast(char const* path);
    // The ordinal among the video streams of the one with the longest
    // duration among those with more than one counted sample (0 when none).
    int FindLongestVideoTrack(AVFormatContext* input);
    // (start, 1000000) when the input's start time is known, else (0, 0).
    quarlo::Time GetStartTime() const;
    void SetTimeOffset(quarlo::Time const& offset) { timeOffset = offset; }
    quarlo::Time GetTimeOffset() const { return timeOffset; }
    // The video track takes this media index instead of reserving one.
    void SetReservedVideoTrackMediaIndex(int mediaIndex);

    // Registers the demuxer, chooses the tracks and describes them.
    void Init() override;
    // Whether the reader left damaged bytes out before the packet at byte
    // pos of what it reads (a pushed stream's tag check says so); then every
    // stream measures what it lost there.
    virtual bool damaged_before(int64_t /*pos*/) { return false; }
    // Emits the packets until the end of the input, the trim point or a
    // halting message; raises "Did not ingest anything" when nothing came.
    void Main() override;

    bool QueryInt(char const* key, long long& out) override;
    bool QueryStr(char const* key, std::string& out) const override;
    bool QueryDouble(char const* key, double& out) override;
    void SetInt(char const* key, long long value) override;
    void SetStr(char const* key, char const* value) override;

    // Takes over a video message: emits the captions its picture user data
    // carries and the video itself in presentation order, holding up to 30
    // video messages back.
    void ParseMP2Captions(GraphMessage* video);
    // Emits every held caption (in pts order), then every held video message.
    void FlushMP2Captions();

    char* filename = nullptr;  // QuarloMalloc block
    AVFormatContext* input = nullptr;

    int64_t videoTrack = -1;  // ordinal among the video streams; -1 = longest
    uint64_t audioTracks = 1;
    uint64_t dolbyTracks = 0;
    int forceARNum = 0;
    int forceARDen = 0;
    int64_t trimDur = 0;  // milliseconds, 0 = none
    int64_t rewind = 0;
    bool mp2captions = false;
    bool suppress608 = false;
    bool adBreaksFromChapters = true;
    int reservedVideoIndex = -1;
    quarlo::Time timeOffset{0, 0};
    int64_t dtsCorrection = 0;

    std::map<int, int> streamMap;  // stream index -> media index
    std::map<int, long long> censusFrameUs;  // media index -> a codec frame's µs where packets time coarsely
    // The census's tracks of what it reads (joined: it declares none).
    quarlo::CensusTracks censusTracks;
    std::map<int, int> samples;    // sample counts (see "track_samples_")
    std::shared_ptr<APAudioCodecInfo> currentAudio;
    std::shared_ptr<APCaptionInfo> mp2CaptionInfo;
    std::vector<GraphMessage*> heldCaptions;  // each holds a reference
    std::deque<GraphMessage*> heldVideo;      // oldest first

    int videoSamples = 0;
    int audioSamples = 0;
    int64_t smallestPts = INT64_MAX;
    int64_t smallestAudioPts = INT64_MAX;
    int64_t largestEnd = INT64_MIN;  // of the packets emitted: pts + duration
    double durationSeconds = 0;

    // Seconds of media emitted, from the earliest start to the latest end.
    double read_seconds() const;
    // Seconds the container declares for the chosen streams; 0 when it does
    // not say, or only guesses from the bit rate.
    double declared_seconds() const;

private:
    bool scan_mp2_captions() const;
    void describe_tracks();
    void declare_census();
    void count_in(GraphMessage const& m) const;
    // Ticks from the times this source emits (its own, moved by the time
    // offset) to where its census counts them (a manifest's joined timeline).
    int64_t census_offset() const;
    void release_held();
    void leave_registry(bool* othersRemain);
    void reopen_for_rewind();
    // A source that ended more than half a second short of what its
    // container declares is cut short or damaged: an Error saying how much
    // of it could be read.
    void check_read_whole() const;
    bool ended_by_io() const;
    int clock_stream() const;
    void mark_audio_trim(AVPacket const* pkt, APFrame& frame) const;
    GraphMessage* packet_message(AVPacket const* pkt, int mediaIndex, int64_t pts, int64_t dts, int64_t dur,
                                 bool debugOverlay);
    // Emits one message at its time on the joined timeline; false (the
    // message released) when it lies past the trim point, which ends the
    // stream.
    bool emit(GraphMessage* m, FFDemuxTimeline::Packet const& joined);
    // Counts the media a damaged source no longer holds before m (where the
    // reader reported damage since the packet before it on m's stream) as
    // read and lost, and marks the clock stream's first message after such
    // a hole as a discontinuity.
    void count_damage(GraphMessage& m, FFDemuxTimeline::Packet const& joined);
    // A message's times where the packet gave none: a picture without a
    // presentation time takes its decode time (its decoder finds the real
    // one), a packet without either the end of its stream's last one.

    bool ownInput = true;  // opened here, not handed in prepared by the owning graph
    // The I/O of a file opened here (its transport stream's continuity
    // watched); closed after the input.
    std::unique_ptr<FFDemuxWatchedIO> watchedIO;
    // Once Main has read the input to its end: the seconds it read (asked
    // from other threads while the graph runs).
    std::atomic<bool> readToEnd{false};
    std::atomic<double> secondsRead{0};
    // Ticks of the source's own span that joining its clips took out.
    int64_t closedTicks = 0;
    // Per media index, where its media last lay on the joined timeline, for
    // measuring what damage the reader reported took away.
    struct StreamTrack {
        size_t episode = 0;
        int64_t last = INT64_MIN;  // decode time of video, presentation time of audio
        int64_t step = 0;          // its frames' duration
        int64_t end = INT64_MIN;   // latest end of its media
    };
    std::map<int, StreamTrack> streamTracks;
    // Damage the reader reported per media index, for that stream's next packet.
    std::map<int, int> pendingDamage;
};

// True when a's pts is earlier than b's, each at its own audio clock; a
// std::runtime_error for a message without a frame or audio description.
bool pts_lt(GraphMessage const* a, GraphMessage const* b);

// Every graph's demuxers that are initialised and have not finished; touched
// only under get_ffdemux_instance_mutex().
extern std::map<Graph*, std::set<FFDemux*>> FFDEMUX_INSTANCES;
Lock& get_ffdemux_instance_mutex();
