#include "service_reply.h"

#include <json/writer.h>

namespace camdralox {
namespace {

constexpr size_t kLongestServiceText = 200;

Json::Value const* service_reply_member(Json::Value const& reply, char const* name, size_t length) {
    return reply.find(name, name + length);
}

// At most kLongestServiceText bytes, cut between characters.
std::string service_reply_shortened(std::string text) {
    if (text.size() <= kLongestServiceText) return text;
    size_t cut = kLongestServiceText;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut) + "...";
}

}  // namespace

std::string service_reply_failure(Json::Value const& reply) {
    if (!reply.isObject()) return "no usable reply";
    Json::Value const* error = service_reply_member(reply, "error", 5);
    if (error == nullptr || error->isNull()) return {};
    if ((error->isBool() || error->isNumeric()) && !error->asBool()) return {};
    for (auto [name, length] : {std::pair<char const*, size_t>{"msg", 3}, {"message", 7}}) {
        Json::Value const* text = service_reply_member(reply, name, length);
        if (text == nullptr || !text->isString() || text->asString().empty()) continue;
        // A service's text is shown as it came, but never at any length.
        return service_reply_shortened(text->asString());
    }
    Json::StreamWriterBuilder compact;
    compact["indentation"] = "";
    return "error " + service_reply_shortened(Json::writeString(compact, *error));
}

}  // namespace camdralox
