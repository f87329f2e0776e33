// Encodes the raw video of one ray into H.264, one encoder per slice window
// (or, for a file, one going on from window to window).
// Windows are encoded in parallel by a pool of worker threads and leave in
// window order: each worker outputs only with its baton, which its
// predecessor hands on. Two-pass rays whose windows come out far above the
// target rate are decoded and encoded again.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/quarlo_time.h"
#include "graph/graph.h"
#include "media/quarlo_framerate_estimator.h"

class Profile;
struct ProfileRay;
class VEnc;
struct VEncParams;

namespace quarlo {
// The source rate divided by the whole factor nearest to source / target
// (the source itself below a factor of 2), rounded.
int fps_reduce(double source, double target);
// How many raw pictures may wait in the encoder workers' queues, all workers
// together: a quarter window per worker after the first, but half a window
// for two workers (on two cores the second worker would otherwise wait for
// pictures), so that the workers of later windows find pictures to start on
// while the decoder stays at most that far ahead. One worker needs no more
// than kMinQueuedPictures, the floor for all. Large pictures are bounded by
// the memory they hold as well (picture_bytes each; 0: not known): at most
// kQueuedPictureBytes wait, some 16 pictures at 1080p. A half window of
// 1080p held 190 MB, and the decoder's picture pool grew by as many fresh,
// zeroed buffers; the encoders' frame threads keep every core busy with far
// fewer waiting.
constexpr int kMinQueuedPictures = 8;
constexpr size_t kQueuedPictureBytes = size_t{48} << 20;
int queued_picture_limit(int workers, double window_seconds, double fps, size_t picture_bytes = 0);
// The automatic sizing for a machine of `cores` cores: x264's own default of
// one and a half threads per core (its frame threads wait on each other
// part of the time), shared by windows in parallel, at least two and at
// most four, one per eight threads. Few, wide workers: each window in
// flight holds an encoder of its own (some 250 MB at 1080p), and with the
// pictures the queued picture limit lets wait (half a window for up to
// three workers) the decoder stays about two windows ahead, so a third
// worker mostly waits; on eight cores two workers of six threads finished
// a file job sooner than two of four, three of four or four of two.
struct EncoderWorkerSizing {
    int workers;
    int threads;  // x264 threads per worker
};
EncoderWorkerSizing automatic_encoder_workers(int cores);
// The sizing for pictures that come as fast as they are encoded (a file):
// at 1080p the queued picture limit (16 pictures) lets the next window
// start only as the last one ends, so a second worker mostly held a second
// x264 (some 250 MB) through the hand-over. One worker, one x264 thread per
// core (at most eight): on six busy cores it took 110 MB and 8 % of the CPU
// less than two workers of four threads, in no more time; x264's one and a
// half threads per core took more of both.
EncoderWorkerSizing one_window_encoder_workers(int cores);
// The worker count that asks for one_window_encoder_workers.
constexpr int kOneWindowAtATime = 0;
}  // namespace quarlo

class VideoEncoderComponent : public QuarloComponent {
public:
    // workers: -1 chooses from the core count, quarlo::kOneWindowAtATime
    // one worker with the cores' threads; rayIndex: the profile ray
    // this component encodes (its own settings, the "ray" setting ignored),
    // or -1 for the ray the "ray" setting names (the top ray without one);
    // dr: encodes the profile's failover ray.
    VideoEncoderComponent(int workers, int rayIndex, bool dr, char const* name);
    ~VideoEncoderComponent() override;

    // Raw video goes to the worker of its window; everything else passes at
    // once. Throws for a missing profile, a ray that needs NVENC, a broken
    // poster request, a frame without times.
    void Consume(GraphMessage* m) override;
    // "dr_mode" stops the workers of the branch it switches off.
    void Control(GraphMessage* m) override;
    // Ends the current window and its worker at once; the baton returns to
    // worker 0.
    void Flush() override;
    // Every worker outputs its window and ends; a later raw frame starts new ones.
    void Cleanup() override;

    void SetStr(char const* key, char const* value) override;
    void SetInt(char const* key, long long value) override;
    bool QueryInt(char const* key, long long& out) override;
    bool QueryDouble(char const* key, double& out) override;

    // The pictures come reduced to this component's ray's rate (a frame-rate
    // reducer for the same ray runs before it): the encoders keep every one.
    // Set before the graph runs.
    bool picturesReduced = false;
    // One worker keeps its encoder from window to window while the encoder
    // can go on (one pass, the same settings): each window starts with an
    // IDR picture, and the last frames of one leave as the next one's
    // pictures arrive, or at the flush. For pictures that come as fast as
    // they are encoded (a file), where a window's end waits for nobody. Set
    // before the graph runs.
    bool keepsEncoder = false;

    struct Worker;

private:
    friend struct Worker;

    bool is_raw_video(GraphMessage const* m) const;
    void init_worker_threads();
    void choose_ray(GraphMessage const* m);
    void attach_poster(GraphMessage* m);
    void open_window();
    void dispatch(GraphMessage* m);
    void stop_workers();
    // The pictures waiting in the workers' queues, all workers together, are
    // bounded: the component thread waits for room before it queues one and
    // a worker makes room once its encoder has taken the picture. A decoder
    // far ahead of the encoders is held back rather than filling the memory
    // with the pictures of every window in flight; nothing is dropped.
    void wait_for_room();
    void make_room(int pictures);
    // Leaves in a worker's queue after its thread ended: released, and their room returned.
    void release_queued(Worker& w);

    // Worker side.
    static void* worker_main(void* arg);
    void worker_loop(Worker& w);
    void start_window(Worker& w, GraphMessage* m);
    // The next window's first picture m reaches the worker whose encoder
    // went on past the last window's end: the encoder keeps going where it
    // can, or ends as a window's encoder does and a new one starts.
    void go_on_window(Worker& w, GraphMessage* m);
    // more: the next window follows in the same worker.
    void end_window(Worker& w, bool more);
    bool keeps_encoder() const;
    // Ends the worker's window without output: its encoder, encoded frames
    // and pending messages are released, and what else reaches the window is
    // dropped. An aborted graph wants nothing more of frames in flight.
    void abandon_window(Worker& w);
    void fail_window(Worker& w, Error* e);
    VEncParams encoder_params(double multiplier, double seconds, APVideoCodecInfo const& vi, int timeBase, double fps,
                              APFrame const& frame);
    // The settings of the window that m's picture starts.
    VEncParams window_params(GraphMessage const* m);
    // The first of the ray's encoders that takes p (p.codecName aside).
    std::shared_ptr<VEnc> create_encoder(Worker& w, VEncParams p, APVideoCodecInfo const& vi);
    int64_t decode_and_reencode(Worker& w, std::vector<APFrame*>& frames, int rate, double multiplier);
    // Hands each encoded frame on with the message of its picture: the
    // pending pictures in time order, one per frame (the pictures the
    // encoder left out never wait). What is still pending when the window's
    // last frame leaves is dropped, and counted as lost. The first message
    // of each window in the call carries its brightness: luma, or for a
    // window before the worker's current one, that window's.
    double output_frames(Worker& w, std::vector<APFrame*>& frames, int luma, bool final_call);
    bool is_turn(int index);
    void leave_turn(int index);

    bool dr_;
    std::string profileStr_;
    std::shared_ptr<Profile> profile_;
    ProfileRay* ray_ = nullptr;
    int profileRayIndex_ = -1;
    int rayIndex_;
    int workerCount_;
    int encoderThreads_ = 1;
    std::vector<std::unique_ptr<Worker>> workers_;
    int current_ = -1;
    std::shared_ptr<APTimeMarker> lastMarker_;
    std::shared_ptr<APVideoCodecInfo> outInfo_;
    Lock rayLock_;  // the ray's bit rate and the making of encoders
    int profileKbps_ = -1;
    int64_t posterMs_ = -1;
    int posterWidth_ = 128;
    int posterHeight_ = 128;
    std::string posterFile_;
    Lock outLock_;  // the output rate estimator, read by queries
    quarlo::FramerateEstimator output_fps_estimator_{60};
    quarlo::Time slice_start_;
    bool sliceStartSet_ = false;
    quarlo::Time lastOutDts_;
    bool lastOutDtsSet_ = false;
    Lock turnLock_;
    std::deque<int> turns_;
    Lock failLock_;
    bool failed_ = false;  // a worker failed; the graph is going down
    std::mutex roomMutex_;
    std::condition_variable roomFreed_;
    int queuedPictures_ = 0;  // raw pictures in the workers' queues
    int pictureLimit_ = 0;    // set by the first raw picture queued
};
