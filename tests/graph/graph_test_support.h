// Scripted components and counted frames for the graph tests.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/exception.h"
#include "graph/graph.h"
#include "media/aplofile.h"

namespace graphtest {

// Frames made by frame_message() that are still alive: a message that is
// never released keeps its frame, and so this count, up.
inline std::atomic<int> g_live_frames{0};

// The index is narrowed to uint8_t, so 256 would turn into 0 and 257 would pass for track 1.
inline std::shared_ptr<APAudioCodecInfo> audio_info(int mediaIndex, int rate = 48000) {
    auto ai = std::make_shared<APAudioCodecInfo>();
    ai->mediaIndex = static_cast<uint8_t>(mediaIndex);
    ai->sampleRate = static_cast<uint32_t>(rate);
    ai->channels = 2;
    ai->sampleFormat = 1;  // interleaved signed 16-bit
    return ai;
}

inline std::shared_ptr<APVideoCodecInfo> video_info(int mediaIndex) {
    auto vi = std::make_shared<APVideoCodecInfo>();
    vi->mediaIndex = static_cast<uint8_t>(mediaIndex);
    vi->width = 1280;
    vi->height = 720;
    vi->pixelFormat = 0;  // yuv420p
    return vi;
}

// The count follows the frame and not the message: it goes up here and comes down in the deleter,
// when the last shared_ptr to the frame goes. A frame that two messages share therefore counts
// once.
inline std::shared_ptr<APFrame> counted_frame(int mediaIndex, int64_t pts) {
    ++g_live_frames;
    std::shared_ptr<APFrame> f(new APFrame(), [](APFrame* p) {
        --g_live_frames;
        delete p;
    });
    f->mediaIndex = static_cast<uint8_t>(mediaIndex);
    // Both times start out equal; a test that needs them apart sets dts afterwards.
    f->pts = f->dts = pts;
    // Eight bytes without the terminating zero, which is the "size 8" that the text descriptions
    // of messages expect.
    f->data.assign(reinterpret_cast<unsigned char const*>("payload!"), 8);
    return f;
}

// An audio message of track 1 at pts, with a counted frame.
inline GraphMessage* frame_message(int64_t pts, int mediaIndex = 1) {
    auto* m = new GraphMessage();
    // The description stays on track 1 whatever mediaIndex says, so another index gives a frame
    // that this ai does not describe.
    m->ai = audio_info(1);
    m->frame = counted_frame(mediaIndex, pts);
    return m;
}

// A component whose behaviour the test scripts; it records what reaches it.
class Scripted : public QuarloComponent {
public:
    explicit Scripted(char const* name, std::vector<std::string>* events = nullptr)
        : QuarloComponent(name), events_(events) {}

    void Init() override {
        // Noted before the throw, so that a refused start still shows up in the events.
        note("init " + name);
        if (init_error) throw new Error("%s cannot start", name.c_str());
    }
    void Consume(GraphMessage* m) override {
        {
            // The lock covers just the recording. Held any longer, it would block pts_seen()
            // during the delay and deadlock an on_consume that calls it.
            std::lock_guard<std::mutex> g(mutex_);
            // A message without a frame is recorded as -1, which keeps one entry per message;
            // locations has no such filler, so its indexes need not match.
            consumed.push_back(m->frame ? m->frame->pts : -1);
            if (m->frame && m->frame->popref_) locations.push_back(m->frame->popref_->location());
        }
        if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        if (on_consume) {
            // With a script set, Put() is not called here: the callback has to pass the message on
            // or release it.
            on_consume(m);
        } else {
            Put(m);
        }
    }
    void Flush() override { ++flushes; }
    void Control(GraphMessage* m) override {
        ++controls;
        Put(m);
    }
    void Cleanup() override {
        // Counted before the throw, so a cleanup that fails is counted too.
        ++cleanups;
        if (cleanup_error) throw std::runtime_error("cleanup went wrong");
    }
    bool QueryInt(char const* key, long long& out) override {
        // The lock does not cover a test that writes to the public map, so fill answers before
        // another thread can query.
        std::lock_guard<std::mutex> g(mutex_);
        auto it = answers.find(key);
        if (it == answers.end()) return false;
        out = it->second;
        return true;
    }
    void SetInt(char const* key, long long value) override { note(name + " int " + key + "=" + std::to_string(value)); }
    void SetStr(char const* key, char const* value) override {
        note(name + " str " + key + "=" + (value != nullptr ? value : "(null)"));
    }
    void SetDouble(char const* key, double value) override { note(name + " double " + key + "=" + std::to_string(value)); }

    std::vector<int64_t> pts_seen() const {
        std::lock_guard<std::mutex> g(mutex_);
        return consumed;
    }
    std::vector<std::string> locations_seen() const {
        std::lock_guard<std::mutex> g(mutex_);
        return locations;
    }

    // Read without a lock, like delay_ms and the two error switches, so set them before the
    // graph's threads start.
    std::function<void(GraphMessage*)> on_consume;
    std::map<std::string, long long> answers;
    int delay_ms = 0;
    bool init_error = false;
    bool cleanup_error = false;
    std::atomic<int> flushes{0};
    std::atomic<int> controls{0};
    std::atomic<int> cleanups{0};

private:
    void note(std::string const& text) {
        if (events_ == nullptr) return;
        std::lock_guard<std::mutex> g(events_mutex());
        events_->push_back(text);
    }
    // One mutex for all instances, because several components may append to the same events
    // vector, which the mutex_ of a single one would not protect.
    static std::mutex& events_mutex() {
        static std::mutex m;
        return m;
    }

    std::vector<std::string>* events_;
    mutable std::mutex mutex_;
    std::vector<int64_t> consumed;
    std::vector<std::string> locations;
};

// Puts a message into q for the graph (the queue takes the reference).
inline void feed(Queue* q, GraphMessage* m) { q->Put(m, 0); }

}  // namespace graphtest
