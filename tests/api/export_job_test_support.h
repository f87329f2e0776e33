// The export and Dolby-add job tests: the content host set to the loopback
// address for a test's life, the job's graphs read from a media file instead
// of the HLS source (the rest of each chain is the engine's own), and a
// login at the service mock with a job on a content URL.
#pragma once

#include <json/value.h>
#include <pthread.h>

#include <mutex>
#include <string>
#include <utility>

#include "api/api_test_support.h"
#include "api/quarlo_export_job.h"
#include "pipelines/dolby_export_test_support.h"
#include "pipelines/m3u8demux.h"
#include "support/cms_mock_server.h"
#include "support/scratch_dir.h"

namespace exportjobtest {

inline char const* const kAssetId = "0123456789abcdef0123456789ABCDEF";

// The loopback address is the content host while it lives.
class LoopbackContentHost {
public:
    LoopbackContentHost() { m3u8::SetContentHostPrefixes("127.0.0.1:", "127.0.0.2:"); }
    ~LoopbackContentHost() { m3u8::SetContentHostPrefixes("content.dralox.net", "content.morvane.dralox.net"); }
};

// The name of the calling thread.
inline std::string thread_name() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// An export of the clip whose MP4 goes into folder.
class ClipExportGraph : public dolbytest::FromFile<ExportGraph> {
public:
    ClipExportGraph(std::string folder, std::shared_ptr<QuarloAPI> const& api, char const* source,
                    Json::Value const& settings, bool noUpload, int offsetMs)
        : FromFile(dolbytest::clip(), api, source, settings, noUpload, offsetMs), folder_(std::move(folder)) {}
    void BuildGraph() override {
        FromFile::BuildGraph();
        SetStr("export_folder", folder_.c_str());
    }

private:
    std::string folder_;
};

// The jobs' graphs read the clip while it lives (exports go into a folder of
// its own); the thread that made the last graph is kept.
class GraphsFromClip {
public:
    GraphsFromClip() {
        quarlo::capi::ExportJobGraphs makers;
        makers.exporter = [this](std::shared_ptr<QuarloAPI> const& api, char const* source, Json::Value const& settings,
                                 bool noUpload, int offsetMs) -> ExportGraph* {
            note_thread();
            return new ClipExportGraph(folder_.path(""), api, source, settings, noUpload, offsetMs);
        };
        makers.dolbyAdd = [this](char const* source, Json::Value const& settings, bool flag,
                                 int value) -> DolbyAddGraph* {
            note_thread();
            return new dolbytest::FromFile<DolbyAddGraph>(dolbytest::clip(), source, settings, flag, value);
        };
        previous_ = quarlo::capi::set_export_job_graphs(std::move(makers));
    }
    ~GraphsFromClip() { quarlo::capi::set_export_job_graphs(std::move(previous_)); }
    GraphsFromClip(GraphsFromClip const&) = delete;
    GraphsFromClip& operator=(GraphsFromClip const&) = delete;

    std::string maker_thread() const {
        std::lock_guard<std::mutex> g(mutex_);
        return thread_;
    }

private:
    void note_thread() {
        std::lock_guard<std::mutex> g(mutex_);
        thread_ = thread_name();
    }

    quarlo_test::ScratchDir folder_{"vusk_export_job_mp4"};
    mutable std::mutex mutex_;
    std::string thread_;
    quarlo::capi::ExportJobGraphs previous_;
};

// A content URL of the asset (or of any last path element).
inline std::string content_url(std::string const& name = kAssetId) {
    return "http://127.0.0.1:9/assets/" + name + ".m3u8";
}

// The storage keys of a reply: local storage in folder under vuskID "E".
inline Json::Value local_storage_reply(std::string const& folder) {
    Json::Value r(Json::objectValue);
    r["error"] = 0;
    r["vuskID"] = "E";
    r["push_method"] = "local";
    r["push_info"] = folder;
    r["output_filename"] = "export.mp4";
    return r;
}

}  // namespace exportjobtest
