// A live job whose graph's chain is one component that records the settings
// it receives and the metadata of every frame, and can hold or fail frames:
// for the live job tests of the C interface.
#pragma once

#include <json/value.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/quarlo_live_job.h"
#include "api_test_support.h"
#include "file_job_test_support.h"
#include "pipelines/frame_buffer_graph.h"
#include "slicing/timedbreak.h"

namespace livejobtest {

// Records settings like the file job's script component, and every frame
// message's metadata; while closed, it holds the first frame it takes so
// that the head queue fills up.
class LiveRecordingComponent : public filejobtest::ScriptComponent {
public:
    LiveRecordingComponent() : ScriptComponent(answers()) {}
    // What a live chain answers that the break scheduler and the C calls ask.
    static Json::Value answers() {
        Json::Value a(Json::objectValue);
        a["cc_chans_seen"] = 0;
        a["external_id"] = "ext-123456";
        a["unified_status"]["state"] = 2;
        return a;
    }
    void Consume(GraphMessage* m) override {
        if (fail_.load()) {
            m->Decref();
            throw new Error("The recorder failed");
        }
        {
            std::unique_lock<std::mutex> g(gate_mutex_);
            metas_.push_back(m->GetMeta());
            words_.push_back(BreakFlagWord(m));
            gate_cv_.wait(g, [this] { return open_; });
        }
        QuarloComponent::Consume(m);
    }
    void Control(GraphMessage* m) override {
        {
            std::lock_guard<std::mutex> g(gate_mutex_);
            controls_.push_back(std::to_string(m->startVusk) + std::to_string(m->endVusk) + m->GetMeta().toStyledString());
        }
        QuarloComponent::Control(m);
    }
    std::vector<std::string> controls() {
        std::lock_guard<std::mutex> g(gate_mutex_);
        return controls_;
    }
    void open() {
        std::lock_guard<std::mutex> g(gate_mutex_);
        open_ = true;
        gate_cv_.notify_all();
    }
    std::vector<Json::Value> metas() {
        std::lock_guard<std::mutex> g(gate_mutex_);
        return metas_;
    }
    // The break flag word of each frame message, in the order of metas().
    std::vector<uint32_t> words() {
        std::lock_guard<std::mutex> g(gate_mutex_);
        return words_;
    }

private:
    std::mutex gate_mutex_;
    std::condition_variable gate_cv_;
    bool open_ = true;
    std::vector<Json::Value> metas_;
    std::vector<uint32_t> words_;
    std::vector<std::string> controls_;

public:
    std::atomic<bool> fail_{false};
    void close() {
        std::lock_guard<std::mutex> g(gate_mutex_);
        open_ = false;
    }
};

// A break scheduler whose pending requests a test can read while no frame
// reaches it.
class PeekScheduler : public TimedBreak {
public:
    PeekScheduler() : TimedBreak(nullptr, "Breaks") {}
    struct Request {
        long long pts;
        BreakType type;
        long long duration;
        Json::Value meta;
    };
    long long ad_start_pts() const { return adStart; }
    std::vector<Request> pending() {
        std::vector<Request> out;
        ScopeLock guard(breaksLock);
        for (TimedBreakInfo* r = breaks.head; r != nullptr; r = r->next) {
            out.push_back({r->pts, r->type, r->duration, r->meta});
        }
        return out;
    }
};

class RecordingLiveGraph : public FrameBufferGraph {
public:
    // withScheduler: a break scheduler runs in front of the recorder.
    RecordingLiveGraph(std::shared_ptr<QuarloAPI> client, quarlo::AudioGain& gain, bool withScheduler = false)
        : FrameBufferGraph(std::move(client), gain),
          component(new LiveRecordingComponent()),
          peek(withScheduler ? new PeekScheduler() : nullptr) {}
    ~RecordingLiveGraph() override {
        if (!built_) {
            delete component;
            delete peek;
        }
    }
    void BuildGraph() override {
        if (built_) throw new Error("built twice");
        if (peek != nullptr) {
            AddComponent(peek, -1, new Queue(GetQueueSize()));
            AddComponent(component, -1);
        } else {
            AddComponent(component, -1, new Queue(GetQueueSize()));
        }
        built_ = true;
    }
    TimedBreak* scheduler() const override { return built_ ? peek : nullptr; }
    LiveRecordingComponent* component;  // owned by the graph once built
    PeekScheduler* peek;                // the same

private:
    bool built_ = false;
};

// A job of a scripted login whose live graph is a RecordingLiveGraph.
struct LiveJobFixture {
    explicit LiveJobFixture(bool withScheduler = false)
        : previous(quarlo::capi::set_live_graph_maker(
              [withScheduler](std::shared_ptr<QuarloAPI> client, quarlo::AudioGain& gain) -> FrameBufferGraph* {
                  return new RecordingLiveGraph(std::move(client), gain, withScheduler);
              })) {}
    _QuarloHandle* handle = apitest::logged_in_handle();
    _QuarloJob* job = QZNewJob(handle);
    quarlo::capi::LiveGraphMaker previous;

    ~LiveJobFixture() {
        if (RecordingLiveGraph* g = graph()) g->component->open();
        QZCloseJob(job);
        QZClose(handle);
        quarlo::capi::set_live_graph_maker(previous);
    }
    RecordingLiveGraph* graph() const { return dynamic_cast<RecordingLiveGraph*>(job->graph.load()); }
    std::vector<std::string> keys() const { return graph()->component->recording->keys(); }
};

}  // namespace livejobtest
