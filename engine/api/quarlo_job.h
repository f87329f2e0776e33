// The job record behind the C interface: one unit of work made from a login
// handle, filled by the setter calls, started, polled and closed. The job
// starts read the fields once and turn them into graph settings.
#pragma once

#include <json/value.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <utility>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "api/quarlo_handle.h"
#include "codecs/amix.h"
#include "codecs/audio_gain.h"
#include "codecs/audio_routing.h"
#include "core/threadbase.h"
#include "slicing/timedbreakinfo.h"
#include "vusk-dralox.h"

class Error;
class Graph;

namespace quarlo::capi {

// Audio track slots of a job (indices 0 to 30).
constexpr int kMaxTracks = 31;

// Queued break requests waiting for a live job's next frame: a host makes
// one or two between frames; more are refused rather than kept without
// bound for the next frame to hand over.
constexpr size_t kMaxQueuedBreaks = 256;

// Job states.
enum JobState : int {
    kJobMade = 0,  // live jobs stay here while they run
    kJobAnalysing = 1,
    kJobSlicing = 2,
    kJobEncoding = 3,  // reported by QZGetJobState only, never stored
    kJobExporting = 4,
    kJobDone = 5,
    kJobFailed = 6,
};

// A text owned by the job: a QuarloMalloc copy, null when unset.
class JobText {
public:
    JobText() = default;
    ~JobText();
    char const* get() const { return text_; }
    // Replaces the text with a copy (null unsets it). When the copy cannot
    // be made the allocator's Error is raised and the old text stays.
    void set(char const* text);

    JobText(JobText const&) = delete;
    JobText& operator=(JobText const&) = delete;

private:
    char* text_ = nullptr;
};

// Test seam: called while QZNewJob makes a job (a throw makes it fail).
// Null removes it; returns the previous one.
using JobMadeHook = std::function<void()>;
JobMadeHook set_job_made_hook(JobMadeHook hook);

// The decoders of a job fed compressed packets; released with the job.
struct DecodeInfo;
struct DecodeInfoDeleter {
    void operator()(DecodeInfo* info) const noexcept;
};

}  // namespace quarlo::capi

struct _QuarloJob {
    // The login the job was made from; not owned. The login stays alive
    // until its last job is closed, even when the host closes it first.
    _QuarloHandle* handle = nullptr;

    // The text of this job's last refused or failed call (its login's text
    // records the job too); QZGetErrorMessage shows the newer of the two
    // that belong to the job.
    quarlo::capi::ErrorText last_error;

    // ---- Texts and lists filled by the setters.
    quarlo::capi::JobText source_path;
    quarlo::capi::JobText description;
    quarlo::capi::JobText external_id;
    quarlo::capi::JobText break_ranges;
    quarlo::capi::JobText export_ttml_path;
    Json::Value ttml_list;  // [{"file_path", "lang"}]
    quarlo::capi::JobText scc_path;
    quarlo::capi::JobText primary_track;
    quarlo::capi::JobText track_lang[quarlo::capi::kMaxTracks];
    quarlo::capi::JobText track_desc[quarlo::capi::kMaxTracks];
    quarlo::capi::JobText libraries;

    // ---- Numbers and flags.
    int trim_start = 0;    // ms
    int trim_dur = -1;     // ms, -1: to the end
    int force_ar_num = 0;  // 0: not forced
    int force_ar_den = 0;
    int video_track = -1;                 // -1 the longest stream, -2 none (primary track)
    std::uint64_t selected_audio_mask = 0;  // bit n: source audio track n is used
    int drm_mode = -1;                    // 0 quarlo, 1 skip, 2 studio, -1 none
    quarlo::AudioGain gains;
    bool gain_set = false;
    int audio_layout = 0;
    int max_rays = 0;
    int max_bitrate = -1;
    bool skip_upload = false;
    int offset = 0;
    Json::Value thumbs;      // [{"prefix", "bw", "bh"}]
    int sample_rate = 48000;  // of the last declared audio track
    int source_type = 0;
    int deinterlace = 0;  // 1 good, 2 none, 3 wasteful or doubler, 0 unset
    int deinterlace_field_order = -1;
    quarlo::capi::JobText api_port;
    quarlo::capi::JobText auth_port;
    quarlo::capi::JobText ssl_port;
    quarlo::capi::JobText ssl_cert;

    // ---- Audio track slots: the next track-adding call fills slot `tracks`.
    int tracks = 0;
    int track_index[quarlo::capi::kMaxTracks] = {};
    int track_dolby[quarlo::capi::kMaxTracks] = {};
    bool video_declared = false;

    int encoder_workers = 0;
    int encoder_threads = 0;
    int wallclock_tag = 0;
    int captured_tag = 0;
    quarlo::capi::JobText overlay_font;
    bool trim_timeline_adjust = true;

    // ---- Running state, read by polling threads while job threads write it.
    // The running graph, owned; QZCancelJob detaches it.
    std::atomic<Graph*> graph{nullptr};
    // The analysis graph of a file job, owned, guarded by analyzer_lock.
    Graph* analyzer = nullptr;
    // QZCancelJob was called; guarded by analyzer_lock, under which the job
    // thread also publishes its graphs, so that a cancel either finds the
    // graph or is found by the thread.
    bool cancelled = false;
    // The file job's analysis ran to its end; guarded by analyzer_lock.
    bool analysed = false;
    // A live job's graph is published when its first track is declared, but
    // QZUpload builds its chain later on the host's thread: until the graph
    // runs, set before the graph is published and cleared after Run, the
    // status queries of polling threads leave it alone.
    std::atomic<bool> live_not_started{false};
    // QZEndOfData was called: the graph reads no frame sent after it.
    std::atomic<bool> input_ended{false};
    // The ended live graph's slices were found to have lost media the frame
    // calls had taken; the job then counts as failed, with a text.
    std::atomic<bool> lost_media_noted{false};
    // A failed graph's own error joined with the census's shortfall, shown
    // as the job's text; null when there is none. Guarded by census_mutex.
    std::shared_ptr<Error> census_error;
    std::mutex census_mutex;
    // A JobState; an int so that any stored value reads back as it is.
    std::atomic<int> state{quarlo::capi::kJobMade};
    // The file job's thread, owned; joined and deleted by join_thread.
    Thread* thread = nullptr;
    Lock analyzer_lock;

    int container_type = 0;
    quarlo::capi::JobText container_id;
    quarlo::capi::JobText dralox_id;
    bool live = false;
    bool low_latency = false;
    bool rtmp_strict_paths = false;
    bool fmp4_aes128 = false;
    // Guards next_frame_meta, queued_breaks and break_meta: the break and
    // metadata calls come on other threads than the frames. A frame call
    // holds it only to take what is pending; nothing calls into a graph
    // under it.
    std::mutex pending_mutex;
    Json::Value next_frame_meta;
    Json::Value permanent_meta;
    std::int64_t last_pts = 0;
    int expire_age = 0;
    // Break requests waiting for the next live frame, owned.
    TimedBreakList queued_breaks;
    Json::Value timed_meta;
    Json::Value fades;
    Json::Value bugs;
    Json::Value break_meta;
    // The host's callbacks (null: none); the live start hands them on.
    QZStopCallback stop_callback = nullptr;
    QZScteCallback scte_callback = nullptr;
    QZCaptureCallback capture_callback = nullptr;
    QZProfileCallback profile_callback = nullptr;
    void* profile_user = nullptr;
    int slice_dur = 0;  // seconds
    bool preview = false;
    bool static_server = false;
    bool nielsen_enabled = false;
    int nielsen_breakout_code = -1;
    quarlo::capi::JobText nielsen_distributor;
    std::uint8_t nielsen_log = 0;
    bool start_in_blackout = false;
    Json::Value debug_overlay;
    bool commands_disabled = false;
    std::uint64_t dvs_mask = 0;  // bit n: audio track n is descriptive video
    quarlo::capi::JobText initial_boundary;
    quarlo::capi::JobText secure_media_id;
    int amf_enabled = 0;
    // Output track -> the mono inputs mixed into it.
    std::map<int, quarlo::AMix> mixes;
    // Per output track slot: the AAC and Dolby channel routings.
    quarlo::audio::AudioRouteAggregator routing;
    // Settings by key name; every member becomes a setting at start.
    Json::Value misc_params;
    std::int64_t poster_ms = -1;
    int poster_width = 0;
    int poster_height = 0;
    quarlo::capi::JobText poster_file;
    int capture_delay = 0;
    int suppress_608_708 = 0;
    bool no_audio = false;
    int clear_dash = 0;
    int slice_download_failure_nonfatal = 0;
    int use_mtr = 0;
    int min_compute_capability = 0;  // nothing stores it
    // Made by the first compressed-stream declaration.
    std::unique_ptr<quarlo::capi::DecodeInfo, quarlo::capi::DecodeInfoDeleter> decode_info;

    explicit _QuarloJob(_QuarloHandle* h);
    ~_QuarloJob();
    _QuarloJob(_QuarloJob const&) = delete;
    _QuarloJob& operator=(_QuarloJob const&) = delete;

    // Waits for the job thread to end, then deletes it; a second caller
    // waits for the first and finds none. Nothing without a thread.
    void join_thread();
    // The graph the status queries ask: the job's graph, except a live graph
    // that QZUpload has not run yet (null then).
    Graph* polled_graph() const;
    // Takes the graph away from the job (null when there is none); the job
    // still deletes it when it is closed, since a poll may be using it.
    Graph* detach_graph();
    // The graph whose figures the host still reads: the polled graph, or
    // once QZCancelJob stopped a live job, the graph it stopped (its census
    // and delivered seconds stay the job's).
    Graph* figures_graph() const;
    // The text of a graph error handed to the host: the job keeps the error,
    // so the text stays valid until the job is closed even when the graph
    // drops the error (as an abort does with its own).
    char const* keep_shown_error(std::shared_ptr<Error> const& error);

private:
    std::mutex thread_mutex_;  // serialises join_thread
    std::mutex shown_mutex_;
    // Each error shown and its text as shown; guarded by shown_mutex_ (a
    // list: the texts stay where they are).
    std::list<std::pair<std::shared_ptr<Error>, std::string>> shown_;
    mutable std::mutex detached_mutex_;
    std::vector<Graph*> detached_;  // guarded by detached_mutex_
};

class Error;

namespace quarlo::capi {
// What a job thread does with what it caught: the login's text becomes the
// error's (cleared for anything that is not an Error, error null), and the
// job is failed. Does not take the error.
void fail_job(_QuarloJob* job, Error const* error) noexcept;
// The text of a job whose census does not balance: "The job lost media it
// had read: " and the census's shortfall.
std::string lost_media_text(std::string const& shortfall);
// A live job that QZCancelJob stopped (its graph, detached and ended) says
// what its census counted, as one that ended does: logged once, and the job
// fails naming the windows no broker took.
void note_cancelled_live_job(_QuarloJob* job, Graph* graph);
// An error text as a host sees it: an engine assertion becomes a sentence
// naming where it failed; any other text stays as it is.
std::string host_error_text(char const* text);
// The job's last-error text as QZGetErrorMessage shows it after the graph's
// errors: its own, or its login's where that is newer and not another
// job's; null when there is none.
char const* job_error_text(_QuarloJob const* job) noexcept;
}  // namespace quarlo::capi
