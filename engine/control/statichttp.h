// Static files of the local control interface: "/static/<name>" serves the
// file <name> below the static root (the working directory unless given).
#pragma once

#include <string>

#include "graph/graph.h"

class StaticHTTP : public WebRequestHandler {
public:
    // root: the folder files are served from; empty for the working
    // directory at the time of each request.
    explicit StaticHTTP(std::string root = std::string());
    ~StaticHTTP() override;

    // Writes the file with its content type and leaves the result null; a
    // missing file, or a name that leaves the root ("..", a leading "/", a
    // link pointing outside), is 404 {"msg": "Not found", "error": 404}.
    // The bare "/static" raises std::out_of_range.
    int HandleRequest(WebRequest& request) override;

    // The content type the reply names for a request path.
    static char const* ContentType(std::string const& path);

private:
    std::string root_;
};
