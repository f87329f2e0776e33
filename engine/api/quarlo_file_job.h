// The file job: a thread that analyses the job's source, builds the file
// graph from the analysis and the job's values, sends the job's settings to
// it in a fixed order and runs it; the host polls and waits.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "codecs/amix.h"
#include "codecs/audio_gain.h"
#include "vusk-dralox.h"

class FileAnalyzerGraph;
class FileGraph;
class QuarloAPI;

namespace quarlo::capi {

// The job thread's routine: never raises; a failure fails the job (state 6)
// with a text for the host. Returns 0.
int RunJob(_QuarloJob* job);

// One analysis pass with "pts_adjust" = ptsAdjust (when non-zero): built,
// run and waited for; it is also the job's analyzer graph from its run on.
// Null, with the job failed and the login's text replaced, when building or
// running it raised.
FileAnalyzerGraph* Analyze(_QuarloJob* job, std::int64_t ptsAdjust);

// How a file job makes its two graphs; tests substitute scripted ones.
struct FileJobGraphs {
    std::function<FileAnalyzerGraph*(char const* source, std::map<int, quarlo::AMix> const& mixes)> analyzer;
    std::function<FileGraph*(std::shared_ptr<QuarloAPI> client, char const* source, quarlo::AudioGain& gain,
                             bool resample, std::map<int, quarlo::AMix> const& mixes)>
        file;
};
// Replaces the makers (an empty one restores the engine's own); returns the
// previous ones.
FileJobGraphs set_file_job_graphs(FileJobGraphs graphs);

}  // namespace quarlo::capi

// Carries the measured gains, the track ranks, the per-track texts and flags
// and the Dolby track mask from the analysis and the job into the file
// graph's settings. The job's track index table keeps the ranks.
void QZTransferGraphAudio(_QuarloJob* job, FileAnalyzerGraph* analyzer, FileGraph* graph);
