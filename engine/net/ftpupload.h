// FTP upload of one file or memory block: stored under a temporary name and
// moved to its final name once complete, so readers never see a partial file.
#pragma once

#include <functional>
#include <string>

extern "C" {
// dirUrl: "ftp://[user[:password]@]host[:port]/folder/" ending with "/";
// credentials in it are handed to the FTP login, never sent in a path.
// name: one path component. 0 stored; 1 no transfer handle; 2 (FTPUpload
// only) the local file cannot be read; 3 the transfer, a rename or the
// arguments failed. Missing folders are created; TLS is used when offered.
int FTPUpload(char const* localPath, char const* name, char const* dirUrl);
int FTPUploadData(unsigned char const* data, int length, char const* name, char const* dirUrl);
}

namespace quarlo {

// Whether text is one plain path component: not empty, not "." or "..",
// without "/", "\" or control characters.
bool is_plain_name(std::string const& text);

// An FTP folder: its URL without credentials ("ftp://host[:port]/path/",
// path parts already escaped) and the login.
struct FtpFolder {
    std::string url;
    std::string user;
    std::string password;
};

// The uploads above for a folder whose login is given apart from its URL.
// abort, when set, is asked all through the upload: true ends it (3).
int ftp_upload_file(char const* localPath, char const* name, FtpFolder const& folder,
                    std::function<bool()> const& abort = {});
int ftp_upload_data(unsigned char const* data, int length, char const* name, FtpFolder const& folder,
                    std::function<bool()> const& abort = {});

}  // namespace quarlo
