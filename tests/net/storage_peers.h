// Test support of the storage tests: the local S3 peer (s3rver, through
// tests/net/s3rver_peer.js) and FTP peer (pyftpdlib, through
// tests/net/ftp_peer.py), each on a free port of 127.0.0.1 and stopped with
// its object; and an HTTP implementation for the registry that sends the
// requests meant for S3 hosts to a local peer and records them.
#pragma once

#include <json/value.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/utils.h"
#include "http_mock_server.h"
#include "net/vuskcurl.h"
#include "net/vuskcurl_private.h"
#include "support/peer_process.h"

namespace nettest {

inline bool exists(std::string const& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// s3rver with the bucket "dralox-test" and the account S3RVER / S3RVER.
class S3rverPeer {
public:
    static constexpr char const* kInstall = "npm install -g s3rver@3.7.1";
    S3rverPeer() {
        std::string const pkg = package();
        if (pkg.empty() || !data_.ok()) return;
        peer_.start("/usr/bin/node", {"node", std::string(VUSK_TEST_DATA_DIR) + "/../net/s3rver_peer.js",
                                      data_.file("data"), pkg});
    }
    bool ready() const { return peer_.ready(); }
    int port() const { return peer_.port(); }
    // The stored object of key in the bucket, as s3rver keeps it on disk.
    std::string object_path(std::string const& key) const {
        return data_.file("data") + "/dralox-test/" + key + "._S3rver_object";
    }
    // The stored object's bytes. s3rver answers a PUT before its write to
    // disk has finished, so this waits (up to 5 s) until the file holds at
    // least size bytes; then, or at the limit, it returns what the file holds.
    std::string object(std::string const& key, size_t size) const {
        std::string const path = object_path(key);
        std::string bytes = read_file(path);
        for (int i = 0; i < 500 && bytes.size() < size; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            bytes = read_file(path);
        }
        return bytes;
    }
    // The s3rver package folder, "" when it is not installed.
    static std::string package() {
        if (char const* dir = std::getenv("VUSK_S3RVER_DIR")) return exists(dir) ? dir : "";
        for (char const* dir : {"/usr/lib/node_modules/s3rver", "/usr/local/lib/node_modules/s3rver"}) {
            if (exists(dir) && exists("/usr/bin/node")) return dir;
        }
        return "";
    }

private:
    TempDir data_;
    peertest::PeerProcess peer_;
};

// pyftpdlib serving a temporary root folder for one user.
class FtpPeer {
public:
    static constexpr char const* kInstall = "apt-get install -y python3-pyftpdlib";
    FtpPeer(std::string const& user, std::string const& password) {
        if (!installed() || !root_.ok()) return;
        peer_.start("/usr/bin/python3", {"python3", std::string(VUSK_TEST_DATA_DIR) + "/../net/ftp_peer.py",
                                         root_.file(""), user, password});
    }
    bool ready() const { return peer_.ready(); }
    int port() const { return peer_.port(); }
    std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
    // A path below the served root.
    std::string file(std::string const& relative) const { return root_.file(relative.c_str()); }
    static bool installed() { return exists("/usr/lib/python3/dist-packages/pyftpdlib"); }

private:
    TempDir root_;
    peertest::PeerProcess peer_;
};

// One request as it left the engine, before being sent to the peer.
struct SentRequest {
    std::string method;
    std::string url;
    std::string body;
    std::vector<std::string> headers;  // "name: value" lines (value "" for a removal)
};

struct RequestLog {
    std::mutex mutex;
    std::vector<SentRequest> requests;
    std::vector<SentRequest> all() {
        std::lock_guard<std::mutex> g(mutex);
        return requests;
    }
};

// Sends each request to base (e.g. "http://127.0.0.1:4568") with the path of
// its URL (or with path when set), and the URL's host in the Host header
// unless the request names its own host.
class RedirectingCurl final : public quarlo::CurlInterface {
public:
    RedirectingCurl(std::string base, std::shared_ptr<RequestLog> log, std::string path = "")
        : base_(std::move(base)), path_(std::move(path)), log_(std::move(log)), inner_(new VuskCurlPrivate) {}

    CurlInterface* clone() const override { return new RedirectingCurl(base_, log_, path_); }
    void set_header_handler(void (*fn)(char*, void*)) override { inner_->set_header_handler(fn); }
    void set_header_handler_ctx(void* ctx) override { inner_->set_header_handler_ctx(ctx); }
    void set_low_threshold(long long kbps) override { inner_->set_low_threshold(kbps); }
    void set_low_timeout(long long ms) override { inner_->set_low_timeout(ms); }
    void set_connect_timeout(int ms) override { inner_->set_connect_timeout(ms); }
    void set_low_speed(long long bytes_per_second, int seconds) override {
        inner_->set_low_speed(bytes_per_second, seconds);
    }
    void set_logip(bool on) override { inner_->set_logip(on); }
    std::string const& debug_in() const override { return inner_->debug_in(); }
    std::string const& debug_out() const override { return inner_->debug_out(); }
    std::string const& response() const override { return inner_->response(); }
    int Get(char const* url, int timeout_ms) override { return inner_->Get(route("GET", url, "").c_str(), timeout_ms); }
    int Post(char const* url, char const* data, unsigned long length, int timeout_ms) override {
        return inner_->Post(route("POST", url, std::string(data, length)).c_str(), data, length, timeout_ms);
    }
    int Put(char const* url, char const* data, unsigned long length, char const* file, int timeout_ms,
            int dns) override {
        std::string const u = route("PUT", url, data != nullptr ? std::string(data, length) : "");
        return inner_->Put(u.c_str(), data, length, file, timeout_ms, dns);
    }
    int Delete(char const* url) override { return inner_->Delete(route("DELETE", url, "").c_str()); }
    void FollowLocationRedirect(bool on) override { inner_->FollowLocationRedirect(on); }
    void IgnoreSslErrors(bool on) override { inner_->IgnoreSslErrors(on); }
    void TrackPerformance(bool on) override { inner_->TrackPerformance(on); }
    void DumpTiming() const override { inner_->DumpTiming(); }
    void AddHeader(char const* name, char const* value) override {
        if (quarlo::to_lower(name) == "host") has_host_ = true;
        headers_.push_back(std::string(name) + ": " + (value != nullptr ? value : ""));
        inner_->AddHeader(name, value);
    }
    void GetUploadProgress(double* total, double* sent) const override { inner_->GetUploadProgress(total, sent); }
    void set_abort_check(std::function<bool()> check) override { inner_->set_abort_check(std::move(check)); }
    void set_upload_progress_handler(std::function<void(long long, long long)> fn) override {
        inner_->set_upload_progress_handler(std::move(fn));
    }
    void DownloadTo(unsigned char* buffer, unsigned long capacity) override { inner_->DownloadTo(buffer, capacity); }
    void DownloadTo(char const* path) override { inner_->DownloadTo(path); }
    long DownloadSize() const override { return inner_->DownloadSize(); }
    void set_response_limit(long long bytes) override { inner_->set_response_limit(bytes); }
    void DiscardResponse() override { inner_->DiscardResponse(); }

private:
    std::string route(char const* method, char const* url, std::string body) {
        std::string const u = url != nullptr ? url : "";
        size_t const scheme = u.find("://");
        size_t const host_start = scheme == std::string::npos ? 0 : scheme + 3;
        size_t const slash = u.find('/', host_start);
        std::string const host = u.substr(host_start, slash - host_start);
        std::string const rest = slash == std::string::npos ? "/" : u.substr(slash);
        if (!has_host_) inner_->AddHeader("Host", host.c_str());
        {
            std::lock_guard<std::mutex> g(log_->mutex);
            log_->requests.push_back({method, u, std::move(body), headers_});
        }
        headers_.clear();
        has_host_ = false;
        return base_ + (path_.empty() ? rest : path_);
    }

    std::string base_;
    std::string path_;
    std::shared_ptr<RequestLog> log_;
    std::unique_ptr<VuskCurlPrivate> inner_;
    std::vector<std::string> headers_;
    bool has_host_ = false;
};

// Puts a RedirectingCurl behind the given handle names while it lives.
class RedirectScope {
public:
    RedirectScope(std::vector<std::string> names, std::string base, std::string path = "")
        : names_(std::move(names)), log(std::make_shared<RequestLog>()) {
        auto prototype = std::make_shared<RedirectingCurl>(std::move(base), log, std::move(path));
        for (auto const& n : names_) quarlo::CurlInjector::singleton().inject(n, prototype);
    }
    ~RedirectScope() {
        for (auto const& n : names_) quarlo::CurlInjector::singleton().inject(n, nullptr);
    }
    RedirectScope(RedirectScope const&) = delete;
    RedirectScope& operator=(RedirectScope const&) = delete;

private:
    std::vector<std::string> names_;

public:
    std::shared_ptr<RequestLog> log;
};

// The names of the HTTP handles of S3 uploads, for a RedirectScope to an
// S3rverPeer.
inline std::vector<std::string> const& s3_curl_names() {
    static std::vector<std::string> const names = {"S3Storage",           "S3Handle",
                                                   "S3MultipartUpload",   "S3UploadThread",
                                                   "S3UploadFileWithCurl", "S3UploadDataWithCurl"};
    return names;
}

// Storage info of an export into the S3rverPeer's bucket under keyPrefix,
// stored as vuskId/outputName.
inline Json::Value s3rver_export_info(std::string const& vuskId, std::string const& keyPrefix,
                                      std::string const& outputName) {
    Json::Value i(Json::objectValue);
    i["vuskID"] = vuskId;
    i["push_method"] = "s3";
    i["push_info"] = "dralox-test," + keyPrefix;
    i["s3_key"] = "S3RVER";
    i["s3_secret"] = "S3RVER";
    i["region"] = "us-east-1";
    i["url_prefix"] = "https://media.example";
    i["output_filename"] = outputName;
    return i;
}

}  // namespace nettest
