// Sends caption channel 1 of a live job to the outside streaming service,
// which takes captions apart from its RTMP stream: one-second WebVTT cues,
// shifted back by the slice duration, posted base64-encoded to the caption
// endpoint on the RTMP host whenever new cues arrive.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "captions/captionparser.h"
#include "captions/cea608_renderer.h"
#include "core/quarlo_queue.h"
#include "core/threadbase.h"
#include "graph/graph.h"

class VuskCurl;

namespace quarlo {

// "pelx_vtt_output". Every message passes on unchanged.
class PelxVttUploader : public QuarloComponent {
public:
    // Decodes on the component thread, posts on its own thread. Settings:
    // "pelx_rtmp_output_url" (the RTMP address; its last path segment, a
    // 36-character UUID, is the stream key), "pelx_rtmp_output_enable",
    // "slice_dur_approx" (whole seconds the cues move back, default 4).
    class Worker {
    public:
        Worker();
        // Stops the thread first.
        ~Worker();
        void configure(std::string const& key, std::string const& value);
        void configure(std::string const& key, long long value);
        // Component thread: decodes a caption message while running.
        void push(GraphMessage const* m);
        // Queues the cue's WebVTT, moved back by the slice duration.
        void post(Caption const& cue);
        void thread_start();
        void thread_stop();
        bool running() const { return !stopped_; }
        // The caption endpoint and stream key in use (empty when none).
        std::pair<std::string, std::string> destination() {
            ScopeLock guard(lock_);
            return {endpoint_, key_};
        }

        // Requests give up after this long, so that disabling never waits
        // on a silent peer for longer.
        static constexpr int kPostTimeoutMs = 3000;
        // Tests shorten the wait on a silent peer; kPostTimeoutMs otherwise.
        void set_post_timeout_ms(int ms) { postTimeoutMs_ = ms; }
        // Collected text beyond this is dropped after a failed post, and
        // while no destination is set.
        static constexpr size_t kMaxCollected = 8192;

    private:
        static void* thread_cb(void* self);
        void thread_loop();

        Lock lock_;
        condition_variable wake_;
        std::unique_ptr<Thread> thread_;
        std::string endpoint_;
        std::string key_;
        std::string pending_;
        Cea608Renderer renderer_;
        CaptionParser parser_;
        std::unique_ptr<VuskCurl> http_;
        std::atomic<bool> stopped_{true};
        bool stop_ = false;  // guarded by lock_
        Time windowEnd_{0, 1};
        std::atomic<int> sliceSeconds_{4};
        std::atomic<int> postTimeoutMs_{kPostTimeoutMs};
    };

    PelxVttUploader();
    ~PelxVttUploader() override;

    void SetStr(char const* key, char const* value) override;
    void SetInt(char const* key, long long value) override;
    void Consume(GraphMessage* m) override;

    Worker& worker() { return *worker_; }

private:
    std::unique_ptr<Worker> worker_;
};

// The RTMP address with its last path segment and query replaced by "***",
// for logs: the segment is the stream key.
std::string mask_stream_key(std::string const& url);

}  // namespace quarlo
