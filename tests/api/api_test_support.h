// Logins without a network and graphs whose answers a test scripts, for the
// job tests of the C interface.
#pragma once

#include <json/value.h>

#include <memory>
#include <string>

#include "api/quarlo_handle.h"
#include "api/quarlo_job.h"
#include "api/quarlo_login.h"
#include "core/utils.h"
#include "graph/graph.h"
#include "graph/mockcomponent.h"
#include "net/local_services.h"
#include "net/quarloapi.h"
#include "support/scratch_dir.h"

namespace apitest {

// A login whose service client logged in through a scripted transport; the
// login reply carries slicedur when it is not negative.
inline _QuarloHandle* logged_in_handle(int slicedur = -1) {
    Json::Value replies(Json::arrayValue);
    replies.append(Json::Value(Json::objectValue));  // clocksync
    Json::Value login(Json::objectValue);
    login["error"] = 0;
    if (slicedur >= 0) login["slicedur"] = slicedur;
    replies.append(login);
    auto* handle = new _QuarloHandle();
    handle->api = QuarloAPI::create(std::make_shared<quarlo::mock::MockApi>(Json::Value(), replies));
    handle->api->AuthenticateWithApiKey("user", "key", "app");
    return handle;
}

// Logs in through the C interface with the service at baseUrl (the service
// address in use before is restored): the handle, or null with the error
// text in errorText.
inline _QuarloHandle* open_at_service(std::string const& baseUrl, char const* clientName, std::string& errorText) {
    std::string const previous = quarlo::capi::set_service_base_url(baseUrl);
    _QuarloHandle* handle = nullptr;
    char* error = nullptr;
    int const opened = QZOpenWithHash("u", "k", 2, clientName, &handle, &error);
    quarlo::capi::set_service_base_url(previous);
    errorText = error != nullptr ? error : "";
    return opened == 0 ? handle : nullptr;
}

// A ten-second clip for whole file jobs (H.264 160x90 at 30 fps, AAC at
// 48 kHz), made by the ffmpeg tool once per process: its path, or "" when
// ffmpeg failed.
inline std::string const& ten_second_clip() {
    static quarlo_test::ScratchDir const dir("vusk_api_clip");
    static std::string const path = [] {
        std::string const clip = dir.path("clip.mp4");
        int const status = runCommand({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                                       "-i", "testsrc2=size=160x90:rate=30:duration=10", "-f", "lavfi", "-i",
                                       "sine=sample_rate=48000:duration=10", "-c:v", "libx264", "-preset", "ultrafast",
                                       "-g", "90", "-c:a", "aac", clip});
        return status == 0 ? clip : std::string();
    }();
    return path;
}

// The profile of one small ray the service hands out for those jobs.
inline char const* const kSmallRayProfile =
    R"({"id":"oneray","rays":[{"preset":"ultrafast","maxW":160,"maxH":90,"vKbps":200,"aKbps":64,"fps":30,"threads":1}]})";

// Makes the service mock hand out the fake broker and the small ray profile
// (templates, so that this header needs neither peer's header): false when
// either peer is not up or the mock refused the setting.
template <class Broker, class Cms>
bool serve_small_ray(Broker const& broker, Cms& cms) {
    if (!broker.ready() || !cms.ready()) return false;
    Json::Value config = broker.service_config();
    config["profile"] = kSmallRayProfile;
    return cms.configure(config);
}

// A graph of one component that answers what the test sets on it; the
// graph's runner stays alive from Run until Shutdown.
struct ScriptedGraph {
    quarlo::GenericGraph* graph = new quarlo::GenericGraph("scripted");
    quarlo::mock::MockComponent* answers = new quarlo::mock::MockComponent();

    ScriptedGraph() { graph->AddComponent(answers); }
    // Runs the graph and ends it again; false when the runner has not ended
    // 30 s after the shutdown. (No test framework here: the Qt tests share
    // this header.)
    [[nodiscard]] bool run_to_end() const {
        graph->Run();
        graph->Shutdown();
        return graph->Wait(30000);
    }
};

}  // namespace apitest
