#include "net/ftpupload.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>

#include "core/exception.h"
#include "core/quarloxplat.h"
#include "core/utils.h"
#include "net/vuskcurl.h"

namespace {

#define FTP_ERROR_LINE() elog("ERROR at %s\n", GetFilename(__FILE__, __LINE__))

// The memory body of an upload, handed out in order.
struct MemoryBody {
    unsigned char const* data;
    size_t length;
    size_t position;
};

size_t ReadMemory(char* out, size_t size, size_t count, void* p) {
    auto* body = static_cast<MemoryBody*>(p);
    size_t const room = size * count;
    size_t const left = body->length - body->position;
    size_t const take = left < room ? left : room;
    if (take > 0) std::memcpy(out, body->data + body->position, take);
    body->position += take;
    return take;
}

// True when the text, or what its %-escapes stand for, holds a CR, LF or
// NUL: FTP ends a command at a line break, so the rest would be sent as a
// command of its own.
bool HasLineBreak(std::string const& text) {
    if (text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return true;
    for (size_t at = text.find('%'); at != std::string::npos && at + 2 < text.size(); at = text.find('%', at + 1)) {
        char const hi = text[at + 1];
        char const lo = static_cast<char>(std::tolower(static_cast<unsigned char>(text[at + 2])));
        if (hi == '0' && (lo == '0' || lo == 'a' || lo == 'd')) return true;
    }
    return false;
}

// libcurl asks this all through the upload: non-zero ends it.
int FtpAbortProgress(void* check, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return (*static_cast<std::function<bool()> const*>(check))() ? 1 : 0;
}

// One upload to folder/name.tmp, renamed to name afterwards. Exactly one of
// file and memory is set.
int Upload(CURL* curl, FILE* file, MemoryBody* memory, char const* name, quarlo::FtpFolder const& folder,
           std::function<bool()> const& abort) {
    // The login goes out as it is, the URL's path with its escapes decoded.
    if (folder.user.find_first_of(std::string("\r\n\0", 3)) != std::string::npos ||
        folder.password.find_first_of(std::string("\r\n\0", 3)) != std::string::npos || HasLineBreak(folder.url) ||
        HasLineBreak(name)) {
        log("FTP upload refused: a line break or NUL in the login or path");
        return 3;
    }
    std::string const tmp_name = std::string(name) + ".tmp";
    std::string url = folder.url;
    if (url.empty() || url.back() != '/') url += "/";
    url += quarlo::url_encode(tmp_name.c_str());

    curl_slist* commands = curl_slist_append(nullptr, ("RNFR " + tmp_name).c_str());
    commands = curl_slist_append(commands, (std::string("RNTO ") + name).c_str());

    char error_text[CURL_ERROR_SIZE];
    error_text[0] = '\0';
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    // Only FTP: an upload to a file:// URL would write local files.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "ftp,ftps");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (!folder.user.empty()) curl_easy_setopt(curl, CURLOPT_USERNAME, folder.user.c_str());
    if (!folder.user.empty() || !folder.password.empty()) {
        curl_easy_setopt(curl, CURLOPT_PASSWORD, folder.password.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
    curl_easy_setopt(curl, CURLOPT_FTP_CREATE_MISSING_DIRS, static_cast<long>(CURLFTP_CREATE_DIR));
    curl_easy_setopt(curl, CURLOPT_POSTQUOTE, commands);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    if (file != nullptr) {
        curl_easy_setopt(curl, CURLOPT_READDATA, file);
    } else {
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadMemory);
        curl_easy_setopt(curl, CURLOPT_READDATA, memory);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(memory->length));
    }
    if (abort) {
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, FtpAbortProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &abort);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }
    CURLcode const res = curl_easy_perform(curl);
    curl_slist_free_all(commands);
    if (res != CURLE_OK) {
        log("FTP upload of %s failed: %d (%s)", name, static_cast<int>(res),
            error_text[0] != '\0' ? error_text : curl_easy_strerror(res));
        return 3;
    }
    return 0;
}

// Splits an "ftp://user:password@host/..." URL into the folder URL and its
// login (decoded). False when it is no FTP URL.
bool ParseFolderUrl(char const* dir_url, quarlo::FtpFolder& folder) {
    if (dir_url == nullptr) return false;
    CURLU* u = curl_url();
    if (u == nullptr) return false;
    bool ok = curl_url_set(u, CURLUPART_URL, dir_url, 0) == CURLUE_OK;
    char* scheme = nullptr;
    ok = ok && curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
         (std::strcmp(scheme, "ftp") == 0 || std::strcmp(scheme, "ftps") == 0);
    curl_free(scheme);
    for (auto [part, out] : {std::pair{CURLUPART_USER, &folder.user}, std::pair{CURLUPART_PASSWORD, &folder.password}}) {
        char* text = nullptr;
        if (ok && curl_url_get(u, part, &text, CURLU_URLDECODE) == CURLUE_OK && text != nullptr) *out = text;
        curl_free(text);
        curl_url_set(u, part, nullptr, 0);
    }
    char* url = nullptr;
    ok = ok && curl_url_get(u, CURLUPART_URL, &url, 0) == CURLUE_OK;
    if (ok) folder.url = url;
    curl_free(url);
    curl_url_cleanup(u);
    return ok;
}

}  // namespace

namespace quarlo {

bool is_plain_name(std::string const& text) {
    if (text.empty() || text == "." || text == "..") return false;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
    }
    return true;
}

int ftp_upload_file(char const* localPath, char const* name, FtpFolder const& folder,
                    std::function<bool()> const& abort) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        FTP_ERROR_LINE();
        return 1;
    }
    FILE* file = fopen_utf8(localPath, "rb");
    if (file == nullptr) {
        curl_easy_cleanup(curl);
        return 2;
    }
    int result = 3;
    if (name != nullptr && is_plain_name(name)) {
        result = Upload(curl, file, nullptr, name, folder, abort);
    } else {
        log("FTP upload refused: the file name is not one plain path component");
    }
    curl_easy_cleanup(curl);
    fclose(file);
    if (result != 0) FTP_ERROR_LINE();
    return result;
}

int ftp_upload_data(unsigned char const* data, int length, char const* name, FtpFolder const& folder,
                    std::function<bool()> const& abort) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        FTP_ERROR_LINE();
        return 1;
    }
    int result = 3;
    if (name == nullptr || !is_plain_name(name)) {
        log("FTP upload refused: the file name is not one plain path component");
    } else if (length < 0 || (data == nullptr && length > 0)) {
        log("FTP upload refused: no data for %d bytes", length);
    } else {
        MemoryBody body{data, static_cast<size_t>(length), 0};
        result = Upload(curl, nullptr, &body, name, folder, abort);
    }
    curl_easy_cleanup(curl);
    if (result != 0) FTP_ERROR_LINE();
    return result;
}

}  // namespace quarlo

int FTPUpload(char const* localPath, char const* name, char const* dirUrl) {
    quarlo::FtpFolder folder;
    if (!ParseFolderUrl(dirUrl, folder)) {
        // Still 2 for a missing local file, as callers expect.
        if (!quarlo::is_readable(localPath)) return 2;
        log("FTP upload refused: the folder is no ftp:// URL");
        FTP_ERROR_LINE();
        return 3;
    }
    return quarlo::ftp_upload_file(localPath, name, folder);
}

int FTPUploadData(unsigned char const* data, int length, char const* name, char const* dirUrl) {
    quarlo::FtpFolder folder;
    if (!ParseFolderUrl(dirUrl, folder)) {
        log("FTP upload refused: the folder is no ftp:// URL");
        FTP_ERROR_LINE();
        return 3;
    }
    return quarlo::ftp_upload_data(data, length, name, folder);
}
