// Step 3: the event timer, the upload and input-queue health indicators
// (checked every tenth status update), the ad-break entry with its two
// buttons, and the banner that fades in with a running clock while an ad
// break lasts. The rules come from the core (broadcast_status.h).
#pragma once

#include <json/value.h>

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>

#include <cstdint>

#include "broadcast_status.h"
#include "qz_view_controller.h"

namespace camdralox {

class QZEventBroadcastViewControllerDelegate {
public:
    virtual ~QZEventBroadcastViewControllerDelegate() = default;
    virtual void beginAdWithDuration(int64_t seconds) = 0;
    virtual void endAd() = 0;
};

// How long the banner takes to fade in or out, in milliseconds.
inline constexpr int kAdBannerFadeMs = 250;

// The banner: "IN AD BREAK:" and the break's running time, centred on a
// green band; invisible outside an ad break.
class QZAdBreakView : public QWidget {
public:
    explicit QZAdBreakView(QWidget* parent = nullptr);

    void adBreakStarted();
    void adBreakEnded();
    void updateTimer();
    void updateViews();

    QLabel* adBreakLabel;
    QLabel* adTimerLabel;
    QTimer adTimer;
    int64_t adSeconds = 0;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void commonInit();
};

class QZEventBroadcastViewController final : public QZViewController {
public:
    explicit QZEventBroadcastViewController(QWidget* parent = nullptr);

    void awakeFromNib() override;
    void setupViewBeforePresenting() override;
    void viewWasPresented() override;
    void windowResized(int width, int height) override;

    void updateBroadcastUIWithInfo(Json::Value const& info);
    // "status_good.png", "status_bad.png" or "status_warn.png" from the
    // resources; a null image for any other status or a missing file.
    static QImage imageForHealthStatus(int status);
    void setInternetHealth(int health);
    void setComputerHealth(int health);
    // A capture device of the event stopped: the computer's indicator turns
    // bad at once, and its caption names the device, until the next event.
    void captureDeviceStopped(QString const& name);
    int internetHealth() const { return internetHealth_; }
    int computerHealth() const { return computerHealth_; }
    void controlTextDidChange(QLineEdit* field);
    void beginAdButtonClicked();
    void endAdButtonClicked();
    void finishEventButtonClicked();

    QColor adBreakBoxColor() const;
    int64_t updateCalls() const { return monitor_.updateCalls(); }

    QZEventBroadcastViewControllerDelegate* delegate = nullptr;
    QLabel* eventTimerLabel;
    QLabel* internetStatusImage;
    QLabel* computerStatusImage;
    QLabel* internetStatusLabel;
    QLabel* computerStatusLabel;
    QFrame* adBreakBox;
    QLabel* estimatedAdDurationLabel;
    QLabel* adMinuteLabel;
    QLabel* adSecondLabel;
    QLineEdit* adMinuteTextField;
    QLineEdit* adSecondTextField;
    QZButton* beginAdButton;
    QZButton* endAdButton;
    QLabel* adManualEndText;
    QZAdBreakView* adBreakTimerView;
    QColor boxColor;
    bool isInAd = false;

private:
    void setBoxColor(QColor const& color);
    void layoutBanner();
    BroadcastMonitor monitor_;
    int internetHealth_ = kHealthGood;
    int computerHealth_ = kHealthGood;
};

}  // namespace camdralox
