// The pieces a live start and a file job share: graph members read from the
// job's misc parameters, the colour-conversion settings passed on to the
// components, and every misc parameter sent as a setting of its own name.
#pragma once

#include <string>

class Graph;

namespace Json {
class Value;
}

namespace quarlo::capi {

// Fills the graph's CEA-608 render mask ("render_608_mask"), subtitle wait
// ("render_608_buffer", 4 s by default), hardware decoding ("hwdec"), frame
// specs and colour-conversion settings from misc (an object or null); the
// teletext pages ("render_teletext_pages") only when asked. Raises the
// Error of a value the graph cannot use.
void fill_graph_from_misc(Graph* graph, Json::Value const& misc, bool teletext);

// Sends the graph's colour-conversion settings as the JSON setting
// "cms_csp_xform" unless they are all defaults.
void maybe_forward_csp_xform(Graph* graph);

// Every member of misc (when it is an object), in ascending byte order of
// the names, as a setting of the same name: integers through SetInt, reals
// through SetDouble, objects and arrays through SetJSON, anything else
// through SetStr with its text.
void send_misc_params(Graph* graph, Json::Value const& misc);

// The debug overlay settings' member "enabled" reads as a non-zero integer.
bool debug_overlay_on(Json::Value const& overlay);

// value as one line of JSON followed by a line feed.
std::string compact_json_line(Json::Value const& value);

}  // namespace quarlo::capi
