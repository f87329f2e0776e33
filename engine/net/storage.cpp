/*
 * Stores files or blocks of memory in an S3 bucket, an FTP folder or a local folder, as a JSON
 * description chooses. The base class keeps its own copy of the description and checks the vusk
 * identifier and file name, and each backend passes both through stored_names before it builds a
 * target from them. S3 and FTP then hand the transfer to upload helpers, while the local backend
 * creates the folders and writes the bytes itself. A refused name or description is logged and
 * makes the upload return false.
 */
#include "net/storage.h"

#include <json/value.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/exception.h"
#include "core/quarloxplat.h"
#include "core/utils.h"
#include "net/ftpupload.h"
#include "net/s3.h"

namespace {

constexpr size_t kCopyChunk = 4096;

// A missing key, a value that is not a string and a description that is not an object all read as
// "", so callers need to test for just one case. The object test comes first because JsonCpp does
// not allow a key lookup on other kinds of value.
std::string text_of(Json::Value const& object, char const* key) {
    if (!object.isObject()) return "";
    Json::Value const& v = object[key];
    return v.isString() ? v.asString() : "";
}

// A host name, with an optional port, that cannot change the URL around it.
bool is_plain_host(std::string const& host) {
    if (host.empty()) return false;
    for (unsigned char c : host) {
        // Each of these characters could end the host part or shift it: in "a@b" the URL's host
        // would be b. A colon is let through for the port.
        if (c <= 0x20 || c == 0x7f || c == '/' || c == '@' || c == '?' || c == '#' || c == '\\') return false;
    }
    return true;
}

// Each part of a folder path escaped, the separators kept.
std::string escape_path(std::string const& path) {
    std::string out;
    size_t start = 0;
    while (true) {
        size_t const slash = path.find('/', start);
        // Without a further slash, slash - start is still a huge count, so substr takes the rest
        // of the path.
        out += quarlo::url_encode(path.substr(start, slash - start).c_str());
        if (slash == std::string::npos) break;
        out += "/";
        start = slash + 1;
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Storage

Storage::Storage(Json::Value const& info) : storageInfo(std::make_unique<Json::Value>(info)) {}

// Defined where json/value.h is included, so that destroying storageInfo sees the complete type.
Storage::~Storage() = default;

// The prefix picks the key to read: "push" looks up "push_method". The caller owns the object
// returned; an unknown or missing method raises instead of returning null.
Storage* Storage::FromStorageInfo(char const* prefix, Json::Value& info) {
    std::string const method = text_of(info, (std::string(prefix != nullptr ? prefix : "") + "_method").c_str());
    if (method == "s3") return new S3Storage(prefix, info);
    if (method == "ftp") return new FTPStorage(info);
    if (method == "local") return new LocalStorage(info);
    QZ_FAIL("Unknown storage type");
}

std::string Storage::info_text(char const* key) const { return text_of(*storageInfo, key); }

// vusk_id is written even when the answer is false, so use it only after true.
bool Storage::stored_names(char const* name, std::string& vusk_id) const {
    vusk_id = info_text("vuskID");
    if (!quarlo::is_plain_name(vusk_id)) {
        elog("Storage refuses the vusk identifier: it must be one plain path component");
        return false;
    }
    if (name == nullptr || !quarlo::is_plain_name(name)) {
        elog("Storage refuses the file name: it must be one plain path component");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// S3Storage

struct S3Storage::S3Names {
    // key is the object's path inside the bucket, not a credential; secret and key_id are the pair
    // used for signing.
    std::string bucket, key, secret, key_id;
};

S3Storage::S3Storage(char const*, Json::Value& info) : Storage(info) {
    curl_->set_logip(true);
    curl_->TrackPerformance(true);
}

// altIndex 0 means the main description, and 1 upwards count the alternates, so 2 reads alts[1].
// Bucket, prefix and credentials come from the chosen entry, but the vusk identifier is always
// taken from the main description.
bool S3Storage::names(char const* name, S3Names& out) const {
    Json::Value const& info = *storageInfo;
    Json::Value const* entry = &info;
    if (altIndex != 0) {
        Json::Value const& alts = info.isObject() ? info["alt_storages"] : Json::Value::nullSingleton();
        // The negative test must precede the cast, which would turn -1 into a huge unsigned
        // number.
        if (altIndex < 0 || !alts.isArray() || static_cast<unsigned>(altIndex) > alts.size()) {
            elog("S3 storage has no alternate storage %d", altIndex);
            return false;
        }
        entry = &alts[static_cast<Json::ArrayIndex>(altIndex - 1)];
    }
    std::string const push_info = text_of(*entry, "push_info");
    size_t const comma = push_info.find(',');
    if (comma == std::string::npos || comma == 0) {
        elog("S3 storage info names no bucket and key prefix");
        return false;
    }
    std::string vusk_id;
    if (!stored_names(name, vusk_id)) return false;
    out.bucket = push_info.substr(0, comma);
    // Just the first comma splits, so the prefix may contain more. "media,a/b" with identifier
    // "v1" and name "x.mp4" gives bucket "media" and key "a/b/v1/x.mp4".
    out.key = push_info.substr(comma + 1) + "/" + vusk_id + "/" + name;
    out.secret = text_of(*entry, "s3_secret");
    out.key_id = text_of(*entry, "s3_key");
    return true;
}

bool S3Storage::Upload(char const* localPath, char const* name, int timeout_ms) {
    S3Names n;
    if (!names(name, n)) return false;
    std::string host = info_text("host");
    // The public host is used only when the member is absent; one that is present but empty stays
    // empty. names() has succeeded by now, which proves the description is an object, as isMember
    // requires.
    if (!storageInfo->isMember("host")) host = kS3PublicHost;
    std::string const region = info_text("region");
    S3UploadFileWithCurl(&curl_, localPath, n.key.c_str(), n.bucket.c_str(), host.c_str(), region.c_str(), isPublic,
                         n.secret.c_str(), n.key_id.c_str(), timeout_ms);
    return true;
}

bool S3Storage::UploadData(unsigned char const* data, int length, char const* name, int timeout_ms) {
    S3Names n;
    if (!names(name, n)) return false;
    // Tested before the cast below, where a negative length would become an enormous one.
    if (length < 0) return false;
    S3UploadDataWithCurl(&curl_, reinterpret_cast<char const*>(data), static_cast<unsigned long>(length),
                         n.key.c_str(), n.bucket.c_str(), isPublic, n.secret.c_str(), n.key_id.c_str(), timeout_ms);
    return true;
}

float S3Storage::Progress() {
    double total = 0, sent = 0;
    curl_->GetUploadProgress(&total, &sent);
    // A percentage: 5 of 20 bytes gives 25. A total of zero gives 0 instead of a division by zero.
    return total > 0 ? static_cast<float>(sent / total * 100) : 0.0f;
}

// ---------------------------------------------------------------------------
// FTPStorage

namespace {

// The folder of an FTP storage info; false when "push_info" is malformed.
bool ftp_folder(std::string const& push_info, std::string const& vusk_id, quarlo::FtpFolder& folder) {
    size_t const c1 = push_info.find(',');
    // A missing comma carries npos forward, so testing c3 alone covers all three. The first three
    // commas split, so "h,u,p,a,b" gives the folder "a,b", but user and password cannot contain
    // one.
    size_t const c2 = c1 == std::string::npos ? c1 : push_info.find(',', c1 + 1);
    size_t const c3 = c2 == std::string::npos ? c2 : push_info.find(',', c2 + 1);
    if (c3 == std::string::npos) {
        elog("FTP storage info needs host, user, password and folder");
        return false;
    }
    std::string const host = push_info.substr(0, c1);
    if (!is_plain_host(host)) {
        elog("FTP storage info names no usable host");
        return false;
    }
    folder.user = push_info.substr(c1 + 1, c2 - c1 - 1);
    folder.password = push_info.substr(c2 + 1, c3 - c2 - 1);
    folder.url = "ftp://" + host + "/" + escape_path(push_info.substr(c3 + 1)) + "/" +
                 quarlo::url_encode(vusk_id.c_str()) + "/";
    return true;
}

}  // namespace

FTPStorage::FTPStorage(Json::Value& info) : Storage(info) {}

bool FTPStorage::Upload(char const* localPath, char const* name, int) {
    std::string vusk_id;
    quarlo::FtpFolder folder;
    // The order matters: stored_names fills the vusk_id that ftp_folder then puts into the URL.
    if (!stored_names(name, vusk_id) || !ftp_folder(info_text("push_info"), vusk_id, folder)) return false;
    return quarlo::ftp_upload_file(localPath, name, folder, abort_) == 0;
}

bool FTPStorage::UploadData(unsigned char const* data, int length, char const* name, int) {
    std::string vusk_id;
    quarlo::FtpFolder folder;
    if (!stored_names(name, vusk_id) || !ftp_folder(info_text("push_info"), vusk_id, folder)) return false;
    return quarlo::ftp_upload_data(data, length, name, folder, abort_) == 0;
}

// ---------------------------------------------------------------------------
// LocalStorage

namespace {

// The target file, only a plain file of its own: a symbolic or hard link
// planted at its name would send the bytes elsewhere, a FIFO would hold the
// upload for ever. Null (logged) otherwise.
FILE* open_target(std::string const& path) {
    int const fd = quarlo::open_plain_file(AT_FDCWD, path.c_str(), true);
    // Once fdopen succeeds, the stream owns the descriptor and fclose closes it; if it fails, the
    // descriptor is still ours to close.
    FILE* out = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (out == nullptr) {
        elog("Unable to create %s: %s", path.c_str(), strerror(errno));
        if (fd >= 0) close(fd);
    }
    return out;
}

}  // namespace

LocalStorage::LocalStorage(Json::Value& info) : Storage(info) {}

// Returns "" for a refusal, and otherwise creates both folders before giving the path, the outer
// one first because the other lies inside it.
std::string LocalStorage::target(char const* name) const {
    std::string vusk_id;
    if (!stored_names(name, vusk_id)) return "";
    std::string const folder = info_text("push_info");
    if (folder.empty()) {
        elog("Local storage info names no folder");
        return "";
    }
    std::string const target_folder = folder + "/" + vusk_id;
    quarlo::mkdir_utf8(folder.c_str());  // failures show when the file is created
    quarlo::mkdir_utf8(target_folder.c_str());
    return target_folder + "/" + name;
}

bool LocalStorage::Upload(char const* localPath, char const* name, int) {
    std::string const path = target(name);
    if (path.empty()) return false;
    FILE* in = quarlo::fopen_utf8(localPath, "rb");
    if (in == nullptr) return false;
    // Stays -1 when the seek fails, so the test below catches a failure of either call.
    long long size = -1;
    if (quarlo::fseek64(in, 0, SEEK_END) == 0) size = quarlo::ftell64(in);
    if (size < 0 || quarlo::fseek64(in, 0, SEEK_SET) != 0) {
        fclose(in);
        return false;
    }
    // Opened only after the source has proved readable, so a bad source neither creates nor
    // empties a target.
    FILE* out = open_target(path);
    if (out == nullptr) {
        fclose(in);
        return false;
    }
    bool ok = true;
    char chunk[kCopyChunk];
    long long copied = 0;
    while (ok && copied < size) {
        // The copy stops at the size measured above, even if the source grows meanwhile. For 10000
        // bytes the chunks are 4096, 4096 and 1808.
        size_t const want = size - copied < static_cast<long long>(kCopyChunk) ? static_cast<size_t>(size - copied)
                                                                                : kCopyChunk;
        size_t const got = fread(chunk, 1, want, in);
        if (got == 0) {
            ok = !ferror(in);  // a file that shrank ends the copy
            break;
        }
        ok = fwrite(chunk, 1, got, out) == got;
        copied += static_cast<long long>(got);
    }
    fclose(in);
    // fclose writes out the last buffered bytes and can fail, on a full disk for instance, so its
    // result counts. It stands before && so that it runs even after an earlier error.
    ok = fclose(out) == 0 && ok;
    if (!ok) {
        elog("Unable to copy %s to %s", localPath, path.c_str());
        quarlo::remove_utf8(path.c_str());
    }
    return ok;
}

bool LocalStorage::UploadData(unsigned char const* data, int length, char const* name, int) {
    // Checked before target(), so bad input creates no folders. Null data with length 0 is valid
    // and makes an empty file.
    if (length < 0 || (data == nullptr && length > 0)) return false;
    std::string const path = target(name);
    if (path.empty()) return false;
    FILE* out = open_target(path);
    if (out == nullptr) return false;
    // The zero case skips fwrite, which then never receives a null pointer.
    bool ok = length == 0 || fwrite(data, 1, static_cast<size_t>(length), out) == static_cast<size_t>(length);
    ok = fclose(out) == 0 && ok;
    if (!ok) {
        elog("Unable to write %s", path.c_str());
        quarlo::remove_utf8(path.c_str());
    }
    return ok;
}
