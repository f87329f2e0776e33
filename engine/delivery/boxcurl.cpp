// The in-process transfer layer: requests answered by a responder.
#include "delivery/boxcurl.h"

#include <cstdio>
#include <cstring>

#include "core/exception.h"

namespace quarlo {

// Answers requests without a network by passing them to a responder. Get, Post, Put and Delete
// lead to exchange, which hands over the headers collected so far and then puts the reply into a
// buffer, a file or the response text. Headers and download targets serve one exchange and are
// then dropped, so they have to be set anew before the next, while the header handler stays.
BoxCurl::BoxCurl(std::shared_ptr<BoxInterface> box, std::string handle)
    : box_(std::move(box)), handle_(std::move(handle)) {}

CurlInterface* BoxCurl::clone() const { return new BoxCurl(box_, handle_); }

void BoxCurl::set_header_handler(void (*fn)(char* line, void* ctx)) { headerFn_ = fn; }
void BoxCurl::set_header_handler_ctx(void* ctx) { headerCtx_ = ctx; }

// A line break in the name is refused even when the value is null; otherwise a null value adds
// nothing.
void BoxCurl::AddHeader(char const* name, char const* value) {
    QZ_THROW_IF(name == nullptr);
    std::string const n = name;
    std::string const v = value != nullptr ? value : "";
    if (n.find_first_of("\r\n") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) {
        QZ_FAIL("Header holds a line break: %s", n.c_str());
    }
    if (value == nullptr) return;
    params_.headers.emplace_back(n, v);
}

void BoxCurl::GetUploadProgress(double* total, double* sent) const {
    if (total != nullptr) *total = lastSent_;
    if (sent != nullptr) *sent = lastSent_;
}

// The later DownloadTo call wins, as each form clears the other's target.
void BoxCurl::DownloadTo(unsigned char* buffer, unsigned long capacity) {
    downloadBuffer_ = buffer;
    downloadCapacity_ = capacity;
    downloadPath_.clear();
}

void BoxCurl::DownloadTo(char const* path) {
    downloadPath_ = path != nullptr ? path : "";
    downloadBuffer_ = nullptr;
}

int BoxCurl::exchange(char const* method, char const* url, std::string const& body, int timeout_ms) {
    params_.timeout_ms = timeout_ms;
    debugOut_.clear();
    for (auto const& h : params_.headers) debugOut_ += h.first + ": " + h.second + "\n";
    std::string reply;
    // Without a responder the request counts as a failed transfer, -1.
    int status = box_ ? box_->respond(reply, handle_, params_, method, url != nullptr ? url : "", body, "") : -1;
    params_ = CurlParams();
    lastSent_ = static_cast<double>(body.size());
    debugIn_ = "HTTP/1.1 " + std::to_string(status) + "\n";
    // The handler sees the status line only, and nothing at all for a failed transfer.
    if (headerFn_ != nullptr && status > 0) {
        std::string const line = "HTTP/1.1 " + std::to_string(status) + "\r\n";
        char* copy = new char[line.size() + 1];
        memcpy(copy, line.c_str(), line.size() + 1);
        headerFn_(copy, headerCtx_);
    }
    downloadSize_ = 0;
    if (downloadBuffer_ != nullptr) {
        unsigned char* buffer = downloadBuffer_;
        downloadBuffer_ = nullptr;
        // The target is already used up here. A reply of exactly the capacity still fits; a larger
        // one fails without touching the buffer.
        if (reply.size() > downloadCapacity_) return -1;
        memcpy(buffer, reply.data(), reply.size());
        downloadSize_ = static_cast<long>(reply.size());
        response_.clear();
        return status;
    }
    if (!downloadPath_.empty()) {
        std::string const path = downloadPath_;
        downloadPath_.clear();
        FILE* f = fopen(path.c_str(), "wb");
        if (f == nullptr) return -1;
        bool const ok = fwrite(reply.data(), 1, reply.size(), f) == reply.size();
        // fclose runs even after a short write, and its own result counts because buffered bytes
        // may fail to reach the disk only then.
        if (fclose(f) != 0 || !ok) return -1;
        downloadSize_ = static_cast<long>(reply.size());
        response_.clear();
        return status;
    }
    response_ = std::move(reply);
    return status;
}

int BoxCurl::Get(char const* url, int timeout_ms) { return exchange("GET", url, "", timeout_ms); }

int BoxCurl::Post(char const* url, char const* data, unsigned long length, int timeout_ms) {
    return exchange("POST", url, data != nullptr ? std::string(data, length) : std::string(), timeout_ms);
}

// A file takes precedence over data and is read whole into memory. One that cannot be opened
// returns -1 before the responder is asked.
int BoxCurl::Put(char const* url, char const* data, unsigned long length, char const* file, int timeout_ms, int) {
    std::string body;
    if (file != nullptr) {
        FILE* f = fopen(file, "rb");
        if (f == nullptr) return -1;
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) body.append(buf, n);
        fclose(f);
    } else if (data != nullptr) {
        body.assign(data, length);
    }
    return exchange("PUT", url, body, timeout_ms);
}

int BoxCurl::Delete(char const* url) { return exchange("DELETE", url, "", 0); }

// Each name gets its own BoxCurl, since the handle name is passed to the responder, but they share
// one box.
void inject_box(std::shared_ptr<BoxInterface> const& box, std::vector<std::string> const& handles) {
    for (auto const& name : handles) {
        CurlInjector::singleton().inject(name, box ? std::make_shared<BoxCurl>(box, name) : nullptr);
    }
}

}  // namespace quarlo
