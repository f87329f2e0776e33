// One fuzz input for the control interface's decoders: the bytes up to the
// first line feed are a query text, the rest a request body. Both are decoded
// as a request would be, the result is checked, and the parameters go through
// the request signature check. Shared by the libFuzzer target and the corpus
// regression test.
#pragma once

#include <json/value.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "control/web.h"

namespace web_request_fuzz {

inline void require(bool property) {
    if (!property) std::abort();
}

// Every decoded member is a finite number or a text.
inline void require_flat(Json::Value const& params) {
    require(params.isNull() || params.isObject());
    if (!params.isObject()) return;
    for (auto const& name : params.getMemberNames()) {
        Json::Value const& v = params[name];
        require(v.isString() || (v.isDouble() && std::isfinite(v.asDouble())));
    }
}

inline WebComponent& component() {
    static WebComponent* web = [] {
        auto* w = new WebComponent(nullptr, nullptr);
        w->SetStr("api_auth_token", "secret");
        w->SetSignatureClock([] { return static_cast<int64_t>(1700000000) * 1000000; });
        return w;
    }();
    return *web;
}

inline int run_one(uint8_t const* data, size_t size) {
    if (size > 70000) return 0;
    char const* text = reinterpret_cast<char const*>(data);
    char const* split = static_cast<char const*>(memchr(text, '\n', size));
    size_t const queryLength = split != nullptr ? static_cast<size_t>(split - text) : size;
    std::string const query(text, queryLength);
    char const* body = split != nullptr ? split + 1 : text + size;
    size_t const bodyLength = size - (static_cast<size_t>(body - text));

    Json::Value q;
    ParseQueryString(query.data(), query.size(), q);
    require_flat(q);

    WebRequest request;
    // The server hands the query text up to its first NUL.
    WebBodyResult const r = DecodeWebRequestBody(body, bodyLength, query.c_str(), request.params);
    if (!r.ok) {
        require(r.error != nullptr && request.params.isNull());
        return 0;
    }
    require(request.params.isNull() || request.params.isObject());
    request.path = "/pod_start";
    request.result["error"] = 1;
    bool const passed = component().Authenticate(request);
    int const error = request.result["error"].asInt();
    require(passed ? error == 1 : (error >= kWebAuthMissing && error <= kWebAuthReplayed));
    return 0;
}

}  // namespace web_request_fuzz
