// The graph of a live job fed frame by frame by its host: the declaration of
// the input tracks, the live chain (analysis, overlays, control interface,
// captions, the direct RTMP branch, slicing, encoding, the slice writer,
// delivery and status) and the frame calls that feed its head queue without
// ever waiting for room.
#pragma once

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "codecs/audio_gain.h"
#include "core/threadbase.h"
#include "graph/graph.h"

struct AVFrame;
class APAudioCodecInfo;
class APBase;
class APFrame;
class QuarloAPI;
class TimedBreak;
class WebComponent;

namespace quarlo {
class FramerateEstimator;
class FramerateHistory;
class TimecodeExtrapolator;
}  // namespace quarlo

// A queue that tells its graph when a put finds it full (SetInt(name, 1))
// and when a get finds it empty again (SetInt(name, 0)). The graph is called
// outside the queue's own lock.
class NotifierQueue : public Queue {
public:
    NotifierQueue(Graph* graph, char const* name, int capacity);

    bool Put(void* item, long ms) override;
    void* Get(long ms) override;

private:
    Graph* graph_;
    std::string name_;
    std::mutex lock_;  // also held while the graph is told of a change
    bool notified_ = false;  // guarded by lock_
};

class FrameBufferGraph : public Graph {
public:
    // gain: the job's table, which must outlive the graph.
    FrameBufferGraph(std::shared_ptr<QuarloAPI> client, quarlo::AudioGain& gain);
    // Ends a graph still running (its components use this graph's members).
    ~FrameBufferGraph() override;

    // Track declarations answer the track's media index; -1 once the chain
    // is built, where a new track would reach no component.
    // Declares the one raw video track; -1 when one is declared already.
    int SetVideoInfo(int width, int height, int pixelFormat, int aspectNum, int aspectDen);
    // The declared video track's values (those of the frames last seen) and
    // its media index; -1, outputs untouched, when none is declared.
    int GetVideoInfo(int* width, int* height, int* pixelFormat, int* aspectNum, int* aspectDen) const;
    // A 16-bit interleaved PCM track; the first one is the session's clock.
    int AddAudioTrack(int sampleRate, int channels, int layout);
    // kind: the caption record's subtype (1, 2 or 3 from the C interface).
    int AddCaptionTrack(int kind);

    // Capacity of the head queue for the tracks declared so far.
    int GetQueueSize() const;

    // Appends the live chain; call once, after declaring the tracks. Raises
    // Error when a component refuses its settings (nothing is left behind)
    // or when called twice.
    void BuildGraph() override;

    void SetInt(char const* key, long long value) override;
    long long QueryInt(char const* key) override;
    double QueryDouble(char const* key) override;
    using Graph::QueryDouble;
    using Graph::QueryInt;

    // ---- Frame input. What the frame calls refuse before they take a
    // frame: nothing (Ok), the frame itself (BadFrame) or its time
    // (BadTime), with a text saying why.
    enum class FrameCheck { Ok, BadFrame, BadTime };
    // The times the live input takes: 0 to kMaxPts ticks of the clock
    // (about 2.9 years at 48 kHz). The chain's stages convert times into
    // microseconds and other clocks, which a larger time would overflow.
    static constexpr int64_t kMaxPts = int64_t{1} << 42;
    // Checks a frame of the C interface against its track's declaration
    // before anything of it is queued or adopted: a raw payload (a whole
    // picture of the declared size and format, whole 16-bit samples of the
    // declared channels, caption bytes of any length), or an FFmpeg picture
    // of the video track with the declared size and format.
    FrameCheck CheckFrame(int mediaIndex, uint8_t const* data, int length, int64_t pts, std::string& why) const;
    FrameCheck CheckPicture(int mediaIndex, AVFrame const* picture, int64_t pts, std::string& why) const;

    // Each call answers true when the frame was queued, false when it was
    // dropped (its payload is released either way); a frame CheckFrame
    // refuses raises Error with its text.
    bool SendFrame(int mediaIndex, uint8_t* data, int length, uint8_t flags, bool copy, int64_t pts,
                   Json::Value& meta);
    // alternateFrame: null or an APFrame, adopted.
    bool SendFrameWithDolbyMetadata(int mediaIndex, uint8_t* data, int length, uint8_t flags, void* dolbyMetadata,
                                    int dolbyLength, void* alternateFrame, bool copy, int64_t pts, Json::Value& meta);
    // frame: an FFmpeg AVFrame that the caller keeps; the graph references
    // its buffers.
    bool SendAVFrameWithDolbyMetadata(int mediaIndex, void const* frame, uint8_t flags, void* dolbyMetadata,
                                      int dolbyLength, void* alternateFrame, int64_t pts, Json::Value& meta);
    bool SendAPFrameWithDolbyMetadata(std::shared_ptr<APFrame> frame, Json::Value& meta);
    // Why the last frame answered false was dropped, for the host's text.
    std::string const& DropReason() const { return dropWhy_; }
    // Reports the drops no frame call reported yet, then puts the halting
    // message into the head queue once the graph runs, waiting for room
    // until the graph has ended; nothing before it runs, after it has ended
    // or after a first end. Called in turn with the frame calls.
    void EndOfData();

    // Whether a frame of this track with these flags is a PCM block of the
    // audio clock: the frames on which the slicing clock may begin anew.
    // Without an audio track (the clock is a placeholder) the pictures are.
    bool IsClockFrame(int mediaIndex, uint8_t flags) const;

    // The break scheduler of the built chain (the control interface); null
    // before BuildGraph.
    WebComponent* breaks() const { return breaks_; }
    // The break scheduler the C interface hands break requests to: the
    // control interface of the built chain (a builder of another chain may
    // name its own); null before BuildGraph.
    virtual TimedBreak* scheduler() const;
    // The queue frame input feeds; null before BuildGraph.
    Queue* head_queue() const { return head() != nullptr ? head()->inQ : nullptr; }

    std::shared_ptr<QuarloAPI> client;
    quarlo::AudioGain& gain;

    // Filled by the job before BuildGraph.
    int sourceType = 0;  // 1 adds the FFmpeg filter stage
    bool preview = false;
    bool staticServer = false;
    bool nielsenEnabled = false;
    int nielsenBreakout = -1;
    std::string nielsenDistributor;  // empty: none
    bool nielsenLog = false;
    bool commandsDisabled = false;
    // The job's debug overlay settings when their "enabled" is non-zero,
    // else null.
    Json::Value debugOverlay;
    // Also from the Graph base: render608Mask_, render608Buffer_ (the
    // subtitle wait in seconds), renderTeletextPages_.

    // The process-wide limit of one vusk in seconds: 28800, or
    // DRALOX_VUSK_MAX_SECONDS when it is a whole number from 30 to 57599.
    static long long MaxLiveVuskSeconds();
    // The rule behind it, for a given environment text (null: unset).
    static long long ParseMaxLiveVuskSeconds(char const* text);

    FrameBufferGraph(FrameBufferGraph const&) = delete;
    FrameBufferGraph& operator=(FrameBufferGraph const&) = delete;

private:
    // The declared record of a track, or null with why; then the time: in
    // the range the chain holds, and not behind the last of its track.
    APBase const* declared_record(int mediaIndex, std::string& why) const;
    FrameCheck check_time(int mediaIndex, APBase const* record, int64_t pts, std::string& why) const;
    // what: the log's word for the drop; why: the host's text.
    bool drop(GraphMessage* m, char const* what, std::string why);
    // Only audio tracks are declared: no video or caption frame ends a drop.
    bool audio_only() const;
    // ending: the input ends, so drops not reported yet are reported now.
    void report_drops(bool ending = false);
    // The vusk reached its length limit: it goes on as a new one at pts.
    void rollover(int64_t pts);

    // Declared tracks: the record at position i is media index i's.
    std::vector<std::shared_ptr<APBase>> tracks_declared_;
    std::shared_ptr<APAudioCodecInfo> clock_;
    // No audio track was declared: the clock is a placeholder without frames.
    bool placeholderClock_ = false;

    WebComponent* breaks_ = nullptr;  // owned by the graph once built

    // Frame input state. The host serialises its frame calls; the backlog
    // flag and the counters are also touched by the slice writer's and the
    // delivery's threads and by questions.
    std::atomic<int64_t> lastCapturePts_{0};
    std::atomic<int64_t> vuskStart_{0};
    std::atomic<int64_t> dropped_{0};
    std::atomic<int64_t> droppedAtLastQuestion_{0};
    bool rolloverLogged_ = false;
    std::atomic<int> dropState_{0};
    int64_t resyncPts_ = 0;
    std::string blackoutId_;
    std::atomic<bool> backlog_{false};
    int64_t lastDropUsec_ = 0;
    int64_t unreported_ = 0;
    bool captionsPending_ = true;
    std::unique_ptr<quarlo::FramerateEstimator> estimator_;
    std::unique_ptr<quarlo::FramerateHistory> history_;
    std::unique_ptr<quarlo::TimecodeExtrapolator> extrapolator_;
    std::map<int, int64_t> lastPts_;
    std::string dropWhy_;  // the frame calls' thread
};
