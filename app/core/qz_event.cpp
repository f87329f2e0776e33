#include "qz_event.h"

#include <json/value.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace camdralox {
namespace {

// A numeric member: absent or null reads as 0; a number or a flag is taken;
// text, arrays and objects make the element invalid.
bool qz_event_number(Json::Value const& element, char const* key, double& out) {
    Json::Value const* v = element.find(key, key + std::char_traits<char>::length(key));
    if (v == nullptr || v->isNull()) {
        out = 0;
        return true;
    }
    if (v->isBool()) {
        out = v->asBool() ? 1 : 0;
        return true;
    }
    if (!v->isNumeric()) return false;
    out = v->asDouble();
    return true;
}

bool qz_event_text(Json::Value const& element, char const* key, std::string& out) {
    Json::Value const* v = element.find(key, key + std::char_traits<char>::length(key));
    if (v == nullptr || !v->isString()) return false;
    out = v->asString();
    return true;
}

long long qz_event_integer(double d) {
    // Out-of-range numbers saturate rather than overflow.
    if (!(d == d)) return 0;
    if (d >= 9.2e18) return 9200000000000000000LL;
    if (d <= -9.2e18) return -9200000000000000000LL;
    return static_cast<long long>(d);
}

}  // namespace

std::optional<QZEvent> QZEvent::fromJson(Json::Value const& element) {
    if (!element.isObject()) return std::nullopt;
    QZEvent e;
    double rays = 0, profileRays = 0, stalled = 0, duration = 0;
    if (!qz_event_text(element, "id", e.eventID) || !qz_event_text(element, "desc", e.eventTitle) ||
        !qz_event_text(element, "state", e.eventStatus) ||
        !qz_event_number(element, "started", e.eventStarted) ||
        !qz_event_number(element, "expected_start", e.eventExpectedStart) ||
        !qz_event_number(element, "ray_count", rays) || !qz_event_number(element, "profile_rays", profileRays) ||
        !qz_event_number(element, "stalled", stalled) || !qz_event_number(element, "duration", duration)) {
        return std::nullopt;
    }
    e.rayCount = qz_event_integer(rays);
    e.profileRays = qz_event_integer(profileRays);
    e.stalled = qz_event_integer(stalled) != 0;
    e.eventDuration = static_cast<float>(duration);
    return e;
}

std::string QZEvent::formattedEventStarted() const {
    if (eventStarted == 0) return "-";
    double const seconds = std::floor(eventStarted / 1000.0);
    // Far outside any calendar the local time functions can write.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 253402300799.0) return "-";
    std::time_t const t = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) return "-";
    char text[64];
    std::snprintf(text, sizeof text, "%02d-%02d-%04d %02d:%02d:%02d", local.tm_mon + 1, local.tm_mday,
                  local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

std::string QZEvent::formattedEventStatus() const {
    if (eventStatus == "pre") return "Pre-Event";
    std::string out = eventStatus;
    bool wordStart = true;
    for (char& c : out) {
        unsigned char const u = static_cast<unsigned char>(c);
        if (std::isspace(u)) {
            wordStart = true;
            continue;
        }
        c = static_cast<char>(wordStart ? std::toupper(u) : std::tolower(u));
        wordStart = false;
    }
    return out;
}

}  // namespace camdralox
