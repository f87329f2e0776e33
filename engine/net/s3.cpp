// The S3 C interface for hosts and the uploads of the S3 storage target.
#include "net/s3.h"

#include <climits>
#include <cstring>
#include <memory>

#include "core/exception.h"
#include "core/mem.h"
#include "net/vuskcurl.h"

// Uploads, downloads and deletes fill an S3SignInput, have it signed into headers on a VuskCurl,
// and only then send, since the headers belong to that curl's next request. The handle functions
// reuse one curl together with the stored credentials, region and extra headers, so the reply and
// header texts they expose are those of the latest request. They turn a raised Error into a return
// code, as their callers come through a C interface. The two storage functions at the end take the
// credentials as arguments, may borrow a curl, and let the Error reach the caller.
struct S3Handle {
    VuskCurl curl{"S3Handle"};
    std::string secret;
    std::string key_id;
    std::string bucket;
    std::string host;
    std::string region;
    std::map<std::string, std::string> extra_headers;
};

namespace {

char const kBinary[] = "application/binary";
// The largest object S3DownloadData takes into memory.
constexpr long long kS3DownloadLimit = 256LL << 20;

std::string text(char const* s) { return s != nullptr ? s : ""; }

// Redirects count as failures too: 299 passes, 301 does not.
bool is_success(int status) { return status >= 200 && status <= 299; }

// The bucket goes in front of the host, so bucket "media" and key "a b" give the host "media."
// plus h.host and the path "/a%20b". Signing uses S3UriEncodeKey instead; the two forms differ
// only for "." and ".." segments.
std::string handle_url(S3Handle const& h, char const* key) {
    return S3Scheme() + h.bucket + "." + h.host + "/" + S3UrlKey(key);
}

// Signs a handle request: version 4 for uploads and deletes when the handle
// has a region (and host), version 2 otherwise.
void sign_handle_request(S3Handle& h, S3SignInput in, bool allow_v4) {
    in.bucket = h.bucket;
    in.secret = h.secret;
    in.key_id = h.key_id;
    in.extra_headers = &h.extra_headers;
    // S3OpenHandle never leaves the host empty, so for its handles the region decides. Downloads
    // pass allow_v4 as false and are signed with version 2 even when a region is set.
    if (allow_v4 && !h.region.empty() && !h.host.empty()) {
        in.region = h.region;
        in.host = h.bucket + "." + h.host;
        BuildS3HeadersV4(h.curl, in);
    } else {
        BuildS3Headers(h.curl, in);
    }
}

// Runs body; an Error becomes result (the failure was logged where raised).
template <class Body>
int catching(int result, Body body) {
    // Errors are thrown as pointers, so the catch has to delete what it caught.
    try {
        return body();
    } catch (Error* e) {
        delete e;
        return result;
    }
}

// Raises Error for a bucket or host (when given) S3 does not allow: either
// would otherwise change where the request goes (user-info, a path).
void check_names(char const* bucket, char const* host) {
    // An absent bucket becomes an empty name, which is shorter than the three characters required
    // and is refused, while an absent host passes and means the public endpoint.
    if (!S3BucketNameAllowed(text(bucket))) QZ_FAIL("S3 bucket name \"%.64s\" is not one S3 allows", text(bucket).c_str());
    if (!text(host).empty() && !S3HostNameAllowed(host)) QZ_FAIL("S3 host \"%.64s\" is not a host name", host);
}

// A PUT of the storage functions, before its payload.
S3SignInput storage_upload(char const* key, char const* bucket, int makePublic, char const* secret,
                           char const* keyId) {
    S3SignInput in;
    in.method = "PUT";
    in.content_type = kBinary;
    in.bucket = bucket;
    in.resource = S3UriEncodeKey(key);
    in.secret = secret;
    in.key_id = keyId;
    in.make_public = makePublic != 0;
    return in;
}

// Keeps the upload counts current while a file is sent.
struct TrackedUpload {
    // Tying the switch to an object's lifetime turns tracking off again even when the upload
    // raises an Error half way.
    explicit TrackedUpload(VuskCurl& c) : curl(c) { curl->TrackPerformance(true); }
    ~TrackedUpload() { curl->TrackPerformance(false); }
    VuskCurl& curl;
};

}  // namespace

S3Handle* S3OpenHandle(char const* bucket, char const* secret, char const* keyId, char const* host,
                       char const* region) {
    if (bucket == nullptr || *bucket == '\0' || secret == nullptr || keyId == nullptr) {
        elog("S3OpenHandle needs a bucket, a secret and a key identifier");
        return nullptr;
    }
    try {
        check_names(bucket, host);
        // The unique_ptr frees the handle if one of the string copies throws; release() hands it
        // to the caller, who gives it back through S3CloseHandle.
        auto h = std::make_unique<S3Handle>();
        h->secret = secret;
        h->key_id = keyId;
        h->bucket = bucket;
        h->host = host != nullptr && *host != '\0' ? host : kS3PublicHost;
        h->region = text(region);
        return h.release();
    } catch (Error* e) {
        delete e;
        return nullptr;
    }
}

void S3CloseHandle(S3Handle* handle) { delete handle; }

// The map is passed to each signing, so a change takes effect with the next request. Names are
// compared with case, so "X-Tag" and "x-tag" are two entries; an empty value is stored, only null
// removes.
void S3SetHeader(S3Handle* handle, char const* name, char const* value) {
    if (handle == nullptr || name == nullptr) return;
    if (value == nullptr) {
        handle->extra_headers.erase(name);
    } else {
        handle->extra_headers[name] = value;
    }
}

void S3SetBandwidthTimeout(S3Handle* handle, int kbps, int ms) {
    if (handle == nullptr) return;
    handle->curl->set_low_threshold(kbps);
    handle->curl->set_low_timeout(ms);
}

int S3UploadFile(char const* localPath, char const* key, int makePublic, S3Handle* handle, int timeout_ms,
                 int dns_cache_timeout) {
    if (handle == nullptr || key == nullptr || localPath == nullptr) return 0;
    return catching(0, [&] {
        S3SignInput in;
        in.method = "PUT";
        in.content_type = kBinary;
        in.resource = S3UriEncodeKey(key);
        in.make_public = makePublic != 0;
        in.payload_file = localPath;
        // Version 4 hashes the file here and Put reads it again, so the file must not change in
        // between or the signature no longer matches what is sent.
        sign_handle_request(*handle, in, true);
        TrackedUpload tracked(handle->curl);
        int const status =
            handle->curl->Put(handle_url(*handle, key).c_str(), nullptr, 0, localPath, timeout_ms, dns_cache_timeout);
        if (!is_success(status)) QZ_FAIL("S3 Upload failed (%d)", status);
        return status;
    });
}

int S3UploadData(char const* data, unsigned long length, char const* key, int makePublic, S3Handle* handle,
                 int timeout_ms, int dns_cache_timeout, char const* contentType) {
    // Null data is accepted with length 0 and uploads an empty object; a null handle or key is
    // refused before a request is made.
    if (handle == nullptr || key == nullptr || (data == nullptr && length > 0)) return 0;
    return catching(0, [&] {
        S3SignInput in;
        in.method = "PUT";
        in.content_type = contentType != nullptr ? contentType : kBinary;
        in.resource = S3UriEncodeKey(key);
        in.make_public = makePublic != 0;
        in.payload = data != nullptr ? data : "";
        in.payload_length = length;
        sign_handle_request(*handle, in, true);
        int const status =
            handle->curl->Put(handle_url(*handle, key).c_str(), data, length, nullptr, timeout_ms, dns_cache_timeout);
        if (!is_success(status)) QZ_FAIL("S3 Upload failed (%d)", status);
        return status;
    });
}

int S3DownloadData(char const* key, void** out, S3Handle* handle, int timeout_ms) {
    if (handle == nullptr || key == nullptr || out == nullptr) return -1;
    return catching(0, [&] {
        S3SignInput in;
        in.method = "GET";
        in.resource = S3UriEncodeKey(key);
        sign_handle_request(*handle, in, false);
        // The object is handed over whole in memory with an int length.
        handle->curl->set_response_limit(kS3DownloadLimit);
        int const status = handle->curl->Get(handle_url(*handle, key).c_str(), timeout_ms);
        // Raising leads to the result 0, while the statuses handled below return -1 directly, so
        // 404 gives -1 and 500 gives 0. An empty object also gives 0, but then *out is set.
        if (status == 500) QZ_FAIL("S3 Download failed (500 or timeout)");
        if (!is_success(status)) {
            elog("S3 Download failed (%d)", status);
            return -1;
        }
        std::string const& body = handle->curl->response();
        if (body.size() > static_cast<size_t>(INT_MAX)) {
            elog("S3 Download failed: %zu bytes do not fit the result", body.size());
            return -1;
        }
        // The body is copied because the curl's response belongs to the handle. The spare byte
        // holds a terminating zero not counted in the result, and gives an empty object a real
        // buffer too.
        void* copy = QuarloMalloc(body.size() + 1);
        if (copy == nullptr) QZ_FAIL("Unable to allocate %zu bytes for a download", body.size());
        std::memcpy(copy, body.data(), body.size());
        static_cast<char*>(copy)[body.size()] = '\0';
        *out = copy;
        return static_cast<int>(body.size());
    });
}

// The buffer came from QuarloMalloc, so it has to go back through QuarloFree and not free or
// delete.
void FreeS3Download(void* data) { QuarloFree(data); }

char const* S3HeadersIn(S3Handle* handle) { return handle != nullptr ? handle->curl->debug_in().c_str() : ""; }

char const* S3HeadersOut(S3Handle* handle) { return handle != nullptr ? handle->curl->debug_out().c_str() : ""; }

int S3Delete(char const* key, S3Handle* handle) {
    if (handle == nullptr || key == nullptr) return 0;
    return catching(0, [&] {
        S3SignInput in;
        in.method = "DELETE";
        in.resource = S3UriEncodeKey(key);
        // A delete has no body, and a set payload of length 0 makes version 4 sign just that.
        in.payload = "";
        sign_handle_request(*handle, in, true);
        int const status = handle->curl->Delete(handle_url(*handle, key).c_str());
        if (!is_success(status)) QZ_FAIL("Unable to delete file (%d)", status);
        return 1;
    });
}

int S3UploadFileWithCurl(VuskCurl* curl, char const* localPath, char const* key, char const* bucket,
                         char const* host, char const* region, int makePublic, char const* secret, char const* keyId,
                         int timeout_ms) {
    if (localPath == nullptr || key == nullptr || bucket == nullptr || secret == nullptr || keyId == nullptr) {
        QZ_FAIL("S3 upload needs a file, a key, a bucket and credentials");
    }
    check_names(bucket, host);
    std::unique_ptr<VuskCurl> own;
    // own stays empty when the caller lends a curl, so only a curl made here is destroyed on
    // return.
    if (curl == nullptr) curl = (own = std::make_unique<VuskCurl>("S3UploadFileWithCurl")).get();
    S3SignInput in = storage_upload(key, bucket, makePublic, secret, keyId);
    in.payload_file = localPath;
    if (text(region).empty() || text(host).empty()) {
        BuildS3Headers(*curl, in);
    } else {
        in.region = region;
        in.host = std::string(bucket) + "." + host;
        BuildS3HeadersV4(*curl, in);
    }
    // tracked is declared after own, so it is destroyed first and still finds the curl alive when
    // it turns tracking off.
    TrackedUpload tracked(*curl);
    std::string const url = S3Scheme() + bucket + "." + kS3PublicHost + "/" + S3UrlKey(key);
    int const status = (*curl)->Put(url.c_str(), nullptr, 0, localPath, timeout_ms, -1);
    if (!is_success(status)) QZ_FAIL("S3 Upload failed (%d)", status);
    return status;
}

int S3UploadDataWithCurl(VuskCurl* curl, char const* data, unsigned long length, char const* key, char const* bucket,
                         int makePublic, char const* secret, char const* keyId, int timeout_ms) {
    if ((data == nullptr && length > 0) || key == nullptr || bucket == nullptr || secret == nullptr ||
        keyId == nullptr) {
        QZ_FAIL("S3 upload needs data, a key, a bucket and credentials");
    }
    check_names(bucket, nullptr);
    std::unique_ptr<VuskCurl> own;
    if (curl == nullptr) curl = (own = std::make_unique<VuskCurl>("S3UploadDataWithCurl")).get();
    // The payload fields stay unset because only version 4 signs the body, and this upload uses
    // version 2.
    S3SignInput const in = storage_upload(key, bucket, makePublic, secret, keyId);
    BuildS3Headers(*curl, in);
    std::string const url = S3Scheme() + bucket + "." + kS3PublicHost + "/" + S3UrlKey(key);
    int const status = (*curl)->Put(url.c_str(), data, length, nullptr, timeout_ms, -1);
    if (!is_success(status)) QZ_FAIL("S3 Upload failed (%d)", status);
    return status;
}
