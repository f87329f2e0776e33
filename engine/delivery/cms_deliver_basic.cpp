// The export upload. Every failure is collected and reported as the graph's
// error when the upload ends: an export that says "Exported" must be in the
// customer's storage.
#include "delivery/cms_deliver_basic.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/exception.h"
#include "core/monoclock.h"
#include "core/threadbase.h"
#include "core/utils.h"
#include "mp4/mp4_writer.h"
#include "net/ftpupload.h"
#include "net/quarloapi.h"
#include "net/s3.h"
#include "net/storage.h"

namespace {

// The monitor sleeps this long between two updates, so after monitoring_ is cleared Cleanup can
// wait about one such period for that thread to end.
constexpr int kCMSDeliverMonitorMs = 250;

// Reads a text field of the storage info. A value that is no object, a missing key and a value of
// another type (a number, say) all give "", so callers need to test for empty only.
std::string cmsdeliver_text(Json::Value const& info, char const* key) {
    if (!info.isObject() || !info.isMember(key) || !info[key].isString()) return "";
    return info[key].asString();
}

// Prints a line to standard output and logs it.
void cmsdeliver_print(std::string const& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    log("%s", text.c_str());
}

}  // namespace

char const CMSDeliverBasic::kDefaultUrlPrefix[] = "https://cdn.quarlo.com";

CMSDeliverBasic::CMSDeliverBasic(std::shared_ptr<QuarloAPI> api, Json::Value const& info)
    : QuarloComponent("Upload"), api_(std::move(api)), info_(info) {}

CMSDeliverBasic::~CMSDeliverBasic() {
    // Cleanup joins both threads; an object destroyed without it has none.
    delete uploadThread_;
    delete monitorThread_;
    delete storage_;
}

void CMSDeliverBasic::Init() {
    progress_ = 0;
    failed_ = false;
    monitoring_ = true;
    selectedBitrate_ = graph != nullptr ? static_cast<int>(graph->QueryInt("selected_bitrate", 0)) : 0;
    selectedRay_.clear();
    // selectedRay_ was cleared first, so when the graph does not answer, it stays empty and
    // output_name falls back to the bitrate or to the info's own name.
    try {
        if (graph != nullptr) selectedRay_ = graph->QueryStr("selected_ray");
    } catch (QueryFailed const&) {
        elog("[CMSDeliverBasic] ERROR: failed to Query for export_bitrate\n");
    }
}

void CMSDeliverBasic::Consume(GraphMessage* m) { Put(m); }

void CMSDeliverBasic::Flush() {}

void CMSDeliverBasic::SetStr(char const* key, char const* value) {
    if (key == nullptr || value == nullptr) return;
    std::string const k = key;
    ScopeLock guard(lock);
    if (k == "uploadfile") {
        // A set: a path announced twice is uploaded and counted once, and the files go up in the
        // sorted order of their paths.
        sideFiles_.insert(value);
    } else if (k == "export_folder") {
        folder_ = value;
    } else if (k == "mp4_writer_output_prefix") {
        prefix_ = value;
    }
}

bool CMSDeliverBasic::QueryDouble(char const* key, double& out) {
    if (key == nullptr || std::strcmp(key, "upload_progress") != 0 || failed_) return false;
    // Both values read here are atomics, so a poll never waits for stateMutex_.
    out = progress_;
    return true;
}

// The ray wins over the bitrate, and the bitrate over the name in the info. With vuskID "v1", a
// selected bitrate of 2500000 and no ray, the name is "v1_2500.mp4"; the integer division drops
// what is left below a thousand.
std::string CMSDeliverBasic::output_name() const {
    std::string const vusk = cmsdeliver_text(info_, "vuskID");
    char name[44];
    if (!selectedRay_.empty()) {
        std::snprintf(name, sizeof name, "%s_%s.mp4", vusk.c_str(), selectedRay_.c_str());
    } else if (selectedBitrate_ >= 1) {
        std::snprintf(name, sizeof name, "%s_%d.mp4", vusk.c_str(), selectedBitrate_ / 1000);
    } else {
        std::snprintf(name, sizeof name, "%s", cmsdeliver_text(info_, "output_filename").c_str());
    }
    return name;
}

std::string CMSDeliverBasic::url_prefix() const {
    std::string const p = cmsdeliver_text(info_, "url_prefix");
    return p.empty() ? kDefaultUrlPrefix : p;
}

// Records a failure without throwing, so that the remaining files are still tried; Cleanup turns
// the list into one Error. It takes stateMutex_, which is not recursive: a caller must not hold
// that mutex.
void CMSDeliverBasic::fail(std::string const& what) {
    elog("[CMSDeliverBasic] %s", what.c_str());
    std::lock_guard<std::mutex> guard(stateMutex_);
    failures_.push_back(what);
}

void CMSDeliverBasic::Cleanup() {
    std::string const name = output_name();
    // Written back into info_ because the target check, the side files' remote names and the MP4's
    // key all read the name from there. It must come before mp4_target_problem.
    info_["output_filename"] = name;
    {
        ScopeLock guard(lock);
        // The extra one is the MP4, so two side files make a total of 3, and the divisor of the
        // progress is at least 1.
        filesTotal_ = static_cast<unsigned>(sideFiles_.size()) + 1;
    }
    filesDone_ = 0;
    failures_.clear();
    // The MP4 goes to S3 only: a target it cannot go to fails the export
    // before any side file is stored there without it.
    std::string const problem = mp4_target_problem();
    if (!problem.empty()) {
        failed_ = true;
        elog("[CMSDeliverBasic] %s", problem.c_str());
        throw new Error("[CMSDeliverBasic] Export upload failed: %s", problem.c_str());
    }
    try {
        // Made before the threads start, so that a storage that cannot be built fails the export
        // at once. Each side file later gets a Storage of its own, and the MP4 goes through
        // S3MultipartUpload.
        storage_ = Storage::FromStorageInfo("push", info_);
    } catch (Error*) {
        failed_ = true;  // "Unknown storage type" becomes the graph's error
        throw;
    }
    if (storage_ == nullptr) {
        elog("\n[CMSDeliverBasic] Cleanup - Failed to create storage, could not upload\n");
        failed_ = true;
        throw new Error("[CMSDeliverBasic] Failed to create storage, could not upload");
    }

    // Set before the thread starts: monitor() tests the flag first and would otherwise return at
    // once.
    monitoring_ = true;
    monitorThread_ = new Thread(&CMSDeliverBasic::monitorWorker, this);
    monitorThread_->SetName("CMSDeliverBasic::monitorWorker");
    monitorThread_->Start();
    uploadThread_ = new Thread(&CMSDeliverBasic::uploadWorker, this);
    uploadThread_->SetName("CMSDeliverBasic::uploadWorker");
    uploadThread_->Start();
    // The order matters. The monitor loops until monitoring_ is cleared, so it is joined only
    // after the upload has ended and the flag is down; joining it first would wait for a loop that
    // nothing stops.
    uploadThread_->Join(0);
    monitoring_ = false;
    monitorThread_->Join(0);
    delete uploadThread_;
    delete monitorThread_;
    uploadThread_ = monitorThread_ = nullptr;
    delete storage_;
    storage_ = nullptr;

    // Both workers are joined here, so failures_ can be read without stateMutex_. Two failures "a"
    // and "b" are reported as "a; b".
    if (!failures_.empty()) {
        failed_ = true;
        std::string all;
        for (auto const& f : failures_) all += (all.empty() ? "" : "; ") + f;
        throw new Error("[CMSDeliverBasic] Export upload failed: %s", all.c_str());
    }
    // Set last: with the monitor gone, no later update can overwrite the 100 with a figure it
    // computed before the final file was counted.
    progress_ = 100;
}

void* CMSDeliverBasic::monitorWorker(void* self) {
    static_cast<CMSDeliverBasic*>(self)->monitor();
    return nullptr;
}

void CMSDeliverBasic::monitor() {
    while (monitoring_) {
        {
            // The lock also keeps active_ valid during the call: upload_side_file clears the
            // pointer under the same mutex before it destroys the target.
            std::lock_guard<std::mutex> guard(stateMutex_);
            // Whole files stored, plus the running file's own share.
            double running = active_ != nullptr ? active_->Progress() : mp4Percent_;
            // With 3 files, one done and the running one at 50 percent, this gives (100 + 50) / 3
            // = 50.
            progress_ = (filesDone_ * 100.0 + running) / filesTotal_;
        }
        Sleep(kCMSDeliverMonitorMs);
    }
}

void* CMSDeliverBasic::uploadWorker(void* self) {
    auto* me = static_cast<CMSDeliverBasic*>(self);
    // Nothing may leave this thread: an escaping exception ends the process.
    try {
        me->upload();
    } catch (Error* e) {
        // Errors are thrown as pointers, so the catcher must delete them; fail() has copied the
        // text by then.
        me->fail(e->what());
        delete e;
    } catch (std::exception const& x) {
        me->fail(x.what());
    } catch (...) {
        me->fail("unexpected failure of the upload");
    }
    log("[CMSDeliverBasic] Upload worker exiting\n");
    return nullptr;
}

void CMSDeliverBasic::upload() {
    storage_->isPublic = true;
    log("[CMSDeliverBasic] Export Upload Thread - Has Storage Info\n");
    std::set<std::string> sideFiles;
    std::string folder, prefix;
    {
        ScopeLock guard(lock);
        // Copied under the component's lock, which is then released, so that SetStr is not blocked
        // for as long as the uploads take.
        sideFiles = sideFiles_;
        folder = folder_;
        prefix = prefix_;
    }
    // The side files go first. One that fails is recorded through fail() and does not keep the
    // others or the MP4 from being tried.
    for (auto const& path : sideFiles) upload_side_file(path);

    log("[CMSDeliverBasic] Starting Upload\n");
    if (folder.empty()) {
        fail("No export folder is known: the MP4 writer did not run");
        return;
    }
    if (upload_mp4(MP4Writer::OutputPath(folder, prefix))) {
        std::string const push_info = cmsdeliver_text(info_, "push_info");
        // Everything after the first comma of push_info is the folder in the bucket.
        // "media,exports" with vuskID "v1" and name "v1_2500.mp4" gives "exports/v1/v1_2500.mp4",
        // the same key that upload_mp4 stores under.
        std::string const path = push_info.substr(push_info.find(',') + 1) + "/" +
                                 cmsdeliver_text(info_, "vuskID") + "/" + cmsdeliver_text(info_, "output_filename");
        cmsdeliver_print("\nExported MP4 Path " + url_prefix() + "/" + path + "\n");
    }
}

void CMSDeliverBasic::upload_side_file(std::string const& path) {
    // Opened only to see whether the file can be read. One that cannot is skipped without a
    // failure, but still counted as done, since filesTotal_ includes it.
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        std::fclose(f);
    } else {
        // A caption writer may announce a file it could not finish.
        std::lock_guard<std::mutex> guard(stateMutex_);
        ++filesDone_;
        return;
    }
    std::string const ext = quarlo::get_file_ext(path);
    std::string const output = cmsdeliver_text(info_, "output_filename");
    // The remote name carries the side file's own name, never its local folder.
    std::string const base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    // For the MP4 "v1_2500.mp4", a side file "/tmp/en.srt" becomes "v1_2500.mp4_en.srt", which
    // keeps several SRT files apart by their own names; a "vtt" file becomes "v1_2500.mp4.vtt".
    // The extension is compared without regard to case.
    std::string const remote = quarlo::to_upper(ext) == "SRT" ? output + "_" + base : output + "." + ext;
    log("[CMSDeliverBasic] Uploading %s file to %s", path.c_str(), remote.c_str());

    // A copy, because info_ must go on naming the MP4 for the uploads that follow.
    Json::Value copy = info_;
    copy["output_filename"] = remote;
    bool ok = false;
    std::unique_ptr<Storage> target;
    try {
        // If this throws, target stays empty and ok stays false, so the file is reported as failed
        // at the end.
        target.reset(Storage::FromStorageInfo("push", copy));
    } catch (Error* e) {
        elog("[CMSDeliverBasic] %s", e->what());
        delete e;
    }
    if (target) {
        target->isPublic = true;
        target->SetAbortCheck([this] { return job_ended(); });
        {
            std::lock_guard<std::mutex> guard(stateMutex_);
            active_ = target.get();
        }
        try {
            ok = target->Upload(path.c_str(), remote.c_str(), 0);
        } catch (Error* e) {
            elog("[CMSDeliverBasic] %s", e->what());
            delete e;
        }
        std::lock_guard<std::mutex> guard(stateMutex_);
        // Cleared before target is destroyed at the end of the function, or the monitor would ask
        // a dead object for its progress. The guard ends with this block, which lets fail() below
        // take the mutex again.
        active_ = nullptr;
        ++filesDone_;
    }
    std::string const push_info = cmsdeliver_text(info_, "push_info");
    if (ok && push_info.find(',') != std::string::npos) {
        std::string const key = push_info.substr(push_info.find(',') + 1) + "/" + cmsdeliver_text(info_, "vuskID") +
                                "/" + remote;
        cmsdeliver_print("\nExported " + quarlo::to_upper(ext) + " Path " + url_prefix() + "/" + key + "\n");
    } else if (!ok) {
        std::printf("failed to upload %s file to %s\n", path.c_str(), remote.c_str());
        std::fflush(stdout);
        fail("failed to upload " + path + " file to " + remote);
    }
}

// Cleanup calls this once the final name is in info_, because that name is among the things
// checked. upload_mp4 and the printed paths rely on the comma found here and do not test for it
// again.
std::string CMSDeliverBasic::mp4_target_problem() const {
    if (cmsdeliver_text(info_, "push_info").find(',') == std::string::npos) {
        return "The storage info names no bucket (\"push_info\" without a comma): the MP4 was not uploaded, nor "
               "any side file";
    }
    if (!quarlo::is_plain_name(cmsdeliver_text(info_, "vuskID")) ||
        !quarlo::is_plain_name(cmsdeliver_text(info_, "output_filename"))) {
        return "The vusk id and the MP4's name must each be one plain path component: the MP4 was not uploaded, nor "
               "any side file";
    }
    return "";
}

bool CMSDeliverBasic::upload_mp4(std::string const& path) {
    // The target was checked before anything was uploaded.
    std::string const push_info = cmsdeliver_text(info_, "push_info");
    // Split at the first comma only: "media,exports/tv" means bucket "media" and a key that starts
    // with "exports/tv".
    size_t const comma = push_info.find(',');
    std::string const vusk = cmsdeliver_text(info_, "vuskID");
    std::string const name = cmsdeliver_text(info_, "output_filename");
    std::string const key = push_info.substr(comma + 1) + "/" + vusk + "/" + name;
    std::string const bucket = push_info.substr(0, comma);
    std::string host = cmsdeliver_text(info_, "host");
    if (host.empty()) host = kS3PublicHost;
    std::string const region = cmsdeliver_text(info_, "region");

    struct stat st;
    FILE* f = std::fopen(path.c_str(), "rb");
    // fstat runs only on an opened file, and st is used only after it has succeeded. When fstat
    // fails, the file still has to be closed.
    if (f == nullptr || fstat(fileno(f), &st) != 0) {
        if (f != nullptr) std::fclose(f);
        log("Unable to open file");
        fail("Unable to open file " + path + ": the MP4 was not uploaded");
        return false;
    }
    std::fclose(f);
    long const size = static_cast<long>(st.st_size);
    // The upload holds one part in memory: a smaller file is one part of its own size.
    long const part = std::max(1L, std::min(partSize, size));
    S3UploadHooks hooks;
    hooks.progress = [this](long long sent, long long total) {
        std::lock_guard<std::mutex> guard(stateMutex_);
        // A total of zero gives 0 instead of a division by zero. The line below uses the monitor's
        // formula under the same mutex, so both threads publish figures that agree.
        mp4Percent_ = total > 0 ? sent * 100.0 / total : 0;
        progress_ = (filesDone_ * 100.0 + mp4Percent_) / filesTotal_;
    };
    // A cancel (or a failure elsewhere) while the MP4 goes up ends its upload.
    hooks.abort = [this] { return job_ended(); };
    // However the upload ends, its share counts only as a whole file stored.
    struct Settle {
        CMSDeliverBasic* self;
        bool stored = false;
        // Runs on each way out, an exception included. Clearing the share and counting the file
        // under one lock keeps the monitor from seeing the MP4 twice: with 2 of 3 files done, (200
        // + 100) / 3 and then 300 / 3 are both 100.
        ~Settle() {
            std::lock_guard<std::mutex> guard(self->stateMutex_);
            self->mp4Percent_ = 0;
            if (stored) ++self->filesDone_;
        }
    } settle{this};
    int const status = S3MultipartUpload(nullptr, path.c_str(), size, key.c_str(), bucket.c_str(), host.c_str(),
                                         region.c_str(), 1, cmsdeliver_text(info_, "s3_secret").c_str(),
                                         cmsdeliver_text(info_, "s3_key").c_str(), part, 1, hooks);
    if (status < 200 || status > 299) {
        fail("The MP4's multipart upload ended with status " + std::to_string(status));
        return false;
    }
    // Must be set before the return, since the destructor of settle reads it on the way out.
    settle.stored = true;
    return true;
}
