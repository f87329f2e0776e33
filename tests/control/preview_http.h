// One web request handler served on the embedded HTTP server, fetched with
// curl, which also saves the body (a reply the handler wrote itself is read
// by its length, and nothing follows it on the connection).
#pragma once

#include <json/value.h>
#include <json/writer.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "control/webrequest.h"
#include "graph/graph.h"
#include "mg_test_support.h"
#include "ws_test_support.h"

namespace previewtest {

// The handler on the embedded server, as the control interface would call
// it; the result starts as {"error": 1}, and cors stands for the header lines
// the interface grants an allowed origin.
class HandlerServer {
public:
    explicit HandlerServer(WebRequestHandler* handler, std::string cors = "")
        : server_([handler, cors](WebRequest& r) {
              r.result["error"] = 1;
              r.corsHeader = cors;
              try {
                  return handler->HandleRequest(r);
              } catch (std::exception const& e) {
                  r.result["msg"] = e.what();
                  return 400;
              }
          },
                  {}, true) {}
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

// Several requests made one after the other by one curl process, each given
// as curl's arguments ending with the URL. The first body is saved to
// body_path, the others to body_path followed by "." and their index.
inline std::vector<Reply> fetch_each(std::vector<std::vector<std::string>> transfers, std::string const& body_path) {
    std::vector<std::string> bodies;
    for (size_t i = 0; i < transfers.size(); ++i) {
        bodies.push_back(i == 0 ? body_path : body_path + "." + std::to_string(i));
        std::remove(bodies[i].c_str());
        std::remove((bodies[i] + ".head").c_str());
        transfers[i].insert(transfers[i].begin(),
                            {"-o", bodies[i], "-D", bodies[i] + ".head", "-w", "%{http_code} %{content_type}"});
    }
    std::vector<mgtest::Run> const runs = mgtest::curl_each(transfers);
    std::vector<Reply> replies;
    for (size_t i = 0; i < runs.size(); ++i) {
        Reply out;
        std::istringstream w(runs[i].out);
        w >> out.status;
        std::getline(w >> std::ws, out.content_type);
        std::string const head_path = bodies[i] + ".head";
        std::ifstream h(head_path, std::ios::binary);
        out.headers.assign(std::istreambuf_iterator<char>(h), {});
        std::ifstream b(bodies[i], std::ios::binary);
        out.body.assign(std::istreambuf_iterator<char>(b), {});
        std::remove(head_path.c_str());
        replies.push_back(std::move(out));
    }
    return replies;
}

// One request; extra: curl's arguments before the URL.
inline Reply fetch(std::string const& url, std::string const& body_path, std::vector<std::string> extra = {}) {
    extra.push_back(url);
    return fetch_each({extra}, body_path).at(0);
}

}  // namespace previewtest
