// Step 2: pick the camera, one of its input settings, the microphone and the
// quality while the preview runs. Every change goes at once, as one settings
// dictionary, to the capture session through the delegate; the advance
// button starts the broadcast once all three are picked. Items, settings and
// labels come from the core (event_setup_model.h).
#pragma once

#include <json/value.h>

#include <QComboBox>
#include <QLabel>
#include <QSlider>

#include "event_setup_model.h"
#include "qz_view_controller.h"

namespace camdralox {

class QZEventSetupViewControllerDelegate {
public:
    virtual ~QZEventSetupViewControllerDelegate() = default;
    // Asks for fresh device lists; they come back through
    // finishedGettingCaptureInfo.
    virtual void refreshCaptureInfo() = 0;
    virtual void updateCaptureSettings(Json::Value const& settings) = 0;
    virtual bool selectedEventWillResume() = 0;
};

class QZEventSetupViewController final : public QZViewController {
public:
    explicit QZEventSetupViewController(QWidget* parent = nullptr);

    void awakeFromNib() override;
    void setupViewBeforePresenting() override;

    // The capture session's "videoDevices" and "audioDevices", asked for by
    // this screen: the busy sheet closes.
    void finishedGettingCaptureInfo(Json::Value const& info);
    // Fresh lists after a device came or went, shown or not; a busy sheet of
    // anything else stays. A chosen device that went is no longer chosen,
    // and the event cannot begin until a device is chosen again.
    void devicesChanged(Json::Value const& info);
    void beginEventButtonClicked();
    void qualitySliderValueChanged();
    void updateBitrateLabel();
    void updateCaptureSettings();
    void comboBoxSelectionDidChange(QComboBox* comboBox);

    int numberOfItemsInComboBox(QComboBox const* comboBox) const;
    QString comboBoxObjectValueForItemAtIndex(QComboBox const* comboBox, int index) const;
    // The present choices (an index beyond its list counts as none).
    SetupSelection selection() const;

    QZEventSetupViewControllerDelegate* delegate = nullptr;
    QLabel* videoSourceLabel;
    QComboBox* videoSourceDropdown;
    QLabel* videoInputSettingsLabel;
    QComboBox* videoInputSettingsDropdown;
    QLabel* audioSourceLabel;
    QComboBox* audioSourceDropdown;
    QLabel* streamingQualityLabel;
    QLabel* streamingQualityWarningLabel;
    QSlider* streamingQualitySlider;
    QLabel* bitrateLabel;
    bool shouldUpdateCaptureSettings = true;

private:
    // Refills a list from the data source, keeping its selected index while
    // that still names an item, or selecting the given index.
    void reloadData(QComboBox* comboBox);
    void reloadData(QComboBox* comboBox, int select);
    // New device lists; each choice follows its device.
    void takeDeviceLists(Json::Value const& info);
    SetupDeviceLists devices_;
};

}  // namespace camdralox
