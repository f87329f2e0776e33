/*
 * Turns the device dictionary into plain lists and answers the setup screen's questions from those
 * lists and the chosen indexes. Nothing is kept between calls, so lists and selection must belong
 * together; after a fresh list arrives, an index is carried over by way of its device id.
 * Out-of-range indexes give an empty result, zero or false instead of an error.
 */
#include "event_setup_model.h"

namespace camdralox {
namespace {

bool in_range(int index, size_t size) { return index >= 0 && static_cast<size_t>(index) < size; }

// Entries and settings of the wrong type are skipped, so an index counts the kept entries and can
// differ from the position in the JSON array.
std::vector<SetupDevice> devices_of(Json::Value const& list, bool withSettings) {
    std::vector<SetupDevice> out;
    if (!list.isArray()) return out;
    for (auto const& entry : list) {
        // Must come before the lookups by key, which JsonCpp permits only on an object or null.
        if (!entry.isObject()) continue;
        SetupDevice d;
        if (entry["name"].isString()) d.name = entry["name"].asString();
        if (entry["id"].isString()) d.id = entry["id"];
        if (withSettings && entry["settings"].isArray()) {
            for (auto const& s : entry["settings"]) {
                if (s.isString()) d.settings.push_back(s.asString());
            }
        }
        out.push_back(std::move(d));
    }
    return out;
}

}  // namespace

std::string quality_label(int level) {
    switch (level) {
    case 3:
        return "200 Kbps";
    case 4:
        return "400 Kbps";
    case 5:
        return "700 Kbps";
    case 6:
        return "1200 Kbps";
    case 7:
        return "2500 Kbps";
    default:
        return "-";
    }
}

SetupDeviceLists SetupDeviceLists::fromCaptureInfo(Json::Value const& info) {
    SetupDeviceLists lists;
    if (!info.isObject()) return lists;
    lists.video = devices_of(info["videoDevices"], true);
    lists.audio = devices_of(info["audioDevices"], false);
    return lists;
}

// The first match wins when two devices share an id. Entries without a text id are never found.
int setup_device_index(std::vector<SetupDevice> const& list, Json::Value const& id) {
    if (!id.isString()) return -1;
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].id.isString() && list[i].id.asString() == id.asString()) return static_cast<int>(i);
    }
    return -1;
}

Json::Value setup_device_id(std::vector<SetupDevice> const& list, int index) {
    return in_range(index, list.size()) ? list[static_cast<size_t>(index)].id : Json::Value();
}

int setting_item_count(SetupDeviceLists const& lists, int videoIndex) {
    if (!in_range(videoIndex, lists.video.size())) return 0;
    size_t const n = lists.video[static_cast<size_t>(videoIndex)].settings.size();
    // The one item for a device without settings makes index 0 a valid choice there, although its
    // settings vector is empty.
    return n == 0 ? 1 : static_cast<int>(n);
}

std::string setting_item_text(SetupDeviceLists const& lists, int videoIndex, int settingIndex) {
    if (!in_range(videoIndex, lists.video.size())) return {};
    auto const& settings = lists.video[static_cast<size_t>(videoIndex)].settings;
    return in_range(settingIndex, settings.size()) ? settings[static_cast<size_t>(settingIndex)] : std::string();
}

Json::Value capture_settings(SetupDeviceLists const& lists, SetupSelection const& selection) {
    Json::Value s(Json::objectValue);
    s["videoDevice"] = setup_device_id(lists.video, selection.video);
    // With three settings, index 2 is handed on, while 3 or -1 becomes 0. Without a video device
    // the count is 0, so the setting is 0 as well.
    bool const settingSelected = in_range(selection.setting, static_cast<size_t>(setting_item_count(lists, selection.video)));
    s["videoSetting"] = settingSelected ? selection.setting : 0;
    s["audioDevice"] = setup_device_id(lists.audio, selection.audio);
    s["videoQuality"] = selection.quality;
    return s;
}

// A camera without settings still needs setting 0 selected: the count is 1, so 0 passes and -1
// does not.
bool setup_selection_complete(SetupDeviceLists const& lists, SetupSelection const& selection) {
    return in_range(selection.video, lists.video.size()) &&
           in_range(selection.setting, static_cast<size_t>(setting_item_count(lists, selection.video))) &&
           in_range(selection.audio, lists.audio.size());
}

}  // namespace camdralox
