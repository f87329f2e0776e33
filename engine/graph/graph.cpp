/*
 * Runs a chain of components, each on its own thread, joined by queues of reference-counted
 * messages. Main takes a message, Iterate sorts it by kind and hands media to Consume, and Push
 * places the result in the next queue; Sink releases what leaves the last one. Ending takes the
 * same path: Shutdown queues one halting message, components clean up and pass it on, and Sink
 * joins their threads. The chain is walked without a lock, so AddComponent belongs before Run. The
 * functions at the end purge queued media and work out what a message counts for in the census.
 */
#include "graph/graph.h"

#include <algorithm>

#include <typeinfo>
#include <vector>

#include "core/memdebug.h"
#include "core/monoclock.h"
#include "core/utils.h"
#include "graph/tee.h"
#include "media/aplofile.h"
#include "media/audio_trim.h"
#include "media/ffhack.h"

// ================================================================ QuarloComponent

QuarloComponent::QuarloComponent(char const* n) : name(n != nullptr ? n : ""), displayName(name) {
    threadName = "_" + quarlo::to_string(static_cast<void const*>(this)) + "_" + name;
}

QuarloComponent::~QuarloComponent() { delete thread; }

void QuarloComponent::Init() {}

// Loops until Iterate returns false, which it does after the halting message. Exceptions from a
// handler pass through here to MainHelper.
void QuarloComponent::Main() {
    for (;;) {
        GraphMessage* m = Get(0);
        lastMessage = m;
        // Only a null item queued by hand gives null here: nothing to handle.
        if (m == nullptr) continue;
        if (!Iterate(m)) return;
    }
}

// Takes over the reference to m: each path passes it on, hands it to a virtual handler or releases
// it. The order of the tests decides for a message with several marks, so one that is both halting
// and flush counts as halting.
bool QuarloComponent::Iterate(GraphMessage* m) {
    m->SetTimingData(threadName.c_str(), Now());
    if (m->halting || m->flush || m->control || m->beacon || m->discont || m->blackout || m->endVusk ||
        m->startVusk) {
        std::string line = quarlo::to_string(static_cast<void const*>(this));
        std::string cls = quarlo::demangle(typeid(*this).name());
        if (cls != name) line += " " + cls;
        line += " [" + name + "] iterate " + to_str(m);
        dlog("%s", line.c_str());
    } else if (m->IsVideo() && !m->IsEncoded()) {
        QZ_ASSERT(m->frame->data || (m->frame->avfrm && (m->frame->avfrm->data[0] || m->IsHwFrame())));
    }

    if (m->halting) {
        // An error in Cleanup is only recorded, because the halting message must still go on;
        // without it the components behind this one and Sink would keep waiting.
        try {
            Cleanup();
        } catch (Error* e) {
            record_error(e);
        } catch (std::exception const& x) {
            record_error(new Error("unexpected exception: %s", x.what()));
        } catch (...) {
            record_error(new Error("unexpected exception"));
        }
        Put(m);
        return false;
    }
    if (m->flush) {
        Flush();
        Put(m);
        return true;
    }
    if (m->control) {
        Control(m);
        return true;
    }
    if (m->beacon) {
        // The beacon's name becomes a setting key for the whole graph, with this component's
        // displayName as the value, so each component the beacon reaches announces itself.
        std::string beacon_name = m->GetMeta()["beacon_name"].asString();
        if (graph != nullptr) graph->SetStr(beacon_name.c_str(), displayName.c_str());
        Put(m);
        return true;
    }
    // An aborting graph wants nothing still in flight: pictures and samples
    // not yet encoded are released unworked, so that its end does not wait
    // until every frame queued in front of the halting message has been
    // converted and encoded (a cancelled live job with seconds of frames
    // queued waited for them for a minute). Encoded media and slices still
    // go on, so that the delivery names what it could not upload.
    if (graph != nullptr && graph->aborting() && (m->IsAudio() || m->IsVideo()) && !m->IsEncoded()) {
        m->Decref();
        return true;
    }
    // The reference goes along: an override of Consume has to pass m on or release it.
    Consume(m);
    return true;
}

void QuarloComponent::Consume(GraphMessage* m) { Put(m); }
void QuarloComponent::Control(GraphMessage* m) { Put(m); }
void QuarloComponent::Flush() {}
void QuarloComponent::Cleanup() {}

// The defaults leave a question unanswered. An override returns true once it has set the value;
// what it writes before returning false is discarded by the graph.
bool QuarloComponent::QueryInt(char const*, long long&) { return false; }
bool QuarloComponent::QueryStr(char const*, std::string&) const { return false; }
bool QuarloComponent::QueryDouble(char const*, double&) { return false; }
bool QuarloComponent::QueryJSON(char const*, Json::Value&) { return false; }
bool QuarloComponent::QueryTime(char const*, quarlo::Time&) { return false; }
void QuarloComponent::SetInt(char const*, long long) {}
void QuarloComponent::SetStr(char const*, char const*) {}
void QuarloComponent::SetDouble(char const*, double) {}
void QuarloComponent::SetJSON(char const*, Json::Value const&) {}
void QuarloComponent::SetTime(char const*, quarlo::Time const&) {}

// The halting message is noted here and not in Main, since a component may call Get itself while
// it works. MainHelper reads haltingTaken_ to know whether one is still to come.
GraphMessage* QuarloComponent::Get(int ms) {
    if (inQ == nullptr) return nullptr;
    auto* m = static_cast<GraphMessage*>(inQ->Get(ms));
    if (m != nullptr && m->halting) haltingTaken_ = true;
    return m;
}

void QuarloComponent::Put(GraphMessage* m) { Push(outQ, m); }

void QuarloComponent::Run() {
    delete thread;
    thread = new Thread(&QuarloComponent::MainHelper, this);
    thread->SetName(threadName.c_str());
    thread->Start();
}

void QuarloComponent::Join() {
    if (thread != nullptr) thread->Join(0);
}

// Gives the caller's reference to q, or releases it when there is no queue. A full queue blocks
// the calling thread, which is how a slow component holds back those before it.
void QuarloComponent::Push(Queue* q, GraphMessage* m) {
    if (m != nullptr && graph != nullptr && m->frame && m->frame->popref_) {
        // Set before the put, because afterwards the reader may already be working on the frame or
        // have released it. For a queue without a reader, such as the tail's output, this
        // component's own name is used.
        QuarloComponent const* reader = graph->reader_of(q);
        m->frame->popref_->set_location((reader != nullptr ? reader : this)->current_name().c_str());
    }
    if (q == nullptr) {
        if (m != nullptr) m->Decref();
        return;
    }
    // The first try does not wait, so waitTime grows only when the queue was full. It counts
    // microseconds: 2500000 is logged by Sink as 2.500s.
    if (q->Put(m, -1)) return;
    int64_t t0 = Now();
    q->Put(m, 0);
    int64_t t1 = Now();
    waitTime.fetch_add(t1 - t0, std::memory_order_relaxed);
}

// Returns a copy made under the lock, since rename may replace the name from another thread.
std::string QuarloComponent::current_name() const {
    ScopeLock guard(nameLock_);
    return name;
}

void QuarloComponent::rename(std::string const& n) {
    ScopeLock guard(nameLock_);
    name = n;
}

// Takes ownership of e: the graph keeps it in its error list, and without a graph it is deleted
// here after logging.
void QuarloComponent::record_error(Error* e) {
    log("[%s]Caught component thread error: %s", name.c_str(), e->what());
    if (graph != nullptr) {
        graph->add_error(e);
    } else {
        delete e;
    }
}

namespace {

// Shutdown can wait for room in the first queue, and that room may depend on the failed component
// draining its own input. It therefore runs on a separate thread while MainHelper goes on reading.
void* AsyncShutdown(void* graph) {
    if (graph != nullptr) static_cast<Graph*>(graph)->Shutdown();
    return nullptr;
}

}  // namespace

// The thread body. After a normal end the halting message has already been passed on and nothing
// is left to do. After an exception the error is recorded and the component does no more work, but
// it keeps its queue moving until the chain has stopped.
void* QuarloComponent::MainHelper(void* arg) {
    auto* self = static_cast<QuarloComponent*>(arg);
    Graph* graph = self->graph;
    try {
        self->Main();
        return nullptr;
    } catch (Error* e) {
        self->record_error(e);
    } catch (QueryFailed const& q) {
        std::string text = "Component query error";
        if (!q.key().empty()) text += ": " + q.key();
        self->record_error(new Error(text));
    } catch (std::exception const& x) {
        self->record_error(new Error("Unknown component error: %s", x.what()));
    } catch (...) {
        self->record_error(new Error("Unknown component error"));
    }

    // Bring the whole graph down, and keep this component's place in the
    // chain until the halting message comes through. A component that took
    // it already (a source that reads its input between the messages it
    // makes) would wait for it for ever: it passes a new one on.
    auto* shutdown = new Thread(&AsyncShutdown, graph);
    shutdown->SetName("QuarloComponent AsyncShutdown");
    shutdown->Start();
    if (self->inQ != nullptr && !self->haltingTaken_) {
        for (;;) {
            GraphMessage* m = self->Get(0);
            if (m == nullptr) continue;
            if (m->halting) {
                self->Put(m);
                break;
            }
            // Messages ahead of the halting one are released unworked, which makes room for a
            // component before this one that is blocked in Push.
            m->Decref();
        }
    } else {
        self->Put(ShutdownMessage());
    }
    // The shutdown thread still uses the graph. Sink joins this thread and the graph's destructor
    // waits for Sink, so waiting here keeps the graph alive long enough.
    shutdown->Join(0);
    delete shutdown;
    return nullptr;
}

// ================================================================ WebRequestHandler

void WebRequestHandler::Init() {
    // Reaches the components in chain order, including those whose own Init has not run yet.
    // Subclasses put their setup in WebInit, as an override of Init would leave out this
    // registration.
    if (graph != nullptr) graph->SetStr("web_register", name.c_str());
    WebInit();
}

void WebRequestHandler::WebInit() {}

// ================================================================ Graph

Graph::Graph(char const* name)
    : name_(name != nullptr ? name : ""), tracks_(&quarlo::elog_func), trackChanges_(&quarlo::elog_func) {}

Graph::~Graph() {
    // Deleting the components of a running graph would wait for ever on
    // their threads (and free what they still use): end it first.
    if (!Wait(-1)) {
        elog("Graph %s destroyed while running: aborting it", name_.c_str());
        Abort();
    }
    Cleanup();
    ScopeLock guard(runLock_);
    delete runner_;
    runner_ = nullptr;
}

namespace {

// Queues hold a reference to each message; one deleted with messages still
// in it (halting messages nobody took) gives them back first.
void release_and_delete(Queue* q) {
    while (q->Count() > 0) {
        auto* m = static_cast<GraphMessage*>(q->Get(-1));
        if (m != nullptr) m->Decref();
    }
    delete q;
}

}  // namespace

// Expects the component threads to have ended. The queues are gathered first because their
// pointers are read from the components, which are deleted before them. A queue handed to
// AddComponent as an input belongs to the graph from then on and is deleted here too.
void Graph::Cleanup() {
    // Components may share an input queue, and the tail's output may be one of
    // them: delete every queue exactly once.
    std::vector<Queue*> queues;
    auto note_queue = [&queues](Queue* q) {
        if (q != nullptr && std::find(queues.begin(), queues.end(), q) == queues.end()) queues.push_back(q);
    };
    for (QuarloComponent* c = head_; c != nullptr; c = c->next) note_queue(c->inQ);
    if (tail_ != nullptr) note_queue(tail_->outQ);
    QuarloComponent* c = head_;
    while (c != nullptr) {
        QuarloComponent* next = c->next;
        delete c;
        c = next;
    }
    for (Queue* q : queues) release_and_delete(q);
    head_ = tail_ = nullptr;
}

// Appends c and takes ownership of it. Without in, it reads the previous tail's output; passing a
// tee's extra output as in starts a branch there. The returned queue can serve as in for a later
// component.
Queue* Graph::AddComponent(QuarloComponent* c, int capacity, Queue* in, Queue* out) {
    int position = 0;
    if (head_ == nullptr) {
        head_ = tail_ = c;
        c->inQ = in != nullptr ? in : new Queue(-1);
    } else {
        for (QuarloComponent* k = head_; k != nullptr; k = k->next) ++position;
        c->inQ = in != nullptr ? in : tail_->outQ;
        tail_->next = c;
        tail_ = c;
    }
    // The capacity applies only to an output queue created here, not to one passed in.
    c->outQ = out != nullptr ? out : new Queue(capacity);
    c->graph = this;
    // The position is the number of components already in the chain, so the third one, with
    // displayName "Scale", gets "_02_Scale".
    c->threadName = qz_strfmt("_%02d_", position) + c->displayName;
    return c->outQ;
}

QuarloComponent const* Graph::reader_of(Queue const* q) const {
    auto it = readers_.find(q);
    return it == readers_.end() ? nullptr : it->second;
}

void Graph::Run() {
    // The map has to be complete before the component threads start, since Push looks readers up
    // without a lock. Where components share an input queue, the last one in the chain is kept as
    // its reader.
    for (QuarloComponent* c = head_; c != nullptr; c = c->next) {
        if (c->inQ != nullptr) readers_[c->inQ] = c;
    }
    // The lock is held through every Init, so a Wait or Shutdown from another thread blocks until
    // the graph has started or failed to.
    ScopeLock guard(runLock_);
    if (runner_ != nullptr) return;
    for (QuarloComponent* c = head_; c != nullptr; c = c->next) {
        try {
            c->Init();
        } catch (Error* e) {
            // The graph keeps the recorded error; the caller owns what it catches.
            add_error(e);
            throw new Error(std::string(e->what()));
        } catch (...) {
            add_error(new Error("Unknown component error"));
            throw;
        }
    }
    // Reached only when each Init succeeded. After a failure runner_ stays null, so Wait reports
    // the graph as ended and Shutdown has nothing to do.
    runner_ = new Thread(&Graph::Sink, this);
    runner_->SetName("Graph::runThread");
    runner_->Start();
}

// Body of the runner thread, whose end is what Wait and Join report as the end of the graph. It
// starts the components, empties the tail's output so that the last component does not block, and
// joins them after the final halting message.
void* Graph::Sink(void* arg) {
    auto* g = static_cast<Graph*>(arg);
    for (QuarloComponent* c = g->head_; c != nullptr; c = c->next) c->Run();
    Queue* out = g->tail_ != nullptr ? g->tail_->outQ : nullptr;
    while (out != nullptr) {
        auto* m = static_cast<GraphMessage*>(out->Get(0));
        if (m == nullptr) continue;
        bool halting = m->halting;
        // Branches that end here each pass the halting message on; the
        // graph has ended when the last of them has released it.
        if (m->Decref() && halting) break;
    }
    for (QuarloComponent* c = g->head_; c != nullptr; c = c->next) c->Join();
    log("Wait times:");
    for (QuarloComponent* c = g->head_; c != nullptr; c = c->next) {
        log("%s: %.3fs", c->name.c_str(), static_cast<double>(c->waitTime.load()) / 1000000.0);
    }
    return nullptr;
}

// Only queues the halting message; Wait tells when the graph has ended. Messages already in the
// queues are still handled first, because the halting one lines up behind them.
void Graph::Shutdown() {
    Queue* first = nullptr;
    Thread* runner = nullptr;
    {
        ScopeLock guard(runLock_);
        if (runner_ == nullptr || head_ == nullptr || head_->inQ == nullptr) return;
        // One halting message stops the whole chain; a second one would only
        // wait in the first queue for ever.
        if (shutdownSent_) return;
        shutdownSent_ = true;
        first = head_->inQ;
        runner = runner_;
    }
    // Waiting for room happens outside the run lock, and ends when the
    // graph has ended without taking the message.
    GraphMessage* m = ShutdownMessage();
    // Join(-1) only asks whether the runner has ended. Once it has, no thread reads the queue, so
    // the message is released here.
    while (!first->Put(m, 50)) {
        if (runner->Join(-1)) {
            m->Decref();
            return;
        }
    }
}

// 0 waits until the end and -1 only asks; a graph that was not started counts as ended. The lock
// covers just the copy of runner_, so a long wait does not hold up Shutdown.
bool Graph::Wait(int ms) {
    Thread* runner = nullptr;
    {
        ScopeLock guard(runLock_);
        runner = runner_;
    }
    if (runner == nullptr) return true;
    return runner->Join(ms);
}

// Ends the graph and waits for it. aborting_ is set first so that Iterate releases raw media still
// queued, which shortens the wait. It must not be called on a component's thread: Wait(0) needs
// Sink to finish, and Sink would be joining that same thread.
void Graph::Abort() {
    aborting_.store(true, std::memory_order_relaxed);
    {
        ScopeLock guard(lock_);
        // Makes has_errors true while the graph winds down. add_error appends at the back, so the
        // entry taken off the front afterwards is this one and errors from components stay in the
        // list.
        errors_.push_front(std::make_shared<Error>("Abort"));
    }
    Shutdown();
    Wait(0);
    {
        ScopeLock guard(lock_);
        if (!errors_.empty()) errors_.pop_front();
    }
}

// Takes over the reference to a control message. It lines up in the first queue behind what is
// already there and travels down the chain in order, each component's Control passing it on by
// default.
void Graph::SendControlMessage(GraphMessage* m) {
    QZ_ASSERT(m && m->control);
    if (m == nullptr || !m->control) return;
    QuarloComponent* firstComponent = head_;
    if (firstComponent == nullptr || firstComponent->inQ == nullptr) {
        // The reference was handed over: nobody is left to release it.
        elog("Graph %s has no component to take a control message: dropped", name_.c_str());
        m->Decref();
        return;
    }
    Queue* first = firstComponent->inQ;
    // Waiting for room ends when the graph stops: its first component takes
    // nothing after the halting message, and a sender that waited for ever
    // (a request of the control interface) could hold the graph's end.
    while (!first->Put(m, 50)) {
        bool stopping;
        {
            ScopeLock guard(runLock_);
            // The runner may also have ended without Shutdown, so both are checked. Before Run
            // neither holds, and a full queue is simply tried again.
            stopping = shutdownSent_ || (runner_ != nullptr && runner_->Join(-1));
        }
        if (stopping) {
            elog("Graph %s is stopping: control message dropped", name_.c_str());
            m->Decref();
            return;
        }
    }
}

// The function and its user pointer change together under the lock, so SetStr cannot pair one with
// the other's predecessor.
void Graph::SetProfileCallback(void (*fn)(void*, char const*), void* user) {
    ScopeLock guard(lock_);
    profileCallback_ = fn;
    profileUser_ = user;
}

// Takes ownership of e; it is deleted when the last list holding it lets go, including copies
// handed out by get_errors.
void Graph::add_error(Error* e) {
    ScopeLock guard(lock_);
    errors_.emplace_back(e);
}

bool Graph::has_errors() const {
    ScopeLock guard(lock_);
    return !errors_.empty();
}

std::list<std::shared_ptr<Error>> Graph::get_errors() const {
    ScopeLock guard(lock_);
    return errors_;
}

// ---------------------------------------------------------------- settings

void Graph::SetInt(char const* key, long long value) {
    // Each component is offered the setting and ignores keys it does not know. The call runs on
    // the caller's thread, so an override may run at the same time as that component's Consume.
    for (QuarloComponent* c = head_; c != nullptr; c = c->next) c->SetInt(key, value);
}

void Graph::SetStr(char const* key, char const* value) {
    // The callback is copied under lock_ and called after it is released, so it may itself ask the
    // graph for its errors. The components receive "profileStr" as well.
    if (key != nullptr && std::string(key) == "profileStr") {
        void (*callback)(void*, char const*);
        void* user;
        {
            ScopeLock guard(lock_);
            callback = profileCallback_;
            user = profileUser_;
        }
        if (callback != nullptr) callback(user, value);
    }
    for (QuarloComponent* c = head_; c != nullptr; c = c->next) c->SetStr(key, value);
}

void Graph::SetDouble(char const* key, double value) {
    for (QuarloComponent* c = head_; c != nullptr; c = c->next) c->SetDouble(key, value);
}

void Graph::SetJSON(char const* key, Json::Value const& value) {
    for (QuarloComponent* c = head_; c != nullptr; c = c->next) c->SetJSON(key, value);
}

void Graph::SetTime(char const* key, quarlo::Time const& value) {
    for (QuarloComponent* c = head_; c != nullptr; c = c->next) c->SetTime(key, value);
}

// ---------------------------------------------------------------- questions

namespace {

// Asks every component in chain order; the last one that answers wins.
template <class T, class Ask>
T ask_all(QuarloComponent* head, char const* key, Ask ask) {
    if (head == nullptr) throw QueryFailed(key != nullptr ? key : "");
    T result{};
    bool answered = false;
    for (QuarloComponent* c = head; c != nullptr; c = c->next) {
        // A fresh value for each component keeps a partly written one, from a component that then
        // declines, out of the result. If a source answers "fps" with 25 and a later component
        // with 50, the result is 50.
        T value{};
        try {
            if (ask(c, value)) {
                result = value;
                answered = true;
            }
        } catch (QueryFailed const&) {
        }
    }
    // A QueryFailed from one component counts as no answer, so this is thrown only when none of
    // them answered. Other exceptions end the search at once.
    if (!answered) throw QueryFailed(key != nullptr ? key : "");
    return result;
}

}  // namespace

long long Graph::QueryInt(char const* key) {
    return ask_all<long long>(head_, key, [key](QuarloComponent* c, long long& v) { return c->QueryInt(key, v); });
}

std::string Graph::QueryStr(char const* key) const {
    return ask_all<std::string>(head_, key, [key](QuarloComponent* c, std::string& v) { return c->QueryStr(key, v); });
}

double Graph::QueryDouble(char const* key) {
    return ask_all<double>(head_, key, [key](QuarloComponent* c, double& v) { return c->QueryDouble(key, v); });
}

Json::Value Graph::QueryJSON(char const* key) {
    return ask_all<Json::Value>(head_, key, [key](QuarloComponent* c, Json::Value& v) { return c->QueryJSON(key, v); });
}

quarlo::Time Graph::QueryTime(char const* key) {
    return ask_all<quarlo::Time>(head_, key, [key](QuarloComponent* c, quarlo::Time& v) { return c->QueryTime(key, v); });
}

// The overloads with a fallback replace only a QueryFailed; any other exception still reaches the
// caller.
long long Graph::QueryInt(char const* key, long long fallback) {
    try {
        return QueryInt(key);
    } catch (QueryFailed const&) {
        return fallback;
    }
}

std::string Graph::QueryStr(char const* key, char const* fallback) const {
    try {
        return QueryStr(key);
    } catch (QueryFailed const&) {
        // A null fallback gives an empty string, since a std::string cannot be built from null.
        return fallback != nullptr ? fallback : "";
    }
}

double Graph::QueryDouble(char const* key, double fallback) {
    try {
        return QueryDouble(key);
    } catch (QueryFailed const&) {
        return fallback;
    }
}

quarlo::Time Graph::QueryTime(char const* key, quarlo::Time const& fallback) {
    try {
        return QueryTime(key);
    } catch (QueryFailed const&) {
        return fallback;
    }
}

// ================================================================ GenericGraph, purge

namespace quarlo {

void GenericGraph::BuildGraph() {}

namespace {

// These four kinds steer the graph and have to survive a purge: losing the halting message would
// leave the components behind it waiting. Messages marked only discont or blackout count as media
// here.
bool is_media(GraphMessage const* m) { return !(m->halting || m->flush || m->control || m->beacon); }

// Follows the chain from q, emptying each queue of media on the way. It ends at a queue that no
// component reads, such as the tail's output.
void purge_queue(std::map<Queue const*, QuarloComponent*> const& readers, Queue* q) {
    while (q != nullptr) {
        // Media is taken out in place: the kept messages never leave, so they
        // never wait for room (which the purging thread may be the one to
        // make, when it reads this queue itself).
        for (void* item : q->TakeIf([](void const* m) { return is_media(static_cast<GraphMessage const*>(m)); }))
            static_cast<GraphMessage*>(item)->Decref();

        auto it = readers.find(q);
        if (it == readers.end()) return;
        QuarloComponent* reader = it->second;
        if (auto* tee = dynamic_cast<TeeComponentInterface*>(reader)) {
            // The loop itself goes on through outQ, so the recursion takes only the outputs from 1
            // upwards, each with the branch behind it.
            for (int i = 1; i < tee->NumQueues(); ++i) purge_queue(readers, tee->QueueNum(i));
        }
        q = reader->outQ;
    }
}

}  // namespace

// Drops media waiting in q and in the queues after it; queues before q and messages a component is
// working on are left alone. The reader map is built from the chain here, so it does not depend on
// Run having filled the graph's own.
void purge(Graph* g, Queue* q, long) {
    if (g == nullptr || q == nullptr) return;
    std::map<Queue const*, QuarloComponent*> readers;
    for (QuarloComponent* c = g->head(); c != nullptr; c = c->next) {
        if (c->inQ != nullptr) readers[c->inQ] = c;
    }
    purge_queue(readers, q);
}

}  // namespace quarlo

namespace quarlo {

// What m counts for: 1 for a picture, a number worked out from samples and rate for audio, and 0
// for undeclared tracks, made media and audio flagged as Dolby. A result above 0 also tells the
// callers below that g, m and its frame are not null.
long long census_units(Graph const* g, GraphMessage const* m) {
    if (g == nullptr || m == nullptr || !m->frame || !g->census_.declared(m->frame->mediaIndex)) return 0;
    if (m->made) return 0;
    if (m->IsVideo()) return m->vi && m->frame->mediaIndex == m->vi->mediaIndex ? 1 : 0;
    if (!m->IsAudio() || !m->ai || (m->frame->flags & AP_FRAME_DOLBY) != 0) return 0;
    return MediaCensus::audio_units(census_audio_samples(*m->frame), m->ai->sampleRate);
}

// The counterpart for pictures marked made, which census_units counts as 0. Audio gives false.
bool census_made(Graph const* g, GraphMessage const* m) {
    return g != nullptr && m != nullptr && m->made && m->frame && m->IsVideo() && m->vi &&
           m->frame->mediaIndex == m->vi->mediaIndex && g->census_.declared(m->frame->mediaIndex);
}

int64_t census_audio_samples(APFrame const& f) {
    // Halving the limit leaves room to add pts without overflow.
    auto const dur = static_cast<int64_t>(std::min<uint64_t>(f.dur, INT64_MAX / 2));
    int64_t const from = f.pts + census_skipped(f);
    // Silence an encoder or a gap's filling made counts for nothing.
    int64_t const given = census_given_within(f, from, f.pts + dur);
    // With pts 1000, dur 1024 and 100 ticks skipped, a frame without a list counts 924. If its
    // list holds [1500, 3000], only 1500 to 2024 counts, which is 524. A list that covers none of
    // the frame gives 0, not the whole length.
    return given >= 0 ? given : dur - census_skipped(f);
}

int64_t census_skipped(APFrame const& f) {
    auto const dur = static_cast<int64_t>(std::min<uint64_t>(f.dur, INT64_MAX));
    // The trim is kept within the frame: 2000 skipped ticks on a frame of 1024 give 1024, so no
    // count turns negative.
    return std::clamp<int64_t>(audio_trim(f).skipTicks, 0, dur);
}

CensusAudio census_audio(Graph const* g, GraphMessage const* m) {
    // census_units comes first because it rules out a null message and, for audio, a null ai. An
    // empty result sends the callers to counting by units.
    if (census_units(g, m) <= 0 || m->IsVideo() || m->ai->sampleRate == 0) return {};
    // Without the samples the source counted left out when it read them.
    return {static_cast<long long>(census_audio_samples(*m->frame)), static_cast<long long>(m->ai->sampleRate)};
}

// Replaces the frame's list with the spans cut to its own range. For pts 1000 and dur 1024, (0,
// 1200), (1500, 3000) and (2024, 2100) become [1000, 1200] and [1500, 2024], 724 ticks in total.
// An empty list is stored too and means that no sample was given.
void census_mark_given(APFrame& f, std::vector<std::pair<int64_t, int64_t>> const& spans) {
    if (!f.props.isObject()) f.props = Json::Value(Json::objectValue);
    Json::Value list(Json::arrayValue);
    int64_t const end = f.pts + static_cast<int64_t>(std::min<uint64_t>(f.dur, INT64_MAX / 2));
    for (auto const& [from, to] : spans) {
        if (to <= f.pts || from >= end) continue;
        Json::Value span(Json::arrayValue);
        span.append(static_cast<Json::Int64>(std::max(from, f.pts)));
        span.append(static_cast<Json::Int64>(std::min(to, end)));
        list.append(span);
    }
    f.props["given"] = list;
}

// -1 means the frame has no list, which differs from 0, a list with nothing in the range. Entries
// that are not pairs of integers are skipped, and a span outside the range adds 0.
int64_t census_given_within(APFrame const& f, int64_t from, int64_t to) {
    if (!f.props.isObject() || !f.props["given"].isArray()) return -1;
    int64_t n = 0;
    for (Json::Value const& span : f.props["given"]) {
        if (!span.isArray() || span.size() != 2 || !span[0].isInt64() || !span[1].isInt64()) continue;
        n += std::max<int64_t>(0, std::min(to, span[1].asInt64()) - std::max(from, span[0].asInt64()));
    }
    return n;
}

MediaCensus::At census_at(GraphMessage const* m) {
    if (m == nullptr || !m->frame) return {};
    // pts counts ticks of the audio rate, for pictures too. With no rate known 48000 is assumed,
    // so pts 96000 is two seconds.
    long long const rate = m->ai && m->ai->sampleRate != 0 ? m->ai->sampleRate : 48000;
    return MediaCensus::at(Time(m->frame->pts, rate));
}

// Needs a message with a frame, unlike census_at; census_left_out makes sure of that by checking
// its units first.
Time census_audio_start(GraphMessage const* m) {
    long long const rate = m->ai && m->ai->sampleRate != 0 ? m->ai->sampleRate : 48000;
    return Time(m->frame->pts + census_skipped(*m->frame), rate);
}

void census_left_out(Graph* g, GraphMessage const* m, std::string const& why) {
    long long const n = census_units(g, m);
    if (n <= 0) return;
    CensusAudio const a = census_audio(g, m);
    // Audio is reported in samples with its rate, from the first tick after the trim; pictures,
    // which have no sample count, are reported in units.
    if (a.samples > 0) {
        g->census_.add_audio_left_out(m->frame->mediaIndex, a.samples, a.rate, why, census_audio_start(m));
    } else {
        g->census_.add_left_out(m->frame->mediaIndex, n, why, census_at(m));
    }
}

void census_lost(Graph* g, GraphMessage const* m, std::string const& why) {
    long long const n = census_units(g, m);
    if (n <= 0) return;
    long long const rate = m->ai && m->ai->sampleRate != 0 ? m->ai->sampleRate : 48000;
    auto const dur = static_cast<int64_t>(std::min<uint64_t>(m->frame->dur, INT64_MAX));
    // Audio starts after its trimmed ticks: pts 48000 with 24 skipped and dur 1024 at 48000 is
    // lost from 48024/48000 to 49024/48000 seconds.
    int64_t const from = m->IsAudio() ? m->frame->pts + census_skipped(*m->frame) : m->frame->pts;
    Time const start(from, rate);
    Time const end(m->frame->pts + dur, rate);
    CensusAudio const a = census_audio(g, m);
    if (a.samples > 0) {
        g->census_.add_audio_lost(m->frame->mediaIndex, a.samples, a.rate, why, start, end);
    } else {
        // One picture: at its own time.
        g->census_.add_lost(m->frame->mediaIndex, n, why, start, n == 1 ? start : end);
    }
}

}  // namespace quarlo
