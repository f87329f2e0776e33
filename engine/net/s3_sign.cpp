// Request signing for S3: signature versions 2 and 4.
#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "core/base64.h"
#include "core/exception.h"
#include "core/monoclock.h"
#include "core/sha256.h"
#include "core/utils.h"
#include "net/s3.h"
#include "net/vuskcurl.h"

char const kS3PublicHost[] = "s3.amazonaws.com";

// Only the exact text "1" selects plain HTTP; an unset variable or another value such as "true"
// keeps https. The environment is read again on each call.
std::string S3Scheme() {
    char const* plain = std::getenv("QUARLO_S3_PLAIN_HTTP");
    return plain != nullptr && std::string(plain) == "1" ? "http://" : "https://";
}

namespace {

// Three spellings of one UTC instant. A signature uses more than one of them, so they must come
// from the same times_of call: two clock readings could fall on either side of a second or of
// midnight, and the signed date would no longer match the one sent.
struct S3Times {
    std::string date;        // "Tue, 27 Mar 2007 19:36:42 GMT"
    std::string amz_date;    // "20070327T193642Z"
    std::string date_stamp;  // "20070327"
};

// Formatted by hand: the C library's names follow the process locale.
S3Times times_of(long long when) {
    static char const* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static char const* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Zero means the present time. Now() counts microseconds, hence the division to reach the
    // seconds that gmtime_r takes; a fixed non-zero time gives a repeatable signature.
    time_t const t = static_cast<time_t>(when != 0 ? when : Now() / 1000000);
    tm u{};
    gmtime_r(&t, &u);
    // Room for any int in every field, so the compiler can see no text is cut.
    char date[96], amz[80], stamp[48];
    std::snprintf(date, sizeof date, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[u.tm_wday % 7], u.tm_mday,
                  months[u.tm_mon % 12], u.tm_year + 1900, u.tm_hour, u.tm_min, u.tm_sec);
    // tm_year counts from 1900 and tm_mon from 0, so 107 and 2 become 2007 and 03. The table
    // lookup above uses tm_mon without the added one.
    std::snprintf(amz, sizeof amz, "%04d%02d%02dT%02d%02d%02dZ", u.tm_year + 1900, u.tm_mon + 1, u.tm_mday, u.tm_hour,
                  u.tm_min, u.tm_sec);
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d", u.tm_year + 1900, u.tm_mon + 1, u.tm_mday);
    return {date, amz, stamp};
}

// Returns the 32 raw bytes rather than hex, because S3V4Signature feeds each result in as the next
// key. The explicit length keeps zero bytes that the digest may contain.
std::string hmac_sha256(std::string const& key, std::string const& text) {
    unsigned char out[32];
    sha256hmac(key.data(), static_cast<int>(key.size()), text.data(), static_cast<int>(text.size()), out);
    return std::string(reinterpret_cast<char*>(out), sizeof out);
}

// Null data counts as empty text whatever the length says, so a request without a body still gets
// a proper payload hash. The buffer holds 64 hex digits and the terminator.
std::string sha256_hex(char const* data, unsigned long length) {
    char hex[65];
    sha256digest(reinterpret_cast<unsigned char const*>(data != nullptr ? data : ""), data != nullptr ? length : 0,
                 hex);
    return hex;
}

// headers and has_value run in parallel: each push to one needs a push to the other, since apply
// reads both with the same index.
void add(S3Signature& s, std::string name, std::string value) {
    s.headers.emplace_back(std::move(name), std::move(value));
    s.has_value.push_back(true);
}

void add_unset(S3Signature& s, std::string name) {
    s.headers.emplace_back(std::move(name), "");
    s.has_value.push_back(false);
}

void add_extra(S3Signature& s, S3SignInput const& in) {
    if (in.extra_headers == nullptr) return;
    for (auto const& [name, value] : *in.extra_headers) add(s, name, value);  // a map: ascending names
}

// Checked first, so that a refused header leaves no half-signed request behind.
void apply(VuskCurl& curl, S3Signature const& s) {
    for (auto const& [name, value] : s.headers) {
        // A line break would end the header line early, and the rest of the text would be read as
        // a header of its own.
        if (name.find_first_of("\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
            QZ_FAIL("S3 header %s holds a line break", name.c_str());
        }
    }
    for (size_t i = 0; i < s.headers.size(); ++i) {
        // The flag decides between text and null, not the text itself: an empty Content-Type is
        // still passed as an empty string.
        curl->AddHeader(s.headers[i].first.c_str(), s.has_value[i] ? s.headers[i].second.c_str() : nullptr);
    }
}

}  // namespace

// The 20 raw bytes of the SHA-1 MAC are encoded, not their hex form, which gives 28 base64
// characters.
std::string S3HmacSha1Base64(std::string const& key, std::string const& text) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_length = 0;
    // OpenSSL hashes keys longer than the block, as RFC 2104 asks.
    if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<unsigned char const*>(text.data()),
             text.size(), mac, &mac_length) == nullptr) {
        QZ_FAIL("Unable to compute an HMAC-SHA1");
    }
    return quarlo::b64encode(mac, mac_length);
}

// Works on bytes, so each byte of a UTF-8 character gets its own escape, while "/" stays as the
// separator: "a b/é" becomes "a%20b/%C3%A9". The unsigned loop variable matters, as a negative
// char would be invalid for isalnum and would index outside the hex table.
std::string S3UriEncodeKey(std::string const& key) {
    static char const hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(key.size() * 3);
    for (unsigned char c : key) {
        if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// S3UriEncodeKey leaves dots alone, so segments that are exactly "." or ".." are escaped here;
// otherwise path normalisation could drop them and address another object. "a/../b c" becomes
// "a/%2E%2E/b%20c", and empty segments survive, so "a//b" keeps both slashes.
std::string S3UrlKey(std::string const& key) {
    std::string out;
    size_t start = 0;
    while (start <= key.size()) {
        size_t end = key.find('/', start);
        if (end == std::string::npos) end = key.size();
        std::string const segment = key.substr(start, end - start);
        out += segment == "." ? "%2E" : segment == ".." ? "%2E%2E" : S3UriEncodeKey(segment);
        if (end < key.size()) out += '/';
        start = end + 1;
    }
    return out;
}

// The length test comes first, so front() and back() below never meet an empty string.
bool S3BucketNameAllowed(std::string const& bucket) {
    if (bucket.size() < 3 || bucket.size() > 63 || bucket.find("..") != std::string::npos) return false;
    for (char c : bucket) {
        if (!std::islower(static_cast<unsigned char>(c)) && !std::isdigit(static_cast<unsigned char>(c)) && c != '.' &&
            c != '-') {
            return false;
        }
    }
    // Capitals were already refused by the loop, so here isalnum admits just lower-case letters
    // and digits.
    auto const alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    if (!alnum(bucket.front()) || !alnum(bucket.back())) return false;
    unsigned char address[4];
    return inet_pton(AF_INET, bucket.c_str(), address) != 1;
}

// Splits at the first colon, so a second colon lands in the port and fails the digit test.
// "localhost:9000" is accepted; "localhost:" is refused for its empty port.
bool S3HostNameAllowed(std::string const& host) {
    size_t const colon = host.find(':');
    std::string const name = host.substr(0, colon);
    if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.' ||
        name.find("..") != std::string::npos) {
        return false;
    }
    for (char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
    }
    if (colon == std::string::npos) return true;
    std::string const port = host.substr(colon + 1);
    // At most five digits keep strtol within range; "0" and "65536" pass this test and fail the
    // range check below.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    long const number = std::strtol(port.c_str(), nullptr, 10);
    return number >= 1 && number <= 65535;
}

// Each MAC is the key of the next, which binds the secret to one day, region and service. These
// three must equal the scope inside string_to_sign, or the signature will not verify.
std::string S3V4Signature(std::string const& secret, std::string const& date_stamp, std::string const& region,
                          std::string const& service, std::string const& string_to_sign) {
    std::string const k_date = hmac_sha256("AWS4" + secret, date_stamp);
    std::string const k_region = hmac_sha256(k_date, region);
    std::string const k_service = hmac_sha256(k_region, service);
    std::string const k_signing = hmac_sha256(k_service, "aws4_request");
    std::string const mac = hmac_sha256(k_signing, string_to_sign);
    return quarlo::to_hex(reinterpret_cast<unsigned char const*>(mac.data()), mac.size());
}

S3Signature SignS3V2(S3SignInput const& in) {
    S3Times const t = times_of(in.when);
    S3Signature s;
    add(s, "Date", t.date);
    add(s, "Content-Type", in.content_type);
    add_unset(s, "Accept");
    add(s, "Accept-Encoding", "identity");
    if (in.make_public) add(s, "x-amz-acl", "public-read");
    add_extra(s, in);
    // The empty second line is the place of Content-MD5, which is not sent. Content type, date and
    // ACL must be the very texts added as headers above.
    s.string_to_sign = in.method + "\n\n" + in.content_type + "\n" + t.date + "\n" +
                       (in.make_public ? "x-amz-acl:public-read\n" : "") + "/" + in.bucket + "/" + in.resource;
    add(s, "Authorization", "AWS " + in.key_id + ":" + S3HmacSha1Base64(in.secret, s.string_to_sign));
    return s;
}

S3Signature SignS3V4(S3SignInput const& in) {
    S3Times const t = times_of(in.when);
    std::string payload_hash;
    // A payload in memory wins over a file name; with neither, the hash is that of an empty body.
    // A file must keep the same bytes until it is sent, because its hash is signed.
    if (in.payload == nullptr && !in.payload_file.empty()) {
        char hex[65];
        if (sha256digest_file(in.payload_file.c_str(), hex) != 0) QZ_FAIL("Failed to SHA256 %s", in.payload_file.c_str());
        payload_hash = hex;
    } else {
        payload_hash = sha256_hex(in.payload, in.payload_length);
    }
    S3Signature s;
    add(s, "Date", t.date);
    add(s, "x-amz-date", t.amz_date);
    add(s, "x-amz-content-sha256", payload_hash);
    add(s, "host", in.host);

    size_t const q = in.resource.find('?');
    std::string const path = in.resource.substr(0, q);
    std::string query = q == std::string::npos ? "" : in.resource.substr(q + 1);
    // The canonical form needs "=" even after a parameter without a value: "key?uploads" gives the
    // path "key" and the query "uploads=". Other queries are signed as they come.
    if (query == "uploads") query += "=";
    std::string const acl_line = in.make_public ? "\nx-amz-acl:public-read" : "";
    // The names must be sorted and match the header lines of the canonical request one for one;
    // "x-amz-acl" therefore stands before "x-amz-content-sha256" in both. Change the two together.
    std::string const signed_headers =
        std::string("date;host") + (in.make_public ? ";x-amz-acl" : "") + ";x-amz-content-sha256;x-amz-date";
    s.canonical_request = in.method + "\n/" + path + "\n" + query + "\ndate:" + t.date + "\nhost:" + in.host +
                          acl_line + "\nx-amz-content-sha256:" + payload_hash + "\nx-amz-date:" + t.amz_date + "\n\n" +
                          signed_headers + "\n" + payload_hash;
    // The scope goes into both the string to sign and the Credential field, which have to agree.
    std::string const scope = t.date_stamp + "/" + in.region + "/s3/aws4_request";
    s.string_to_sign = "AWS4-HMAC-SHA256\n" + t.amz_date + "\n" + scope + "\n" +
                       sha256_hex(s.canonical_request.data(), s.canonical_request.size());

    add(s, "Content-Type", in.content_type);
    add_unset(s, "Accept");
    add(s, "Accept-Encoding", "identity");
    if (in.make_public) add(s, "x-amz-acl", "public-read");
    add_extra(s, in);
    add(s, "Authorization", "AWS4-HMAC-SHA256 Credential=" + in.key_id + "/" + scope + ",SignedHeaders=" +
                                signed_headers + ",Signature=" +
                                S3V4Signature(in.secret, t.date_stamp, in.region, "s3", s.string_to_sign));
    return s;
}

void BuildS3Headers(VuskCurl& curl, S3SignInput const& in) { apply(curl, SignS3V2(in)); }
void BuildS3HeadersV4(VuskCurl& curl, S3SignInput const& in) { apply(curl, SignS3V4(in)); }
