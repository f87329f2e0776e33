// One web request handler served on the embedded HTTP server, fetched with
// curl, which also saves the body (a reply the handler wrote itself is read
// by its length; the test server's own empty reply after it is ignored).
#pragma once

#include <json/value.h>
#include <json/writer.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "control/webrequest.h"
#include "graph/graph.h"
#include "mg_test_support.h"
#include "ws_test_support.h"

namespace previewtest {

// The handler on the embedded server, as the control interface would call
// it; the result starts as {"error": 1}.
class HandlerServer {
public:
    explicit HandlerServer(WebRequestHandler* handler)
        : server_([handler](WebRequest& r) {
              r.result["error"] = 1;
              try {
                  return handler->HandleRequest(r);
              } catch (std::exception const& e) {
                  r.result["msg"] = e.what();
                  return 400;
              }
          }) {}
    bool ok() const { return server_.ok(); }
    std::string url(std::string const& path) const {
        return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
    }

private:
    wstest::RequestServer server_;
};

// A reply fetched with curl: status, headers (lower-case names as sent) and
// the body, saved to body_path.
struct Reply {
    int status = 0;
    std::string headers;
    std::string body;
    std::string content_type;
};

inline Reply fetch(std::string const& url, std::string const& body_path, std::string const& extra = "") {
    std::string const head_path = body_path + ".head";
    std::remove(body_path.c_str());
    std::remove(head_path.c_str());
    mgtest::Run const r =
        mgtest::run("curl -s " + extra + " -o '" + body_path + "' -D '" + head_path + "' -w '%{http_code} %{content_type}' '" + url + "'");
    Reply out;
    std::istringstream w(r.out);
    w >> out.status;
    std::getline(w >> std::ws, out.content_type);
    std::ifstream h(head_path, std::ios::binary);
    out.headers.assign(std::istreambuf_iterator<char>(h), {});
    std::ifstream b(body_path, std::ios::binary);
    out.body.assign(std::istreambuf_iterator<char>(b), {});
    std::remove(head_path.c_str());
    return out;
}

}  // namespace previewtest
