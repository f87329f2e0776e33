// Scripted graphs for the file job tests: an analysis whose answers a test
// gives, and a file graph whose only component records every setting it
// receives, in order. Installed as the file job's graph makers while a
// ScriptedFileJob lives.
#pragma once

#include <json/value.h>
#include <pthread.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/quarlo_file_job.h"
#include "graph/graph.h"
#include "graph/graphmessage.h"
#include "pipelines/file_analyzer_graph.h"
#include "pipelines/file_graph.h"

namespace filejobtest {

// The settings one component received, in order; outlives the component.
class Recording {
public:
    void add(char const* key, Json::Value const& value) {
        std::lock_guard<std::mutex> g(mutex_);
        settings_.emplace_back(key, value);
    }
    std::vector<std::pair<std::string, Json::Value>> settings() const {
        std::lock_guard<std::mutex> g(mutex_);
        return settings_;
    }
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (auto const& s : settings()) out.push_back(s.first);
        return out;
    }
    // The last value set under key; null when none.
    Json::Value last(std::string const& key) const {
        Json::Value out;
        for (auto const& s : settings()) {
            if (s.first == key) out = s.second;
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, Json::Value>> settings_;
};

// Answers questions from a JSON object and records every setting, in order.
// With a failure text, it raises that Error when the graph ends, as a
// component that failed while it ran.
class ScriptComponent : public QuarloComponent {
public:
    explicit ScriptComponent(Json::Value answers, std::string failure = "")
        : QuarloComponent("script"), answers_(std::move(answers)), failure_(std::move(failure)) {}

    bool QueryInt(char const* key, long long& out) override {
        Json::Value v;
        if (!find(key, v)) return false;
        out = v.asInt64();
        return true;
    }
    bool QueryStr(char const* key, std::string& out) const override {
        Json::Value v;
        if (!find(key, v)) return false;
        out = v.asString();
        return true;
    }
    bool QueryDouble(char const* key, double& out) override {
        Json::Value v;
        if (!find(key, v)) return false;
        out = v.asDouble();
        return true;
    }
    bool QueryJSON(char const* key, Json::Value& out) override { return find(key, out); }

    void SetInt(char const* key, long long value) override { recording->add(key, Json::Int64(value)); }
    void SetStr(char const* key, char const* value) override { recording->add(key, value); }
    void SetDouble(char const* key, double value) override { recording->add(key, value); }
    void SetJSON(char const* key, Json::Value const& value) override { recording->add(key, value); }

    void Cleanup() override {
        if (!failure_.empty()) throw new Error(failure_);
    }

    // Answers given from now on (a poll may ask meanwhile).
    void answer(std::string const& key, Json::Value const& value) {
        std::lock_guard<std::mutex> g(mutex_);
        answers_[key] = value;
    }

    std::shared_ptr<Recording> const recording = std::make_shared<Recording>();

private:
    bool find(char const* key, Json::Value& out) const {
        std::lock_guard<std::mutex> g(mutex_);
        if (!answers_.isMember(key)) return false;
        out = answers_[key];
        return true;
    }

    mutable std::mutex mutex_;
    Json::Value answers_;
    std::string failure_;
};

// Queues the halting message at the head, so that the graph ends by itself
// once it runs.
inline void end_when_run(Graph& graph) { graph.head()->inQ->Put(ShutdownMessage(), -1); }

class ScriptedAnalyzerGraph : public FileAnalyzerGraph {
public:
    ScriptedAnalyzerGraph(char const* source, std::map<int, quarlo::AMix> const& mixes, Json::Value answers,
                          int mediaTracks, std::string failure, bool endless = false)
        : FileAnalyzerGraph(source, mixes),
          script(new ScriptComponent(std::move(answers), std::move(failure))),
          endless_(endless) {
        for (int t = 0; t < mediaTracks; ++t) tracks_.reserve(MediaIndexProvider::E_AUDIO_TRACK);
    }
    void BuildGraph() override {
        AddComponent(script);
        if (!endless_) end_when_run(*this);
    }
    ScriptComponent* script;  // owned by the graph

private:
    bool endless_;  // runs until it is stopped
};

class ScriptedFileGraph : public FileGraph {
public:
    ScriptedFileGraph(std::shared_ptr<QuarloAPI> client, char const* source, quarlo::AudioGain& gain, bool resample,
                      std::map<int, quarlo::AMix> const& mix, Json::Value answers, bool endAtOnce,
                      std::string buildFailure)
        : FileGraph(std::move(client), source, gain, resample, mix),
          script(new ScriptComponent(std::move(answers))),
          endAtOnce_(endAtOnce),
          buildFailure_(std::move(buildFailure)) {}
    ~ScriptedFileGraph() override {
        if (!built_) delete script;
    }
    void BuildGraph() override {
        if (!buildFailure_.empty()) throw new Error(buildFailure_);
        AddComponent(script);
        built_ = true;
        if (endAtOnce_) end_when_run(*this);
    }
    ScriptComponent* script;  // owned by the graph once built

private:
    bool built_ = false;
    bool endAtOnce_;
    std::string buildFailure_;
};

// What the scripted graphs of one job answer and do.
struct FileJobScript {
    std::vector<Json::Value> analyses;  // answers of each analysis pass, in order (the last repeats)
    std::vector<std::string> analysisFailures;  // per pass; empty: none
    int mediaTracks = 1;
    bool analysisEndless = false;  // every analysis runs until it is stopped
    Json::Value fileAnswers{Json::objectValue};
    bool fileEndsAtOnce = true;
    std::string fileBuildFailure;
};

// Installs scripted graph makers for the lifetime of the object and keeps
// the graphs they made (owned by the job).
class ScriptedFileJob {
public:
    explicit ScriptedFileJob(FileJobScript script) : script_(std::move(script)) {
        quarlo::capi::FileJobGraphs makers;
        makers.analyzer = [this](char const* source, std::map<int, quarlo::AMix> const& mixes) {
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            std::lock_guard<std::mutex> g(mutex_);
            makerThread_ = name;
            size_t const pass = analyzers_.size();
            size_t const last = script_.analyses.empty() ? 0 : script_.analyses.size() - 1;
            Json::Value answers = script_.analyses.empty() ? Json::Value(Json::objectValue)
                                                            : script_.analyses[std::min(pass, last)];
            std::string failure = pass < script_.analysisFailures.size() ? script_.analysisFailures[pass] : "";
            auto* graph = new ScriptedAnalyzerGraph(source, mixes, answers, script_.mediaTracks, failure,
                                                    script_.analysisEndless);
            analyzers_.push_back(graph->script->recording);
            return graph;
        };
        makers.file = [this](std::shared_ptr<QuarloAPI> client, char const* source, quarlo::AudioGain& gain,
                             bool resample, std::map<int, quarlo::AMix> const& mixes) {
            std::lock_guard<std::mutex> g(mutex_);
            auto* graph = new ScriptedFileGraph(std::move(client), source, gain, resample, mixes,
                                                script_.fileAnswers, script_.fileEndsAtOnce,
                                                script_.fileBuildFailure);
            fileGraphs_.push_back(graph);
            fileRecordings_.push_back(graph->script->recording);
            return graph;
        };
        previous_ = quarlo::capi::set_file_job_graphs(std::move(makers));
    }
    ~ScriptedFileJob() { quarlo::capi::set_file_job_graphs(std::move(previous_)); }
    ScriptedFileJob(ScriptedFileJob const&) = delete;
    ScriptedFileJob& operator=(ScriptedFileJob const&) = delete;

    // What each analysis pass made so far was told.
    std::vector<std::shared_ptr<Recording>> analyzers() const {
        std::lock_guard<std::mutex> g(mutex_);
        return analyzers_;
    }
    // The file graph made last, or null; owned by the job once it runs.
    ScriptedFileGraph* file_graph() const {
        std::lock_guard<std::mutex> g(mutex_);
        return fileGraphs_.empty() ? nullptr : fileGraphs_.back();
    }

    // The OS name of the thread that made the last analysis graph.
    std::string maker_thread() const {
        std::lock_guard<std::mutex> g(mutex_);
        return makerThread_;
    }
    // What the file graph made last was told; null when none was made.
    std::shared_ptr<Recording> file_recording() const {
        std::lock_guard<std::mutex> g(mutex_);
        return fileRecordings_.empty() ? nullptr : fileRecordings_.back();
    }

private:
    FileJobScript script_;
    quarlo::capi::FileJobGraphs previous_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Recording>> analyzers_;
    std::vector<ScriptedFileGraph*> fileGraphs_;
    std::vector<std::shared_ptr<Recording>> fileRecordings_;
    std::string makerThread_;
};

}  // namespace filejobtest
