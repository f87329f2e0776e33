// A live job of a login at the service stand-in whose broker is the fake
// broker (both on 127.0.0.1, the broker reused between tests), with its
// local control interface on a free port: for the live job tests that run
// the real chain.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "../net/http_mock_server.h"
#include "api_test_support.h"
#include "net/local_services.h"
#include "net/services_api.h"
#include "support/cms_mock_server.h"
#include "support/fake_broker.h"

namespace livejobtest {

struct LiveBrokerSession {
    // outDir: where the broker keeps what it accepts, decrypted ("": nowhere).
    explicit LiveBrokerSession(std::string const& outDir = "") : broker(reused(outDir)) {}
    static brokertest::FakeBrokerOptions reused(std::string const& outDir) {
        brokertest::FakeBrokerOptions options;
        options.reuse = true;
        options.out_dir = outDir;
        return options;
    }

    brokertest::FakeBroker broker;
    cmstest::CmsMock cms;
    _QuarloHandle* handle = nullptr;
    _QuarloJob* job = nullptr;
    int api_port = nettest::closed_port();

    // Starts the peers, logs in and makes the job on api_port.
    ::testing::AssertionResult open() {
        if (!broker.ready() || !cms.ready()) return ::testing::AssertionFailure() << "a peer did not start";
        Json::Value config = broker.service_config();
        config["profile"] = apitest::kSmallRayProfile;
        if (!cms.configure(config)) return ::testing::AssertionFailure() << "the service stand-in refused its config";
        handle = new _QuarloHandle();
        handle->api = QuarloAPI::create(std::make_shared<quarlo::ServicesApi>(cms.base_url()));
        if (!handle->api->AuthenticateWithApiKey("u", "k", "app")) return ::testing::AssertionFailure() << "no login";
        job = QZNewJob(handle);
        if (job == nullptr) return ::testing::AssertionFailure() << "no job";
        if (QZSetAPIPort(job, std::to_string(api_port).c_str()) != 0) return ::testing::AssertionFailure() << "port";
        return ::testing::AssertionSuccess();
    }
    ~LiveBrokerSession() {
        QZCloseJob(job);
        if (handle != nullptr) QZClose(handle);
    }
};

// One block of silent 16-bit stereo audio at pts, sent as a host that keeps
// everything it captured would: a block the engine refuses for want of room
// (8) is sent again a little later, so that a test run on a busy machine
// leaves no hole in the audio. The last answer.
inline int send_silence_keeping_all(_QuarloJob* job, int track, long long pts, int bytes = 4096) {
    int answer = 8;
    for (int attempt = 0; attempt < 1000 && answer == 8; ++attempt) {
        if (attempt > 0) Sleep(5);
        auto* block = static_cast<uint8_t*>(QZMalloc(static_cast<size_t>(bytes)));
        std::memset(block, 0, static_cast<size_t>(bytes));
        answer = QZSendFrame(job, track, block, bytes, false, pts);
    }
    return answer;
}

}  // namespace livejobtest
