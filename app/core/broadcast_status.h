// The broadcast screen's rules without a toolkit: the event clock, the two
// health indicators and their cadence, the ad-break duration entry and the
// banner's label placement.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace camdralox {

// Health of the upload and of the engine's input queue.
enum HealthStatus : int { kHealthGood = 0, kHealthBad = 1, kHealthWarning = 2 };

// Fill colour of the ad box during an ad break, and the banner's background.
inline constexpr char kInAdBGTop[] = "94b83b";
// Space between the banner's two labels and after each text.
inline constexpr double kLabelPadding = 5.0;
// The indicators are checked at every this many status updates.
inline constexpr int64_t kHealthCheckEvery = 10;

// "hh:mm:ss" of whole seconds; the hours wrap at 24. Negative counts show
// as 00:00:00.
std::string event_clock_text(int64_t seconds);

// Upload lag (written - uploaded, seconds): over 29 bad, over 14 warning.
int internet_health(int64_t written, int64_t uploaded);
// Input queue utilisation (percent): over 75 bad, over 49 warning.
int computer_health(int64_t utilization);
// "status_good.png", "status_bad.png", "status_warn.png"; nullptr for any
// other value.
char const* health_image_name(int status);

// A status dictionary's figures as whole numbers (fraction dropped, missing
// or unreadable ones 0; values beyond 64 bits saturate).
struct BroadcastFigures {
    std::optional<int64_t> secondsCaptured;  // none: the update shows nothing
    int64_t uploaded = 0, written = 0, utilization = 0;
    int64_t dropped = 0;  // frames the engine dropped since the event began
    static BroadcastFigures fromInfo(Json::Value const& info);
};

// What one status update changes on the screen.
struct BroadcastUpdate {
    std::optional<std::string> timerText;
    std::optional<int> internetHealth, computerHealth;
};

// Counts the updates since the screen was prepared; the indicators are
// recomputed only at every tenth one. A capture device that stopped keeps
// the computer's indicator bad until the screen is prepared again; frames
// the engine dropped since the last check make it bad at that check.
class BroadcastMonitor {
public:
    void reset() {
        updateCalls_ = 0;
        droppedAtCheck_ = 0;
        stoppedDevices_.clear();
    }
    BroadcastUpdate update(Json::Value const& info);
    int64_t updateCalls() const { return updateCalls_; }
    void deviceStopped(std::string const& name);
    // "Capture stopped: <name>, <name>"; empty while every device delivers.
    std::string stoppedDevicesText() const;

private:
    int64_t updateCalls_ = 0;
    int64_t droppedAtCheck_ = 0;
    std::vector<std::string> stoppedDevices_;
};

// A duration field's text after an edit: only its decimal digits; in the
// seconds field a value of 60 or more becomes "59". Minutes are not limited.
std::string ad_duration_field_text(std::string const& typed, bool secondsField);
// The estimate of an ad break in seconds: minutes x 60 + seconds, each 0
// when empty; saturates instead of overflowing.
int64_t ad_duration_seconds(std::string const& minutesText, std::string const& secondsText);

// The banner's two labels side by side, kLabelPadding apart, centred in a
// view of the given size; y 0, the view's full height.
struct BannerLabelFrames {
    double adBreakX = 0, adBreakWidth = 0, timerX = 0, timerWidth = 0;
};
BannerLabelFrames banner_label_frames(double viewWidth, double adBreakTextWidth, double timerTextWidth);

}  // namespace camdralox
