// The libcurl implementation behind VuskCurl handles, and the process-wide
// TLS and DNS set-up that all its handles share (the built-in CA bundle
// written to a temporary file, one DNS cache, the last good addresses).
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/monoclock.h"
#include "net/proxydetector.h"
#include "net/vuskcurl.h"

// As curl/curl.h declares them, without pulling the header in.
typedef void CURL;
typedef void CURLSH;
typedef void CURLM;
struct curl_slist;

class VuskCurlPrivate final : public quarlo::CurlInterface {
public:
    // The first construction in the process also runs the one-time set-up
    // and raises Error when it fails ("Unable to create certificates file.
    // ...", "Unable to set up shared data"); later constructions go on
    // without what failed. Raises Error "Unable to initialize CURL".
    VuskCurlPrivate();
    ~VuskCurlPrivate() override;
    VuskCurlPrivate(VuskCurlPrivate const&) = delete;
    VuskCurlPrivate& operator=(VuskCurlPrivate const&) = delete;

    quarlo::CurlInterface* clone() const override;
    void set_header_handler(void (*fn)(char* line, void* ctx)) override;
    void set_header_handler_ctx(void* ctx) override;
    void set_low_threshold(long long kbps) override;
    void set_low_timeout(long long ms) override;
    void set_stall_timeout(long long ms) override { stall_timeout_ = ms; }
    void set_reply_timeout(long long ms) override { reply_timeout_ = ms; }
    void set_expected_rate(double bytes_per_second) override { expected_rate_ = bytes_per_second; }
    void set_low_speed(long long bytes_per_second, int seconds) override {
        low_speed_bytes_ = bytes_per_second;
        low_speed_seconds_ = seconds;
    }
    void set_connect_timeout(int ms) override;
    void set_logip(bool on) override;
    std::string const& debug_in() const override { return debug_in_; }
    std::string const& debug_out() const override { return debug_out_; }
    std::string const& response() const override { return response_; }
    int Get(char const* url, int timeout_ms) override;
    int Post(char const* url, char const* data, unsigned long length, int timeout_ms) override;
    int Put(char const* url, char const* data, unsigned long length, char const* file, int timeout_ms,
            int dns_cache_timeout) override;
    int Delete(char const* url) override;
    void FollowLocationRedirect(bool on) override;
    void IgnoreSslErrors(bool on) override;
    void TrackPerformance(bool on) override;
    void DumpTiming() const override;
    void AddHeader(char const* name, char const* value) override;
    void GetUploadProgress(double* total, double* sent) const override;
    void set_abort_check(std::function<bool()> check) override { abort_check_ = std::move(check); }
    void set_failure_trace(bool on) override { failure_trace_ = on; }
    bool failure_trace() const override { return failure_trace_.load(); }
    void set_upload_progress_handler(std::function<void(long long, long long)> fn) override {
        upload_progress_ = std::move(fn);
    }
    void DownloadTo(unsigned char* buffer, unsigned long capacity) override;
    void DownloadTo(char const* path) override;
    long DownloadSize() const override { return static_cast<long>(download_count_); }
    void set_response_limit(long long bytes) override {
        response_limit_ = bytes > 0 ? bytes : kDefaultResponseLimit;
    }
    void DiscardResponse() override { discard_next_ = true; }
    void ContinueRedirects(bool on) override {
        chained_ = on;
        if (!on) {
            origin_url_.clear();
            redirect_hop_ = 0;
        }
    }

    // Process-wide state. The CA bundle file ("" until the set-up wrote it).
    static std::string ca_path();
    // The share object through which all handles share their DNS cache (null
    // when the set-up could not make it).
    static CURLSH* shared_data();
    // DNS cache time-out in seconds of requests that do not give their own
    // (10 at start; -1: cached addresses never expire).
    static long long dns_timeout();
    static void set_dns_timeout(long long seconds);

private:
    void InitCurl();
    int Perform(long long dns_cache_timeout);
    int Transfer(char* error_text);
    // One run of the prepared request through the handle's own multi
    // handle, asking the abort check between waits of at most 50 ms.
    int RunOnce(char* error_text);
    bool AbortRequested() const { return abort_check_ && abort_check_(); }
    void Renew();
    template <class Once>
    int Follow301(char const* url, bool body, Once once);
    std::string RedirectTarget(std::string const& old_url) const;
    void SetProxy(char const* url);

    // The transfer library's callbacks (body, header, seek, debug, progress).
    friend struct VuskCurlCallbacks;

    // Per call, for redirects: the URL the call was made for, the redirects
    // followed so far by this handle's own loop, and whether the first
    // request went to an internal address.
    std::string origin_url_;
    int redirect_hop_ = 0;
    bool origin_internal_ = true;
    bool chained_ = false;  // ContinueRedirects

    char const* upload_body_ = nullptr;
    unsigned char* download_buffer_ = nullptr;
    unsigned long long upload_length_ = 0;
    unsigned long long read_position_ = 0;
    unsigned long download_capacity_ = 0;
    unsigned long download_count_ = 0;
    CURL* curl_ = nullptr;
    // Runs the requests of curl_ and keeps its connections between them.
    CURLM* multi_ = nullptr;
    curl_slist* headers_ = nullptr;
    std::string download_path_;
    std::string redirect_;
    long long start_time_ = 0;
    long long below_since_ = 0;
    ProxyDetector proxy_;
    int track_performance_ = 0;
    // Written by the transfer, read by GetUploadProgress from any thread.
    std::atomic<double> upload_total_{0};
    std::atomic<double> upload_sent_{0};
    std::function<bool()> abort_check_;
    std::atomic<bool> failure_trace_{true};
    std::function<void(long long, long long)> upload_progress_;
    long long progress_reported_ = -1;  // the sent count last handed to upload_progress_
    void (*header_handler_)(char* line, void* ctx) = nullptr;
    void* header_handler_ctx_ = nullptr;
    std::string response_;
    std::string debug_in_;
    std::string debug_out_;
    long long low_threshold_ = 0;
    long long low_timeout_ = 0;
    long long stall_timeout_ = 0;
    long long reply_timeout_ = 0;
    double expected_rate_ = 0;
    // Per request, for the stall rule: the body bytes sent and received, the
    // bytes the peer had not yet taken from the connection and whether the
    // whole request was with the peer, at the last change, and when that was
    // (MonotonicTime); whether a final reply has begun.
    long long moved_ = -1;
    long long unacknowledged_ = -1;
    bool awaiting_reply_ = false;
    long long moved_since_ = 0;
    bool reply_started_ = false;
    long long transfer_since_ = 0;  // when the request began (MonotonicTime)
    // The connections this handle has open (the transfer library tells when
    // it opens and closes them), for the bytes they still hold.
    std::vector<int> sockets_;
    void ResetStall() {
        moved_ = unacknowledged_ = -1;
        awaiting_reply_ = reply_started_ = false;
        moved_since_ = 0;
        transfer_since_ = MonotonicTime();
    }
    long long low_speed_bytes_ = 0;
    int low_speed_seconds_ = 0;
    bool logip_ = false;
    int connect_timeout_ = 0;

    long long response_limit_ = kDefaultResponseLimit;
    // Per request: body bytes received, whether they are dropped, whether
    // the body went past the limit.
    long long body_bytes_ = 0;
    bool discard_next_ = false;
    bool body_too_large_ = false;

    // Per request: the file body of a Put, the download file, whether a proxy is used.
    FILE* upload_file_ = nullptr;
    FILE* download_file_ = nullptr;
    bool proxied_ = false;
};
