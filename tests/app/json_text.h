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

// A capture info dictionary with one camera without input settings and one
// microphone, as the synthetic devices give it.
inline Json::Value synthetic_capture_info() {
    Json::Value info;
    info["videoDevices"][0]["name"] = "Synthetic camera";
    info["videoDevices"][0]["id"] = "synthetic:camera";
    info["videoDevices"][0]["settings"] = Json::Value(Json::arrayValue);
    info["audioDevices"][0]["name"] = "Tone";
    info["audioDevices"][0]["id"] = "synthetic:tone";
    return info;
}
