// The engine's one HTTP(S) handle type and the registry that decides which
// implementation stands behind a handle name, so that hosts and tests can
// replace the transfer layer for chosen handles.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Json {
class Value;
}

namespace quarlo {

// One HTTP conversation: a handle serves one request at a time on the
// calling thread and keeps its connection, cookies and the texts of its last
// exchange between requests. Requests return the HTTP status of the final
// response, 200 for a "file://" URL read successfully, or -1 when the
// transfer failed (no connection, time-out, abort, write error); they never
// raise for a failed transfer. Settings stay in force for later requests.
class CurlInterface {
public:
    virtual ~CurlInterface() = default;
    // A new object of the same kind in its initial state, owned by the caller.
    virtual CurlInterface* clone() const = 0;
    // Every response header line goes to fn(line, ctx); fn owns the line
    // (a new[] array, freed with delete[]).
    virtual void set_header_handler(void (*fn)(char* line, void* ctx)) = 0;
    virtual void set_header_handler_ctx(void* ctx) = 0;
    // An upload whose average rate stays below kbps (1 kbit = 1024 bits) for
    // longer than ms is aborted; either at 0 turns the rule off.
    virtual void set_low_threshold(long long kbps) = 0;
    virtual void set_low_timeout(long long ms) = 0;
    // A request during which no byte of either body moves for longer than
    // ms (a peer that stopped reading or answering) is aborted and returns
    // -1; 0 turns the rule off. Handles that transfer nothing over a
    // network ignore it.
    virtual void set_stall_timeout(long long /*ms*/) {}
    // Bytes the peer has not yet taken from the connection count as moving
    // while they drain (a slow link carrying a body handed over whole). Once
    // the peer has taken the whole request, the wait for the first byte of
    // its reply is bounded by ms instead of the stall time-out (0: the stall
    // time-out bounds it too): a peer that takes its time to answer is not
    // a stalled link.
    virtual void set_reply_timeout(long long /*ms*/) {}
    // The rate (bytes per second) at which requests like the next one
    // recently went through to their far end and were answered (0: not
    // known). A hop that takes the whole request at once and carries it on
    // slowly hides the link from the sending side, so the wait for the reply
    // is then at least twice the time the request's bytes need at the lower
    // of this rate and the one measured while sending them; the reply
    // time-out stays the least wait.
    virtual void set_expected_rate(double /*bytes_per_second*/) {}
    // A request whose body bytes (either way) move at less than
    // bytes_per_second for seconds on end (a peer that sends nothing, or a
    // byte now and then) is aborted and returns -1, with "Low speed
    // timeout\n" in debug_out(); either at 0 turns the rule off. Handles that transfer nothing over a network ignore it.
    virtual void set_low_speed(long long /*bytes_per_second*/, int /*seconds*/) {}
    // 0 keeps the transfer library's default.
    virtual void set_connect_timeout(int ms) = 0;
    // Logs the peer address after each request (debug level).
    virtual void set_logip(bool on) = 0;
    // The received informational text and header lines of the last request.
    virtual std::string const& debug_in() const = 0;
    // The header lines sent, and "Low bitrate timeout\n" after that abort.
    virtual std::string const& debug_out() const = 0;
    virtual std::string const& response() const = 0;
    // timeout_ms > 0 bounds the whole request; 0 or less does not.
    virtual int Get(char const* url, int timeout_ms) = 0;
    // The body is read from the caller's memory during the call.
    virtual int Post(char const* url, char const* data, unsigned long length, int timeout_ms) = 0;
    // With file non-null the body is that file; dns_cache_timeout < 0 uses
    // the process-wide DNS cache time-out, other values (seconds) this request.
    virtual int Put(char const* url, char const* data, unsigned long length, char const* file, int timeout_ms,
                    int dns_cache_timeout) = 0;
    virtual int Delete(char const* url) = 0;
    virtual void FollowLocationRedirect(bool on) = 0;
    // Until the next failed request renews the handle.
    virtual void IgnoreSslErrors(bool on) = 0;
    // Counted: true adds one, false takes one away (never below 0). While
    // above 0 the upload progress is kept current.
    virtual void TrackPerformance(bool on) = 0;
    // Logs the timings of the last request (error level).
    virtual void DumpTiming() const = 0;
    // For the next request only; a null value removes a header the library
    // would send by itself (such as Expect). Raises Error for a name or value
    // holding a line break.
    virtual void AddHeader(char const* name, char const* value) = 0;
    virtual void GetUploadProgress(double* total, double* sent) const = 0;
    // Asked at least every 50 ms while a request is under way, and once
    // before it starts: true ends the request at once (it returns -1, as a
    // failed transfer). Lets a caller whose work is over stop a peer that
    // accepted the request and never answers without waiting for the
    // time-out. An empty function removes it; it stays for later requests
    // and is called on the requesting thread.
    virtual void set_abort_check(std::function<bool()> check) = 0;
    // Whether a failed request logs its connection trace (on by default): a
    // caller that reports an outage of its own turns it off meanwhile, so
    // that a peer down for long does not fill the log with the same trace.
    virtual void set_failure_trace(bool on) { (void)on; }
    virtual bool failure_trace() const { return true; }
    // fn(sent, total) each time the transfer reports the bytes of the
    // request body sent so far (total: the body's size); called on the
    // requesting thread, with sent == total once the body is out. An empty
    // function removes it; it stays for later requests.
    virtual void set_upload_progress_handler(std::function<void(long long sent, long long total)> fn) = 0;
    // The next request writes its body into buffer; more than capacity bytes
    // fail it (-1). DownloadSize() then tells the bytes written.
    virtual void DownloadTo(unsigned char* buffer, unsigned long capacity) = 0;
    // The next request writes its body to path (created or truncated).
    virtual void DownloadTo(char const* path) = 0;
    virtual long DownloadSize() const = 0;
    // The most bytes of a response body a request takes, wherever they go
    // (response(), a download buffer or file): a longer body ends the
    // request there (-1), with "Response body exceeds %lld bytes" in the log
    // and "Response too large\n" in debug_out(). Stays in force for later
    // requests; 0 or less restores kDefaultResponseLimit. Implementations
    // that hold no body of their own may ignore it.
    virtual void set_response_limit(long long bytes) { (void)bytes; }
    // The next request's body is dropped as it arrives, however long it is
    // (for answers the caller does not read): response() stays empty.
    virtual void DiscardResponse() {}
    // While on, each request goes on from the redirect chain of the one
    // before it, for a caller that follows redirects the handle does not:
    // the first request's origin stays the origin, so that a redirect from
    // outside to an internal address, or with credentials to another host,
    // is refused as the handle's own are. Off ends the chain.
    virtual void ContinueRedirects(bool /*on*/) {}

    static constexpr long long kDefaultResponseLimit = 8LL << 20;
};

// Process-wide registry of implementations by handle name. The default
// prototype is the libcurl implementation; handles get their own clone.
class CurlInjector {
public:
    static CurlInjector& singleton();
    void set_default(std::shared_ptr<CurlInterface> const& prototype);
    void inject(std::string const& name, std::shared_ptr<CurlInterface> const& prototype);
    // A clone of the prototype for name, else (also when that one is null)
    // of the default prototype. Raises Error when there is neither.
    std::shared_ptr<CurlInterface> create(std::string const& name) const;

private:
    CurlInjector();
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<CurlInterface>> prototypes_;
    std::shared_ptr<CurlInterface> default_;
};

// Percent-encodes everything but letters, digits and "-", ".", "_", "~".
// Raises std::runtime_error "curl_easy_init failed" or "curl_easy_escape failed".
std::string url_encode(char const* text);
// "name=value" pairs of the object's members in name order, joined by "&",
// both sides url-encoded; members with an empty name or value text are left
// out. Numbers and booleans give their number, texts themselves, objects and
// arrays their compact JSON and a line feed.
std::string json_to_query_str(Json::Value const& object);
// A copy of header lines with the values of credential headers (cookies,
// authorisation) replaced by "***", for logs.
std::string mask_credentials(std::string const& header_lines);
// True for an address (IPv4 or IPv6 text) inside this machine or a private
// network: loopback, private and shared ranges, link-local (where cloud
// metadata services answer), unspecified, unique-local IPv6 and such IPv4
// addresses mapped into IPv6; also for text that is no address.
bool is_internal_address(char const* ip);

}  // namespace quarlo

// A named HTTP handle; its implementation comes from the registry by name.
class VuskCurl {
public:
    explicit VuskCurl(char const* name);
    quarlo::CurlInterface* operator->() const { return impl.get(); }
    quarlo::CurlInterface& operator*() const { return *impl; }

    std::string name;
    std::shared_ptr<quarlo::CurlInterface> impl;
};
