// The C interface of the HTTP client for host programs: POST requests with
// the engine's TLS set-up, DNS cache and proxy handling.
#pragma once

extern "C" {
// A new handle (a VuskCurl named "NewHTTPHandle"); null when none can be made.
void* NewHTTPHandle();
// A null handle is ignored.
void CloseHTTPHandle(void* handle);
// POSTs length bytes. *response and *responseLength receive the body, which
// belongs to the handle until its next request or closing. The HTTP status,
// -1 for a failed transfer or an unexpected exception, 0 for an engine
// error (then the out-parameters are not written).
int HTTPPost(void* handle, char const* url, char const* data, int length, char const** response, int* responseLength,
             int timeout_ms, int connect_timeout_ms);
// For the next request of the handle only; a null value removes a header the
// library would send by itself.
void HTTPAddHeader(void* handle, char const* name, char const* value);
// Logs the last exchange's headers (credentials masked) and timings.
void HTTPDebugLog(void* handle);
// The received and sent header texts of the last request.
char const* HTTPHeadersIn(void* handle);
char const* HTTPHeadersOut(void* handle);
// DNS cache time-out of every later request that does not give its own.
void SetDNSTimeout(long seconds);
}
