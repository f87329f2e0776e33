// The capture setup screen's rules without a toolkit: the quality levels'
// labels, the three lists' items, the settings handed to the capture session
// and when the advance button may be enabled.
#pragma once

#include <json/value.h>

#include <string>
#include <vector>

namespace camdralox {

// The quality slider's levels with labels; the capture session's default.
inline constexpr int kMinQualityLevel = 3;
inline constexpr int kMaxQualityLevel = 7;
inline constexpr int kDefaultQualityLevel = 5;

// "200 Kbps" ... "2500 Kbps" for the levels 3 to 7, "-" for any other
// (English: the screen localizes it).
std::string quality_label(int level);

// One entry of the device lists as the capture session delivers them.
struct SetupDevice {
    std::string name;
    Json::Value id;  // the null marker when the entry has none
    std::vector<std::string> settings;
};

// "videoDevices" and "audioDevices" of a capture info dictionary; entries
// that are not dictionaries are left out, a missing name reads empty, only
// text ids and text settings count.
struct SetupDeviceLists {
    std::vector<SetupDevice> video, audio;
    static SetupDeviceLists fromCaptureInfo(Json::Value const& info);
};

// Where the device with this id sits in a fresh list: -1 when it is not
// there (or id is the null marker). A list that changed under a choice keeps
// the device chosen, never the place it had.
int setup_device_index(std::vector<SetupDevice> const& list, Json::Value const& id);
// The id at index; the null marker for an index beyond the list.
Json::Value setup_device_id(std::vector<SetupDevice> const& list, int index);

// The three choices by index; -1 (or an index beyond its list) is none.
struct SetupSelection {
    int video = -1, setting = -1, audio = -1;
    int quality = kDefaultQualityLevel;
};

// Number of items of the input-setting list: 0 while no video device is
// selected, else the device's settings, or 1 ("Default") when it has none.
int setting_item_count(SetupDeviceLists const& lists, int videoIndex);
// The text of setting i; empty when the device has no settings (the screen
// shows its localized "Default") or i is beyond the list.
std::string setting_item_text(SetupDeviceLists const& lists, int videoIndex, int settingIndex);

// "videoDevice", "videoSetting", "audioDevice", "videoQuality".
Json::Value capture_settings(SetupDeviceLists const& lists, SetupSelection const& selection);
// A video device, an input setting and an audio device are all selected.
bool setup_selection_complete(SetupDeviceLists const& lists, SetupSelection const& selection);

}  // namespace camdralox
