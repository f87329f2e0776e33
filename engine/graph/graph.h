// Media graphs: components on their own threads joined by message queues, and
// the graph that builds, runs, configures, questions and stops them.
#pragma once

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/exception.h"
#include "core/quarlo_time.h"
#include "core/threadbase.h"
#include "graph/framedrops.h"
#include "graph/media_census.h"
#include "graph/graphmessage.h"
#include "graph/mediaindexprovider.h"
#include "graph/quarlo_timesheet.h"
#include "media/quarlo_ffmpeg_utils.h"
#include "media/quarlo_filter_texts.h"

class Graph;
class WebRequest;

// A question that no component answered; what() is the key.
class QueryFailed : public std::exception {
public:
    explicit QueryFailed(std::string key) : key_(std::move(key)) {}
    char const* what() const noexcept override { return key_.c_str(); }
    std::string const& key() const { return key_; }

private:
    std::string key_;
};

// One stage of a media graph. Its thread takes messages from inQ one at a
// time, dispatches them by kind and passes them on through outQ. Settings
// and questions arrive on other threads; components guard what they share
// with their own thread.
class QuarloComponent {
public:
    explicit QuarloComponent(char const* name);
    virtual ~QuarloComponent();

    // Called by Graph::Run on its caller's thread, in chain order, before
    // any component thread starts.
    virtual void Init();
    // The message loop; sources override it to produce messages.
    virtual void Main();
    // Handles one message; false ends the loop.
    virtual bool Iterate(GraphMessage* m);
    virtual void Consume(GraphMessage* m);
    virtual void Control(GraphMessage* m);
    virtual void Flush();
    // Called when the halting message arrives (not after a failure).
    virtual void Cleanup();

    // True when the key is known and out written; may throw QueryFailed to
    // count as not answering.
    virtual bool QueryInt(char const* key, long long& out);
    virtual bool QueryStr(char const* key, std::string& out) const;
    virtual bool QueryDouble(char const* key, double& out);
    virtual bool QueryJSON(char const* key, Json::Value& out);
    virtual bool QueryTime(char const* key, quarlo::Time& out);
    // Unknown keys are ignored.
    virtual void SetInt(char const* key, long long value);
    virtual void SetStr(char const* key, char const* value);
    virtual void SetDouble(char const* key, double value);
    virtual void SetJSON(char const* key, Json::Value const& value);
    virtual void SetTime(char const* key, quarlo::Time const& value);

    // The next input message (its reference passes to the caller), or null
    // after the wait.
    virtual GraphMessage* Get(int ms);
    // Passes m (and the caller's reference) on through outQ.
    virtual void Put(GraphMessage* m);

    // Starts the component's thread.
    void Run();
    // Waits without limit for the thread to end.
    void Join();
    // Puts m into q; time spent waiting for room is added to waitTime. A null
    // q releases m.
    void Push(Queue* q, GraphMessage* m);

    static void* MainHelper(void* component);

    QuarloComponent(QuarloComponent const&) = delete;
    QuarloComponent& operator=(QuarloComponent const&) = delete;

    // The name as another thread reads it (a pusher naming the reader of its
    // queue, a graph picture): a component may rename itself on its own
    // thread while others run.
    std::string current_name() const;
    // Renames the component; called on its own thread (or before Run), which
    // may go on reading name directly.
    void rename(std::string const& n);

    Lock lock;  // for derived components
    QuarloComponent* next = nullptr;
    Queue* inQ = nullptr;
    Queue* outQ = nullptr;
    Thread* thread = nullptr;
    Graph* graph = nullptr;
    GraphMessage* lastMessage = nullptr;  // not a reference
    // Microseconds blocked in Push. A component may pass messages on from a
    // helper thread of its own as well as from its thread (the video decoder
    // hands pictures on from the decoder's thread), so both may add to it.
    std::atomic<int64_t> waitTime{0};
    std::string name;  // changed through rename only
    std::string displayName;
    std::string threadName;

private:
    void record_error(Error* e);

    // Set on the component's thread once Get has handed out the halting
    // message: it comes only once, so a component that fails after taking it
    // passes a new one on instead of waiting for it.
    bool haltingTaken_ = false;
    mutable Lock nameLock_;  // guards name against rename while others read it
};

// A component that also serves requests of the local control interface.
class WebRequestHandler : public QuarloComponent {
public:
    using QuarloComponent::QuarloComponent;
    // Announces the handler's name to the graph, then WebInit().
    void Init() override;
    // Serves one request; returns the HTTP status of the answer.
    virtual int HandleRequest(WebRequest& request) = 0;
    virtual void WebInit();
    // Whether the handler's paths need a signed request on the control
    // interface's authenticated and SSL ports.
    bool requiresAuth = false;
};

// One running pipeline. Derived graphs add their components in BuildGraph
// (or their constructor) with AddComponent, in chain order.
class Graph {
public:
    explicit Graph(char const* name);
    // A graph still running is aborted, and waited for, first (and that is
    // logged); derived parts are gone by then, so owners end it themselves.
    virtual ~Graph();

    virtual void BuildGraph() = 0;

    // Appends c. Its input is in, or the tail's output queue (a new unbounded
    // queue for the head); its output is out, or a new Queue(capacity).
    // Returns c's output queue.
    Queue* AddComponent(QuarloComponent* c, int capacity = -1, Queue* in = nullptr, Queue* out = nullptr);

    // Initialises every component (rethrowing an Init failure, which is also
    // recorded) and starts the runner thread. A second call starts nothing.
    void Run();
    // Sends one halting message into the first input queue.
    void Shutdown();
    // True when the graph has finished (or never ran); wait convention.
    bool Wait(int ms);
    // Stops the graph and waits for its end; reports an error meanwhile.
    void Abort();
    // True once Abort has been called: what is still in flight is not wanted.
    bool aborting() const { return aborting_.load(std::memory_order_relaxed); }
    // Queues a control message at the head (the queue takes the reference;
    // a graph without components releases it). Waits for room while the
    // graph runs; a graph that is stopping releases it instead.
    void SendControlMessage(GraphMessage* m);
    void SetProfileCallback(void (*fn)(void*, char const*), void* user);

    // The graph takes ownership of e.
    void add_error(Error* e);
    bool has_errors() const;
    std::list<std::shared_ptr<Error>> get_errors() const;

    // Each setting reaches every component, in chain order.
    virtual void SetInt(char const* key, long long value);
    virtual void SetStr(char const* key, char const* value);
    virtual void SetDouble(char const* key, double value);
    virtual void SetJSON(char const* key, Json::Value const& value);
    virtual void SetTime(char const* key, quarlo::Time const& value);

    // The answer of the last component that answers; QueryFailed when none does.
    virtual long long QueryInt(char const* key);
    virtual std::string QueryStr(char const* key) const;
    virtual double QueryDouble(char const* key);
    virtual Json::Value QueryJSON(char const* key);
    virtual quarlo::Time QueryTime(char const* key);
    // The fallback instead of QueryFailed.
    long long QueryInt(char const* key, long long fallback);
    std::string QueryStr(char const* key, char const* fallback) const;
    double QueryDouble(char const* key, double fallback);
    quarlo::Time QueryTime(char const* key, quarlo::Time const& fallback);

    QuarloComponent* head() const { return head_; }
    QuarloComponent* tail() const { return tail_; }
    // The component that reads q, as recorded by Run; null when none.
    QuarloComponent const* reader_of(Queue const* q) const;

    Graph(Graph const&) = delete;
    Graph& operator=(Graph const&) = delete;

private:
    static void* Sink(void* graph);
    void Cleanup();

    std::list<std::shared_ptr<Error>> errors_;
    std::atomic<bool> aborting_{false};
    mutable Lock lock_;
    std::map<Queue const*, QuarloComponent const*> readers_;
    void (*profileCallback_)(void* user, char const* text) = nullptr;
    void* profileUser_ = nullptr;

public:
    std::string name_;

private:
    QuarloComponent* head_ = nullptr;
    QuarloComponent* tail_ = nullptr;
    Thread* runner_ = nullptr;
    Lock runLock_;
    bool shutdownSent_ = false;  // guarded by runLock_

public:
    // Per-job objects shared by the components.
    MediaIndexProvider tracks_;
    MediaIndexProvider trackChanges_;
    quarlo::Framedrops framedrops_;
    // What the job took in, left out and delivered, per track.
    quarlo::MediaCensus census_;
    quarlo::Timesheet timesheet_;
    uint64_t render608Mask_ = 0;
    double render608Buffer_ = 4.0;
    std::string renderTeletextPages_;
    bool hwdec_ = false;
    quarlo::AvFrmSpecs specs_;
    quarlo::ColorspaceTransformSettings cspXform_;
};

namespace quarlo {

// A graph whose components are added from outside (or by a derived
// constructor).
class GenericGraph : public Graph {
public:
    using Graph::Graph;
    void BuildGraph() override;
};

// Releases the queued media messages of q and of every queue downstream of
// it, keeping halting, flush, control and beacon messages in order. Media is
// removed in place, so nothing waits (the wait ms is no longer needed).
void purge(Graph* g, Queue* q, long ms);

// What one message holds of its track as the job's census counts it: 1 for a
// picture, the time of an audio frame (Dolby copies and other media: 0), and
// whether the census counts its track at all.
// An audio frame's samples its container marks to drop at its start
// (priming, an edit list's cut) are no part of it: the source counted them
// left out when it read the frame.
// A picture made where the source has none (GraphMessage::made) is none.
long long census_units(Graph const* g, GraphMessage const* m);
// Whether m is such a made picture of a track the census counts.
bool census_made(Graph const* g, GraphMessage const* m);
// The samples of audio message m at their rate, for a track the census
// counts by time: the census sums these exactly (no rounding per frame).
// Nothing (0 samples) for any other message.
struct CensusAudio {
    long long samples = 0;
    long long rate = 0;
};
CensusAudio census_audio(Graph const* g, GraphMessage const* m);
// An encoder that puts silence around or between the samples it is given,
// to fill its frames or a gap, marks each frame it makes with the spans of
// the given samples it holds, [from, to) in the frame's ticks; the slice
// writer counts only these out: the silence is no media the source gave.
void census_mark_given(APFrame& f, std::vector<std::pair<int64_t, int64_t>> const& spans);
// The samples of the marked frame f inside [from, to); -1 for a frame
// without the mark.
int64_t census_given_within(APFrame const& f, int64_t from, int64_t to);
// Those samples of an audio frame, in its ticks (0 for other media).
int64_t census_skipped(APFrame const& f);
// The samples of audio frame f the census counts: without those, and of a
// frame marked with the samples given, only those.
int64_t census_audio_samples(APFrame const& f);
// The census of m's graph leaves m out on purpose, or counts it lost over
// its own time span; nothing for a track the census does not count.
void census_left_out(Graph* g, GraphMessage const* m, std::string const& why);
void census_lost(Graph* g, GraphMessage const* m, std::string const& why);
// Where m lies on the job's timeline for the census: a picture its
// presentation time; audio where its samples that are not dropped begin.
MediaCensus::At census_at(GraphMessage const* m);
Time census_audio_start(GraphMessage const* m);

}  // namespace quarlo
