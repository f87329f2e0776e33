// What the embedded HTTP server answers itself when the callback declines a
// request: static files with ranges and conditional requests, index files and
// directory listings, server-side includes, PUT and DELETE behind a passwords
// file, and the passwords-file helper.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "control/mg_internal.h"
#include "control/mg_parse.h"
#include "control/mg_server.h"
#include "core/quarloxplat.h"

namespace mg_server {

namespace {

// Turns a request whose path is already worked out into a reply from the file system.
// handle_builtin is the entry: it sends PUT and DELETE through the passwords check, and then for
// other methods picks the directory listing, the server-side include page or the plain file. Paths
// of the request pass mg_files_inside_root before they are opened, listed or changed, so a new
// branch must come after that test. The helpers share the connection: they set
// request_info.status_code and add body bytes to bytes_sent, and a reply sent without a length
// sets close_after, since the close marks its end. mg_modify_passwords_file stands apart and needs
// no connection.
struct MimeEntry {
    char const* suffix;
    char const* type;
};

// Each suffix carries its dot and none is listed twice, so at most one entry fits a path and the
// order is free: "a.shtml" does not end with ".html", and "a.tar.gz" is found under ".gz".
MimeEntry const kMimeTypes[] = {
    {".html", "text/html"},
    {".htm", "text/html"},
    {".shtm", "text/html"},
    {".shtml", "text/html"},
    {".css", "text/css"},
    {".js", "application/x-javascript"},
    {".ico", "image/x-icon"},
    {".gif", "image/gif"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".torrent", "application/x-bittorrent"},
    {".wav", "audio/x-wav"},
    {".mp3", "audio/x-mp3"},
    {".mid", "audio/mid"},
    {".m3u", "audio/x-mpegurl"},
    {".ram", "audio/x-pn-realaudio"},
    {".xml", "text/xml"},
    {".xslt", "application/xml"},
    {".ra", "audio/x-pn-realaudio"},
    {".doc", "application/msword"},
    {".exe", "application/octet-stream"},
    {".zip", "application/x-zip-compressed"},
    {".xls", "application/excel"},
    {".tgz", "application/x-tar-gz"},
    {".tar", "application/x-tar"},
    {".gz", "application/x-gunzip"},
    {".arj", "application/x-arj-compressed"},
    {".rar", "application/x-arj-compressed"},
    {".rtf", "application/rtf"},
    {".pdf", "application/pdf"},
    {".swf", "application/x-shockwave-flash"},
    {".mpg", "video/mpeg"},
    {".mpeg", "video/mpeg"},
    {".asf", "video/x-ms-asf"},
    {".avi", "video/x-msvideo"},
    {".bmp", "image/bmp"},
};

// Compares the tail of the path without regard to case, so "A.HTML" ends with ".html". The length
// test comes first because the pointer arithmetic would otherwise start before the string. An
// empty suffix matches every path, so callers must keep empty entries out where that matters.
bool mg_files_ends_with(std::string const& path, std::string const& suffix) {
    return suffix.size() <= path.size() &&
           strcasecmp(path.c_str() + path.size() - suffix.size(), suffix.c_str()) == 0;
}

// True when the path ends with one of the comma list's suffixes.
bool mg_files_match_suffix(char const* list, std::string const& path) {
    for (std::string const& entry : split_list(list)) {
        if (mg_files_ends_with(path, entry)) return true;
    }
    return false;
}

// The configured "suffix=type" entries are tried before the built-in table, so they can override
// it. A name that fits neither is sent as text/plain.
std::string mg_files_mime_type(mg_connection* conn, std::string const& path) {
    for (std::string const& entry : split_list(option(conn->ctx, EXTRA_MIME_TYPES))) {
        size_t const eq = entry.find('=');
        // An entry without "=" is passed over, and so is one that starts with it: its empty suffix
        // would match every path and give all files that type.
        if (eq != std::string::npos && eq > 0 && mg_files_ends_with(path, entry.substr(0, eq))) {
            return entry.substr(eq + 1);
        }
    }
    for (MimeEntry const& m : kMimeTypes) {
        if (mg_files_ends_with(path, m.suffix)) return m.type;
    }
    return "text/plain";
}

// HTTP dates are GMT whatever the machine's zone.
std::string mg_files_http_date(time_t t) {
    char text[64];
    // gmtime_r fills a caller's struct, where gmtime would share one static buffer between the
    // worker threads.
    struct tm tm_utc{};
    gmtime_r(&t, &tm_utc);
    strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S GMT", &tm_utc);
    return text;
}

// Gives 0 to 11, as tm_mon counts months, and -1 for an unknown name. The comparison is
// case-sensitive: "Nov" gives 10, "nov" gives -1.
int mg_files_month(char const* name) {
    static char const* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; ++i) {
        if (strcmp(name, months[i]) == 0) return i;
    }
    return -1;
}

// The If-Modified-Since value in one of the four layouts, -1 when none fits.
time_t mg_files_parse_date(char const* text) {
    char month[4] = "";
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    // Each attempt must fill all six fields to count; a failed one may leave some of them changed,
    // but the next that fits overwrites them all. "Sun, 06 Nov 1994 08:49:37 GMT" fails the first
    // two layouts and fits the third, where %*3s skips the weekday. The zone at the end is not
    // read.
    if (!(sscanf(text, "%d/%3s/%d %d:%d:%d", &day, month, &year, &hour, &minute, &second) == 6 ||
          sscanf(text, "%d %3s %d %d:%d:%d", &day, month, &year, &hour, &minute, &second) == 6 ||
          sscanf(text, "%*3s, %d %3s %d %d:%d:%d", &day, month, &year, &hour, &minute, &second) == 6 ||
          sscanf(text, "%d-%3s-%d %d:%d:%d", &day, month, &year, &hour, &minute, &second) == 6)) {
        return -1;
    }
    int const mon = mg_files_month(month);
    // Second 60 is let through for a leap second. The day is held to 1 to 31 whatever the month;
    // timegm carries a surplus over, so 31 Feb becomes a day in March.
    if (mon < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || year < 0) return -1;
    // Two-digit years turn at 69: 69 becomes 2069, 70 becomes 1970 and 94 becomes 1994. Years from
    // 100 up are taken as written.
    if (year <= 69) {
        year += 2000;
    } else if (year <= 99) {
        year += 1900;
    }
    struct tm tm_date{};
    tm_date.tm_year = year - 1900;
    tm_date.tm_mon = mon;
    tm_date.tm_mday = day;
    tm_date.tm_hour = hour;
    tm_date.tm_min = minute;
    tm_date.tm_sec = second;
    // timegm reads the fields as UTC; mktime would shift the result by the machine's zone and
    // spoil the comparison with st_mtime.
    return timegm(&tm_date);
}

// True when the path, every link resolved, stays inside the folder `root`.
// A path that does not exist yet is judged by the nearest folder above it
// that does; a link that leads nowhere is never inside.
bool mg_files_inside(std::string const& root, std::string const& path) {
    char resolved_root[PATH_MAX];
    if (root.empty() || realpath(root.c_str(), resolved_root) == nullptr) return false;
    std::string existing = path;
    struct stat st{};
    while (lstat(existing.c_str(), &st) != 0) {
        // Just "not there" may move the search upward. Another error, such as a folder that may
        // not be searched, leaves the place unknown and is answered with false.
        if (errno != ENOENT && errno != ENOTDIR) return false;
        size_t const slash = existing.find_last_of('/');
        if (slash == std::string::npos || slash == 0) return false;
        existing.resize(slash);
    }
    char resolved[PATH_MAX];
    if (realpath(existing.c_str(), resolved) == nullptr) return false;
    size_t const n = strlen(resolved_root);
    if (n == 1) return true;  // the root is "/"
    // The character after the prefix must end the path or begin a new component. With root /www,
    // /www and /www/a pass, while /www2/a shares the first four characters but has "2" at that
    // place and is refused.
    return strncmp(resolved, resolved_root, n) == 0 && (resolved[n] == '\0' || resolved[n] == '/');
}

bool mg_files_inside_root(mg_connection* conn, std::string const& path) { return mg_files_inside(conn->root, path); }

// A file of the root opened only when it is a plain file: a FIFO would hold
// the worker until someone opened its other end, and a written file linked
// from elsewhere (a hard link) would be changed there too. Links inside the
// root were checked already: a symbolic one is followed for reading.
FILE* mg_files_open(std::string const& path, bool write) {
    int fd = -1;
    if (write) {
        fd = quarlo::open_plain_file(AT_FDCWD, path.c_str(), true, 0644);
    } else {
        // O_NONBLOCK keeps the open of a FIFO from waiting. The type is then checked with fstat on
        // the open descriptor, so it is the very file to be read that is judged, and F_SETFL takes
        // the non-blocking mode off again.
        fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        struct stat st {};
        if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, O_RDONLY) != 0)) {
            close(fd);
            fd = -1;
            // close may change errno, and callers print it with strerror, so it is set after the
            // close to give a refused file a definite reason.
            errno = EINVAL;
        }
    }
    FILE* fp = fd >= 0 ? fdopen(fd, write ? "w" : "r") : nullptr;
    // fdopen takes the descriptor over only when it succeeds; on failure it is still ours to
    // close.
    if (fp == nullptr && fd >= 0) close(fd);
    return fp;
}

void mg_files_send_forbidden(mg_connection* conn) {
    send_http_error(conn, 403, "Forbidden", "%s", "Access Forbidden");
}

// The explicit zero length tells the client that no body follows, so the connection can serve
// another request. bytes_sent is left alone, as there is no body to count.
void mg_files_send_bodiless(mg_connection* conn, int status, char const* reason) {
    conn->request_info.status_code = status;
    mg_printf(conn, "HTTP/1.1 %d %s\r\nContent-Length: 0\r\n\r\n", status, reason);
}

// Copies `len` bytes of the open file to the client.
void mg_files_send_data(mg_connection* conn, FILE* fp, int64_t len) {
    // A stretch of known length is handed over as it is: the file itself
    // is sent, nothing copied (an included file's length is not known).
    off_t const at = len != INT64_MAX ? ftello(fp) : -1;
    // ftello gives the place where the caller's fseeko left the stream, so a ranged reply starts
    // at its first byte. If the position cannot be told, at is -1 and the copying loop below does
    // the work.
    if (at >= 0) {
        conn->bytes_sent += push_file(conn, fileno(fp), at, len);
        return;
    }
    char buf[8192];
    while (len > 0) {
        // Asks for no more than is left, so the client does not get bytes beyond the announced
        // Content-Length: with len 10000 the reads are 8192 and then 1808.
        size_t const want = static_cast<size_t>(std::min<int64_t>(len, sizeof(buf)));
        size_t const n = fread(buf, 1, want, fp);
        if (n == 0) break;
        int const sent = mg_write(conn, buf, n);
        conn->bytes_sent += sent;
        // A short write means the client is not taking the data any more, so the rest of the file
        // is not read.
        if (sent != static_cast<int>(n)) break;
        len -= static_cast<int64_t>(n);
    }
}

// st must describe the same file as path: the size, the dates, the Etag and the range limits are
// all taken from it, not from the opened file. Every way out after the open has to close fp.
void mg_files_send_file(mg_connection* conn, std::string const& path, struct stat const& st) {
    mg_request_info* ri = &conn->request_info;
    if (char const* ims = mg_get_header(conn, "If-Modified-Since")) {
        time_t const since = mg_files_parse_date(ims);
        // A date that could not be read is -1 and counts as no condition, so the whole file is
        // sent. An equal time means unchanged, since Last-Modified gives the client this same
        // mtime in whole seconds.
        if (since >= 0 && since >= st.st_mtime) {
            mg_files_send_bodiless(conn, 304, "Not Modified");
            return;
        }
    }
    std::string const type = mg_files_mime_type(conn, path);
    FILE* fp = mg_files_open(path, false);
    if (fp == nullptr) {
        send_http_error(conn, 500, "Internal Server Error", "fopen(%s): %s", path.c_str(), strerror(errno));
        return;
    }
    int64_t const size = st.st_size;
    int64_t first = 0;
    int64_t last = size - 1;
    int status = 200;
    char const* reason = "OK";
    char range_line[128] = "";
    char const* range = mg_get_header(conn, "Range");
    long long r0 = 0, r1 = 0;
    // parsed is the number of bounds read: 2 for "bytes=0-99", 1 for "bytes=100-". The suffix form
    // "bytes=-500" reads as r0 = -500, fails the test below and gets the whole file with status
    // 200; so does a range whose end lies before its start.
    int const parsed = range != nullptr ? sscanf(range, "bytes=%lld-%lld", &r0, &r1) : 0;
    if (parsed > 0 && r0 >= 0 && (parsed == 1 || r1 >= r0)) {
        // For an empty file this holds for every start, so a range on it gets 416 and the
        // arithmetic below never sees a negative last.
        if (r0 >= size) {
            // Nothing of the file lies in the range.
            fclose(fp);
            conn->request_info.status_code = 416;
            mg_printf(conn, "HTTP/1.1 416 Requested Range Not Satisfiable\r\nContent-Range: bytes */%lld\r\n"
                      "Content-Length: 0\r\n\r\n", static_cast<long long>(size));
            return;
        }
        first = r0;
        // An end beyond the file is cut to its last byte. With size 1000, "bytes=200-5000" gives
        // first 200, last 999, a length of 800 and "Content-Range: bytes 200-999/1000".
        last = parsed == 2 ? std::min<int64_t>(r1, size - 1) : size - 1;
        status = 206;
        reason = "Partial Content";
        snprintf(range_line, sizeof(range_line), "Content-Range: bytes %lld-%lld/%lld\r\n",
                 static_cast<long long>(first), static_cast<long long>(last), static_cast<long long>(size));
        // Sets the position from which mg_files_send_data reads; it gets just a length, no offset.
        fseeko(fp, first, SEEK_SET);
    }
    int64_t const length = size > 0 ? last - first + 1 : 0;
    char etag[64];
    // The tag changes when the modification time or the size does: mtime 1000 and size 255 give
    // "3e8.ff".
    snprintf(etag, sizeof(etag), "%lx.%lx", static_cast<unsigned long>(st.st_mtime), static_cast<unsigned long>(size));
    ri->status_code = status;
    // range_line is either empty or a full header with its own line end, so the "\r\n" after it
    // closes the header block in both cases.
    mg_printf(conn,
              "HTTP/1.1 %d %s\r\nDate: %s\r\nLast-Modified: %s\r\nEtag: \"%s\"\r\nContent-Type: %.*s\r\n"
              "Content-Length: %lld\r\nConnection: %s\r\nAccept-Ranges: bytes\r\n%s\r\n",
              status, reason, mg_files_http_date(time(nullptr)).c_str(), mg_files_http_date(st.st_mtime).c_str(),
              etag, static_cast<int>(type.size()), type.c_str(), static_cast<long long>(length),
              should_keep_alive(conn) ? "keep-alive" : "close", range_line);
    // HEAD gets the same headers, with the length a GET would have, but no body.
    if (strcmp(ri->method, "HEAD") != 0) mg_files_send_data(conn, fp, length);
    fclose(fp);
}

// One row of a listing. An entry whose stat fails, such as a dangling link, keeps the zeros it was
// made with and is shown as a file of size 0 dated at the epoch.
struct DirEntry {
    std::string name;
    bool is_dir;
    int64_t size;
    time_t mtime;
};

// Units are powers of 1024 with one decimal: 1023 gives "1023", 1024 gives "1.0k" and 1536 gives
// "1.5k". Directories are told apart first, as their st_size says nothing about their contents.
std::string mg_files_size_text(DirEntry const& e) {
    char text[64];
    double const size = static_cast<double>(e.size);
    if (e.is_dir) {
        snprintf(text, sizeof(text), "%s", "[DIRECTORY]");
    } else if (e.size < 1024) {
        snprintf(text, sizeof(text), "%d", static_cast<int>(e.size));
    } else if (e.size < 1024 * 1024) {
        snprintf(text, sizeof(text), "%.1fk", size / 1024.0);
    } else if (e.size < 1024 * 1024 * 1024) {
        snprintf(text, sizeof(text), "%.1fM", size / 1048576.0);
    } else {
        snprintf(text, sizeof(text), "%.1fG", size / 1073741824.0);
    }
    return text;
}

// Makes a name fit for an href: bytes other than alphanumerics and the kept marks become %xx, so
// "a b?" gives "a%20b%3f" and the "?" cannot start a query. c is unsigned, since isalnum must not
// get a negative value and %02x must print two digits for bytes from 0x80 up.
std::string mg_files_escape(std::string const& name) {
    static char const* const keep = "._-$,;~()";
    std::string out;
    for (unsigned char c : name) {
        if (isalnum(c) || strchr(keep, c) != nullptr) {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            snprintf(hex, sizeof(hex), "%%%02x", c);
            out += hex;
        }
    }
    return out;
}

// Text of a name for the page: no markup of a file's name reaches the browser.
std::string mg_files_html(std::string const& text) {
    // The ampersand is replaced too, so a name that holds the text "&lt;" is shown as written. The
    // double quote matters because the URI also stands inside a quoted href.
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// Expects dir without a trailing slash and a request URI that ends with one, because the links are
// the URI with the name appended; handle_builtin sees to both. The entries are gathered and sorted
// before the headers go out.
void mg_files_list_directory(mg_connection* conn, std::string const& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        send_http_error(conn, 500, "Cannot open directory", "Error: opendir(%s): %s", dir.c_str(), strerror(errno));
        return;
    }
    std::vector<DirEntry> entries;
    while (dirent* de = readdir(d)) {
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0 || strcmp(de->d_name, ".htpasswd") == 0) {
            continue;
        }
        DirEntry e{de->d_name, false, 0, 0};
        struct stat st{};
        // stat follows links, so a link to a folder is listed and sorted as a folder.
        if (stat((dir + "/" + e.name).c_str(), &st) == 0) {
            e.is_dir = S_ISDIR(st.st_mode);
            e.size = st.st_size;
            e.mtime = st.st_mtime;
        }
        entries.push_back(e);
    }
    closedir(d);
    char const* query = conn->request_info.query_string;
    // The query's first letter picks the column and the second the direction: "sd" is size
    // descending, "sa" size ascending. With no query, or an unknown first letter, names are
    // compared.
    char const order = query != nullptr && query[0] != '\0' ? query[0] : 'n';
    bool const reverse = query != nullptr && query[0] != '\0' && query[1] == 'd';
    std::stable_sort(entries.begin(), entries.end(), [&](DirEntry const& a, DirEntry const& b) {
        // Folders come first in both directions because this test is made before reverse is looked
        // at. Equal entries must compare false both ways, as the strict < and > below do; <= would
        // break the sort's contract.
        if (a.is_dir != b.is_dir) return a.is_dir;
        int cmp;
        if (order == 'd') {
            cmp = a.mtime < b.mtime ? -1 : a.mtime > b.mtime ? 1 : 0;
        } else if (order == 's') {
            cmp = a.size < b.size ? -1 : a.size > b.size ? 1 : 0;
        } else {
            cmp = strcmp(a.name.c_str(), b.name.c_str());
        }
        return reverse ? cmp > 0 : cmp < 0;
    });
    conn->request_info.status_code = 200;
    // The page goes out without a Content-Length, so the client knows its end just by the close,
    // as the Connection header announces.
    conn->close_after = true;
    mg_printf(conn, "%s", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\n\r\n");
    std::string const uri = mg_files_html(conn->request_info.uri);
    // The headings link to the opposite of the present direction, so a second click on a column
    // turns it round.
    char const sort = reverse ? 'a' : 'd';
    std::string page = "<html><head><title>Index of " + uri +
                       "</title><style>th {text-align: left;}</style></head><body><h1>Index of " + uri +
                       "</h1><pre><table cellpadding=\"0\"><tr><th><a href=\"?n" + sort +
                       "\">Name</a></th><th><a href=\"?d" + sort + "\">Modified</a></th><th><a href=\"?s" + sort +
                       "\">Size</a></th></tr><tr><td colspan=\"3\"><hr></td></tr>";
    page += "<tr><td><a href=\"" + uri + "..\">Parent directory</a></td><td>&nbsp;-</td><td>&nbsp;&nbsp;-</td></tr>\n";
    for (DirEntry const& e : entries) {
        char date[64] = "";
        struct tm tm_local{};
        localtime_r(&e.mtime, &tm_local);
        strftime(date, sizeof(date), "%d-%b-%Y %H:%M", &tm_local);
        char const* slash = e.is_dir ? "/" : "";
        page += "<tr><td><a href=\"" + uri + mg_files_escape(e.name) + slash + "\">" + mg_files_html(e.name) + slash +
                "</a></td><td>&nbsp;" + date + "</td><td>&nbsp;&nbsp;" + mg_files_size_text(e) + "</td></tr>\n";
    }
    page += "</table></body></html>";
    conn->bytes_sent += mg_write(conn, page.data(), page.size());
}

// A reply (411, 417) when the request's body cannot be taken; checked before
// anything is opened, so that a refused upload leaves the old file whole.
bool mg_files_refuse_body(mg_connection* conn) {
    // A negative content_len stands for a body without a stated length; the copying loop needs the
    // length to know when to stop.
    if (conn->content_len < 0) {
        send_http_error(conn, 411, "Length Required", "%s", "");
        return true;
    }
    char const* expect = mg_get_header(conn, "Expect");
    if (expect != nullptr && strcasecmp(expect, "100-continue") != 0) {
        send_http_error(conn, 417, "Expectation Failed", "%s", "");
        return true;
    }
    return false;
}

// Copies the request body into the file (mg_read answers a "100 Continue"
// first); false (after a reply) when it did not all arrive.
bool mg_files_forward_body(mg_connection* conn, FILE* fp) {
    char buf[8192];
    // Progress is counted in consumed_content, so the loop depends on mg_read moving it on. A
    // closed connection, a read error or a short write breaks out before the full length.
    while (conn->consumed_content < conn->content_len) {
        int const n = mg_read(conn, buf, sizeof(buf));
        if (n <= 0 || fwrite(buf, 1, static_cast<size_t>(n), fp) != static_cast<size_t>(n)) break;
    }
    // stdio may still hold the last bytes in its buffer, and a full disk can show up just at the
    // flush, so its result is taken before the caller replies with success.
    if (fflush(fp) != 0 || conn->consumed_content < conn->content_len) {
        send_http_error(conn, 577, "Internal Server Error", "%s", "");
        return false;
    }
    return true;
}

// Needs a non-empty path that has already passed the authorization and root checks, since it
// creates folders at once. A path ending in "/" asks for a folder alone and ends without reading a
// body.
void mg_files_put(mg_connection* conn, std::string const& path) {
    struct stat st{};
    // Has to be asked before anything is created: 200 says the target was there already, 201 that
    // it is new.
    int status = stat(path.c_str(), &st) == 0 ? 200 : 201;
    // Every missing folder along the path, the root's own start excluded.
    for (size_t i = 2; i < path.size(); ++i) {
        if (path[i] != '/') continue;
        std::string const dir = path.substr(0, i);
        // mkdir is tried on each prefix and "already there" is accepted: /w/a/f tries /w and then
        // /w/a. For /w/a/ the last slash makes the target folder itself. Folders made before a
        // failure stay.
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            send_http_error(conn, 500, "Internal Server Error", "put_dir(%s): %s", dir.c_str(), strerror(errno));
            return;
        }
    }
    if (path.back() == '/') {
        mg_files_send_bodiless(conn, status, "OK");
        return;
    }
    if (mg_files_refuse_body(conn)) return;
    FILE* fp = mg_files_open(path, true);
    if (fp == nullptr) {
        send_http_error(conn, 500, "Internal Server Error", "fopen(%s): %s", path.c_str(), strerror(errno));
        return;
    }
    long long r0 = 0, r1 = 0;
    char const* range = mg_get_header(conn, "Content-Range");
    if (range != nullptr && sscanf(range, "bytes=%lld-%lld", &r0, &r1) >= 1 && r0 >= 0) {
        status = 206;
        fseeko(fp, r0, SEEK_SET);
    }
    // On failure mg_files_forward_body has already replied, so a second reply must not follow.
    if (mg_files_forward_body(conn, fp)) mg_files_send_bodiless(conn, status, "OK");
    fclose(fp);
}

// Declared ahead because the two functions call each other: a page includes a file, which may be
// such a page again.
void mg_files_send_ssi(mg_connection* conn, std::string const& path, FILE* fp, int level);

// True when the page holds an "exec" directive; the file is read from its
// start and left there again.
bool mg_files_ssi_has_exec(FILE* fp) {
    static char const kExec[] = "<!--#exec";
    size_t const n = sizeof(kExec) - 1;
    std::string window;
    char buf[4096];
    size_t got;
    bool found = false;
    rewind(fp);
    while (!found && (got = fread(buf, 1, sizeof(buf), fp)) > 0) {
        window.append(buf, got);
        found = window.find(kExec) != std::string::npos;
        // Keeps the last 9 characters, the length of the marker, so "<!--#e" at the end of one
        // read and "xec" at the start of the next are still found together, while the window stays
        // small.
        if (window.size() > n) window.erase(0, window.size() - n);  // a directive across two reads
    }
    rewind(fp);
    return found;
}

// tag is the text after the word "include". Its form decides the base folder: virtual= starts at
// the document root, a bare quoted name at the folder of the including page. On failure it logs
// and returns, so the page goes on without that piece.
void mg_files_ssi_include(mg_connection* conn, std::string const& ssi, char const* tag, int level) {
    char file[1024] = "";
    std::string target;
    std::string inside_root;  // the folder the target must stay in, links resolved
    char const* root = option(conn->ctx, DOCUMENT_ROOT);
    if (sscanf(tag, " virtual=\"%1023[^\"]\"", file) == 1) {
        // Under the document root, never above it.
        mg_parse::normalize_uri(file);
        // The option may be a comma list; its first folder is the base, so "/www,/alt" gives
        // "/www".
        std::string const r = root != nullptr ? std::string(root).substr(0, strcspn(root, ",")) : std::string();
        target = r + "/" + file;
        inside_root = r;
    } else if (sscanf(tag, " file=\"%1023[^\"]\"", file) == 1) {
        target = file;  // the page's author names a file of the machine on purpose
    } else if (sscanf(tag, " \"%1023[^\"]\"", file) == 1) {
        size_t const slash = ssi.find_last_of('/');
        target = (slash == std::string::npos ? std::string(".") : ssi.substr(0, slash)) + "/" + file;
        inside_root = conn->root;
    } else {
        cry(conn, "Bad SSI #include: [%s]", tag);
        return;
    }
    if (!inside_root.empty() && !mg_files_inside(inside_root, target)) {
        cry(conn, "SSI #include outside the document root: [%s]", tag);
        return;
    }
    FILE* fp = fopen(target.c_str(), "re");
    if (fp == nullptr) {
        cry(conn, "Cannot open SSI #include: [%s]: fopen(%s): %s", tag, target.c_str(), strerror(errno));
        return;
    }
    if (mg_files_match_suffix(option(conn->ctx, SSI_EXTENSIONS), target)) {
        // The level grows with each nesting, which lets mg_files_send_ssi stop a page that
        // includes itself.
        mg_files_send_ssi(conn, target, fp, level + 1);
    } else {
        // INT64_MAX marks the length as unknown, so the data is copied until the end of the file.
        mg_files_send_data(conn, fp, INT64_MAX);
    }
    fclose(fp);
}

void mg_files_send_ssi(mg_connection* conn, std::string const& path, FILE* fp, int level) {
    // The requested page is level 0, so ten nested includes are served and the eleventh is logged
    // and left out. Without the limit, a page including itself would recurse until files or stack
    // ran out.
    if (level > 10) {
        cry(conn, "SSI #include level is too deep (%s)", path.c_str());
        return;
    }
    std::string text;
    std::string tag;
    bool in_tag = false;
    // Sends the plain text gathered so far and empties the buffer; an empty buffer causes no
    // write.
    auto flush = [&]() {
        if (!text.empty()) conn->bytes_sent += mg_write(conn, text.data(), text.size());
        text.clear();
    };
    int c;
    while ((c = getc(fp)) != EOF) {
        if (in_tag) {
            tag += static_cast<char>(c);
            if (c == '>') {
                in_tag = false;
                // Drops the 5 characters of "<!--#" and the closing ">". The two dashes before it
                // stay in the body, as in 'include virtual="/a"--', and do no harm: the scan of
                // the name ends at the quote. The shortest tag, "<!--#>", gives an empty body.
                std::string const body = tag.substr(5, tag.size() - 6);
                if (body.compare(0, 7, "include") == 0) {
                    // The text before the directive must leave first, as the included file writes
                    // straight to the connection and would otherwise appear ahead of it.
                    flush();
                    mg_files_ssi_include(conn, path, body.c_str() + 7, level);
                } else if (body.compare(0, 4, "exec") == 0) {
                    cry(conn, "Bad SSI #exec: [%s]", body.c_str());  // commands are never run
                } else {
                    cry(conn, "%s: unknown SSI command: \"%s\"", path.c_str(), body.c_str());
                }
                tag.clear();
            } else if (tag.size() > 1022) {
                cry(conn, "%s: SSI tag is too large", path.c_str());
                text += tag;
                tag.clear();
                in_tag = false;
            }
            continue;
        }
        text += static_cast<char>(c);
        if (text.size() >= 5 && text.compare(text.size() - 5, 5, "<!--#") == 0) {
            // The marker's characters were already added to the text; they are taken out again so
            // that the browser does not see them.
            text.resize(text.size() - 5);
            tag = "<!--#";
            in_tag = true;
        }
        if (text.size() >= 1024) flush();
    }
    // If the file ends inside a directive, its beginning is sent as plain text; otherwise tag is
    // empty here.
    text += tag;
    flush();
}

}  // namespace

// Order matters here: access is decided before the path is looked at, and the root test comes
// before stat, so a path outside the root gets 403 whether or not it exists.
void handle_builtin(mg_connection* conn, char const* path_text) {
    mg_request_info* ri = &conn->request_info;
    std::string const path(path_text);
    if (path.empty()) {
        send_http_error(conn, 404, "Not Found", "%s", "File not found");
        return;
    }
    bool const put = strcmp(ri->method, "PUT") == 0;
    if (put || strcmp(ri->method, "DELETE") == 0) {
        char const* file = option(conn->ctx, PUT_DELETE_PASSWORDS_FILE);
        FILE* fp = file != nullptr ? fopen(file, "r") : nullptr;
        // Without a passwords file that can be opened, writing is off: allowed stays false and
        // each PUT or DELETE is answered with the authorization request.
        bool const allowed = fp != nullptr && authorize(conn, fp);
        if (fp != nullptr) fclose(fp);
        struct stat lst{};
        if (!allowed) {
            send_authorization_request(conn);
        } else if (!mg_files_inside_root(conn, path)) {
            mg_files_send_forbidden(conn);  // a link would lead the write out of the root
        } else if (put) {
            // lstat looks at the link itself, as remove does: deleting a symbolic link takes away
            // the link and leaves its target. remove also deletes a folder, provided it is empty.
            mg_files_put(conn, path);
        } else if (lstat(path.c_str(), &lst) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
            send_http_error(conn, 404, "Not Found", "%s", "File not found");
        } else if (remove(path.c_str()) == 0) {
            send_http_error(conn, 200, "OK", "%s", "");
        } else {
            send_http_error(conn, 500, "Internal Server Error", "remove(%s): %s", path.c_str(), strerror(errno));
        }
        return;
    }
    if (!mg_files_inside_root(conn, path)) {
        mg_files_send_forbidden(conn);
        return;
    }
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) {
        send_http_error(conn, 404, "Not Found", "%s", "File not found");
        return;
    }
    std::string file = path;
    if (S_ISDIR(st.st_mode)) {
        size_t const uri_len = strlen(ri->uri);
        // Relative links in an index page or listing are resolved against the URI. From "/docs"
        // the link "a.html" would lead to "/a.html", from "/docs/" it leads to "/docs/a.html", so
        // the client is sent to the second form.
        if (uri_len == 0 || ri->uri[uri_len - 1] != '/') {
            ri->status_code = 301;
            mg_printf(conn, "HTTP/1.1 301 Moved Permanently\r\nLocation: %s/\r\nContent-Length: 0\r\n\r\n", ri->uri);
            return;
        }
        // Trailing slashes go so that the joined names below hold a single one; a lone "/" is
        // kept.
        std::string dir = path;
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        bool found = false;
        for (std::string const& name : split_list(option(conn->ctx, INDEX_FILES))) {
            std::string const candidate = dir + "/" + name;
            struct stat ist{};
            // The first name in the option's order that is a plain file wins. The root test is
            // repeated for it, because an index file inside an accepted folder can itself be a
            // link leading out.
            if (!found && candidate.size() < 1024 && stat(candidate.c_str(), &ist) == 0 && S_ISREG(ist.st_mode) &&
                mg_files_inside_root(conn, candidate)) {
                file = candidate;
                // st has to change together with file, or the index page would be sent with the
                // folder's size and date.
                st = ist;
                found = true;
            }
        }
        if (!found) {
            if (strcasecmp(option(conn->ctx, ENABLE_DIRECTORY_LISTING), "yes") != 0) {
                send_http_error(conn, 403, "Directory Listing Denied", "%s", "Directory listing denied");
            } else {
                mg_files_list_directory(conn, dir);
            }
            return;
        }
    }
    // Tested on file, not path, so an index file with such a suffix is refused as well.
    if (mg_files_match_suffix(option(conn->ctx, CGI_EXTENSIONS), file)) {
        // Programs are never run by this server, nor shown as text.
        send_http_error(conn, 501, "Not Implemented", "Method %s is not implemented", ri->method);
    } else if (mg_files_match_suffix(option(conn->ctx, SSI_EXTENSIONS), file)) {
        FILE* fp = mg_files_open(file, false);
        if (fp == nullptr) {
            send_http_error(conn, 500, "Internal Server Error", "fopen(%s): %s", file.c_str(), strerror(errno));
            return;
        }
        // The scan comes before the status line, because a 501 cannot be sent once the 200 has
        // gone out. It covers the requested page; an "exec" in an included page is logged and left
        // out by mg_files_send_ssi.
        if (mg_files_ssi_has_exec(fp)) {
            // Commands are never run by this server: the page is refused
            // whole rather than served without their output.
            fclose(fp);
            send_http_error(conn, 501, "Not Implemented", "%s", "SSI #exec is not supported");
            return;
        }
        ri->status_code = 200;
        mg_printf(conn, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: %s\r\n\r\n", "close");
        mg_files_send_ssi(conn, file, fp, 0);
        fclose(fp);
        conn->close_after = true;  // the reply has no length: only the close ends it
    } else {
        mg_files_send_file(conn, file, st);
    }
}

}  // namespace mg_server

// Adds, changes or, with an empty or null password, removes the entry of a user in a domain;
// returns 1 on success and 0 on failure. The new contents are written to a second file beside the
// old one and renamed over it, so readers see the old file or the new one, not a half-written one.
extern "C" int mg_modify_passwords_file(char const* file, char const* domain, char const* user, char const* password) {
    if (file == nullptr || domain == nullptr || user == nullptr) return 0;
    if (password == nullptr) password = "";
    // The fields are separated by ":" and the file is read by lines.
    if (strpbrk(user, ":\r\n") != nullptr || strpbrk(domain, ":\r\n") != nullptr) return 0;
    std::string const tmp = std::string(file) + ".tmp";
    // Append mode creates a missing file without emptying an existing one, so the read below can
    // open it even for the first user.
    FILE* touch = fopen(file, "a+");
    if (touch == nullptr) return 0;
    fclose(touch);
    FILE* in = fopen(file, "r");
    // A new copy is made 0600, for its owner alone, and the rename carries that mode over to the
    // passwords file.
    int const fd = in != nullptr ? open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
    FILE* out = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (in == nullptr || out == nullptr) {
        if (in != nullptr) fclose(in);
        // When fdopen fails, the descriptor has no stream to close it, so it is closed directly.
        if (fd >= 0 && out == nullptr) close(fd);
        return 0;
    }
    char ha1[33];
    // Stores the MD5 of "user:domain:password" as 32 hex digits and a zero, the HA1 value of HTTP
    // digest authentication, in place of the password. The null pointer ends the argument list.
    mg_md5(ha1, user, ":", domain, ":", password, nullptr);
    bool found = false;
    char line[512];
    while (fgets(line, sizeof(line), in) != nullptr) {
        std::string const text(line, strcspn(line, "\r\n"));
        size_t const c1 = text.find(':');
        size_t const c2 = c1 == std::string::npos ? std::string::npos : text.find(':', c1 + 1);
        // A line with fewer than two colons is no entry and is not copied to the new file.
        if (c2 == std::string::npos) continue;
        // In "bob:site:hash" c1 is 3 and c2 is 8, so the user is the first 3 characters and the
        // domain the 4 from position 4. Both must match: the same user in another domain is kept
        // as it was.
        if (text.substr(0, c1) == user && text.substr(c1 + 1, c2 - c1 - 1) == domain) {
            found = true;
            // A matching line is replaced in its place, or left out when the password is empty,
            // which is how an entry is removed.
            if (password[0] != '\0') fprintf(out, "%s:%s:%s\n", user, domain, ha1);
        } else {
            fprintf(out, "%s\n", text.c_str());
        }
    }
    // Reached with found false when the user is new to the domain; removing an entry that does not
    // exist changes nothing and still succeeds.
    if (!found && password[0] != '\0') fprintf(out, "%s:%s:%s\n", user, domain, ha1);
    fclose(in);
    // Buffered lines may fail to reach the disk just at the close, so the old file is replaced
    // only after fclose reports success; otherwise the copy is removed and the old file stays.
    bool const written = fclose(out) == 0;
    if (!written || rename(tmp.c_str(), file) != 0) {
        remove(tmp.c_str());
        return 0;
    }
    return 1;
}
