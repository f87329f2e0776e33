// One live event of the account, as the service lists it.
#pragma once

#include <optional>
#include <string>

namespace Json {
class Value;
}

namespace camdralox {

struct QZEvent {
    std::string eventID;        // "id"
    std::string eventTitle;     // "desc"
    std::string eventStatus;    // "state"
    double eventStarted = 0;    // "started", ms since 1970 UTC; 0: not started
    double eventExpectedStart = 0;  // "expected_start"
    long long rayCount = 0;     // "ray_count"
    long long profileRays = 0;  // "profile_rays"
    bool stalled = false;       // "stalled"
    float eventDuration = 0;    // "duration"

    // The event of one element of the service's "events" array, or none when
    // "id", "desc" or "state" is not a text or a numeric member holds
    // anything but a number (a missing or null one reads as 0).
    static std::optional<QZEvent> fromJson(Json::Value const& element);

    // "-" when the event has not started; otherwise the start in the local
    // time zone as "MM-dd-yyyy HH:mm:ss".
    std::string formattedEventStarted() const;
    // "Pre-Event" for the state "pre"; otherwise the state with every word
    // capitalised ("live" shows "Live").
    std::string formattedEventStatus() const;
};

}  // namespace camdralox
