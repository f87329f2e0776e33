/*
 * Lets C callers make POST requests through an opaque handle, which is a heap-allocated VuskCurl
 * cast to void*. A handle is created, given extra headers, used for a post and read for its body
 * and header texts, then closed. Posting catches what the engine throws, Error pointers that the
 * catcher must delete as well as standard exceptions, and turns it into a return code, so no
 * exception crosses the C boundary there.
 */
#include "net/httpapi.h"

#include <climits>
#include <exception>
#include <string>

#include "core/exception.h"
#include "net/vuskcurl.h"
#include "net/vuskcurl_private.h"

namespace {
VuskCurl* curl_of(void* handle) { return static_cast<VuskCurl*>(handle); }
}  // namespace

void* NewHTTPHandle() {
    try {
        return new VuskCurl("NewHTTPHandle");
    } catch (Error* e) {
        delete e;
        return nullptr;
    }
}

void CloseHTTPHandle(void* handle) { delete curl_of(handle); }

int HTTPPost(void* handle, char const* url, char const* data, int length, char const** response, int* responseLength,
             int timeout_ms, int connect_timeout_ms) {
    if (handle == nullptr || url == nullptr || length < 0 || (data == nullptr && length > 0)) {
        elog("HTTPPost needs a handle, a URL and its data");
        return 0;
    }
    VuskCurl& curl = *curl_of(handle);
    try {
        curl->set_connect_timeout(connect_timeout_ms);
        int const status = curl->Post(url, data, static_cast<unsigned long>(length), timeout_ms);
        std::string const& body = curl->response();
        // The pointer goes into the string that response() refers to, not into a local copy, which
        // would be gone once this returns.
        if (response != nullptr) *response = body.c_str();
        // A body longer than an int can count is reported as INT_MAX (2147483647) bytes, instead
        // of wrapping to a negative length.
        if (responseLength != nullptr) *responseLength = body.size() > INT_MAX ? INT_MAX : static_cast<int>(body.size());
        return status;
    } catch (Error* e) {
        delete e;
        return 0;
    } catch (std::exception const& e) {
        elog("HTTPPost failed: %s", e.what());
        return -1;
    } catch (...) {
        elog("HTTPPost failed");
        return -1;
    }
}

void HTTPAddHeader(void* handle, char const* name, char const* value) {
    if (handle == nullptr || name == nullptr) return;
    try {
        (*curl_of(handle))->AddHeader(name, value);
    } catch (Error* e) {
        delete e;  // a header with a line break is refused (logged)
    }
}

void HTTPDebugLog(void* handle) {
    if (handle == nullptr) return;
    VuskCurl& curl = *curl_of(handle);
    elog("In: %s", quarlo::mask_credentials(curl->debug_in()).c_str());
    elog("Out: %s", quarlo::mask_credentials(curl->debug_out()).c_str());
    curl->DumpTiming();
}

char const* HTTPHeadersIn(void* handle) { return handle != nullptr ? (*curl_of(handle))->debug_in().c_str() : ""; }

char const* HTTPHeadersOut(void* handle) { return handle != nullptr ? (*curl_of(handle))->debug_out().c_str() : ""; }

void SetDNSTimeout(long seconds) { VuskCurlPrivate::set_dns_timeout(seconds); }
