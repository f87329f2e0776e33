// The one rule for what counts as a secret, shared by every JSON answer and
// every log line: names whose values are secrets, passwords in URLs, and the
// stream keys and paths of media URLs.
#pragma once

#include <cstddef>
#include <string>

namespace Json {
class Value;
}

namespace quarlo {

// True for a name whose value is a secret: one that contains "key",
// "token", "secret", "passw", "passphrase", "encrypt", "private",
// "credential", "cookie", "bearer" or a session id ("session_id",
// "sessionId", "sessid"; any case), or that has a word "pass", "pw", "pwd",
// "auth", "authorization", "sig" or "signature" (words split at "_", "-",
// ".", digits and lower-to-upper case steps: "qzAuth", "url_sig", "db-pw").
bool IsSecretName(std::string const& name);

// The text with the password of every "scheme://user:password@" in it
// replaced by "***". Text without "://" comes back unchanged.
std::string MaskUrlCredentials(std::string text);

// A media URL as it may be logged: the password of its user-info, its query
// and its last path segment (a stream key, however many "/" follow it)
// replaced by "***".
std::string MaskMediaUrl(std::string const& url);

// The text with the value of every "name=value", "name: value" and
// "\"name\": \"value\"" whose name is a secret (query and form texts, JSON,
// header lines) replaced by "***", and its URL passwords masked.
std::string MaskSecretValues(std::string text);

// A short excerpt of text received from a peer (an error body), fit for one
// log line: at most limit bytes, secret values and URL passwords masked,
// control characters as spaces, and "... (N bytes)" when it was cut.
std::string LoggableExcerpt(std::string const& text, size_t limit = 512);

// Removes every member whose name is a secret, at any depth, and masks the
// URL passwords in every text that stays; a text that is a streaming URL
// (rtmp, srt, rtsp and their kin) is masked as a media URL, stream key and all.
void RemoveSecrets(Json::Value& value);
// The value as indented JSON text for the log, without its secrets.
std::string LoggableJson(Json::Value const& value);

}  // namespace quarlo
