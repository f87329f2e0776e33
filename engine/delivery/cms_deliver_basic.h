// The last stage of an export job: when the graph ends it puts the caption
// side files and then the exported MP4 into the customer's storage, prints
// their public paths and publishes the upload's progress.
#pragma once

#include <json/value.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "graph/graph.h"

class QuarloAPI;
class Storage;
class Thread;

// "Upload". Messages pass through; the upload runs in Cleanup, on threads
// "CMSDeliverBasic::uploadWorker" and "CMSDeliverBasic::monitorWorker".
class CMSDeliverBasic : public QuarloComponent {
public:
    // info: the storage info of the export ("vuskID", "push_method",
    // "push_info", "s3_key", "s3_secret", optional "host", "region",
    // "url_prefix", "output_filename"); copied.
    CMSDeliverBasic(std::shared_ptr<QuarloAPI> api, Json::Value const& info);
    ~CMSDeliverBasic() override;

    // Asks the graph for "selected_bitrate" and "selected_ray".
    void Init() override;
    void Consume(GraphMessage* m) override;
    void Flush() override;
    // Uploads the side files, then the MP4. Raises Error when the MP4's
    // target is no S3 bucket (before anything is uploaded), the storage
    // cannot be made or anything was not uploaded; the MP4's path is printed
    // only once it is stored.
    void Cleanup() override;
    // "upload_progress": percent of the export's files uploaded (0 before
    // the upload, 100 when all are stored). Not answered once the upload
    // has failed, so that a caller sees the failure.
    bool QueryDouble(char const* key, double& out) override;
    // "uploadfile" adds a side file; "export_folder" and
    // "mp4_writer_output_prefix" say where the MP4 writer put the file.
    void SetStr(char const* key, char const* value) override;

    // The MP4's remote name for the current selection.
    std::string output_name() const;

    // The default base of the printed paths and the S3 endpoint host.
    static char const kDefaultUrlPrefix[];

    // The MP4's multipart upload sends parts of at most this many bytes
    // (400 MiB); tests shorten it before Cleanup.
    long partSize = 419430400;

private:
    static void* uploadWorker(void* self);
    static void* monitorWorker(void* self);
    void upload();
    void upload_side_file(std::string const& path);
    bool upload_mp4(std::string const& path);
    // Why the MP4 cannot go to the target the info names; "" when it can.
    std::string mp4_target_problem() const;
    void monitor();
    void fail(std::string const& what);
    // The job was cancelled or failed: an upload under way ends.
    bool job_ended() const { return graph != nullptr && graph->has_errors(); }
    std::string url_prefix() const;

    std::shared_ptr<QuarloAPI> api_;
    Json::Value info_;
    Storage* storage_ = nullptr;
    std::atomic<bool> monitoring_{false};
    std::atomic<double> progress_{0};
    std::atomic<bool> failed_{false};
    int selectedBitrate_ = 0;
    std::string selectedRay_;
    std::set<std::string> sideFiles_;  // guarded by lock, as are the two below
    std::string folder_;
    std::string prefix_;

    // The upload's state, shared by the two workers.
    std::mutex stateMutex_;
    Storage* active_ = nullptr;  // the side file's target while it uploads
    unsigned filesTotal_ = 1;
    unsigned filesDone_ = 0;
    double mp4Percent_ = 0;  // of the MP4 while it uploads
    std::vector<std::string> failures_;
    Thread* uploadThread_ = nullptr;
    Thread* monitorThread_ = nullptr;
};
