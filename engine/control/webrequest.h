// One request of the local control interface as its handlers see it: the
// decoded path, parameters and headers, the reply to fill in, and the
// embedded server's connection for raw replies and connection take-over.
#pragma once

#include <json/value.h>

#include <string>

struct mg_connection;
struct mg_request_info;

// The status a handler returns when it has taken the connection over (a
// WebSocket): the server then keeps the connection open and forgets it.
constexpr int kWebRequestHandedOver = 0xBEEF;

class WebRequest {
public:
    std::string path;     // without the query string
    Json::Value params;   // object, or null when there are none
    Json::Value result;   // the reply object; null: no JSON reply is written
    Json::Value headers;  // object: header name as sent -> value
    mg_connection* connection = nullptr;
    mg_request_info const* requestInfo = nullptr;
    std::string port;           // the listening-port entry the request came through
    std::string remoteAddress;  // dotted IPv4, or "Unknown"
    // Header lines that let a browser page read the reply: for an "Origin"
    // in the interface's allow-list only ("" otherwise). Handlers that write
    // their own reply send them as they are.
    std::string corsHeader;
};
