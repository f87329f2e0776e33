// Storage targets: where finished files go outside the ingest brokers (an S3
// bucket, a folder on an FTP server or a local folder), chosen and described
// by a storage-info object of the content-management service.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "net/vuskcurl.h"

namespace Json {
class Value;
}

// One upload at a time; Progress may be read from another thread meanwhile.
// Stored names are "vuskID"/name below the target's folder or key prefix;
// both must be one plain path component, else nothing is sent and the
// upload fails.
class Storage {
public:
    // "s3", "ftp" or "local" from info[prefix + "_method"]; raises Error
    // "Unknown storage type" for anything else. The caller owns the target.
    static Storage* FromStorageInfo(char const* prefix, Json::Value& info);

    explicit Storage(Json::Value const& info);
    virtual ~Storage();
    Storage(Storage const&) = delete;
    Storage& operator=(Storage const&) = delete;

    virtual bool Upload(char const* localPath, char const* name, int timeout_ms) = 0;
    virtual bool UploadData(unsigned char const* data, int length, char const* name, int timeout_ms) = 0;
    // Percentage of the running or last upload (0 to 100).
    virtual float Progress() { return 0; }
    // Asked while an upload is under way: true ends it as a failed one.
    // Targets whose uploads cannot be ended midway ignore it.
    virtual void SetAbortCheck(std::function<bool()> check) { (void)check; }

    // S3 uploads carry the public-read access control.
    bool isPublic = false;
    // A copy of the storage-info object.
    std::unique_ptr<Json::Value> storageInfo;
    // 0: the main S3 entries; n >= 1: element n - 1 of "alt_storages".
    int altIndex = 0;

protected:
    // The info text of key ("" when absent or not a text).
    std::string info_text(char const* key) const;
    // The "vuskID" text when it is one plain path component and name is one
    // too; false (logged) otherwise.
    bool stored_names(char const* name, std::string& vusk_id) const;
};

class S3Storage : public Storage {
public:
    S3Storage(char const* prefix, Json::Value& info);
    // Raise Error "S3 Upload failed (%d)" for a failed transfer; false when
    // the info or the names are unusable (nothing is sent).
    bool Upload(char const* localPath, char const* name, int timeout_ms) override;
    bool UploadData(unsigned char const* data, int length, char const* name, int timeout_ms) override;
    float Progress() override;
    void SetAbortCheck(std::function<bool()> check) override { curl_->set_abort_check(std::move(check)); }

private:
    struct S3Names;
    bool names(char const* name, S3Names& out) const;
    VuskCurl curl_{"S3Storage"};
};

class FTPStorage : public Storage {
public:
    explicit FTPStorage(Json::Value& info);
    bool Upload(char const* localPath, char const* name, int timeout_ms) override;
    bool UploadData(unsigned char const* data, int length, char const* name, int timeout_ms) override;
    void SetAbortCheck(std::function<bool()> check) override { abort_ = std::move(check); }

private:
    std::function<bool()> abort_;
};

class LocalStorage : public Storage {
public:
    explicit LocalStorage(Json::Value& info);
    // False when a read, write or close fails; a partial file is removed.
    bool Upload(char const* localPath, char const* name, int timeout_ms) override;
    bool UploadData(unsigned char const* data, int length, char const* name, int timeout_ms) override;

private:
    std::string target(char const* name) const;  // "" when unusable
};
