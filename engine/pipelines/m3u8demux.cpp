// The HLS source's playlist phase: master and media playlists, the variant
// choice, keypacks and trimming at slice granularity.
#include "pipelines/m3u8demux.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include <curl/curl.h>

#include "core/exception.h"
#include "core/mem.h"
#include "core/monoclock.h"
#include "graph/graphmessage.h"
#include "graph/mediaindexprovider.h"
#include "media/aplofile.h"
#include "media/slicehelper.h"
#include "streams/tsconverter.h"

namespace {

// Turns an HLS address into the queue of slices to download. Init runs ReadPlaylists, which
// fetches the master, lets ParseVariantList pick a variant, and has ParseRay turn that variant's
// text into SliceInfo entries; a master without usable variants is itself read as the media
// playlist. ReadPlaylists then hands the slices their key and sums their durations, and Init sets
// up the tracks. Trim start and bit rate limit act while the lists are parsed, so they must be set
// before Init. The two host prefixes below are process-wide and guarded by the mutex.
std::mutex m3u8_prefix_lock;
std::string m3u8_main_prefix = "content.dralox.net";
std::string m3u8_alternate_prefix = "content.morvane.dralox.net";

bool m3u8_starts_with(std::string const& text, char const* prefix) {
    // A text shorter than the prefix compares unequal, so no length check is needed first.
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Only text is folded, so prefix must be given in lower case. The cast matters because tolower is
// undefined for negative char values.
bool m3u8_starts_with_nocase(std::string const& text, char const* prefix) {
    size_t const n = std::strlen(prefix);
    if (text.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

// Splits at "," and trims each part.
std::vector<std::string> m3u8_attributes(std::string const& list) {
    // Quotes do not protect a comma: CODECS="a,b" comes out as two parts. The caller looks at
    // parts by their prefix and ignores the rest.
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(list);
    while (std::getline(in, part, ',')) {
        m3u8::trim(part);
        parts.push_back(part);
    }
    return parts;
}

// Calls fn with each trimmed, non-empty line of a playlist and its number
// (from 1), in order, without copying the whole text.
template <class Fn>
void m3u8_for_each_line(std::string const& text, Fn&& fn) {
    size_t start = 0;
    size_t number = 0;
    std::string line;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline still counts.
        if (end == std::string::npos) end = text.size();
        line.assign(text, start, end - start);
        // Counted before the blank-line test, so the number passed to fn matches the line's place
        // in the playlist and can be quoted in an error.
        ++number;
        m3u8::trim(line);
        if (!line.empty()) fn(line, number);
        start = end + 1;
    }
}

namespace m3u8_local {

// The text between the last "/" of url and its first ".m3u8".
bool GetFilename(std::string const& url, std::string& name) {
    size_t const slash = url.rfind('/');
    size_t const ext = url.find(".m3u8");
    if (slash == std::string::npos || ext == std::string::npos || ext < slash + 1) return false;
    name = url.substr(slash + 1, ext - slash - 1);
    return true;
}

}  // namespace m3u8_local

// Returns -1 for a character that is no hex digit; callers test for a negative value before
// shifting it into a byte.
int m3u8_hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Redirects seen by a request: the URL a response came from, and the
// location of the last response that named one.
struct M3u8Redirects {
    std::string url;
    std::string location;
};

// The header handler of the source's requests: a status line after a
// location (a 301 the handle followed) moves the URL on.
void m3u8_redirect_header(char* line, void* ctx) {
    // The handler owns the line it is given, so it is taken first and freed on each way out, the
    // null context included.
    std::unique_ptr<char[]> const owned(line);
    auto* r = static_cast<M3u8Redirects*>(ctx);
    if (r == nullptr) return;
    std::string text(line);
    if (text.compare(0, 5, "HTTP/") == 0) {
        // A location still held when a new status line arrives belongs to the response before it,
        // which the handle has followed. The new response therefore comes from that location,
        // resolved against the URL known so far.
        if (!r->location.empty()) {
            try {
                r->url = m3u8::AbsoluteURL(r->url, r->location);
            } catch (Error* e) {
                // Errors are thrown as pointers, so the catcher deletes them. The URL then stays
                // as it was.
                delete e;
            }
        }
        // Cleared so that after the request the location can only be one named by the last
        // response; Get relies on this to spot a redirect without a location.
        r->location.clear();
    } else if (m3u8_starts_with_nocase(text, "location:")) {
        r->location = text.substr(9);
        m3u8::trim(r->location);
    }
}

// Segment lengths beyond this many seconds count as 0 (a wrong value must
// not overflow the running sums).
constexpr double kM3u8LongestSegment = 1e7;

}  // namespace

namespace m3u8 {

// A text of white space alone ends with e equal to b and becomes empty. This also removes the "\r"
// of playlists with CRLF line ends.
void trim(std::string& text) {
    size_t b = 0;
    while (b < text.size() && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    size_t e = text.size();
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    text = text.substr(b, e - b);
}

std::string AbsoluteURL(std::string const& base, std::string const& reference) {
    // Resolved as RFC 3986 says, by libcurl's URL parser: a query that holds
    // "://" stays relative, "//host/path" takes the base's scheme, "../"
    // climbs the base's path.
    std::unique_ptr<CURLU, void (*)(CURLU*)> url(curl_url(), curl_url_cleanup);
    if (!url) QZ_FAIL("Unable to build absolute URL");
    // Lets libcurl parse schemes it does not support itself. Which schemes are acceptable is
    // decided by the callers, through ProtocolAllowed or the checks in Get.
    unsigned const flags = CURLU_NON_SUPPORT_SCHEME;
    // Setting a URL on a handle that already holds one resolves the second against the first, so
    // base must be set before reference.
    if (curl_url_set(url.get(), CURLUPART_URL, base.c_str(), flags) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_URL, reference.c_str(), flags) != CURLUE_OK) {
        QZ_FAIL("Unable to build absolute URL from %s and %s", base.c_str(), reference.c_str());
    }
    char* text = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || text == nullptr) {
        QZ_FAIL("Unable to build absolute URL from %s and %s", base.c_str(), reference.c_str());
    }
    std::string result(text);
    // The text was allocated by libcurl and must go back through curl_free, after it has been
    // copied.
    curl_free(text);
    return result;
}

// On success status is 200, problem is empty and the body stays in http, to be read with
// response() before the next request. Otherwise problem says why in words fit for an error
// message. url is the address the last response came from, which is what relative references must
// be resolved against.
Fetched Get(VuskCurl& http, std::string const& url, int timeoutMs, long long limit, bool allowFile) {
    Fetched result;
    result.url = url;
    if (!ProtocolAllowed(url, allowFile)) {
        result.problem = "not an http or https address";
        return result;
    }
    http->set_response_limit(limit);
    // The handle follows a 301 itself; the other redirects are followed here,
    // by the same rules: to http or https only, never from https to http.
    M3u8Redirects redirects{url, ""};
    http->set_header_handler(&m3u8_redirect_header);
    http->set_header_handler_ctx(&redirects);
    // The handler's context points at the local redirects, so the handle must forget it on every
    // return. Declared after redirects, this object is destroyed before it, and the pointer never
    // outlives its target.
    struct Restore {
        VuskCurl& http;
        ~Restore() {
            http->set_header_handler(nullptr);
            http->set_header_handler_ctx(nullptr);
            http->ContinueRedirects(false);
        }
    } restore{http};
    // The hops below are one chain to the handle: none may lead from outside
    // to an internal address.
    http->ContinueRedirects(true);
    int64_t const start = MonotonicTime();
    // MonotonicTime counts microseconds, hence the factor 1000. One deadline covers the whole
    // chain of redirects, not a fresh time-out per hop.
    int64_t const deadline = start + static_cast<int64_t>(timeoutMs) * 1000;
    for (int hops = 0;; ++hops) {
        int left = timeoutMs;
        // With 1500 microseconds left the request gets (1500 + 999) / 1000 = 2 ms. The floor of 1
        // keeps an already spent budget from turning into 0 or a negative time-out. A timeoutMs of
        // 0 or less is passed on unchanged for each hop.
        if (timeoutMs > 0) {
            // Rounded up: the request's own time-out ends at the deadline or after.
            left = static_cast<int>(std::max<int64_t>(1, (deadline - MonotonicTime() + 999) / 1000));
        }
        // A location left from the previous hop would otherwise be taken by the header handler for
        // one the handle had just followed.
        redirects.location.clear();
        result.status = http->Get(redirects.url.c_str(), left);
        // A 301 the handle did not follow (a chain longer than its own
        // limit) is followed like the others.
        bool const redirect = result.status == 301 || result.status == 302 || result.status == 303 ||
                              result.status == 307 || result.status == 308;
        if (!redirect) break;
        if (redirects.location.empty()) {
            result.problem = "HTTP " + std::to_string(result.status) + " without a location";
            break;
        }
        // hops starts at 0, so kMaxRedirects redirects are followed and the request after the last
        // of them may still succeed; one more redirect ends the chain.
        if (hops == kMaxRedirects) {
            result.problem = "more than " + std::to_string(kMaxRedirects) + " redirects";
            break;
        }
        // Stays empty when the location cannot be resolved. The scheme test below then refuses it,
        // and the message shows the raw location instead.
        std::string next;
        try {
            next = AbsoluteURL(redirects.url, redirects.location);
        } catch (Error* e) {
            delete e;
        }
        bool const web = m3u8_starts_with_nocase(next, "http://") || m3u8_starts_with_nocase(next, "https://");
        bool const downgrade = m3u8_starts_with_nocase(redirects.url, "https://") &&
                               !m3u8_starts_with_nocase(next, "https://");
        if (!web || downgrade) {
            result.problem = "redirected to " + (next.empty() ? redirects.location : next) + ", which is not followed";
            break;
        }
        redirects.url = next;
    }
    // Set on failure too, and includes any 301 the handle followed by itself, since the header
    // handler moves redirects.url on.
    result.url = redirects.url;
    if (result.status == 200 || !result.problem.empty()) return result;
    // A status of 0 or more is reported as an HTTP answer; negative ones are transport failures.
    // Among those the size limit is tested before the deadline, so an oversized reply that also
    // ran late is reported for its size.
    if (result.status >= 0) {
        result.problem = "HTTP " + std::to_string(result.status);
    } else if (http->debug_out().find("Response too large") != std::string::npos) {
        result.problem = "its reply is larger than " + std::to_string(limit) + " bytes";
    } else if (timeoutMs > 0 && MonotonicTime() >= deadline) {
        result.problem = "no answer within " + std::to_string(timeoutMs) + " ms";
    } else {
        result.problem = "the connection failed";
    }
    return result;
}

bool ProtocolAllowed(std::string const& url, bool allowFile) {
    return m3u8_starts_with_nocase(url, "http://") || m3u8_starts_with_nocase(url, "https://") ||
           (allowFile && m3u8_starts_with_nocase(url, "file://"));
}

void SetContentHostPrefixes(std::string const& mainSite, std::string const& alternateSite) {
    // Both prefixes change under one lock, so a reader on another thread never sees one half of
    // the new pair.
    std::lock_guard<std::mutex> hold(m3u8_prefix_lock);
    m3u8_main_prefix = mainSite;
    m3u8_alternate_prefix = alternateSite;
}

std::string ContentHostPrefix() {
    char const* site = std::getenv("QUARLO_SITE");
    std::lock_guard<std::mutex> hold(m3u8_prefix_lock);
    // Returned by value: the copy is made while the lock is held, and the caller can use it after
    // another thread sets new prefixes.
    return (site != nullptr && std::strcmp(site, "morvane") == 0) ? m3u8_alternate_prefix : m3u8_main_prefix;
}

bool IsQuarloSource(std::string const& url) {
    std::string const prefix = ContentHostPrefix();
    // An empty prefix switches the recognition off. Without this test find("") would match any
    // address.
    if (prefix.empty() || url.find(prefix) == std::string::npos) return false;
    std::string name;
    // The name before ".m3u8" must have exactly 32 characters; its characters are not looked at.
    return m3u8_local::GetFilename(url, name) && name.size() == 32;
}

// Takes 1 to 32 hex digits without a "0x", since "x" is no digit. "1A3" gives byte 15 = A3 and
// byte 14 = 01, with zeros before them. iv is written only after all digits have been read, so a
// failure leaves it untouched.
bool ParseIV(std::string const& hex, unsigned char iv[16]) {
    if (hex.empty() || hex.size() > 32) return false;
    unsigned char out[16] = {};
    // Digits fill from the right: the last digit is the low nibble of byte 15.
    for (size_t i = 0; i < hex.size(); ++i) {
        int const d = m3u8_hex_digit(hex[hex.size() - 1 - i]);
        if (d < 0) return false;
        out[15 - i / 2] |= static_cast<unsigned char>(i % 2 == 0 ? d : d << 4);
    }
    std::memcpy(iv, out, 16);
    return true;
}

}  // namespace m3u8

// Null texts become empty strings. An empty keypack means no keys, and an empty URL is refused
// later by ReadPlaylists.
M3u8Demux::M3u8Demux(char const* url, char const* keypackText, bool fatal)
    : DemuxerComponent("Demux"),
      playlistURL(url != nullptr ? url : ""),
      keypack(keypackText != nullptr ? keypackText : ""),
      fatalDownloadFailures(fatal),
      http("M3u8Demux") {}

M3u8Demux::~M3u8Demux() {
    ReleasePending();
    if (held != nullptr) held->Decref();
    held = nullptr;
    // The converter was built on a raw pointer to the reader, so it goes first.
    converter.reset();
    reader.reset();
    sliceLists.clear();
}

void M3u8Demux::SetInt(char const* key, long long value) {
    if (std::strcmp(key, "forceARNum") == 0) {
        forceARNum = static_cast<int>(value);
    } else if (std::strcmp(key, "forceARDen") == 0) {
        forceARDen = static_cast<int>(value);
    } else if (std::strcmp(key, "trimDur") == 0) {
        QZ_ASSERT(value >= 0);
        trimDur = value;
    } else if (std::strcmp(key, "trimStart") == 0) {
        // Ignored once a timestamp offset is set.
        if (timestampOffset == 0) trimStart = value;
    } else if (std::strcmp(key, "bitrateLimit") == 0) {
        // The value counts in thousands of bits per second: 5000 becomes 5000000 bit/s. Values
        // outside 1 to 9999, 0 among them, become the largest 32-bit number, in effect no limit.
        bitrateLimit = (value >= 1 && value <= 9999) ? static_cast<uint32_t>(value * 1000) : 4294967295u;
    } else if (std::strcmp(key, "slice_download_failure_nonfatal") == 0) {
        // The key is phrased the other way round from the field: 1 makes failures nonfatal and so
        // clears the flag.
        fatalDownloadFailures = value == 0;
    }
}

bool M3u8Demux::QueryDouble(char const* key, double& out) {
    if (std::strcmp(key, "duration") != 0) return false;
    // trimDur is in milliseconds and totalDuration in seconds, so a trimDur of 2500 is answered as
    // 2.5. Without a trim the sum that ReadPlaylists made is used.
    out = trimDur >= 1 ? static_cast<double>(trimDur) / 1000.0 : totalDuration;
    return true;
}

bool M3u8Demux::QueryInt(char const* key, long long& out) {
    if (std::strcmp(key, "duration") == 0) {
        double d = 0;
        QueryDouble("duration", d);
        // Whole seconds, cut and not rounded: 7.9 is answered as 7.
        out = static_cast<long long>(d);
    } else if (std::strcmp(key, "audio_samples") == 0) {
        out = audioSamples;
    } else if (std::strcmp(key, "video_samples") == 0) {
        out = videoSamples;
    } else if (std::strcmp(key, "slice_count") == 0) {
        out = sliceCount;
    } else if (std::strcmp(key, "slices_aquired") == 0) {
        out = slicesAcquired;
    } else if (std::strcmp(key, "selected_bitrate") == 0) {
        // -1 means that no playlist has been read yet; 0 that the chosen list has no entry in
        // bandwidths, as when the address was a media playlist and not a master.
        if (sliceLists.empty()) {
            out = -1;
        } else {
            auto const it = bandwidths.find(selectedVariant);
            out = it == bandwidths.end() ? 0 : it->second;
        }
    } else {
        return false;
    }
    return true;
}

bool M3u8Demux::QueryStr(char const* key, std::string& out) const {
    if (std::strcmp(key, "selected_ray") != 0) return false;
    out.clear();
    // The key is known, so the answer is true with an empty text when there is no ray to name.
    // False is kept for keys this method does not handle.
    if (!quarloSource || sliceLists.empty() || rayNames.empty()) return true;
    // Follows the choice made in ReadPlaylists: the variant with the greatest ray letter.
    int const id = !rayLetters.empty() ? rayLetters.rbegin()->second : rayNames.rbegin()->first;
    auto const it = rayNames.find(id);
    if (it != rayNames.end()) out = it->second;
    return true;
}

// Replaces keys with the 16-byte keys written in keypack, 32 hex digits for each, and returns how
// many there are. Their order matters, because ReadPlaylists picks one by index. An odd number of
// digits or a character that is no hex digit raises Error.
size_t M3u8Demux::UnpackKeys() {
    keys.clear();
    if (keypack.empty()) return 0;
    if (keypack.size() % 2 != 0) QZ_FAIL("Unable to get key");
    std::vector<unsigned char> key;
    for (size_t i = 0; i + 1 < keypack.size(); i += 2) {
        int const hi = m3u8_hex_digit(keypack[i]);
        int const lo = m3u8_hex_digit(keypack[i + 1]);
        if (hi < 0 || lo < 0) QZ_FAIL("Unable to get key");
        key.push_back(static_cast<unsigned char>(hi << 4 | lo));
        // Bytes after the last full key are dropped: 70 digits give two keys and three unused
        // bytes.
        if (key.size() == 16) {
            keys.push_back(key);
            key.clear();
        }
    }
    log("[M3u8Demux] Unpacked %lu Keys\n", static_cast<unsigned long>(keys.size()));
    return keys.size();
}

bool M3u8Demux::JobAborted() const { return graph != nullptr && graph->aborting(); }

m3u8::Fetched M3u8Demux::Fetch(std::string const& url, int timeoutMs, long long limit) {
    m3u8::Fetched const got = m3u8::Get(http, url, timeoutMs, limit, m3u8_starts_with_nocase(playlistURL, "file://"));
    if (got.status != 200) log("[M3u8Demux] %s: %s", url.c_str(), got.problem.c_str());
    return got;
}

void M3u8Demux::SetJSON(char const* key, Json::Value const& value) {
    // Takes texts in the form KeepPlaylist builds: requested URL, then "url" (where it came from)
    // and "text". What QueryJSON returns from one demuxer can thus be given to another, which then
    // need not fetch those playlists.
    if (std::strcmp(key, "hls_playlists") == 0 && value.isObject()) givenPlaylists = value;
}

bool M3u8Demux::QueryJSON(char const* key, Json::Value& out) {
    if (std::strcmp(key, "hls_playlists") != 0 || !readPlaylists.isObject()) return false;
    out = readPlaylists;
    return true;
}

m3u8::Fetched M3u8Demux::FetchPlaylist(std::string const& url, int timeoutMs, std::string& text) {
    Json::Value const* given =
        givenPlaylists.isObject() ? givenPlaylists.find(url.data(), url.data() + url.size()) : nullptr;
    // An entry without both strings is passed over and the playlist is fetched as usual.
    if (given != nullptr && given->isObject() && (*given)["url"].isString() && (*given)["text"].isString()) {
        m3u8::Fetched got;
        got.status = 200;
        got.url = (*given)["url"].asString();
        text = (*given)["text"].asString();
        return got;
    }
    m3u8::Fetched const got = Fetch(url, timeoutMs, m3u8::kPlaylistLimit);
    // Emptied on failure, so a caller never parses what was left of an error reply or an earlier
    // text.
    text = got.status == 200 ? http->response() : std::string();
    return got;
}

void M3u8Demux::KeepPlaylist(std::string const& url, std::string const& from, std::string const& text) {
    if (!readPlaylists.isObject()) readPlaylists = Json::Value(Json::objectValue);
    // Filed under the address asked for, not the one that answered, because FetchPlaylist looks
    // entries up by the address it is about to request.
    Json::Value& entry = readPlaylists[url];
    entry["url"] = from;
    entry["text"] = text;
}

// Fetches the playlist of each listed variant while the time lasts, but parses only that of the
// final choice. Variants that cannot be read or exceed the bit rate limit are skipped, and the
// first reason of each kind is kept for the error ReadPlaylists raises if nothing remains.
void M3u8Demux::ParseVariantList(std::string const& text) {
    int nextId = 0;
    int bestId = 0;
    bool pending = false;
    long bandwidth = -1;
    // Only the playlist of the variant that would be chosen so far is kept,
    // and read once the scan is over: a master that names one huge playlist
    // many times holds one copy of its text and one list of its slices.
    int keptId = -1;
    std::string keptURL;
    std::string keptText;
    std::string keptFrom;
    // One deadline for all variant playlists, so that many servers that
    // never answer cost the job no more than that.
    int64_t const deadline = MonotonicTime() + static_cast<int64_t>(variantScanMs) * 1000;
    bool scanOver = false;
    // References are relative to where the master playlist came from.
    std::string const& base = playlistBase.empty() ? playlistURL : playlistBase;
    m3u8_for_each_line(text, [&](std::string const& line, size_t) {
        if (m3u8_starts_with(line, "#EXT-X-STREAM-INF:")) {
            for (std::string const& attr : m3u8_attributes(line.substr(18))) {
                if (m3u8_starts_with(attr, "BANDWIDTH=")) {
                    bandwidth = std::strtol(attr.c_str() + 10, nullptr, 10);
                } else if (m3u8_starts_with(attr, "AVERAGE-BANDWIDTH=")) {
                    bandwidth = std::strtol(attr.c_str() + 18, nullptr, 10);
                    // The average wins wherever it stands: found first, it ends the scan; found
                    // after BANDWIDTH, it overwrites the peak value.
                    break;
                }
            }
            pending = true;
            return;
        }
        if (line[0] == '#') {
            // Another "#" line here cancels the pending variant, so its URI must follow the
            // "#EXT-X-STREAM-INF:" line with nothing but blank lines between.
            pending = false;
            bandwidth = -1;
            return;
        }
        if (!pending) return;
        std::string const url = m3u8::AbsoluteURL(base, line);
        // nextId moves on only for accepted variants, so the next URI overwrites the entry of a
        // skipped one.
        variantURLs[nextId] = url;
        int64_t const leftMs = (deadline - MonotonicTime()) / 1000;
        if (leftMs <= 0) {
            if (variantProblem.empty()) {
                variantProblem = url + ": not read, the variant playlists took over " + std::to_string(variantScanMs) + " ms";
            }
            // Logged once, however many variants are left over.
            if (!scanOver) elog("[M3u8Demux] The variant playlists took over %d ms; skipping the rest", variantScanMs);
            scanOver = true;
            return;
        }
        // Variant playlists get the same bound as the master playlist.
        std::string variantText;
        // With 4000 ms left of the shared deadline, this request gets 4000 ms and not 15000.
        m3u8::Fetched const got = FetchPlaylist(url, static_cast<int>(std::min<int64_t>(15000, leftMs)), variantText);
        if (got.status != 200) {
            log("Unable to fetch ray m3u8 %s; skipping.", url.c_str());
            if (variantProblem.empty()) variantProblem = url + ": " + got.problem;
            return;
        }
        if (bitrateLimit != 0 && static_cast<long long>(bandwidth) > static_cast<long long>(bitrateLimit)) {
            dlog("Ignoring ray with bandwidth higher than limit (%ld > %u) %s", bandwidth, bitrateLimit, url.c_str());
            if (bitrateProblem.empty()) bitrateProblem = url + " (" + std::to_string(bandwidth) + " bit/s)";
            return;
        }
        dlog("%d - %s", nextId, url.c_str());
        std::string name;
        bool chosen = false;
        if (quarloSource) {
            if (!m3u8_local::GetFilename(url, name) || name.empty()) QZ_FAIL("Failed to strip m3u8 ? url stuff");
            // The first letter of the file name ranks the ray: "a" is 0, "c" is 2. The same number
            // later serves as the index into keys.
            int const ray = name[0] - 'a';
            rayLetters[ray] = nextId;
            log("Quarlo source, correlating ray to bandwidth: Ray:%c(%d) -> BW:%ld\n", name[0], ray, bandwidth);
            // A quarlo source plays its last ray letter.
            chosen = rayLetters.rbegin()->second == nextId;
        }
        bandwidths[nextId] = bandwidth;
        auto const best = bandwidths.find(bestId);
        // Strictly less, so the first of equal bit rates stays. For 800, 2400, 1200, 2400 bestId
        // goes 0, 1, 1, 1.
        if (best == bandwidths.end() || best->second < bandwidths[nextId]) bestId = nextId;
        if (!quarloSource) chosen = bestId == nextId;
        // Creates an empty list for variants that are not chosen as well. ReadPlaylists uses the
        // number of lists to find a key, so each accepted variant must have one.
        sliceLists[nextId];
        if (chosen) {
            keptId = nextId;
            // The address that answered, after redirects, since the slice URIs are relative to it.
            keptURL = got.url;
            keptText = std::move(variantText);
            keptFrom = url;
        }
        if (quarloSource) rayNames[nextId] = name;
        ++nextId;
    });
    if (keptId >= 0) {
        sliceLists[keptId] = ParseRay(keptURL, keptText);
        KeepPlaylist(keptFrom, keptURL, keptText);
    }
    // No variant was accepted: the text is then taken for a media playlist itself. A true master
    // gives an empty list here, because its URIs have no "#EXTINF:" before them, and ReadPlaylists
    // reports why.
    if (sliceLists.empty()) sliceLists[0] = ParseRay(base, text);
    selectedVariant = bestId;
}

// Lists the slices from the one that holds the trim start onward. Lengths are summed in ticks of
// 1/48000 second, so rounding does not build up over a long playlist; trim values are in
// milliseconds. Slices before the trim start are counted in position and listedTicks but not
// returned.
std::deque<std::shared_ptr<SliceInfo>> M3u8Demux::ParseRay(std::string const& url, std::string const& text) {
    std::deque<std::shared_ptr<SliceInfo>> result;
    listedTicks = 0;
    listedURL = url;
    int64_t const trimAtEntry = trimStart;
    int64_t remaining = trimStart;
    std::string keyLine;
    int64_t pendingTicks = 0;
    bool pending = false;
    bool discontinuity = false;
    uint64_t position = 0;
    uint64_t sequence = 0;
    int64_t elapsed = 0;
    bool const allowFile = m3u8_starts_with_nocase(playlistURL, "file://");
    // Whatever ends the reading, the source's own trim start stays.
    struct RestoreTrim {
        int64_t& trim;
        int64_t value;
        ~RestoreTrim() { trim = value; }
    } restore{trimStart, trimAtEntry};
    m3u8_for_each_line(text, [&](std::string const& line, size_t number) {
        if (m3u8_starts_with(line, "#EXT-X-KEY:")) {
            // Stays in force for the slices that follow, until another key line replaces it.
            keyLine = line.substr(11);
            return;
        }
        if (m3u8_starts_with(line, "#EXTINF:")) {
            std::string const value = line.substr(8);
            if (quarloSource && m3u8_starts_with(value, "4.0107")) {
                // The printed length is rounded: 4.0107 * 48000 would give 192513 ticks. The fixed
                // count keeps that error from adding up slice by slice.
                pendingTicks = 192512;
            } else if (quarloSource && m3u8_starts_with(value, "4.0960")) {
                pendingTicks = 196608;
            } else {
                // A segment's length places it and what follows it: a value
                // that is no length (0, negative, not a number) is refused,
                // not read as 0 (which would drop the segment unsaid).
                char* stop = nullptr;
                double const seconds = std::strtod(value.c_str(), &stop);
                int64_t const ticks = std::isfinite(seconds) && seconds > 0 && seconds <= kM3u8LongestSegment
                                          ? static_cast<int64_t>(seconds * 48000 + 0.0005)
                                          : 0;
                // Catches text that does not begin with a number, values outside the allowed
                // range, and lengths below one tick: 0.00001 s is 0.48 ticks, which cuts to 0.
                if (stop == value.c_str() || ticks <= 0) {
                    QZ_FAIL("%s line %zu: \"%s\" gives no segment length (a number of seconds above 0)", url.c_str(),
                            number, line.substr(0, 80).c_str());
                }
                pendingTicks = ticks;
            }
            pending = true;
            return;
        }
        if (line == "#EXT-X-DISCONTINUITY") {
            discontinuity = true;
            return;
        }
        if (m3u8_starts_with(line, "#EXT-X-MEDIA-SEQUENCE:")) {
            // The playlist's number is handed to the slices as it stands; position says which
            // slice of the list each one is.
            sequence = std::strtoull(line.c_str() + 22, nullptr, 10);
        }
        if (m3u8_starts_with(line, "#EXT-X-MAP:")) {
            QZ_FAIL("%s: its segments are fragmented MP4 (EXT-X-MAP), which is not read; only MPEG-TS segments are",
                    url.c_str());
        }
        // A part of a file would be played as the whole file, again and again.
        if (m3u8_starts_with(line, "#EXT-X-BYTERANGE:")) QZ_FAIL("Byte-range slices are not supported: %s", url.c_str());
        // Other tags between "#EXTINF:" and its URI (a program date and time,
        // a bit rate) describe that slice and leave it in place.
        if (line[0] == '#' || !pending) return;
        // Tested before a slice is added. position also counts trimmed slices, so the limit
        // applies to the playlist's length and not to what is kept.
        if (position >= m3u8::kSliceCountLimit) {
            QZ_FAIL("The playlist %s lists more than %llu slices", url.c_str(),
                    static_cast<unsigned long long>(m3u8::kSliceCountLimit));
        }
        double const seconds = static_cast<double>(pendingTicks) / 48000.0;
        // Example with 4 s slices and trimStart 10000: the first two leave remaining at 6000, then
        // 2000. The third is longer than 2000 ms and is the first one kept. A slice that ends
        // exactly at the trim start is dropped.
        if (seconds * 1000.0 > static_cast<double>(remaining)) {
            if (trimStart > 0) {
                startAtPicture = position > 0;
                // What is still to be cut inside the first kept slice. In the example elapsed is
                // 384000 ticks, or 8000 ms, so 10000 - 8000 = 2000 ms are left, and the graph is
                // told this rest.
                extraAtStart = trimStart - elapsed / 48;
                if (graph != nullptr) graph->SetInt("trimStart", extraAtStart);
                QZ_ASSERT(extraAtStart >= 0);
                // Makes this block run once and lets the following slices through. RestoreTrim
                // puts the caller's value back on return, where Init and the error message in
                // ReadPlaylists need it.
                trimStart = 0;
                remaining = 0;
            }
            auto slice = std::make_shared<SliceInfo>(m3u8::AbsoluteURL(url, line), keyLine, seconds, discontinuity,
                                                     position, sequence);
            slice->base = url;
            slice->allowFile = allowFile;
            // Holds a plain pointer to this demuxer, so it must not be called after the demuxer is
            // gone.
            slice->stopped = [this] { return JobAborted(); };
            result.push_back(std::move(slice));
        } else {
            // Kept inside the 64-bit range for any trimStart a caller sets.
            double const left = std::clamp(static_cast<double>(remaining) - seconds * 1000.0, -9.2e18, 9.2e18);
            remaining = static_cast<int64_t>(left);
        }
        elapsed += pendingTicks;
        listedTicks = elapsed;
        ++position;
        // The length and the discontinuity mark belong to one slice. Without the reset a second
        // URI line would reuse them.
        pending = false;
        pendingTicks = 0;
        discontinuity = false;
    });
    return result;
}

void M3u8Demux::MakeConverter() {
    // The old converter holds a raw pointer to the old reader and must go before the reader is
    // replaced.
    converter.reset();
    reader = std::make_shared<SliceReader>();
    converter = std::make_shared<TsConverter>(reader.get());
    converter->keepAdtsHeaders = true;
}

// Needs a graph, for its track numbers and settings. ReadPlaylists comes first because it fails on
// an empty list, which is what makes front() valid. The video and audio infos must be set by the
// time codecMap is filled, since both are dereferenced there.
void M3u8Demux::Init() {
    ReadPlaylists();
    ParseSliceForTrackInfo(*sliceLists[selectedVariant].front());
    // Replaces the pair made in ReadPlaylists, so playback starts with a fresh reader and
    // converter.
    MakeConverter();
    captionInfo = std::make_shared<APCaptionInfo>();
    captionInfo->subtype = 1;
    int const captionIndex = graph->tracks_.reserve(MediaIndexProvider::E_CAPTION_TRACK);
    if (captionIndex < 0) QZ_FAIL("MediaIndexProvider exhausted");
    captionInfo->mediaIndex = static_cast<uint8_t>(captionIndex);
    graph->SetInt("ignoreErrors", 1);
    if (trimDur > 0) {
        // Moves the end by the whole slices ParseRay left out. With trimDur 20000, trimStart 10000
        // and extraAtStart 2000, 8000 ms were left out and the result is 12000. The sum is made in
        // 128 bits because extreme caller values could overflow 64.
        __int128 const end = static_cast<__int128>(trimDur) + extraAtStart - trimStart;
        QZ_ASSERT(end > 0);
        trimDur = static_cast<int64_t>(std::clamp<__int128>(end, INT64_MIN, INT64_MAX));
    }
    codecMap.clear();
    codecMap[videoInfo->mediaIndex] = videoInfo;
    codecMap[audioInfo->mediaIndex] = audioInfo;
    codecMap[captionInfo->mediaIndex] = captionInfo;
}

void M3u8Demux::ReadPlaylists() {
    char const* dev = std::getenv("QUARLO_DEV");
    devFlag = dev != nullptr && dev[0] != '\0';
    quarloSource = m3u8::IsQuarloSource(playlistURL);
    // Lets a request in progress stop when the graph aborts, instead of running to its time-out.
    http->set_abort_check([this] { return JobAborted(); });
    if (quarloSource && !keypack.empty()) UnpackKeys();
    MakeConverter();

    bool const top = m3u8::ProtocolAllowed(playlistURL, true);
    std::string master;
    m3u8::Fetched const got = top ? FetchPlaylist(playlistURL, 15000, master) : m3u8::Fetched();
    if (got.status != 200) QZ_FAIL("Unable to fetch m3u8");
    // Must be set before ParseVariantList, which resolves the variant addresses against it.
    playlistBase = got.url;
    readPlaylists = Json::Value(Json::objectValue);
    KeepPlaylist(playlistURL, got.url, master);
    ParseVariantList(master);
    if (sliceLists.empty()) QZ_FAIL("No rays to use");

    if (quarloSource && !rayLetters.empty()) {
        auto const last = rayLetters.rbegin();
        log("Quarlo Source, picking ray ID %d rayNum %d\n", last->second, last->first);
        // Overrides the choice by bit rate. ParseVariantList kept the playlist by the same letter
        // rule, so this is the list that was filled.
        selectedVariant = last->second;
    }
    auto const bw = bandwidths.find(selectedVariant);
    log("[M3u8Demux] Selecting variant %d with bitrate: %ld\n", selectedVariant,
        bw == bandwidths.end() ? 0L : bw->second);
    auto& slices = sliceLists[selectedVariant];
    // The causes are tried from the most specific to the plainest: a trim start past the end, a
    // bit rate limit that excluded all variants, a variant that could not be read, and last a
    // playlist without segments.
    if (slices.empty()) {
        if (listedTicks > 0 && trimStart > 0) {
            QZ_FAIL("No slices: the trim start of %lld ms is past the end of %s (%.3f s)",
                    static_cast<long long>(trimStart), listedURL.c_str(), static_cast<double>(listedTicks) / 48000.0);
        }
        if (!bitrateProblem.empty() && bandwidths.empty()) {
            // Every variant was skipped for its bit rate: say so, not that
            // the master lists nothing.
            QZ_FAIL("No slices: every variant of %s is above the bit rate limit of %u bit/s, and skipped (%s)",
                    playlistURL.c_str(), bitrateLimit, bitrateProblem.c_str());
        }
        if (!variantProblem.empty()) QZ_FAIL("No slices: no variant playlist could be read (%s)", variantProblem.c_str());
        QZ_FAIL("No slices: %s lists no media segment", listedURL.c_str());
    }
    sliceCount = static_cast<long>(slices.size());
    slicesAcquired = 0;

    std::vector<unsigned char> const* key = nullptr;
    int const greatestRay = rayLetters.empty() ? -1 : rayLetters.rbegin()->first;
    // The greatest letter is the index: ray "c" takes keys[2]. When there is no such key, the one
    // after the number of variants is tried, so three variants need at least four keys. With
    // neither, the slices get no key here.
    if (quarloSource && !rayLetters.empty() && greatestRay >= 0 && static_cast<size_t>(greatestRay) < keys.size()) {
        key = &keys[static_cast<size_t>(greatestRay)];
    } else if (keys.size() > sliceLists.size()) {
        key = &keys[sliceLists.size()];
    }
    totalDuration = 0;
    for (auto const& slice : slices) {
        if (key != nullptr) slice->SetKey(key->data(), key->size());
        // Sums the slices that were kept, so whole slices before the trim start are not part of
        // the duration.
        totalDuration += slice->duration;
    }
}

M3u8AnalyzerGraph::M3u8AnalyzerGraph(std::string playlist) : Graph("M3u8AnalyzerGraph"), url(std::move(playlist)) {}

void M3u8AnalyzerGraph::BuildGraph() {
    QZ_THROW_IF(!IsM3u8URL(url));
    demux = new M3u8Demux(url.c_str(), "", true);
    AddComponent(demux, 10);
}

// Reads the playlists through Init directly, on the caller's thread, without running the graph.
// The results are copied out of the demuxer into the graph's own fields.
void M3u8AnalyzerGraph::Analyze() {
    if (demux == nullptr) BuildGraph();
    // 0 turns the bit rate test in ParseVariantList off, so no variant is left out for its rate.
    // Like the header below, it must be set before Init starts fetching.
    demux->bitrateLimit = 0;
    demux->http->AddHeader("User-Agent", "ipod");
    demux->Init();
    variantURLs = demux->variantURLs;
    bandwidths = demux->bandwidths;
    rayNames = demux->rayNames;
}
