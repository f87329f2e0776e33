/*
 * Decodes caption messages on the component thread and posts their cues as WebVTT from a worker
 * thread. push feeds the byte pairs to renderer_ and takes channel 1 out in one-second windows;
 * post shifts each cue and appends it to pending_, from which thread_loop collects the text for
 * its next request. lock_ guards pending_, the destination, stop_ and the renderer state that an
 * enable resets. The URL may be set before or after the enable, because thread_loop reads the
 * destination afresh each round.
 */
#include "captions/pelx_vtt_uploader.h"

#include <json/value.h>

#include <cstring>
#include <list>
#include <vector>

#include "core/base64.h"
#include "core/exception.h"
#include "media/aplofile.h"
#include "net/vuskcurl.h"

namespace {

constexpr size_t kPelxKeyLength = 36;
constexpr int kPelxTrailSeconds = 5;

}  // namespace

namespace quarlo {

std::string mask_stream_key(std::string const& url) {
    size_t const slash = url.rfind('/');
    return slash == std::string::npos ? "***" : url.substr(0, slash + 1) + "***";
}

PelxVttUploader::Worker::Worker() : http_(std::make_unique<VuskCurl>("pelx_vtt_uploader:Worker")) {}

PelxVttUploader::Worker::~Worker() { thread_stop(); }

void PelxVttUploader::Worker::configure(std::string const& key, std::string const& u) {
    if (key != "pelx_rtmp_output_url") return;
    size_t const scheme = u.find("://");
    if (scheme == std::string::npos || scheme == 0) {
        log("unable to parse URL protocol: %s", mask_stream_key(u).c_str());
        return;
    }
    size_t const hostStart = scheme + 3;
    size_t hostEnd = u.find('/', hostStart);
    if (hostEnd == std::string::npos) hostEnd = u.size();
    std::string host = u.substr(hostStart, hostEnd - hostStart);
    // The caption endpoint has a port of its own: "host:1935:8080" is no URL.
    size_t const bracket = host.rfind(']');
    size_t const colon = host.rfind(':');
    // Only a colon after the closing bracket starts a port, so the colons inside an IPv6 address
    // such as [::1] stay.
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) host.erase(colon);
    size_t const s = u.rfind('/');
    size_t q = u.find('?');
    if (q == std::string::npos) q = u.size();
    // The key has to fill the last path segment up to the query: in host/app/KEY?x=1, q - s - 1 is
    // the length of KEY. A URL without a path fails here, and so does one with a slash in its
    // query, where s lies beyond q. After a failure the former destination stays in place.
    if (s == std::string::npos || s < hostEnd || hostEnd == u.size() || q <= s || q - s - 1 != kPelxKeyLength) {
        log("unable to extract stream key UUID from URL: %s", mask_stream_key(u).c_str());
        return;
    }
    ScopeLock guard(lock_);
    endpoint_ = "http://" + host + ":8080/closed_caption";
    key_ = u.substr(s + 1, kPelxKeyLength);
}

void PelxVttUploader::Worker::configure(std::string const& key, long long value) {
    if (key == "slice_dur_approx") {
        if (value > 0) sliceSeconds_ = static_cast<int>(value);
        return;
    }
    if (key != "pelx_rtmp_output_enable") return;
    if (value != 0) {
        {
            ScopeLock guard(lock_);
            renderer_.clear();
            windowEnd_ = Time(0, 1);
            pending_.clear();
        }
        thread_start();
        return;
    }
    // lock_ is taken only after this call, since thread_stop locks it itself and the worker needs
    // it to see stop_. The next enable needs the URL set again.
    thread_stop();
    ScopeLock guard(lock_);
    endpoint_.clear();
    key_.clear();
}

void PelxVttUploader::Worker::push(GraphMessage const* m) {
    if (stopped_ || !m->IsCaption() || m->ci->subtype != 1 || !m->ai || m->ai->sampleRate == 0) return;
    long long const r = m->ai->sampleRate;
    std::list<Caption> cues;
    {
        // The renderer is reset by an enable on another thread.
        ScopeLock guard(lock_);
        parser_.ParseCaptions(m->frame->data.bytes(), static_cast<unsigned long>(m->frame->data.size()), m->frame->pts);
        std::vector<cc_data_pkt_t> triplets;
        parser_.pull(triplets, -1);
        // Integer division: 10.9 s into the stream, now is 5.
        Time const now(m->frame->pts / r - kPelxTrailSeconds, 1);
        long long counter[2] = {m->frame->pts, m->frame->pts};
        for (cc_data_pkt_t const& cc : triplets) {
            unsigned const field = cc.type();
            if (field > 1) continue;
            renderer_.push(static_cast<int>(field), Time(counter[field], r), cc.cc_data_1, cc.cc_data_2);
            counter[field] += r / 30;
            // One pass per whole second not yet taken: with now at 5 and windowEnd_ at 2, the
            // windows end at 3, 4 and 5. A cue that ends beyond its window moves windowEnd_ to its
            // own end, and the next window starts there.
            while (now - windowEnd_ >= Time(1, 1)) {
                Time const next = windowEnd_ + Time(1, 1);
                std::list<Caption> window;
                renderer_.pull(1, window, next);
                windowEnd_ = next;
                for (Caption& c : window) {
                    if (windowEnd_ < c.end) windowEnd_ = c.end;
                    cues.push_back(std::move(c));
                }
            }
        }
    }
    // Done after the lock is released, because post takes lock_ itself.
    for (Caption const& c : cues) post(c);
}

void PelxVttUploader::Worker::post(Caption const& cue) {
    Time const shift(sliceSeconds_.load(), 1);
    Time const zero(0, 1);
    Caption moved = cue;
    moved.start = moved.start - shift;
    moved.end = moved.end - shift;
    // With a slice of 4 s, a cue from 2 s to 6 s becomes 0 s to 2 s, while one from 1 s to 3 s
    // shrinks to no length and is dropped.
    if (moved.start < zero) moved.start = zero;
    if (moved.end < zero) moved.end = zero;
    if (!(zero < moved.end - moved.start)) return;
    {
        ScopeLock guard(lock_);
        pending_ += moved.to_vtt();
    }
    wake_.notify_all();
}

void PelxVttUploader::Worker::thread_start() {
    if (!stopped_) return;
    {
        ScopeLock guard(lock_);
        // Cleared before the thread starts, or a restarted thread_loop would return at its first
        // check.
        stop_ = false;
    }
    stopped_ = false;
    thread_ = std::make_unique<Thread>(&Worker::thread_cb, this);
    thread_->SetName("PelxVttUploader::Worker");
    thread_->Start();
}

void PelxVttUploader::Worker::thread_stop() {
    if (stopped_) return;
    {
        ScopeLock guard(lock_);
        // Set under lock_, so that it cannot fall between the loop's test of stop_ and its wait,
        // where the notification would be lost.
        stop_ = true;
    }
    wake_.notify_all();
    thread_->Join(0);
    thread_.reset();
    stopped_ = true;
}

void* PelxVttUploader::Worker::thread_cb(void* self) {
    static_cast<Worker*>(self)->thread_loop();
    return nullptr;
}

void PelxVttUploader::Worker::thread_loop() {
    // index and collected belong to one run of the thread: a restart counts from 0 again and drops
    // unsent text.
    long long index = 0;
    std::string collected;
    for (;;) {
        // Copies, so that the request runs without lock_ and push can go on decoding meanwhile.
        std::string endpoint, key;
        {
            unique_lock<Lock> guard(lock_);
            // Woken for new text or to stop; a wake-up that brings neither waits again.
            while (!stop_ && pending_.empty()) wake_.wait(guard, 0);
            if (stop_) return;
            endpoint = endpoint_;
            key = key_;
            collected += pending_;
            pending_.clear();
        }
        if (endpoint.empty() || key.empty()) {
            log("cannot send captions to PELX, destination URL and stream key are required");
            if (collected.size() > kMaxCollected) collected.clear();
            continue;
        }
        Json::Value body(Json::objectValue);
        body["index"] = static_cast<Json::Int64>(index);
        body["cc_payload"] = b64encode(collected.data(), static_cast<unsigned long>(collected.size()));
        body["discontinuity"] = 0;
        body["stream_key"] = key;
        std::string const query = json_to_query_str(body);
        int const status = (*http_)->Post(endpoint.c_str(), query.data(), static_cast<unsigned long>(query.size()), postTimeoutMs_.load());
        if (status >= 200 && status <= 299) {
            log("POST %s, %i, vtt: %s", endpoint.c_str(), status, collected.c_str());
            collected.clear();
            ++index;
        } else {
            // The body carries the stream key: the log shows the captions only.
            log("failed POST %s: %i, payload: %s", endpoint.c_str(), status, collected.c_str());
            // Text up to the limit stays in collected and goes out with the next cue under the
            // same index; nothing is sent again before new text arrives.
            if (collected.size() > kMaxCollected) collected.clear();
        }
    }
}

PelxVttUploader::PelxVttUploader() : QuarloComponent("pelx_vtt_output"), worker_(std::make_unique<Worker>()) {}

PelxVttUploader::~PelxVttUploader() = default;

void PelxVttUploader::SetStr(char const* key, char const* value) {
    worker_->configure(key, std::string(value != nullptr ? value : ""));
}

void PelxVttUploader::SetInt(char const* key, long long value) { worker_->configure(key, value); }

void PelxVttUploader::Consume(GraphMessage* m) {
    worker_->push(m);
    Put(m);
}

}  // namespace quarlo
