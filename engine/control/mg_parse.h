// Request-head parsing of the embedded HTTP server, kept apart from sockets so
// that any bytes can be fed to it directly (the fuzz target does).
#pragma once

#include <stddef.h>

struct mg_request_info;

namespace mg_parse {

// Length of the head through its empty line ("\n\n" or "\n\r\n"), 0 while no
// complete head is in the bytes, -1 when a control byte (other than CR, LF)
// comes before the end of the head. Bytes before `from` were already checked
// by an earlier call over a shorter prefix of the same bytes.
int request_len(char const* buf, int len, int from = 0);

enum class HeadVerdict { ok, bad_request, bad_version, bad_length, unknown_coding, too_many_headers };

// Splits a complete head (request_len bytes, the last one the final line
// feed) in place into method, URI, version and up to 64 headers. The URI is
// not yet decoded. Checks the method, "HTTP/", the URI form (strict: "/..."
// or "*") and the version ("1.0", "1.1"). A header line whose name is not a
// plain token (a space before the colon, a folded line, no colon) or a
// carriage return that does not end a line is bad_request, a 65th header
// too_many_headers: a header nobody reads could carry a body's length past
// the checks. Content-Length headers that are not plain numbers or disagree
// are bad_length; any Transfer-Encoding is unknown_coding (no coding of
// request bodies is implemented).
HeadVerdict parse_head(char* buf, int head_len, mg_request_info* ri, bool plain_uri_required);

// The Content-Length header as a count of bytes, -1 without one, -2 when it
// is not a plain decimal number.
long long content_length(mg_request_info const* ri);

// Where the value of the first header of this name starts in a complete head
// not yet split (read without changing it); null when there is none.
char const* raw_header(char const* buf, int head_len, char const* name);

// The Content-Length of a complete head not yet split (read without changing
// it): the first such header's number, -1 when there is none or it is not a
// plain number.
long long declared_length(char const* buf, int head_len);

// Percent-decodes src into dst (at most dst_len - 1 bytes, zero-ended); "+"
// becomes a space when asked. Returns the decoded length, -1 when it does not fit.
int url_decode(char const* src, size_t src_len, char* dst, size_t dst_len, bool plus_is_space);

// In place: after every "/" or "\", drops further runs of "/" and "\" and of
// ".." pairs, so that no path component is "..".
void normalize_uri(char* uri);

// The header's value (name compared ignoring case), null when absent.
char const* header(mg_request_info const* ri, char const* name);

}  // namespace mg_parse
