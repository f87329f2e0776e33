// JSON answers of outside peers (the service, brokers) read within a memory
// bound: the JSON reader builds about a hundred bytes of tree for every value,
// so a reply made of tiny values ("[0,0,0,...]") would cost fifty times its
// size and seconds of work before anyone looked at it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Json {
class Value;
}

namespace quarlo {

// The number of values text would make (containers, members and array
// elements), counted over the bytes without building anything; an
// over-estimate for text that is not JSON.
size_t json_value_count(std::string_view text);

// The most values a reply of `bytes` bytes may make: 4096, and one more for
// every 6 bytes (honest replies spend far more on each value).
size_t json_value_bound(size_t bytes);

// Parses text into out, comments allowed when asked. False, with the reason
// in why (when given), for text that would make more values than its bound,
// is not JSON, or nests deeper than the reader allows; out is then null.
bool parse_reply_json(std::string_view text, Json::Value& out, std::string* why = nullptr, bool allow_comments = false);

}  // namespace quarlo
