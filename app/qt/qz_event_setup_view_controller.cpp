/*
 * Lays out the capture form beside the preview and turns the operator's choices into one settings
 * dictionary for the delegate. Device lists arrive as JSON, are kept in devices_, and the source
 * dropdowns are refilled from them, so a dropdown's index is also the index into its device list.
 * The input settings list depends on the camera chosen at that moment. Changes to a dropdown or
 * the slider end in updateCaptureSettings, while refills block signals and so send nothing. New
 * lists can only turn the advance button off; a change in a dropdown turns it on once the
 * selection is complete.
 */
#include "qz_event_setup_view_controller.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "qt_platform.h"

namespace camdralox {

QZEventSetupViewController::QZEventSetupViewController(QWidget* parent) : QZViewController(parent) {
    setObjectName("QZEventSetupViewController");
    auto* column = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    auto* form = new QGridLayout;
    // Takes the label pointer by reference, so each call fills in the member itself. The control
    // must exist already, because it goes into the grid straight away.
    auto const add = [&](int line, QLabel*& label, char const* caption, QWidget* control) {
        label = new QLabel(L(caption), this);
        form->addWidget(label, line, 0);
        form->addWidget(control, line, 1);
    };
    videoSourceDropdown = new QComboBox(this);
    videoSourceDropdown->setObjectName("videoSourceDropdown");
    videoInputSettingsDropdown = new QComboBox(this);
    videoInputSettingsDropdown->setObjectName("videoInputSettingsDropdown");
    audioSourceDropdown = new QComboBox(this);
    audioSourceDropdown->setObjectName("audioSourceDropdown");
    add(0, videoSourceLabel, "Video Source", videoSourceDropdown);
    add(1, videoInputSettingsLabel, "Input Setting", videoInputSettingsDropdown);
    add(2, audioSourceLabel, "Audio Source", audioSourceDropdown);

    streamingQualitySlider = new QSlider(Qt::Horizontal, this);
    streamingQualitySlider->setObjectName("streamingQualitySlider");
    streamingQualitySlider->setRange(kMinQualityLevel, kMaxQualityLevel);
    streamingQualitySlider->setValue(kDefaultQualityLevel);
    streamingQualitySlider->setTickPosition(QSlider::TicksBelow);
    streamingQualitySlider->setPageStep(1);
    bitrateLabel = new QLabel(this);
    bitrateLabel->setObjectName("bitrateLabel");
    // Keeps room for a text as long as "2500 Kbps" plus 4 pixels, so the slider, which stretches
    // over the rest of the row, does not change length when a shorter text is shown.
    bitrateLabel->setMinimumWidth(bitrateLabel->fontMetrics().horizontalAdvance(L("2500 Kbps")) + 4);
    auto* quality = new QHBoxLayout;
    quality->addWidget(streamingQualitySlider, 1);
    quality->addWidget(bitrateLabel);
    streamingQualityLabel = new QLabel(L("Streaming Quality"), this);
    form->addWidget(streamingQualityLabel, 3, 0);
    form->addLayout(quality, 3, 1);
    streamingQualityWarningLabel =
        new QLabel(L("Choose a quality your upload can carry: the higher levels need a fast connection."), this);
    streamingQualityWarningLabel->setWordWrap(true);
    form->addWidget(streamingQualityWarningLabel, 4, 0, 1, 2);
    // The empty row 5 takes up the spare height, which keeps rows 0 to 4 together at the top.
    form->setRowStretch(5, 1);
    row->addLayout(form, 1);

    addPreviewAndMeter(row);
    column->addLayout(row, 1);

    addAdvanceButton(column, L("Begin Event"));

    for (QComboBox* box : {videoSourceDropdown, videoInputSettingsDropdown, audioSourceDropdown}) {
        box->setEditable(false);
        // The width follows a length of 16 characters and not the longest item, so a long device
        // name cannot widen the form.
        box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        box->setMinimumContentsLength(16);
        // This signal also fires when code changes the index, not just the operator; that is why
        // refills and the automatic pick of a setting block it. The box is captured by copy
        // because the loop variable is gone by the time the signal comes.
        QObject::connect(box, qOverload<int>(&QComboBox::currentIndexChanged), this,
                         [this, box] { comboBoxSelectionDidChange(box); });
    }
    QObject::connect(streamingQualitySlider, &QSlider::valueChanged, this, [this] { qualitySliderValueChanged(); });
    QObject::connect(advanceButton, &QPushButton::clicked, this, [this] { beginEventButtonClicked(); });
    // Comes last, since it uses the dropdowns and the advance button created above. The class is
    // final, so this virtual call from the constructor reaches the override below.
    awakeFromNib();
}

void QZEventSetupViewController::awakeFromNib() {
    QZViewController::awakeFromNib();
    // With the lists empty, both reloads leave their dropdown without items and at index -1.
    devices_ = {};
    reloadData(videoSourceDropdown);
    reloadData(audioSourceDropdown);
    videoInputSettingsDropdown->setEnabled(false);
    setAdvanceButtonEnabled(false);
    shouldUpdateCaptureSettings = true;
}

void QZEventSetupViewController::setupViewBeforePresenting() {
    QZViewController::setupViewBeforePresenting();
    bool const resume = delegate != nullptr && delegate->selectedEventWillResume();
    setAdvanceButtonTitle(L(resume ? "Resume Event" : "Begin Event"));
    // The message goes up before the refresh is requested, because the answer takes it down. In
    // the other order, an answer that came within the call would leave the message showing.
    if (baseDelegate != nullptr) baseDelegate->showBusyMessage(L("Getting capture device info...").toStdString());
    updateBitrateLabel();
    if (delegate != nullptr) delegate->refreshCaptureInfo();
    updateCaptureSettings();
}

void QZEventSetupViewController::finishedGettingCaptureInfo(Json::Value const& info) {
    if (baseDelegate != nullptr) baseDelegate->hideBusyMessage();
    takeDeviceLists(info);
}

void QZEventSetupViewController::devicesChanged(Json::Value const& info) { takeDeviceLists(info); }

void QZEventSetupViewController::takeDeviceLists(Json::Value const& info) {
    // The ids must be read before devices_ is replaced, because the indexes belong to the old
    // lists. If the second of two cameras is chosen and the first is unplugged, its index moves
    // from 1 to 0; the id finds it again, where the old index would point past the end.
    Json::Value const video = setup_device_id(devices_.video, videoSourceDropdown->currentIndex());
    Json::Value const audio = setup_device_id(devices_.audio, audioSourceDropdown->currentIndex());
    devices_ = SetupDeviceLists::fromCaptureInfo(info);
    int const videoNow = setup_device_index(devices_.video, video);
    reloadData(videoSourceDropdown, videoNow);
    reloadData(audioSourceDropdown, setup_device_index(devices_.audio, audio));
    if (videoNow < 0) {
        // The chosen camera went: its input settings go with it.
        reloadData(videoInputSettingsDropdown);
        videoInputSettingsDropdown->setEnabled(false);
    }
    // Only disables: the broadcast check holds the button off meanwhile.
    if (!setup_selection_complete(devices_, selection())) setAdvanceButtonEnabled(false);
}

void QZEventSetupViewController::beginEventButtonClicked() {
    if (baseDelegate != nullptr) baseDelegate->advanceButtonClickedInViewController(this, {});
}

void QZEventSetupViewController::qualitySliderValueChanged() {
    updateBitrateLabel();
    updateCaptureSettings();
}

void QZEventSetupViewController::updateBitrateLabel() {
    bitrateLabel->setText(L(quality_label(streamingQualitySlider->value()).c_str()));
}

SetupSelection QZEventSetupViewController::selection() const {
    SetupSelection s;
    // A dropdown with nothing chosen gives -1 here, and that value is passed on as it is.
    s.video = videoSourceDropdown->currentIndex();
    s.setting = videoInputSettingsDropdown->currentIndex();
    s.audio = audioSourceDropdown->currentIndex();
    s.quality = streamingQualitySlider->value();
    return s;
}

void QZEventSetupViewController::updateCaptureSettings() {
    if (delegate != nullptr) delegate->updateCaptureSettings(capture_settings(devices_, selection()));
}

int QZEventSetupViewController::numberOfItemsInComboBox(QComboBox const* comboBox) const {
    if (comboBox == videoSourceDropdown) return static_cast<int>(devices_.video.size());
    if (comboBox == audioSourceDropdown) return static_cast<int>(devices_.audio.size());
    // The count depends on the chosen camera, so the camera dropdown must hold its new index
    // before the settings list is reloaded.
    if (comboBox == videoInputSettingsDropdown) {
        return setting_item_count(devices_, videoSourceDropdown->currentIndex());
    }
    return 0;
}

QString QZEventSetupViewController::comboBoxObjectValueForItemAtIndex(QComboBox const* comboBox, int index) const {
    // An index outside the list gives "-" and never reads past the end.
    auto const name = [index](std::vector<SetupDevice> const& list) {
        return index >= 0 && static_cast<size_t>(index) < list.size()
                   ? QString::fromStdString(list[static_cast<size_t>(index)].name)
                   : QString("-");
    };
    if (comboBox == videoSourceDropdown) return name(devices_.video);
    if (comboBox == audioSourceDropdown) return name(devices_.audio);
    if (comboBox == videoInputSettingsDropdown) {
        int const video = videoSourceDropdown->currentIndex();
        int const count = setting_item_count(devices_, video);
        // This test also protects the lookup of the camera below: it relies on setting_item_count
        // giving 0 when no valid camera is chosen.
        if (index < 0 || index >= count) return "-";
        // A camera that lists no settings can still count one item, and that item is shown as
        // "Default".
        if (devices_.video[static_cast<size_t>(video)].settings.empty()) return L("Default");
        return QString::fromStdString(setting_item_text(devices_, video, index));
    }
    return "-";
}

// The index is read as an argument, before the other overload clears the box and so resets it to
// -1.
void QZEventSetupViewController::reloadData(QComboBox* comboBox) { reloadData(comboBox, comboBox->currentIndex()); }

void QZEventSetupViewController::reloadData(QComboBox* comboBox, int select) {
    // A reload is no selection by the operator: it hands nothing on.
    QSignalBlocker const quiet(comboBox);
    comboBox->clear();
    int const count = numberOfItemsInComboBox(comboBox);
    for (int i = 0; i < count; ++i) comboBox->addItem(comboBoxObjectValueForItemAtIndex(comboBox, i));
    // Needed even when nothing is to be chosen, because a combo box selects its first item by
    // itself when it is filled from empty. With two items, a select of 1 is kept, 2 becomes -1,
    // and -1 stays -1.
    comboBox->setCurrentIndex(select < count ? select : -1);
}

void QZEventSetupViewController::comboBoxSelectionDidChange(QComboBox* comboBox) {
    if (comboBox == videoSourceDropdown && videoSourceDropdown->currentIndex() >= 0) {
        // The old setting index is kept if the new camera has that many. Going from index 3 to a
        // camera with four settings keeps 3; with three settings nothing is chosen.
        reloadData(videoInputSettingsDropdown);
        videoInputSettingsDropdown->setEnabled(true);
    }
    if (videoInputSettingsDropdown->count() == 1) {
        // Picked by itself: this selection is handed on with the change that
        // caused it, not on its own.
        shouldUpdateCaptureSettings = false;
        {
            QSignalBlocker const quiet(videoInputSettingsDropdown);
            videoInputSettingsDropdown->setCurrentIndex(0);
        }
        shouldUpdateCaptureSettings = true;
    }
    // The flag is true again by now, so the change that led here is sent once, with the single
    // setting already included.
    if (shouldUpdateCaptureSettings) {
        updateCaptureSettings();
        layoutContents();
    }
    // An incomplete selection leaves the button as it was; switching it off is the work of
    // takeDeviceLists.
    if (setup_selection_complete(devices_, selection())) setAdvanceButtonEnabled(true);
}

}  // namespace camdralox
