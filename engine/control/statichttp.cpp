// Static files: the name is checked twice, once as text (no "..", not
// absolute) and once on disk (its real path lies inside the root's real
// path), so that neither a climbing name nor a link can reach other files.
#include "control/statichttp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "control/mg_server.h"
#include "control/webrequest.h"
#include "core/exception.h"
#include "core/quarloxplat.h"

namespace {

bool statichttp_ends_with(std::string const& s, char const* tail) {
    size_t const n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// True when a segment of the name is "..".
bool statichttp_climbs(std::string const& name) {
    size_t at = 0;
    while (at <= name.size()) {
        size_t end = name.find('/', at);
        if (end == std::string::npos) end = name.size();
        if (name.compare(at, end - at, "..") == 0 && end - at == 2) return true;
        at = end + 1;
    }
    return false;
}

std::string statichttp_realpath(std::string const& path) {
    char buf[PATH_MAX];
    if (realpath(path.c_str(), buf) == nullptr) return std::string();
    return buf;
}

int statichttp_not_found(WebRequest& request) {
    request.result["msg"] = "Not found";
    request.result["error"] = 404;
    return 404;
}

}  // namespace

StaticHTTP::StaticHTTP(std::string root) : WebRequestHandler("static"), root_(std::move(root)) {}

StaticHTTP::~StaticHTTP() = default;

char const* StaticHTTP::ContentType(std::string const& path) {
    if (statichttp_ends_with(path, ".html")) return "text/html";
    if (statichttp_ends_with(path, ".js")) return "text/javascript";
    if (statichttp_ends_with(path, ".css")) return "text/css";
    if (statichttp_ends_with(path, ".png")) return "image/png";
    if (statichttp_ends_with(path, ".jpg")) return "image/jpeg";
    return "text/plain";
}

int StaticHTTP::HandleRequest(WebRequest& request) {
    if (request.path.size() < 8) throw std::out_of_range("static file name missing in " + request.path);
    std::string const name = request.path.substr(8);
    if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos || statichttp_climbs(name)) {
        log("Static file refused: '%s'", name.c_str());
        return statichttp_not_found(request);
    }
    std::string const root = statichttp_realpath(root_.empty() ? "." : root_);
    std::string const file = statichttp_realpath(root + "/" + name);
    if (root.empty() || file.empty() || file.compare(0, root.size(), root) != 0 ||
        (file.size() > root.size() && file[root.size()] != '/' && root != "/")) {
        return statichttp_not_found(request);
    }
    // A plain file only: a FIFO would hold the worker until someone writes to it.
    int const fd = quarlo::open_plain_file(AT_FDCWD, file.c_str(), false);
    if (fd < 0) return statichttp_not_found(request);
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        close(fd);
        return statichttp_not_found(request);
    }
    long long const size = static_cast<long long>(st.st_size);
    mg_printf(request.connection, "HTTP/1.1 200 Ok\r\nConnection: close\r\nCache: no-cache\r\nContent-type: %s\r\nContent-length: %lld\r\n\r\n",
              ContentType(request.path), size);
    // The server sends the file itself (a file that grows meanwhile is cut
    // at the announced length); no worker waits for the client.
    if (size > 0) mg_send_file(request.connection, fd, 0, size);
    close(fd);
    request.result = Json::Value();
    return 200;
}
