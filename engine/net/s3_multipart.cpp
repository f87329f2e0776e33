// Multipart upload of one S3 object: initiated, sent in parts by worker
// threads (each part up to three times), then completed with the parts' ETags.
#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/exception.h"
#include "core/quarlo_queue.h"
#include "core/quarloxplat.h"
#include "core/threadbase.h"
#include "core/utils.h"
#include "net/s3.h"
#include "net/vuskcurl.h"

namespace {

// One upload runs in three stages: a POST starts it and yields the upload id, worker threads PUT
// the parts, and a second POST lists their ETags. The calling thread fills a MultipartJob before
// it starts the workers, then feeds part indices through the job's queue and joins the workers
// before it reads the results. The header line in a part's etags slot is the only record of
// success; an empty slot means the part was not sent. Only the progress counters need a lock, as
// an index is queued once and so has one worker.
constexpr int kPartAttempts = 3;

struct MultipartJob {
    std::string bucket, upload_id, key, secret, key_id, host, region;
    std::string url_key;  // the key as the URL carries it
    bool v4 = false;
    quarlo::queue<long> parts{ULONG_MAX};  // part indices; -1 stops a worker
    long part_size = 0;
    long last_index = 0;
    long last_size = 0;
    unsigned char const* data = nullptr;
    std::string local_path;
    std::vector<std::string> etags;  // the "ETag" header line of each part, or empty
    S3UploadHooks const* hooks = nullptr;
    long long total = 0;

    // Worker threads and the calling thread ask this without a lock, so the abort hook must bear
    // concurrent calls.
    bool aborted() const { return hooks->abort && hooks->abort(); }

    // Part index has sent bytes so far.
    void report(long index, long long bytes) {
        if (!hooks->progress) return;
        std::lock_guard<std::mutex> guard(progress_mutex);
        long long& mine = part_sent[static_cast<size_t>(index)];
        // The total moves by the difference to what the part last reported: from 100 to 250 adds
        // 150, and a retry's report of 0 takes the 250 back. The hook runs with the mutex held,
        // which keeps its calls one at a time but makes a slow hook hold up the other workers.
        sent += bytes - mine;
        mine = bytes;
        hooks->progress(sent, total);
    }
    std::mutex progress_mutex;
    std::vector<long long> part_sent;  // guarded by progress_mutex, as is sent
    long long sent = 0;

    std::string url(std::string const& query) const {
        return S3Scheme() + bucket + "." + kS3PublicHost + "/" + url_key + query;
    }

    void sign(VuskCurl& curl, char const* method, char const* content_type, std::string const& query,
              char const* payload, unsigned long length, bool make_public = false) const {
        S3SignInput in;
        in.make_public = make_public;
        in.method = method;
        in.content_type = content_type;
        in.bucket = bucket;
        in.resource = key + query;
        in.secret = secret;
        in.key_id = key_id;
        in.payload = payload != nullptr ? payload : "";
        in.payload_length = length;
        if (v4) {
            in.region = region;
            in.host = bucket + "." + host;
            BuildS3HeadersV4(curl, in);
        } else {
            BuildS3Headers(curl, in);
        }
    }
};

struct Worker {
    MultipartJob* job = nullptr;
    std::string* slot = nullptr;  // the ETag slot of the part being sent
    long index = -1;              // the part being sent
    std::unique_ptr<Thread> thread;
};

// Keeps the header line whose name is "ETag" (in any case); other lines
// that merely mention it, such as "Access-Control-Expose-Headers: ETag",
// are no ETag.
void KeepETag(char* line, void* ctx) {
    auto* worker = static_cast<Worker*>(ctx);
    // The handler owns line and frees it whether or not it was kept. Of several ETag lines
    // received for one attempt the last one stays.
    if (worker->slot != nullptr && strncasecmp(line, "ETag:", 5) == 0) *worker->slot = line;
    delete[] line;
}

// Sends one part; false when it could not be read or every attempt failed.
bool SendPart(Worker& w, VuskCurl& curl, FILE* file, std::vector<char>& buffer, long index) {
    MultipartJob& job = *w.job;
    long const length = index == job.last_index ? job.last_size : job.part_size;
    dlog("Uploading chunk (%d bytes)\n", static_cast<int>(length));
    // The last part is empty when the size is a multiple of part_size. Nothing is sent and its
    // slot stays empty, which the completing step accepts for this index alone.
    if (length == 0) return true;
    char const* part = nullptr;
    if (file != nullptr) {
        // A worker receives indices with gaps, so it seeks for each part in its own FILE. A short
        // read, as when the file is smaller than the given size, fails the part with no further
        // attempt.
        if (quarlo::fseek64(file, static_cast<long long>(index) * job.part_size, SEEK_SET) != 0 ||
            fread(buffer.data(), 1, static_cast<size_t>(length), file) != static_cast<size_t>(length)) {
            elog("Unable to read part %ld of %s", index + 1, job.local_path.c_str());
            return false;
        }
        part = buffer.data();
    } else {
        part = reinterpret_cast<char const*>(job.data) + static_cast<long long>(index) * job.part_size;
    }
    std::string const query = "?partNumber=" + std::to_string(index + 1) + "&uploadId=" + job.upload_id;
    std::string const url = job.url(query);
    w.slot = &job.etags[static_cast<size_t>(index)];
    w.index = index;
    for (int attempt = 0; attempt < kPartAttempts && !job.aborted(); ++attempt) {
        w.slot->clear();
        job.report(index, 0);
        try {
            job.sign(curl, "PUT", "application/binary", query, part, static_cast<unsigned long>(length));
            int const status = curl->Put(url.c_str(), part, static_cast<unsigned long>(length), nullptr, 0, -1);
            // A 2xx status without an ETag line counts as failed, since the part could not be
            // listed at completion.
            if (status >= 200 && status <= 299 && !w.slot->empty()) break;
        } catch (Error* e) {
            delete e;
        }
        // A rejected reply can carry an ETag as well; clearing it keeps the failed attempt from
        // looking like a sent part.
        w.slot->clear();
    }
    w.slot = nullptr;
    return !job.etags[static_cast<size_t>(index)].empty();
}

void* WorkerMain(void* p) {
    auto& w = *static_cast<Worker*>(p);
    MultipartJob& job = *w.job;
    std::unique_ptr<VuskCurl> curl;
    FILE* file = quarlo::fopen_utf8(job.local_path.c_str(), "rb");
    std::vector<char> buffer;
    // An Error or standard exception during setup ends with an empty curl instead of leaving the
    // thread. Such a worker still takes indices and leaves their slots empty, so the upload fails
    // at the end.
    try {
        curl = std::make_unique<VuskCurl>("S3UploadThread");
        (*curl)->set_header_handler(KeepETag);
        (*curl)->set_header_handler_ctx(&w);
        if (job.hooks->abort) (*curl)->set_abort_check(job.hooks->abort);
        if (job.hooks->progress) {
            (*curl)->set_upload_progress_handler([&w](long long sent, long long) {
                if (w.index >= 0) w.job->report(w.index, sent);
            });
        }
        if (file != nullptr) buffer.resize(static_cast<size_t>(job.part_size));
    } catch (Error* e) {
        delete e;
        curl.reset();
    } catch (std::exception const& e) {
        elog("Multipart upload worker cannot start: %s", e.what());
        curl.reset();
    }
    long index = 0;
    // A negative index is the stop mark. After an abort the remaining indices are still taken,
    // without sending, so the loop reaches that mark.
    while (job.parts.wait(index, 0) && index >= 0) {
        job.etags[static_cast<size_t>(index)].clear();
        // A failed or skipped part leaves its slot empty.
        if (curl && !job.aborted()) SendPart(w, *curl, file, buffer, index);
    }
    if (file != nullptr) fclose(file);
    return nullptr;
}

// The value of an "ETag: "..."" header line without its quotes and line end.
std::string etag_value(std::string const& line) {
    size_t const colon = line.find(':');
    std::string v = quarlo::trim(colon == std::string::npos ? line : line.substr(colon + 1));
    // The line ETag: "abc1" gives abc1. At least two characters are required so that a single
    // quote mark is not taken as both ends; a value such as W/"abc1" keeps its quotes.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
}

std::string c_text(char const* s) { return s != nullptr ? s : ""; }

}  // namespace

int S3MultipartUpload(unsigned char const* data, char const* localPath, long size, char const* key,
                      char const* bucket, char const* host, char const* region, int makePublic, char const* secret,
                      char const* keyId, long partSize, long maxThreads) {
    return S3MultipartUpload(data, localPath, size, key, bucket, host, region, makePublic, secret, keyId, partSize,
                             maxThreads, S3UploadHooks());
}

int S3MultipartUpload(unsigned char const* data, char const* localPath, long size, char const* key,
                      char const* bucket, char const* host, char const* region, int makePublic, char const* secret,
                      char const* keyId, long partSize, long maxThreads, S3UploadHooks const& hooks) {
    if (key == nullptr || bucket == nullptr || secret == nullptr || keyId == nullptr) {
        QZ_FAIL("Multipart upload needs a key, a bucket and credentials");
    }
    if (!S3BucketNameAllowed(bucket)) QZ_FAIL("S3 bucket name \"%.64s\" is not one S3 allows", bucket);
    if (host != nullptr && *host != '\0' && !S3HostNameAllowed(host)) QZ_FAIL("S3 host \"%.64s\" is not a host name", host);
    // partSize divides size further down, so zero must be refused here; a size of 0 passes because
    // it asks for the file's own length.
    if (partSize <= 0 || maxThreads < 1 || size < 0) {
        QZ_FAIL("Multipart upload of %ld bytes with parts of %ld bytes from %ld threads is not possible", size,
                partSize, maxThreads);
    }
    auto job = std::make_unique<MultipartJob>();
    job->bucket = bucket;
    job->key = S3UriEncodeKey(key);  // as the signatures carry it
    job->url_key = S3UrlKey(key);
    job->secret = secret;
    job->key_id = keyId;
    job->host = c_text(host);
    job->region = c_text(region);
    job->v4 = !job->host.empty() && !job->region.empty();
    job->data = data;
    job->local_path = c_text(localPath);
    job->hooks = &hooks;

    // Where the parts come from is settled before anything is sent.
    FILE* file = quarlo::fopen_utf8(job->local_path.c_str(), "rb");
    // The file is opened just to learn that it can be and, for size 0, how long it is; each worker
    // opens its own. A size given by the caller is not compared with the file.
    if (file != nullptr) {
        long long end = -1;
        if (size == 0 && quarlo::fseek64(file, 0, SEEK_END) == 0) end = quarlo::ftell64(file);
        fclose(file);
        if (size == 0) {
            if (end < 0 || end > LONG_MAX) QZ_FAIL("Unable to read the size of %s", job->local_path.c_str());
            size = static_cast<long>(end);
        }
    } else if (data == nullptr) {
        QZ_FAIL("Unable to open %s for the multipart upload", job->local_path.c_str());
    }
    if (size == 0) QZ_FAIL("Multipart upload of %s: nothing to upload", key);

    VuskCurl curl("S3MultipartUpload");
    if (hooks.abort) curl->set_abort_check(hooks.abort);
    // The object's access is set when the upload starts; parts carry none.
    job->sign(curl, "POST", "video/mp4", "?uploads", nullptr, 0, makePublic != 0);
    int status = curl->Post(job->url("?uploads").c_str(), "", 0, 0);
    if (job->aborted()) QZ_FAIL("Multipart upload aborted");
    if (status < 200 || status > 299) QZ_FAIL("Unable to initiate multipart upload (%d)", status);
    std::string const& reply = curl->response();
    size_t const open = reply.find("<UploadId>");
    size_t const close = reply.find("</UploadId>");
    if (open == std::string::npos || close == std::string::npos || close < open) {
        QZ_FAIL("Unable to locate upload id in response");
    }
    // 10 is the length of "<UploadId>": with the tags found at 40 and 60, the id is the 10
    // characters from 50.
    job->upload_id = reply.substr(open + 10, close - open - 10);

    job->part_size = partSize;
    // 25 bytes in parts of 10 give last_index 2, last_size 5 and three parts; 20 bytes give
    // last_index 2 and last_size 0, so the third part exists only as an empty slot.
    job->last_index = size / partSize;
    job->last_size = size % partSize;
    long const count = job->last_index + 1;
    job->etags.assign(static_cast<size_t>(count), std::string());
    job->part_sent.assign(static_cast<size_t>(count), 0);
    job->total = size;
    long const threads = maxThreads < count ? maxThreads : count;

    // Each thread gets the address of its Worker, so the vector must have its final size before
    // the first start.
    std::vector<Worker> workers(static_cast<size_t>(threads));
    for (long i = 0; i < threads; ++i) {
        Worker& w = workers[static_cast<size_t>(i)];
        w.job = job.get();
        w.thread = std::make_unique<Thread>(WorkerMain, &w);
        w.thread->SetName(qz_strfmt("S3MultipartUpload threads[%li]", i).c_str());
        w.thread->Start();
    }
    for (long i = 0; i < count; ++i) job->parts.push(i, 0);
    // One stop mark for each worker, queued behind the indices so that the parts are taken first.
    for (long i = 0; i < threads; ++i) job->parts.push(-1, 0);
    for (Worker& w : workers) w.thread->Join(0);
    // Parts skipped by an abort leave empty slots; testing this first keeps them from being
    // reported as failed chunks.
    if (job->aborted()) QZ_FAIL("Multipart upload aborted");

    std::string body = "<CompleteMultipartUpload>";
    for (long i = 0; i < count; ++i) {
        std::string const& etag = job->etags[static_cast<size_t>(i)];
        if (etag.empty()) {
            if (i == job->last_index && job->last_size == 0) continue;
            QZ_FAIL("Error uploading chunk");
        }
        body += qz_strfmt("<Part><PartNumber>%ld</PartNumber><ETag>%s</ETag></Part>", i + 1, etag_value(etag).c_str());
    }
    body += "</CompleteMultipartUpload>";

    std::string const query = "?uploadId=" + job->upload_id;
    job->sign(curl, "POST", "", query, body.data(), body.size());
    status = curl->Post(job->url(query).c_str(), body.data(), body.size(), 0);
    if (status < 200 || status > 299) QZ_FAIL("Error completing multipart upload (%d)", status);
    // S3 can answer 200 and still put an error document in the body, so the status alone does not
    // prove completion.
    if (curl->response().find("CompleteMultipartUploadResult") == std::string::npos) {
        QZ_FAIL("Multipart upoad error");
    }
    return status;
}
