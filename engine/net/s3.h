// S3 object storage over REST: requests signed with signature version 2
// (HMAC-SHA1) or 4 (HMAC-SHA256), the handle-based C interface for hosts,
// the uploads of the S3 storage target, and multipart uploads from worker threads.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

class VuskCurl;
struct S3Handle;

extern "C" {
// secret is the signing key, keyId the access key identifier. A null host
// means the public endpoint; a null region signs every request with version
// 2. Null when bucket, secret or keyId is missing, or the bucket or host is
// not a name S3 allows (logged).
S3Handle* S3OpenHandle(char const* bucket, char const* secret, char const* keyId, char const* host,
                       char const* region);
void S3CloseHandle(S3Handle* handle);
// Sets or (value null) removes a header sent, unsigned, with every request.
void S3SetHeader(S3Handle* handle, char const* name, char const* value);
// Later uploads whose average rate stays below kbps for longer than ms fail.
void S3SetBandwidthTimeout(S3Handle* handle, int kbps, int ms);
// The status (200 to 299), or 0 when the upload failed (logged).
int S3UploadFile(char const* localPath, char const* key, int makePublic, S3Handle* handle, int timeout_ms,
                 int dns_cache_timeout);
// A null content type sends "application/binary".
int S3UploadData(char const* data, unsigned long length, char const* key, int makePublic, S3Handle* handle,
                 int timeout_ms, int dns_cache_timeout, char const* contentType);
// The body length, with *out a new buffer (FreeS3Download) holding it; 0 after
// a 500 or an error, -1 for any other status. *out is set only on success.
int S3DownloadData(char const* key, void** out, S3Handle* handle, int timeout_ms);
void FreeS3Download(void* data);
// The received and sent header texts of the handle's last request; valid
// until its next request or closing.
char const* S3HeadersIn(S3Handle* handle);
char const* S3HeadersOut(S3Handle* handle);
// 1 when deleted, else 0.
int S3Delete(char const* key, S3Handle* handle);
// Uploads size bytes (0 with a path: the file's size) in parts of partSize
// from up to maxThreads threads, read from the file at localPath when it
// opens, else from data. The status of the completing request; raises Error
// on any failure, before anything is sent when there is nothing to read.
int S3MultipartUpload(unsigned char const* data, char const* localPath, long size, char const* key,
                      char const* bucket, char const* host, char const* region, int makePublic, char const* secret,
                      char const* keyId, long partSize, long maxThreads);
}

// What a multipart upload reports and asks while it runs; either may be empty.
struct S3UploadHooks {
    // The bytes of the object sent so far (parts under way count with what
    // they sent; a part sent again counts afresh) of its total; called from
    // the upload's threads, one call at a time.
    std::function<void(long long sent, long long total)> progress;
    // Asked while requests are under way (at least every 50 ms) and between
    // parts: true ends the upload, which then raises Error "Multipart upload
    // aborted" without completing the object.
    std::function<bool()> abort;
};
// The multipart upload above with hooks.
int S3MultipartUpload(unsigned char const* data, char const* localPath, long size, char const* key,
                      char const* bucket, char const* host, char const* region, int makePublic, char const* secret,
                      char const* keyId, long partSize, long maxThreads, S3UploadHooks const& hooks);

// The host of the public S3 endpoint.
extern char const kS3PublicHost[];

// "https://" unless the environment variable QUARLO_S3_PLAIN_HTTP is "1"
// (local S3 servers without TLS); signatures do not depend on it.
std::string S3Scheme();

// What a request is signed over. The payload of version 4 is the memory
// block when payload is set, else the file payload_file when not empty,
// else nothing.
struct S3SignInput {
    std::string method;
    std::string content_type;
    std::string bucket;
    std::string resource;  // the key, optionally "?" and a query
    std::string secret;
    std::string key_id;
    bool make_public = false;
    std::string region;  // version 4
    std::string host;    // version 4: the signed host header
    char const* payload = nullptr;
    unsigned long payload_length = 0;
    std::string payload_file;
    std::map<std::string, std::string> const* extra_headers = nullptr;  // sent unsigned
    long long when = 0;  // seconds since the epoch; 0: the engine clock now
};

// The headers to add in order (a null value: leave that header out), and the
// texts signed, for diagnosis (they hold no secret).
struct S3Signature {
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<bool> has_value;
    std::string canonical_request;  // version 4 only
    std::string string_to_sign;
};

// Raise Error "Failed to SHA256 <path>" when the payload file cannot be read.
S3Signature SignS3V2(S3SignInput const& in);
S3Signature SignS3V4(S3SignInput const& in);
// Add the signed headers to curl's next request.
void BuildS3Headers(VuskCurl& curl, S3SignInput const& in);
void BuildS3HeadersV4(VuskCurl& curl, S3SignInput const& in);

// HMAC-SHA1 of text keyed with key, base64 (28 characters).
std::string S3HmacSha1Base64(std::string const& key, std::string const& text);
// An object key as S3 wants it in a URL and in the canonical forms of both
// signature versions: every byte but A-Z, a-z, 0-9, "-", ".", "_", "~" and
// the "/" between segments as %XX (upper-case hex), so "bars/a b ü.bin" is
// "bars/a%20b%20%C3%BC.bin".
std::string S3UriEncodeKey(std::string const& key);
// The key as it goes in a request's URL: encoded as above, but the dots of a
// segment "." or ".." too ("../k" is "%2E%2E/k"), so that no client or proxy
// takes them for steps up the path and the object is the one named.
std::string S3UrlKey(std::string const& key);
// True for a bucket name S3 allows (and that can stand in a host name):
// 3 to 63 lower-case letters, digits, "." and "-", a letter or digit at
// either end, no ".." and no IPv4 address.
bool S3BucketNameAllowed(std::string const& bucket);
// True for a host name with an optional port: labels of letters, digits and
// "-" joined by ".", then ":" and a port from 1 to 65535 when given.
bool S3HostNameAllowed(std::string const& host);
// The version 4 signature of a string to sign: the signing key derived from
// secret, date stamp (YYYYMMDD), region and service, lower-case hex.
std::string S3V4Signature(std::string const& secret, std::string const& date_stamp, std::string const& region,
                          std::string const& service, std::string const& string_to_sign);

// The storage target's uploads, on curl (a handle of their own when null).
// Raise Error "S3 Upload failed (%d)" for a status outside 200 to 299.
// Version 4 when region and host are both non-empty.
int S3UploadFileWithCurl(VuskCurl* curl, char const* localPath, char const* key, char const* bucket,
                         char const* host, char const* region, int makePublic, char const* secret, char const* keyId,
                         int timeout_ms);
// Always version 2.
int S3UploadDataWithCurl(VuskCurl* curl, char const* data, unsigned long length, char const* key, char const* bucket,
                         int makePublic, char const* secret, char const* keyId, int timeout_ms);
