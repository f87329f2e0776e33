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

namespace livejobtest {

// Records settings like the file job's script component, and every frame
// message's metadata; while closed, it holds the first frame it takes so
// that the head queue fills up.
class LiveRecordingComponent : public filejobtest::ScriptComponent {
public:
    LiveRecordingComponent() : ScriptComponent(Json::Value(Json::objectValue)) {}
    void Consume(GraphMessage* m) override {
        if (fail_.load()) {
            m->Decref();
            throw new Error("The recorder failed");
        }
        {
            std::unique_lock<std::mutex> g(gate_mutex_);
            metas_.push_back(m->GetMeta());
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

private:
    std::mutex gate_mutex_;
    std::condition_variable gate_cv_;
    bool open_ = true;
    std::vector<Json::Value> metas_;
    std::vector<std::string> controls_;

public:
    std::atomic<bool> fail_{false};
    void close() {
        std::lock_guard<std::mutex> g(gate_mutex_);
        open_ = false;
    }
};

class RecordingLiveGraph : public FrameBufferGraph {
public:
    RecordingLiveGraph(std::shared_ptr<QuarloAPI> client, quarlo::AudioGain& gain)
        : FrameBufferGraph(std::move(client), gain), component(new LiveRecordingComponent()) {}
    ~RecordingLiveGraph() override {
        if (!built_) delete component;
    }
    void BuildGraph() override {
        if (built_) throw new Error("built twice");
        AddComponent(component, -1, new Queue(GetQueueSize()));
        built_ = true;
    }
    LiveRecordingComponent* component;  // owned by the graph once built

private:
    bool built_ = false;
};

// A job of a scripted login whose live graph is a RecordingLiveGraph.
struct LiveJobFixture {
    _QuarloHandle* handle = apitest::logged_in_handle();
    _QuarloJob* job = QZNewJob(handle);
    quarlo::capi::LiveGraphMaker previous = quarlo::capi::set_live_graph_maker(
        [](std::shared_ptr<QuarloAPI> client, quarlo::AudioGain& gain) -> FrameBufferGraph* {
            return new RecordingLiveGraph(std::move(client), gain);
        });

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
