/*
 * Turns already encoded slices into further packagings, with one component graph for each ray that
 * has input. repackage_slice builds and starts the graphs in ray order, so early rays already run
 * while later ones are built; it then waits for them and gathers their results in the shared
 * TranscodeCommand. Each graph starts from the slice reader, whose track counts decide which
 * writers follow, and alternate audio tracks branch off through a splitter. Failures become a
 * return code, and a non-zero code drops the outputs of the whole request.
 */
#include "pipelines/repackage_slice_graph.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <vector>

#include "captions/transcode_command.h"
#include "codecs/adts.h"
#include "core/exception.h"
#include "graph/audiosplitter.h"
#include "graph/tracksync.h"
#include "mp4/dash_audio_writer.h"
#include "mp4/dash_vtt_writer.h"
#include "mp4/fmp4_writer.h"
#include "mp4/ifo_writer.h"
#include "media/sysinfo.h"
#include "net/profile.h"
#include "pipelines/transcoder_graph.h"
#include "slicing/ssreader.h"
#include "slicing/windowfilter.h"
#include "streams/adtsout.h"
#include "streams/tsout.h"
#include "video/ray_summary_component.h"

namespace {
constexpr uint32_t kRepackageCenc = 0x63656e63;  // 'cenc'
}

namespace quarlo {

// The limit holds for each graph's wait, not for the whole call: three rays that all hang can take
// 90 seconds.
int repackage_wait_ms = 30000;

std::string join(char const* literal, char c, char const* separator) {
    return std::string(literal) + separator + c;
}

}  // namespace quarlo

RepackageSliceGraph::RepackageSliceGraph(TranscodeCommand& cmd, Profile const& profile, int ray)
    : quarlo::GenericGraph("Graph") {
    char const letter = static_cast<char>('A' + ray);
    std::string const rayName = std::string("ray_") + static_cast<char>('a' + ray);
    AddComponent(new SSReader(tracks_, cmd.rayInputs[ray], cmd.rayInputLens[ray], rayName.c_str()), 10);
    // The DASH audio writer and the FairPlay encryptor take ADTS; slices
    // from files carry their AAC raw with its AudioSpecificConfig.
    AddComponent(new quarlo::AacToAdts("AacToAdts"), 10);

    // The counts are asked for only after the reader has been built over the slice with tracks_;
    // everything below depends on them.
    int const audioTracks = tracks_.getNumAudioTracks();
    int alternates = 0;
    if (audioTracks > 1) {
        alternates = audioTracks - 1;
        if (ray != 0) ::quarlo::detail::soft_assert("graph/transcodergraph", __LINE__, "QZ_ASSERT", "ray_index == 0");
        // All rays share the request, so a ray with fewer alternates must not lower the count
        // another one has set.
        cmd.numAltTracks = std::max(cmd.numAltTracks, alternates);
    }
    // WebVTT segments only for a slice with subtitles: the writer fills all
    // 64 subtitle slots, empty ones too, some 70 KB a call.
    if (ray == 0 && cmd.dashEnabled > 0 && tracks_.getNumSubtitleTracks() > 0) {
        AddComponent(new DashVTTWriter(&cmd), 10);
    }
    AddComponent(new WindowFilter(9, 2, "WindowFilter"), 10);
    AudioSplitter* splitter = nullptr;
    if (alternates >= 1) {
        splitter = new AudioSplitter(alternates + 1, cmd.primaryAudioTrack);
        AddComponent(splitter, 2);
    }
    // The primary DASH audio is left to the last ray, so that the rays do not each write it: with
    // a ray_count of 3 that is ray 2.
    bool const top = ray + 1 == profile.ray_count;
    bool const hasVideo = tracks_.getNumVideoTracks() > 0;
    if (cmd.outputKind == 2) {
        if (cmd.dashEnabled != 0 && top) {
            AddComponent(new DashAudioWriter(&cmd, ray, cmd.dashKeys, cmd.dashKeyIds, -1,
                                             quarlo::join("AO_DashAudio_Ray_", letter, "").c_str()),
                         100);
            // Ray 0 is built earlier and may already have counted its alternates, so this must not
            // bring the number back to 1.
            cmd.numDashAudio = std::max(cmd.numDashAudio, 1);
        }
        if (cmd.FPenabled == 1) AddComponent(new ADTSOut(&cmd, ray, true, -1, false, "ADTSOut"), 100);
    } else {
        // A ray without video, or with a video rate below 1, gets neither TrackSync nor the
        // fragmented MP4 writer, but can still supply the DASH audio.
        bool const sync = hasVideo && (*profile.rays[ray]).vKbps >= 1;
        if (sync) AddComponent(new TrackSync("sync"), 10);
        if (cmd.dashEnabled != 0) {
            if (sync) {
                AddComponent(new Fmp4Writer(&cmd, ray, cmd.dashKeys, cmd.dashKeyIds, kRepackageCenc, "Fmp4Writer"), 100);
            }
            if (top) {
                AddComponent(new DashAudioWriter(&cmd, ray, cmd.dashKeys, cmd.dashKeyIds, -1,
                                                 quarlo::join("DashAudio_Ray_", letter, "").c_str()),
                             100);
                cmd.numDashAudio = std::max(cmd.numDashAudio, 1);
            }
        }
        bool const hevc = hasVideo && profile.is_hevc(ray);
        // One bit per ray, the lowest for ray 0: a mask of 5 selects rays 0 and 2.
        if ((cmd.ifoRayMask >> ray) & 1u) AddComponent(new IFOWriter(&cmd, ray, hevc, "IFOWriter"), 100);
        // SAMPLE-AES TS carries H.264 only: an HEVC ray's FairPlay form is
        // its 'cbcs' fragmented MP4 (and I-frame index).
        if (cmd.FPenabled == 1 && !hevc) AddComponent(new TSOut(&cmd, ray, true, "FP_TSOut"), 100);
    }
    Queue* resultQ = AddComponent(new RaySummaryComponent((rayName + "_summary").c_str(), cmd, ray), 100);

    if (splitter != nullptr) {
        for (int k = 0; k < alternates; ++k) {
            Queue* in = splitter->QueueNum(k + 1);
            // With both packagings on, the branch is a chain: the DASH writer gets no fixed
            // output, the queue returned for it feeds the ADTS writer, and that one ends in
            // resultQ. Without FairPlay the DASH writer ends in resultQ itself.
            if (cmd.dashEnabled != 0) {
                in = AddComponent(new DashAudioWriter(&cmd, ray, cmd.dashKeys, cmd.dashKeyIds, k,
                                                      quarlo::join("Alt_DashAudio_", letter, "").c_str()),
                                  100, in, cmd.FPenabled != 1 ? resultQ : nullptr);
                // The primary audio is included: two alternates end with k at 1 and a count of 3.
                cmd.numDashAudio = k + 2;
            }
            if (cmd.FPenabled == 1) AddComponent(new ADTSOut(&cmd, ray, true, k, false, "ADTSOut"), 100, in, resultQ);
        }
    }
    SetStr("profileStr", cmd.profile);
    SetInt("amfEnabled", cmd.amfEnabled);
    // Recorded, not raised: the graph stays in the caller's list, is not started, and its error
    // still reaches the return code.
    if (quarlo::is_malformed_slice(tracks_)) add_error(new Error("malformed slice"));
}

namespace quarlo {

int repackage_slice(TranscodeCommand* command) {
    if (command == nullptr) return 1;
    route_ffmpeg_log();
    // What an earlier call on the record left is not this call's.
    drop_transcode_outputs(command);
    TranscodeCommand& cmd = *command;
    int result = 0;
    std::vector<std::unique_ptr<RepackageSliceGraph>> graphs;
    try {
        if (cmd.profile == nullptr) throw new Error("no profile");
        Profile const profile(cmd.profile, 48000, true);
        check_ray_slots(profile);
        cmd.thumbnail = nullptr;
        cmd.numRays = profile.ray_count;
        for (int i = 0; i < profile.ray_count; ++i) {
            // A skipped ray keeps its index, so with input for rays 0 and 2 only, the graphs are
            // Ray_A and Ray_C.
            if (cmd.rayInputs[i] == nullptr || cmd.rayInputLens[i] == 0) continue;
            graphs.push_back(std::make_unique<RepackageSliceGraph>(cmd, profile, i));
            graphs.back()->name_ = join("Ray_", static_cast<char>('A' + i), "");
            if (!graphs.back()->has_errors()) graphs.back()->Run();
        }
        // Nothing to repackage is an error, as it is for the transcode.
        if (graphs.empty()) throw new Error("no input slice");
        for (auto& g : graphs) {
            if (!g->Wait(repackage_wait_ms)) {
                g->add_error(new Error("repackaging did not finish before timeout deadline"));
                g->Abort();
                result = 2;
            }
            update_out_info_json(command, *g);
            // A 2 is kept when later graphs have errors, while a later time-out does replace an
            // earlier 1.
            if (result == 0 && g->has_errors()) result = 1;
        }
    } catch (...) {
        // No graph keeps writing into the request once the call returns.
        for (auto& g : graphs) {
            if (!g->Wait(-1)) g->Abort();
        }
        note_current_exception(command);
        result = 1;
    }
    // One failed ray discards the outputs of all, so the caller does not receive a partial set.
    if (result != 0) drop_transcode_outputs(command);
    return result;
}

}  // namespace quarlo
