// A transfer layer that answers HTTP requests in-process: each request of a
// handle is handed to a responder (a BoxInterface) instead of the network, so
// that service and broker calls can be answered by canned endpoints.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/vuskcurl.h"

namespace quarlo {

// What a request carried besides method, URL and body.
struct CurlParams {
    // The headers added for this request, in order (name, value).
    std::vector<std::pair<std::string, std::string>> headers;
    int timeout_ms = 0;
};

// Stands in for the endpoints behind one or more handle names.
class BoxInterface {
public:
    virtual ~BoxInterface() = default;
    // Writes the reply body into reply and returns the HTTP status (-1 for a
    // failed transfer). handle is the name of the calling handle, method
    // "GET", "POST", "PUT" or "DELETE"; extra is reserved.
    virtual int respond(std::string& reply, std::string const& handle, CurlParams const& params,
                        std::string const& method, std::string const& url, std::string const& body,
                        std::string const& extra) = 0;
};

// A CurlInterface over a responder. Settings without meaning here (time-out
// thresholds, TLS, redirects) are accepted and ignored.
class BoxCurl : public CurlInterface {
public:
    BoxCurl(std::shared_ptr<BoxInterface> box, std::string handle);

    CurlInterface* clone() const override;
    void set_header_handler(void (*fn)(char* line, void* ctx)) override;
    void set_header_handler_ctx(void* ctx) override;
    void set_low_threshold(long long) override {}
    void set_low_timeout(long long) override {}
    void set_connect_timeout(int) override {}
    void set_logip(bool) override {}
    std::string const& debug_in() const override { return debugIn_; }
    std::string const& debug_out() const override { return debugOut_; }
    std::string const& response() const override { return response_; }
    int Get(char const* url, int timeout_ms) override;
    int Post(char const* url, char const* data, unsigned long length, int timeout_ms) override;
    int Put(char const* url, char const* data, unsigned long length, char const* file, int timeout_ms,
            int dns_cache_timeout) override;
    int Delete(char const* url) override;
    void FollowLocationRedirect(bool) override {}
    void IgnoreSslErrors(bool) override {}
    void TrackPerformance(bool) override {}
    void DumpTiming() const override {}
    // A responder answers at once: there is nothing under way to abort or report.
    void set_abort_check(std::function<bool()>) override {}
    void set_upload_progress_handler(std::function<void(long long, long long)>) override {}
    // Raises Error for a name or value holding a line break, like the real handle.
    void AddHeader(char const* name, char const* value) override;
    void GetUploadProgress(double* total, double* sent) const override;
    void DownloadTo(unsigned char* buffer, unsigned long capacity) override;
    void DownloadTo(char const* path) override;
    long DownloadSize() const override { return downloadSize_; }

private:
    int exchange(char const* method, char const* url, std::string const& body, int timeout_ms);

    std::shared_ptr<BoxInterface> box_;
    std::string handle_;
    CurlParams params_;
    std::string response_;
    std::string debugIn_;
    std::string debugOut_;
    void (*headerFn_)(char*, void*) = nullptr;
    void* headerCtx_ = nullptr;
    unsigned char* downloadBuffer_ = nullptr;
    unsigned long downloadCapacity_ = 0;
    std::string downloadPath_;
    long downloadSize_ = 0;
    double lastSent_ = 0;
};

// Registers box for each handle name with the process-wide injector
// (CurlInjector); a null box gives those names back to the default.
void inject_box(std::shared_ptr<BoxInterface> const& box, std::vector<std::string> const& handles);

}  // namespace quarlo
