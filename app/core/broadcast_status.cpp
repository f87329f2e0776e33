/*
 * Turns the engine's status dictionaries into what the broadcast screen shows, and works out the
 * ad-break entry and the banner layout. Each dictionary is first read into whole numbers; the
 * clock text then follows at once, while the two health values are computed on a slower cadence.
 * BroadcastMonitor holds the state between updates: the call count, the dropped-frame total at the
 * last check and the names of stopped devices. The remaining functions keep no state, and their
 * integer arithmetic saturates where it could overflow.
 */
#include "broadcast_status.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace camdralox {
namespace {

int64_t whole_number(Json::Value const& v) {
    if (!v.isNumeric()) return 0;
    double const d = v.asDouble();
    if (std::isnan(d)) return 0;
    // Beyond the 64-bit range the conversion is undefined: saturate.
    if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    // Integers are read directly because a double is exact only up to 2^53; larger ones would lose
    // their low digits.
    if (v.isInt64()) return v.asInt64();
    return static_cast<int64_t>(d);  // drops the fraction
}

int64_t saturating_add(int64_t a, int64_t b) {
    int64_t r = 0;
    // Overflow is taken to be upwards, which holds for the non-negative operands passed here; two
    // large negative ones would also give the maximum.
    if (__builtin_add_overflow(a, b, &r)) return std::numeric_limits<int64_t>::max();
    return r;
}

// Digits of a decimal text, saturating at the 64-bit maximum.
int64_t digits_value(std::string const& digits) {
    int64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') break;
        if (__builtin_mul_overflow(value, int64_t{10}, &value) ||
            __builtin_add_overflow(value, int64_t{c - '0'}, &value)) {
            return std::numeric_limits<int64_t>::max();
        }
    }
    return value;
}

}  // namespace

std::string event_clock_text(int64_t seconds) {
    uint64_t const s = seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
    // Subtracting whole days wraps the hours: 90061 seconds are 25 hours less 24, so the text is
    // 01:01:01.
    unsigned long const hours = static_cast<unsigned long>(s / 3600 - (s / 86400) * 24);
    unsigned long const minutes = static_cast<unsigned long>(s / 60 - (s / 3600) * 60);
    unsigned long const secs = static_cast<unsigned long>(s % 60);
    char text[32];
    std::snprintf(text, sizeof text, "%02lu:%02lu:%02lu", hours, minutes, secs);
    return text;
}

int internet_health(int64_t written, int64_t uploaded) {
    int64_t lag = 0;
    if (__builtin_sub_overflow(written, uploaded, &lag)) {
        // A difference overflows only when the operands have opposite signs, so comparing them
        // tells which limit to take. An upload count ahead of the written one gives a negative
        // lag, which counts as good.
        lag = written > uploaded ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    if (lag > 29) return kHealthBad;
    if (lag > 14) return kHealthWarning;
    return kHealthGood;
}

int computer_health(int64_t utilization) {
    if (utilization > 75) return kHealthBad;
    if (utilization > 49) return kHealthWarning;
    return kHealthGood;
}

char const* health_image_name(int status) {
    switch (status) {
    case kHealthGood:
        return "status_good.png";
    case kHealthBad:
        return "status_bad.png";
    case kHealthWarning:
        return "status_warn.png";
    default:
        return nullptr;
    }
}

BroadcastFigures BroadcastFigures::fromInfo(Json::Value const& info) {
    BroadcastFigures f;
    if (!info.isObject()) return f;
    // A missing key leaves the optional empty and the screen untouched, whereas a present but
    // non-numeric value becomes 0 and shows 00:00:00.
    if (info.isMember("secondsCaptured")) f.secondsCaptured = whole_number(info["secondsCaptured"]);
    f.uploaded = whole_number(info.get("uploaded", 0));
    f.written = whole_number(info.get("written", 0));
    f.utilization = whole_number(info.get("utilization", 0));
    f.dropped = whole_number(info.get("dropped", 0));
    return f;
}

BroadcastUpdate BroadcastMonitor::update(Json::Value const& info) {
    // Counted before the early return, so updates without a time still advance the cadence. If the
    // tenth one has none, the next check comes at the twentieth.
    ++updateCalls_;
    BroadcastUpdate u;
    BroadcastFigures const f = BroadcastFigures::fromInfo(info);
    if (!f.secondsCaptured) return u;
    u.timerText = event_clock_text(*f.secondsCaptured);
    if (updateCalls_ % kHealthCheckEvery == 0) {
        u.internetHealth = internet_health(f.written, f.uploaded);
        // The engine's figure is a running total, so just its growth since the last check matters:
        // 5 at one check and still 5 at the next no longer counts as dropping.
        bool const dropping = f.dropped > droppedAtCheck_;
        droppedAtCheck_ = f.dropped;
        u.computerHealth = stoppedDevices_.empty() && !dropping ? computer_health(f.utilization) : kHealthBad;
    }
    return u;
}

void BroadcastMonitor::deviceStopped(std::string const& name) {
    // A name is kept once however often its device stops, so the text doesn't repeat it.
    for (auto const& known : stoppedDevices_) {
        if (known == name) return;
    }
    stoppedDevices_.push_back(name);
}

std::string BroadcastMonitor::stoppedDevicesText() const {
    std::string text;
    for (auto const& name : stoppedDevices_) text += (text.empty() ? "Capture stopped: " : ", ") + name;
    return text;
}

std::string ad_duration_field_text(std::string const& typed, bool secondsField) {
    std::string digits;
    for (char c : typed) {
        if (c >= '0' && c <= '9') digits += c;
    }
    // The value decides, not the length: "075" becomes "59", while "007" stays as typed.
    if (secondsField && !digits.empty() && digits_value(digits) >= 60) return "59";
    return digits;
}

int64_t ad_duration_seconds(std::string const& minutesText, std::string const& secondsText) {
    int64_t minutes = minutesText.empty() ? 0 : digits_value(minutesText);
    int64_t const seconds = secondsText.empty() ? 0 : digits_value(secondsText);
    if (__builtin_mul_overflow(minutes, int64_t{60}, &minutes)) minutes = std::numeric_limits<int64_t>::max();
    return saturating_add(minutes, seconds);
}

BannerLabelFrames banner_label_frames(double viewWidth, double adBreakTextWidth, double timerTextWidth) {
    BannerLabelFrames f;
    f.adBreakWidth = adBreakTextWidth + kLabelPadding;
    f.timerWidth = timerTextWidth + kLabelPadding;
    // The left margin is half of what the labels and the gap leave. For a view of 300 and texts of
    // 95 and 55, the labels are 100 and 60 wide, x is 67.5 and the timer starts at 172.5, 5 after
    // the first label ends. In a view that is too narrow x turns negative and both sides overhang
    // equally.
    double const x = (viewWidth - (kLabelPadding + f.adBreakWidth + f.timerWidth)) * 0.5;
    f.adBreakX = x;
    f.timerX = viewWidth - x - f.timerWidth;
    return f;
}

}  // namespace camdralox
