// The program's engine calls as the event tests on the real engine make
// them: one-second slices, so that a short run gives several, and a local
// control port of the job's own (a live job binds the default one, which
// another live job of a parallel test run may hold).
#pragma once

#include <string>
#include <vector>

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

// The note an ended event leaves is `expected`. A machine too loaded to keep
// up drops a picture now and then; the job's own text then carries what it
// lost after its reason, and the event says so once: in that text, or in its
// "incomplete" note. Only for lost pictures, or with that note, is the
// longer text right.
inline bool endedWith(std::vector<std::string> const& notes, std::string const& expected) {
    if (notes.empty()) return false;
    std::string const& last = notes.back();
    if (last == expected) return true;
    bool couldNotKeepUp = false;
    for (auto const& n : notes) couldNotKeepUp |= n.rfind("incomplete The computer could not keep up: ", 0) == 0;
    auto const with = [&](std::string const& lost) {
        std::string const longer = expected == "finished" ? "finished " + lost : expected + "; " + lost;
        return last.rfind(longer, 0) == 0 && last.size() > longer.size() ? longer.size() : std::string::npos;
    };
    // Windows whose pictures the input refused go, their sound named.
    if (couldNotKeepUp && with("The live job lost media it had taken: the slice writer dropped ") != std::string::npos) {
        return true;
    }
    size_t const at = with("The job lost media it had read: ");
    if (at == std::string::npos) return false;
    return couldNotKeepUp || last.compare(at, 7, "video: ") == 0;
}

}  // namespace apptest
