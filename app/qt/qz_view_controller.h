// The base of the step screens: a gradient background behind every control,
// the advance button (white title, faded while disabled), the layout below the
// step header, the camera preview's place and the level meter, which paints
// what the core's meter rule computes.
#pragma once

#include <QPointer>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

#include "audio_level_meter.h"
#include "prefs.h"
#include "qz_controls.h"
#include "qz_event.h"

class QBoxLayout;
class QLabel;

namespace camdralox {

class QZViewController;

// What a screen hands over with its advance: the login parameters (login
// screen) or the picked event (event list screen).
struct QZAdvanceParameters {
    std::optional<LoginParameters> login;
    std::optional<QZEvent> selectedEvent;
};

// The controller as every step screen sees it.
class QZViewControllerDelegate {
public:
    virtual ~QZViewControllerDelegate() = default;
    virtual void advanceButtonClickedInViewController(QZViewController* screen,
                                                      QZAdvanceParameters const& parameters) = 0;
    // From any thread; shown on the main thread.
    virtual void showError(std::string const& text) = 0;
    virtual void showErrorMsg(std::string const& text) = 0;
    virtual void showBusyMessage(std::string const& text) = 0;
    virtual void hideBusyMessage() = 0;
};

// Two columns of 22 bars, one per channel, lit from the bottom up.
class QZAudioLevelView : public QWidget {
public:
    explicit QZAudioLevelView(QWidget* parent = nullptr);
    // Places the bars for the present size (none before the first call).
    void updateBarFrames();
    // An empty list changes nothing.
    void updateAudioLevels(std::vector<float> const& levels);
    MeterState const& state() const { return state_; }
    MeterBarFrames const& frames() const { return frames_; }

    QColor idleColor, goodColor, warnColor, badColor;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor const& colorOf(MeterBarColor c) const;
    MeterState state_;
    MeterBarFrames frames_;
};

class QZViewController : public QWidget {
public:
    explicit QZViewController(QWidget* parent = nullptr);

    // Called once the screen's controls exist (subclasses first call this).
    virtual void awakeFromNib();
    virtual void setupViewBeforePresenting() {}
    virtual void viewWasPresented();
    virtual void prepareForViewToDisappear() {}
    // The window's content size: the screen takes the area below the header.
    virtual void windowResized(int width, int height);

    void updateAudioLevels(std::vector<float> const& levels);
    // Fades the control to full or to kDisabledControlAlpha and enables or
    // disables it.
    void setControl(QWidget* control, bool enabled);
    void setAdvanceButtonEnabled(bool enabled);
    void setAdvanceButtonTitle(QString const& title);
    void setAdvanceButtonAttributes();

    QZViewControllerDelegate* baseDelegate = nullptr;
    QPointer<QWidget> videoOutputView;
    QPointer<QLabel> eventTitleLabel;
    QZGradientView* bgGradientView = nullptr;
    QPointer<QZButton> advanceButton;
    QPointer<QZAudioLevelView> audioLevelView;

protected:
    void resizeEvent(QResizeEvent* event) override;
    // The background, the preview and the meter follow the screen's size.
    void layoutContents();
    // Builds the camera preview's place (black) and the level meter at the
    // end of a row of the screen's layout.
    void addPreviewAndMeter(QBoxLayout* row);
    // Builds the advance button at the right end of the screen's last row.
    void addAdvanceButton(QBoxLayout* column, QString const& title);
};

}  // namespace camdralox
