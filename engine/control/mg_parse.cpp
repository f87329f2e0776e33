// Request-head parsing of the embedded HTTP server: a pass over the bytes,
// never a scanf, with every pointer kept inside the head.
#include "control/mg_parse.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "control/mg_server.h"

namespace mg_parse {

// Each line feed is tested for a blank line after it: in "a\r\n\r\n" the one at index 2 is
// followed by "\r\n", so the length is 5. Scanning stops there, so body bytes behind the head are
// never checked. A resumed scan steps back two bytes because an earlier prefix may have ended in
// "\n\r".
int request_len(char const* buf, int len, int from) {
    for (int i = from > 2 ? from - 2 : 0; i < len; ++i) {
        unsigned char const c = static_cast<unsigned char>(buf[i]);
        if (c < 128 && !isprint(c) && c != '\r' && c != '\n') return -1;
        if (c != '\n') continue;
        if (i + 1 < len && buf[i + 1] == '\n') return i + 2;
        if (i + 2 < len && buf[i + 1] == '\r' && buf[i + 2] == '\n') return i + 3;
    }
    return 0;
}

namespace {

// The word at *p up to the first of delims (zero-ended there); *p moves past
// the delimiter and any following characters of skip.
char* mg_parse_word(char** p, char const* delims, char const* skip) {
    char* const word = *p;
    char* end = word + strcspn(word, delims);
    // With no delimiter left, *p stays on the terminating zero, so further calls return empty
    // words instead of running past the head.
    if (*end != '\0') {
        *end++ = '\0';
        end += strspn(end, skip);
    }
    *p = end;
    return word;
}

bool mg_parse_known_method(char const* m) {
    for (char const* known : {"GET", "POST", "HEAD", "CONNECT", "PUT", "DELETE"}) {
        if (strcmp(m, known) == 0) return true;
    }
    return false;
}

// A header name: one or more token characters and nothing else.
bool mg_parse_is_token(char const* name) {
    if (*name == '\0') return false;
    for (; *name != '\0'; ++name) {
        unsigned char const c = static_cast<unsigned char>(*name);
        // strchr would also match the terminating zero of its set; the loop condition keeps a zero
        // from getting here.
        if (!isalnum(c) && strchr("!#$%&'*+-.^_`|~", c) == nullptr) return false;
    }
    return true;
}

int mg_parse_hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

HeadVerdict parse_head(char* buf, int head_len, mg_request_info* ri, bool plain_uri_required) {
    ri->method = ri->uri = ri->http_version = ri->query_string = nullptr;
    ri->header_count = 0;
    if (head_len <= 0) return HeadVerdict::bad_request;
    // Lines end with a line feed: a lone carriage return would end a line
    // here and not for a reader that splits at line feeds.
    for (int i = 0; i + 1 < head_len; ++i) {
        if (buf[i] == '\r' && buf[i + 1] != '\n') return HeadVerdict::bad_request;
    }
    // Overwriting the last line feed gives the str* functions below a terminator inside the head.
    // The names and values stored in ri point into buf, so they live only as long as it does.
    buf[head_len - 1] = '\0';
    char* p = buf + strspn(buf, " \t\r\n");
    ri->method = mg_parse_word(&p, " ", " ");
    ri->uri = mg_parse_word(&p, " ", " ");
    char* version = mg_parse_word(&p, "\r\n", "\r\n");
    if (!mg_parse_known_method(ri->method) || strncmp(version, "HTTP/", 5) != 0) return HeadVerdict::bad_request;
    ri->http_version = version + 5;
    while (*p != '\0') {
        if (ri->header_count == 64) return HeadVerdict::too_many_headers;
        // A line without a colon makes the name run on over its line end to a later colon, or to
        // the end of the head. The CR or LF it then contains fails the token check.
        char* name = mg_parse_word(&p, ":", " ");
        char* value = mg_parse_word(&p, "\r\n", "\r\n");
        if (!mg_parse_is_token(name)) return HeadVerdict::bad_request;
        ri->http_headers[ri->header_count].name = name;
        ri->http_headers[ri->header_count].value = value;
        ri->header_count++;
    }
    if (plain_uri_required && ri->uri[0] != '/' && strcmp(ri->uri, "*") != 0) return HeadVerdict::bad_request;
    if (strcmp(ri->http_version, "1.0") != 0 && strcmp(ri->http_version, "1.1") != 0) return HeadVerdict::bad_version;
    // This comes before the loop below so that first_length is known to be a plain number. The
    // loop compares text, not values: "5" twice passes, while "5" and "05" are refused.
    if (content_length(ri) == -2) return HeadVerdict::bad_length;
    char const* first_length = header(ri, "Content-Length");
    for (int i = 0; i < ri->header_count; ++i) {
        mg_request_info::mg_header const& h = ri->http_headers[i];
        // Two lengths that disagree leave the body's end to whoever reads it: refused.
        if (strcasecmp(h.name, "Content-Length") == 0 && strcmp(h.value, first_length) != 0) {
            return HeadVerdict::bad_length;
        }
    }
    if (header(ri, "Transfer-Encoding") != nullptr) return HeadVerdict::unknown_coding;
    return HeadVerdict::ok;
}

char const* raw_header(char const* buf, int head_len, char const* name) {
    size_t const name_len = strlen(name);
    // A match needs a line feed before the name, so the request line cannot match. The bound keeps
    // the colon's index, i + 1 + name_len, inside the head.
    for (int i = 0; i + 2 + static_cast<int>(name_len) <= head_len; ++i) {
        if (buf[i] != '\n' || strncasecmp(buf + i + 1, name, name_len) != 0 || buf[i + 1 + name_len] != ':') continue;
        char const* p = buf + i + 2 + name_len;
        while (p < buf + head_len && *p == ' ') ++p;
        return p;
    }
    return nullptr;
}

// Needs the head before parse_head has split it, since that overwrites the colons and line ends
// looked for here.
long long declared_length(char const* buf, int head_len) {
    char const* p = raw_header(buf, head_len, "Content-Length");
    if (p == nullptr) return -1;
    char const* const end = buf + head_len;
    long long value = 0;
    int digits = 0;
    // Eighteen digits always fit a long long. A 19th stops the loop on a digit rather than a line
    // end, which yields -1.
    for (; p < end && *p >= '0' && *p <= '9' && digits < 18; ++p, ++digits) value = value * 10 + (*p - '0');
    return digits > 0 && p < end && (*p == '\r' || *p == '\n') ? value : -1;
}

long long content_length(mg_request_info const* ri) {
    char const* text = header(ri, "Content-Length");
    if (text == nullptr) return -1;
    if (*text == '\0' || strspn(text, "0123456789") != strlen(text) || strlen(text) > 18) return -2;
    return strtoll(text, nullptr, 10);
}

int url_decode(char const* src, size_t src_len, char* dst, size_t dst_len, bool plus_is_space) {
    if (dst_len == 0) return -1;
    size_t j = 0;
    for (size_t i = 0; i < src_len; ++i, ++j) {
        // Keeps one byte for the terminator: with dst_len 4, "abc" fits, while "abcd" leaves "abc"
        // in dst and returns -1.
        if (j + 1 >= dst_len) {
            dst[j] = '\0';
            return -1;
        }
        int hi = 0, lo = 0;
        // "%41" gives 4 and 1, hence 0x41, "A". An incomplete or non-hex escape such as "%4" or
        // "%zz" is copied as it stands.
        if (src[i] == '%' && i + 2 < src_len && (hi = mg_parse_hex(src[i + 1])) >= 0 &&
            (lo = mg_parse_hex(src[i + 2])) >= 0) {
            dst[j] = static_cast<char>((hi << 4) | lo);
            i += 2;
        } else if (plus_is_space && src[i] == '+') {
            dst[j] = ' ';
        } else {
            dst[j] = src[i];
        }
    }
    dst[j] = '\0';
    return static_cast<int>(j);
}

// Matches literal bytes, so it must run after percent-decoding: "%2e%2e" would pass unchanged.
// "/a/../b" becomes "/a//b": the dots go, but "a" is not removed.
void normalize_uri(char* s) {
    char* out = s;
    while (*s != '\0') {
        *out++ = *s++;
        // out never overtakes s, so s[-1] still holds the byte just copied.
        if (s[-1] == '/' || s[-1] == '\\') {
            while (*s == '/' || *s == '\\') ++s;
            while (s[0] == '.' && s[1] == '.') s += 2;
        }
    }
    *out = '\0';
}

char const* header(mg_request_info const* ri, char const* name) {
    for (int i = 0; i < ri->header_count; ++i) {
        // The first match wins when a name is repeated; parse_head relies on this when it compares
        // the lengths.
        if (strcasecmp(name, ri->http_headers[i].name) == 0) return ri->http_headers[i].value;
    }
    return nullptr;
}

}  // namespace mg_parse
