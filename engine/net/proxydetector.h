// Which HTTP or HTTPS proxy the system settings prescribe for a URL, so that
// every transfer of the engine follows the operator's proxy configuration.
#pragma once

#include <string>

// On this platform the settings are the usual proxy variables of the
// environment: https_proxy / HTTPS_PROXY for https URLs, http_proxy /
// HTTP_PROXY for http URLs, then all_proxy / ALL_PROXY, with hosts listed in
// no_proxy / NO_PROXY going direct. Nothing is cached between look-ups, so a
// change of the settings takes effect at the next request. One thread at a time.
class ProxyDetector {
public:
    // The proxy URL ("http://host:port" or "https://host:port", as the
    // setting gives it; a setting without a scheme is an http proxy), or
    // null for no proxy. The text stays valid until the next look-up or the
    // detector's end.
    char const* GetProxyForURL(char const* url);

private:
    std::string answer_;
};
