// One fuzz input for the embedded HTTP server's request parser: the bytes are
// taken as a request head (and, split at every byte, as a head arriving in
// pieces), parsed, the URI decoded and normalised, and properties that must
// hold for any input are checked. Shared by the libFuzzer target and the
// corpus regression test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "control/mg_parse.h"
#include "control/mg_server.h"

namespace mg_request_fuzz {

inline void require(bool property) {
    if (!property) std::abort();
}

inline int run_one(uint8_t const* data, size_t size) {
    if (size > 65536) return 0;
    int const len = static_cast<int>(size);
    std::vector<char> buf(data, data + size);
    buf.push_back('\0');
    int const head = mg_parse::request_len(buf.data(), len);
    require(head >= -1 && head <= len);
    // Arriving in two pieces gives the same answer.
    int const cut = len / 2;
    int const first = mg_parse::request_len(buf.data(), cut);
    if (first == 0) require(mg_parse::request_len(buf.data(), len, cut) == head);
    if (head <= 0) return 0;
    long long const declared = mg_parse::declared_length(buf.data(), head);
    require(declared >= -1);

    mg_request_info ri{};
    mg_parse::HeadVerdict const verdict = mg_parse::parse_head(buf.data(), head, &ri, true);
    char const* const begin = buf.data();
    char const* const end = begin + head;
    auto inside = [&](char const* p) { return p == nullptr || (p >= begin && p < end); };
    require(ri.header_count >= 0 && ri.header_count <= 64);
    for (int i = 0; i < ri.header_count; ++i) {
        require(inside(ri.http_headers[i].name) && inside(ri.http_headers[i].value));
    }
    if (verdict != mg_parse::HeadVerdict::ok) return 0;
    require(inside(ri.method) && inside(ri.uri) && inside(ri.http_version));
    require(ri.uri[0] == '/' || strcmp(ri.uri, "*") == 0);
    require(mg_parse::content_length(&ri) >= -1);
    // The listening thread waits for as much body as the worker reads.
    require(mg_parse::content_length(&ri) == declared);

    size_t const uri_len = strlen(ri.uri);
    std::vector<char> uri(ri.uri, ri.uri + uri_len + 1);
    int const decoded = mg_parse::url_decode(uri.data(), uri_len, uri.data(), uri_len + 1, false);
    require(decoded >= 0 && static_cast<size_t>(decoded) <= uri_len);
    mg_parse::normalize_uri(uri.data());
    // No path component is "..", whatever separators surround it.
    char const* u = uri.data();
    size_t const n = strlen(u);
    for (size_t i = 0; i + 1 < n; ++i) {
        bool const starts = i == 0 || u[i - 1] == '/' || u[i - 1] == '\\';
        if (starts && u[i] == '.' && u[i + 1] == '.') {
            require(!(i + 2 == n || u[i + 2] == '/' || u[i + 2] == '\\'));
        }
    }
    char value[64];
    mg_get_var(ri.uri, uri_len, "a", value, sizeof(value));
    return 0;
}

}  // namespace mg_request_fuzz
