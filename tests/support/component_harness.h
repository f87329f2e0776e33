// Test support for components driven by hand (deliveries, status and control
// components): a graph that records the settings its components set and
// answers their questions from values the test gives, and a harness that
// lends a component that graph and its queues and collects what it forwards.
//
//   harnesstest::ComponentHarness h(&component);
//   h.graph.answer("sampleRate", 48000);
//   component.Consume(message);                       // on the test's thread
//   h.forwarded();                                     // what reached outQ
//   h.graph.last("ustatus_method");                    // "broker"
#pragma once

#include <json/value.h>

#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/threadbase.h"
#include "graph/graph.h"
#include "graph/graphmessage.h"
#include "support/join_at_end.h"

namespace harnesstest {

class RecordingGraph : public quarlo::GenericGraph {
public:
    RecordingGraph() : quarlo::GenericGraph("harness") {}

    // Settings also reach this component (as a graph broadcast would).
    void reflect_to(QuarloComponent* c) {
        std::lock_guard<std::mutex> g(mutex_);
        reflect_ = c;
    }
    // The value a question for key is answered with.
    void answer(std::string const& key, Json::Value const& value) {
        std::lock_guard<std::mutex> g(mutex_);
        answers_[key] = value;
    }

    void SetInt(char const* key, long long value) override {
        record(key, Json::Value(static_cast<Json::Int64>(value)));
        if (auto* c = reflected()) c->SetInt(key, value);
    }
    void SetStr(char const* key, char const* value) override {
        record(key, value != nullptr ? Json::Value(value) : Json::Value());
        if (auto* c = reflected()) c->SetStr(key, value);
    }
    void SetDouble(char const* key, double value) override {
        record(key, Json::Value(value));
        if (auto* c = reflected()) c->SetDouble(key, value);
    }
    void SetJSON(char const* key, Json::Value const& value) override {
        record(key, value);
        if (auto* c = reflected()) c->SetJSON(key, value);
    }

    long long QueryInt(char const* key) override { return lookup(key).asInt64(); }
    std::string QueryStr(char const* key) const override { return lookup(key).asString(); }
    double QueryDouble(char const* key) override { return lookup(key).asDouble(); }
    Json::Value QueryJSON(char const* key) override { return lookup(key); }

    // Every value set for key, oldest first.
    std::vector<Json::Value> history(std::string const& key) const {
        std::lock_guard<std::mutex> g(mutex_);
        auto it = settings_.find(key);
        return it == settings_.end() ? std::vector<Json::Value>() : it->second;
    }
    // The last value set for key; null when none.
    Json::Value last(std::string const& key) const {
        auto const h = history(key);
        return h.empty() ? Json::Value() : h.back();
    }
    // The keys set so far, in the order of their first setting.
    std::vector<std::string> keys() const {
        std::lock_guard<std::mutex> g(mutex_);
        return order_;
    }

private:
    void record(char const* key, Json::Value const& value) {
        std::lock_guard<std::mutex> g(mutex_);
        auto& h = settings_[key];
        if (h.empty()) order_.emplace_back(key);
        h.push_back(value);
    }
    QuarloComponent* reflected() const {
        std::lock_guard<std::mutex> g(mutex_);
        return reflect_;
    }
    Json::Value lookup(char const* key) const {
        std::lock_guard<std::mutex> g(mutex_);
        auto it = answers_.find(key);
        if (it == answers_.end()) throw QueryFailed(key);
        return it->second;
    }

    mutable std::mutex mutex_;
    std::map<std::string, std::vector<Json::Value>> settings_;
    std::vector<std::string> order_;
    std::map<std::string, Json::Value> answers_;
    QuarloComponent* reflect_ = nullptr;
};

class ComponentHarness {
public:
    explicit ComponentHarness(QuarloComponent* c) : component_(c) {
        c->graph = &graph;
        c->inQ = &in;
        c->outQ = &out;
    }
    ~ComponentHarness() {
        release(in);
        release(out);
        component_->graph = nullptr;
        component_->inQ = nullptr;
        component_->outQ = nullptr;
    }
    ComponentHarness(ComponentHarness const&) = delete;
    ComponentHarness& operator=(ComponentHarness const&) = delete;

    // Hands m to the component as its thread would (Iterate sorts control,
    // flush and media messages); the caller's reference goes with it.
    bool deliver(GraphMessage* m) {
        component_->lastMessage = m;
        return component_->Iterate(m);
    }
    // The messages the component has forwarded since the last call, oldest
    // first; each holds the reference the component passed on.
    std::vector<quarlo::AutoRefPtr<GraphMessage>> forwarded() {
        std::vector<quarlo::AutoRefPtr<GraphMessage>> got;
        while (out.Count() > 0) {
            auto* m = static_cast<GraphMessage*>(out.Get(-1));
            if (m != nullptr) got.emplace_back(m, false);
        }
        return got;
    }

    RecordingGraph graph;
    Queue in{-1};
    Queue out{-1};

protected:
    QuarloComponent* component() const { return component_; }

private:
    static void release(Queue& q) {
        while (q.Count() > 0) {
            auto* m = static_cast<GraphMessage*>(q.Get(-1));
            if (m != nullptr) m->Decref();
        }
    }
    QuarloComponent* component_;
};

// The harness of a component whose threads outlive the calls that start them
// (a delivery: uploaders, status polling, a cleanup thread) and report to the
// harness graph. The test ends the component with cleanup(). A test stopped
// before that (a failed assertion returns from it, an exception unwinds it)
// would leave those threads calling the destroyed graph, which ends the whole
// test process instead of failing one test; so this harness ends a component
// the test did not end itself before its graph goes: the graph failed first,
// so that the component gives up on its peers at once, then its Cleanup.
//
//   DeliverSwitcher s(api, factory);
//   harnesstest::CleanupHarness h(&s);
//   ...
//   h.cleanup();                                      // where s.Cleanup() was
class CleanupHarness : public ComponentHarness {
public:
    using ComponentHarness::ComponentHarness;
    ~CleanupHarness() {
        if (cleaned_.exchange(true)) return;
        graph.add_error(new Error("the test ended before the component's cleanup"));
        try {
            component()->Cleanup();
        } catch (Error* e) {
            delete e;
        } catch (std::exception const&) {
        }
    }

    // The component's Cleanup, as the graph's end calls it (an Error it
    // raises reaches the caller); the harness leaves the component alone
    // from then on.
    void cleanup() {
        cleaned_ = true;
        component()->Cleanup();
    }

private:
    std::atomic<bool> cleaned_{false};
};

// Joins a test's thread that feeds or ends a harness's component when the
// test stops before its own join (a failed assertion returns from it): a
// std::thread destroyed unjoined ends the whole test process. The harness
// graph is failed first, so that a call the thread waits in (a delivery
// waiting for room in its upload queue) gives up. Declared right after the
// thread, it goes before it.
class JoinOnEarlyEnd : public quarlo_test::JoinAtEnd {
public:
    JoinOnEarlyEnd(ComponentHarness& h, std::thread& t)
        : JoinAtEnd(t, [&h] { h.graph.add_error(new Error("the test ended before joining its thread")); }) {}
};

// A slice message with the given number, flags and meta (one reference,
// the caller's).
inline GraphMessage* make_slice(int number, bool startVusk = false, bool endVusk = false,
                                Json::Value const& meta = Json::Value()) {
    auto* m = new GraphMessage();
    m->sliceNum = number;
    m->startVusk = startVusk ? 1 : 0;
    m->endVusk = endVusk ? 1 : 0;
    m->meta = meta;
    return m;
}

}  // namespace harnesstest
