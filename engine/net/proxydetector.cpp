/*
 * Works out from the environment which proxy an http or https URL should go through. The URL is
 * taken apart with libcurl's URL parser, the host is checked against the bypass list, and only
 * then are the proxy variables tried in order until one gives a usable setting. The chosen text is
 * kept in answer_, which the returned pointer refers to.
 */
#include "net/proxydetector.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "core/utils.h"

namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlTextDeleter {
    void operator()(char* s) const { curl_free(s); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

// A part the URL lacks gives an empty text; the text libcurl allocates is released through
// CurlText once it has been copied.
std::string url_part(CURLU* u, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(u, part, &text, 0) != CURLUE_OK || text == nullptr) return "";
    CurlText owned(text);
    return owned.get();
}

std::string env_text(char const* name) {
    char const* v = std::getenv(name);
    return v != nullptr ? quarlo::trim(v) : std::string();
}

std::string without_brackets(std::string s) {
    if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
    return s;
}

// A host goes direct when no_proxy holds "*", the host itself or a domain it
// belongs to (".example.com" and "example.com" both cover a.example.com).
bool bypassed(std::string const& host) {
    std::string list = env_text("no_proxy");
    if (list.empty()) list = env_text("NO_PROXY");
    if (list.empty()) return false;
    std::vector<std::string> entries;
    quarlo::split(list, ',', std::back_inserter(entries));
    std::string const h = quarlo::to_lower(without_brackets(host));
    for (auto const& raw : entries) {
        std::string e = quarlo::to_lower(quarlo::trim(raw));
        if (e == "*") return true;
        if (e.empty()) continue;
        // Exactly one colon means host:port, so example.com:8080 becomes example.com, while a bare
        // IPv6 address such as ::1 has more colons and stays whole.
        if (e.front() != '[' && e.find(':') == e.rfind(':') && e.find(':') != std::string::npos) {
            e = e.substr(0, e.find(':'));  // host:port, the port does not matter
        }
        e = without_brackets(e);
        while (!e.empty() && e.front() == '.') e.erase(0, 1);
        if (e.empty()) continue;
        if (h == e) return true;
        // The character before the matching tail must be a dot: for a.example.com and example.com
        // the tail starts at 2 and position 1 is a dot, whereas badexample.com does not match.
        if (h.size() > e.size() && h.compare(h.size() - e.size(), e.size(), e) == 0 &&
            h[h.size() - e.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

}  // namespace

char const* ProxyDetector::GetProxyForURL(char const* url) {
    answer_.clear();
    if (url == nullptr || std::strstr(url, "//") == nullptr) return nullptr;
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url, 0) != CURLUE_OK) return nullptr;
    std::string const scheme = quarlo::to_lower(url_part(u.get(), CURLUPART_SCHEME));
    std::string const host = url_part(u.get(), CURLUPART_HOST);
    if (host.empty() || (scheme != "http" && scheme != "https")) return nullptr;
    if (bypassed(host)) return nullptr;

    char const* const https_vars[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    char const* const http_vars[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
    // Both lists need the same length, or the conditional expression no longer yields an array to
    // loop over.
    for (char const* var : scheme == "https" ? https_vars : http_vars) {
        std::string const value = env_text(var);
        if (value.empty()) continue;
        size_t const sep = value.find("://");
        if (sep == std::string::npos) {
            answer_ = "http://" + value;
            return answer_.c_str();
        }
        // Only HTTP and HTTPS proxies are answered; a SOCKS setting is skipped.
        std::string const proxy_scheme = quarlo::to_lower(value.substr(0, sep));
        if ((proxy_scheme == "http" || proxy_scheme == "https") && value.size() > sep + 3) {
            answer_ = value;
            return answer_.c_str();
        }
    }
    return nullptr;
}
