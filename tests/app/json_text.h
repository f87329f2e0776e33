// JSON that the capture application's tests hand to it.
#pragma once

#include <json/reader.h>

#include <memory>
#include <string>

// Text that does not parse gives null.
inline Json::Value json_from_text(std::string const& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string errors;
    if (!r->parse(text.data(), text.data() + text.size(), &v, &errors)) return Json::Value();
    return v;
}

// A capture session's status dictionary as the broadcast screen gets it.
inline Json::Value broadcast_status_info(double seconds, double written, double uploaded, double utilization) {
    Json::Value v;
    v["secondsCaptured"] = seconds;
    v["written"] = written;
    v["uploaded"] = uploaded;
    v["utilization"] = utilization;
    return v;
}
