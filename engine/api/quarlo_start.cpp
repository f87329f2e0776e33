// The pieces a live start and a file job share.
#include "api/quarlo_start.h"

#include <json/value.h>
#include <json/writer.h>

#include <exception>
#include <string>

#include "graph/graph.h"

namespace quarlo::capi {

// A null misc leaves each member read here at its default, because JsonCpp's get returns its
// second argument when the member is absent.
void fill_graph_from_misc(Graph* graph, Json::Value const& misc, bool teletext) {
    graph->render608Mask_ = misc.get("render_608_mask", Json::UInt64(0)).asUInt64();
    graph->render608Buffer_ = misc.get("render_608_buffer", 4.0).asDouble();
    graph->hwdec_ = misc.get("hwdec", 0).asInt64() != 0;
    if (teletext) graph->renderTeletextPages_ = misc.get("render_teletext_pages", "").asString();
    graph->specs_.load(misc);
    graph->cspXform_.load(misc);
}

// Tests the settings fill_graph_from_misc loaded into cspXform_, so it has to run after that call
// to see the job's values.
void maybe_forward_csp_xform(Graph* graph) {
    if (graph->cspXform_.uses_default_settings()) return;
    Json::Value settings(Json::objectValue);
    graph->cspXform_.save(settings);
    graph->SetJSON("cms_csp_xform", settings);
}

void send_misc_params(Graph* graph, Json::Value const& misc) {
    if (!misc.isObject()) return;
    // Json::Value keeps object members in ascending byte order of their names.
    for (auto it = misc.begin(); it != misc.end(); ++it) {
        std::string const name = it.name();
        Json::Value const& member = *it;
        // This test must come first: JsonCpp's isDouble is also true for integers. A real with a
        // whole value, such as 4.0, counts as integral and goes out as the integer 4.
        if (member.isIntegral()) {
            // asInt64 throws above the signed range, so larger values are read unsigned and keep
            // their bits: 18446744073709551615 is sent as -1.
            graph->SetInt(name.c_str(), member.isUInt64() && !member.isInt64()
                                             ? static_cast<long long>(member.asUInt64())
                                             : static_cast<long long>(member.asInt64()));
        } else if (member.isDouble()) {
            graph->SetDouble(name.c_str(), member.asDouble());
        } else if (member.isObject() || member.isArray()) {
            graph->SetJSON(name.c_str(), member);
        } else {
            // Null is sent as empty text, booleans as "true" or "false".
            graph->SetStr(name.c_str(), member.isNull() ? "" : member.asString().c_str());
        }
    }
}

bool debug_overlay_on(Json::Value const& overlay) {
    if (!overlay.isObject() || !overlay.isMember("enabled")) return false;
    try {
        // A boolean true converts to 1; text makes asInt64 throw, which reads as off.
        return overlay["enabled"].asInt64() != 0;
    } catch (std::exception const&) {
        return false;
    }
}

std::string compact_json_line(Json::Value const& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value) + "\n";
}

}  // namespace quarlo::capi
