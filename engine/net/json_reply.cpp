// Bounded parsing of JSON replies: a count over the bytes first, the reader
// only for text whose tree stays proportional to its size.
#include "net/json_reply.h"

#include <json/reader.h>
#include <json/value.h>

#include <memory>

namespace quarlo {

// Starts at 1 for the outermost value and adds 1 per opening bracket or comma outside strings:
// "[0,0,0]" gives 1 + 1 + 2 = 4, the array and its three elements.
size_t json_value_count(std::string_view text) {
    size_t count = 1;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        if (in_string) {
            if (c == '\\') {
                // Skips the escaped character, so \" does not end the string; after a trailing
                // backslash the loop test still stops.
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{' || c == ',') {
            ++count;
        }
    }
    return count;
}

size_t json_value_bound(size_t bytes) { return 4096 + bytes / 6; }

bool parse_reply_json(std::string_view text, Json::Value& out, std::string* why, bool allow_comments) {
    out = Json::Value();
    std::string reason;
    size_t const values = json_value_count(text);
    if (values > json_value_bound(text.size())) {
        reason = "about " + std::to_string(values) + " values in " + std::to_string(text.size()) + " bytes";
    } else {
        Json::CharReaderBuilder builder;
        builder["allowComments"] = allow_comments;
        std::unique_ptr<Json::CharReader> const reader(builder.newCharReader());
        // Parsed apart from out, so a failed parse leaves no partial tree there.
        Json::Value parsed;
        try {
            if (reader->parse(text.data(), text.data() + text.size(), &parsed, &reason)) out = std::move(parsed);
        } catch (Json::Exception const&) {
            reason = "nested too deep";
        }
    }
    // Success means a non-null result, so the text "null" also returns false.
    if (why != nullptr) *why = out.isNull() ? reason : std::string();
    return !out.isNull();
}

}  // namespace quarlo
