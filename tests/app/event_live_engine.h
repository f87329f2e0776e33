// The program's engine calls as the event tests on the real engine make
// them: one-second slices, so that a short run gives several, and a local
// control port of the job's own (a live job binds the default one, which
// another live job of a parallel test run may hold).
#pragma once

#include <string>

#include "net/http_mock_server.h"
#include "quarlo_event_engine.h"
#include "vusk-dralox.h"

namespace apptest {

class LiveTestEngine : public camdralox::QuarloEventEngine {
public:
    using QuarloEventEngine::QuarloEventEngine;
    Job newJob() override {
        Job job = QuarloEventEngine::newJob();
        if (job != nullptr) {
            QZSetSliceDur(job, 1);
            QZSetAPIPort(job, std::to_string(nettest::closed_port()).c_str());
        }
        return job;
    }
};

}  // namespace apptest
