// What counts as a secret, and how it is kept out of answers and logs.
#include "core/secrets.h"

#include <json/value.h>

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

namespace quarlo {

namespace {

// The words of a name: runs of letters, split at separators, digits and at
// a lower-case letter followed by an upper-case one.
std::vector<std::string> secrets_name_words(std::string const& name) {
    std::vector<std::string> words;
    std::string word;
    for (size_t i = 0; i < name.size(); ++i) {
        auto const c = static_cast<unsigned char>(name[i]);
        if (!std::isalpha(c)) {
            if (!word.empty()) words.push_back(word);
            word.clear();
            continue;
        }
        if (std::isupper(c) && i > 0 && std::islower(static_cast<unsigned char>(name[i - 1])) && !word.empty()) {
            words.push_back(word);
            word.clear();
        }
        word.push_back(static_cast<char>(std::tolower(c)));
    }
    if (!word.empty()) words.push_back(word);
    return words;
}

// Where the URL that starts at its scheme ends: at white space, a quote or
// a bracket.
size_t secrets_url_end(std::string const& text, size_t from) {
    size_t at = from;
    while (at < text.size()) {
        char const c = text[at];
        if (std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '<' || c == '>' ||
            c == ')' || c == ']' || c == '}') {
            break;
        }
        ++at;
    }
    return at;
}

}  // namespace

bool IsSecretName(std::string const& name) {
    std::string lower;
    for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    for (char const* part : {"key", "token", "secret", "passw", "passphrase", "encrypt", "private", "credential",
                             "cookie", "bearer", "sessionid", "session_id", "session-id", "sessid"}) {
        if (lower.find(part) != std::string::npos) return true;
    }
    for (std::string const& word : secrets_name_words(name)) {
        for (char const* secret : {"pass", "pw", "pwd", "auth", "authorization", "sig", "signature"}) {
            if (word == secret) return true;
        }
    }
    return false;
}

std::string MaskUrlCredentials(std::string text) {
    size_t scheme = text.find("://");
    while (scheme != std::string::npos) {
        size_t const authority = scheme + 3;
        size_t const end = secrets_url_end(text, authority);
        // The user-info ends at the last "@" before the path.
        size_t const path = std::min(text.find_first_of("/?#", authority), end);
        size_t const at = text.rfind('@', path == std::string::npos ? end : path);
        if (at != std::string::npos && at >= authority && at < path) {
            size_t const colon = text.find(':', authority);
            if (colon < at) {
                text.replace(colon + 1, at - colon - 1, "***");
            }
        }
        scheme = text.find("://", authority);
    }
    return text;
}

std::string MaskMediaUrl(std::string const& url) {
    std::string out = MaskUrlCredentials(url);
    std::string tail;
    size_t const query = out.find_first_of("?#");
    if (query != std::string::npos) {
        if (out[query] == '?') tail = "?***";
        out.erase(query);
    }
    size_t const scheme = out.find("://");
    size_t const authority = scheme == std::string::npos ? 0 : scheme + 3;
    size_t const path = out.find('/', authority);
    if (path != std::string::npos) {
        // The last segment that is not empty: "rtmp://h/app/KEY/" hides KEY.
        size_t const lastChar = out.find_last_not_of('/');
        if (lastChar != std::string::npos && lastChar > path) {
            size_t const segment = out.rfind('/', lastChar) + 1;
            out.replace(segment, lastChar + 1 - segment, "***");
        }
    }
    return out + tail;
}

namespace {

// The body of every PEM private key block ("-----BEGIN ... PRIVATE KEY-----"
// to its END line, or to the end of a text cut short) becomes "***"; the
// BEGIN and END lines stay, so that a reader still sees what was there.
std::string MaskPemPrivateKeys(std::string text) {
    size_t from = 0;
    while (true) {
        size_t const begin = text.find("-----BEGIN ", from);
        if (begin == std::string::npos) return text;
        size_t const label_end = text.find("-----", begin + 11);
        if (label_end == std::string::npos) return text;
        std::string const label = text.substr(begin + 11, label_end - (begin + 11));
        size_t const body = label_end + 5;
        if (label.size() < 11 || label.compare(label.size() - 11, 11, "PRIVATE KEY") != 0 ||
            label.find('\n') != std::string::npos) {
            from = body;
            continue;
        }
        size_t end = text.find("-----END ", body);
        if (end == std::string::npos) end = text.size();
        text.replace(body, end - body, "\n***\n");
        from = body + 5;
    }
}

}  // namespace

std::string MaskSecretValues(std::string text) {
    text = MaskPemPrivateKeys(std::move(text));
    auto name_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'; };
    size_t i = 0;
    while (i < text.size()) {
        if (!name_char(text[i]) || (i > 0 && name_char(text[i - 1]))) {
            ++i;
            continue;
        }
        size_t const start = i;
        while (i < text.size() && name_char(text[i])) ++i;
        std::string const name = text.substr(start, i - start);
        size_t at = i;
        if (at < text.size() && (text[at] == '"' || text[at] == '\'')) ++at;  // the end of a quoted name
        while (at < text.size() && text[at] == ' ') ++at;
        if (at >= text.size() || (text[at] != '=' && text[at] != ':') || !IsSecretName(name)) continue;
        // "name: value" runs to the end of its line or item ("Authorization: Bearer x").
        char const* const stops = text[at] == ':' ? ",;&}]<>\"'\r\n" : "&,; \t\r\n\"'}]<>";
        ++at;
        while (at < text.size() && text[at] == ' ') ++at;
        size_t end = at;
        if (at < text.size() && (text[at] == '"' || text[at] == '\'')) {
            char const quote = text[at++];
            end = at;
            while (end < text.size() && text[end] != quote) end += text[end] == '\\' ? 2 : 1;
            end = std::min(end, text.size());
        } else {
            end = text.find_first_of(stops, at);
            if (end == std::string::npos) end = text.size();
        }
        if (end > at) text.replace(at, end - at, "***");
        i = at + 3;
    }
    return MaskUrlCredentials(text);
}

std::string LoggableExcerpt(std::string const& text, size_t limit) {
    // Masked beyond the cut, so that a value the cut would split is masked whole.
    std::string out = MaskSecretValues(text.substr(0, limit + 1024));
    bool const cut = out.size() > limit || text.size() > limit + 1024;
    if (out.size() > limit) out.resize(limit);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
    if (cut) out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

void RemoveSecrets(Json::Value& value) {
    if (value.isObject()) {
        for (std::string const& name : value.getMemberNames()) {
            if (IsSecretName(name)) {
                value.removeMember(name);
            } else {
                RemoveSecrets(value[name]);
            }
        }
    } else if (value.isArray()) {
        for (Json::Value& element : value) RemoveSecrets(element);
    } else if (value.isString()) {
        std::string const text = value.asString();
        if (text.find("://") == std::string::npos) return;
        std::string scheme;
        for (char c : text.substr(0, text.find("://"))) scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        bool const media = scheme.rfind("rtmp", 0) == 0 || scheme == "srt" || scheme.rfind("rtsp", 0) == 0;
        value = media ? MaskMediaUrl(text) : MaskUrlCredentials(text);
    }
}

std::string LoggableJson(Json::Value const& value) {
    Json::Value copy = value;
    RemoveSecrets(copy);
    return copy.toStyledString();
}

}  // namespace quarlo
