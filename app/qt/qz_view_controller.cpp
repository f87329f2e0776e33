/*
 * Gives the step screens their common parts: gradient background, video preview, two-channel level
 * meter and advance button. A screen's constructor creates its controls and then calls
 * awakeFromNib, which adds the background and colours the button. Not every screen has a preview,
 * meter or button, so the shared methods test these pointers before using them. Size changes meet
 * in layoutContents, which fits the background, the previews and the meter's bars to the new size.
 * Audio levels pass through updateAudioLevels to the meter, which repaints only when its state
 * reports a change.
 */
#include "qz_view_controller.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QResizeEvent>

#include "qz_controls_geometry.h"

namespace camdralox {

QZAudioLevelView::QZAudioLevelView(QWidget* parent) : QWidget(parent) {
    auto const rgb = [](MeterBarColor c) {
        RgbColor const v = meter_color_value(c);
        return QColor::fromRgbF(v.red, v.green, v.blue, v.alpha);
    };
    idleColor = rgb(MeterBarColor::Idle);
    goodColor = rgb(MeterBarColor::Good);
    warnColor = rgb(MeterBarColor::Warn);
    badColor = rgb(MeterBarColor::Bad);
}

void QZAudioLevelView::updateBarFrames() {
    // The frames are kept until the next call, so this must run after each change of size;
    // paintEvent draws from them without measuring again.
    frames_ = meter_bar_frames(width(), height());
    update();
}

void QZAudioLevelView::updateAudioLevels(std::vector<float> const& levels) {
    if (state_.update(levels)) update();
}

QColor const& QZAudioLevelView::colorOf(MeterBarColor c) const {
    switch (c) {
    case MeterBarColor::Good:
        return goodColor;
    case MeterBarColor::Warn:
        return warnColor;
    case MeterBarColor::Bad:
        return badColor;
    case MeterBarColor::Idle:
        break;
    }
    // Idle and any value without a case of its own end up here.
    return idleColor;
}

void QZAudioLevelView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // In a widget 100 high, a bar 5 high at y 0 is drawn from 95 to 100, at the bottom.
    double const h = height();
    // The core counts y from the bottom edge; the widget from the top.
    auto const bar = [h](MeterRect const& r) { return QRectF(r.x, h - r.y - r.height, r.width, r.height); };
    for (size_t i = 0; i < static_cast<size_t>(kMeterBarCount); ++i) {
        // The first left bar without width ends the drawing for both channels; the right one is
        // not tested separately.
        if (frames_.left[i].width <= 0) break;
        p.fillRect(bar(frames_.left[i]), colorOf(state_.left[i]));
        p.fillRect(bar(frames_.right[i]), colorOf(state_.right[i]));
    }
}

QZViewController::QZViewController(QWidget* parent) : QWidget(parent) {}

void QZViewController::awakeFromNib() {
    bgGradientView = new QZGradientView(this);
    // The background belongs to no layout, so layoutContents has to resize it by hand later.
    bgGradientView->setGeometry(rect());
    bgGradientView->lower();  // below every other control
    setAdvanceButtonAttributes();
}

void QZViewController::viewWasPresented() {
    // Forces any pending layout now, so the bar frames below are computed from the meter's final
    // size.
    if (layout() != nullptr) layout()->activate();
    if (audioLevelView != nullptr) audioLevelView->updateBarFrames();
}

void QZViewController::windowResized(int width, int height) {
    ScreenRect const f = step_screen_frame(width, height);
    setGeometry(static_cast<int>(f.x), static_cast<int>(f.y), static_cast<int>(f.width), static_cast<int>(f.height));
    // Called directly because setGeometry brings no resize event when the size is unchanged, and a
    // hidden widget gets its event only when it is shown.
    layoutContents();
}

void QZViewController::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutContents();
}

void QZViewController::layoutContents() {
    if (bgGradientView != nullptr) bgGradientView->setGeometry(rect());
    if (videoOutputView != nullptr) {
        // Previews are stretched to fill the view by hand. Only direct children are taken, so
        // widgets inside a preview keep their own arrangement.
        for (auto* preview : videoOutputView->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
            preview->setGeometry(videoOutputView->rect());
        }
    }
    if (audioLevelView != nullptr) audioLevelView->updateBarFrames();
}

void QZViewController::addPreviewAndMeter(QBoxLayout* row) {
    videoOutputView = new QWidget(this);
    videoOutputView->setObjectName("videoOutputView");
    videoOutputView->setMinimumSize(240, 135);
    // A plain child widget does not paint its palette background by default, and the gradient
    // would show through where no preview covers it.
    videoOutputView->setAutoFillBackground(true);
    QPalette black = videoOutputView->palette();
    black.setColor(QPalette::Window, Qt::black);
    videoOutputView->setPalette(black);
    row->addWidget(videoOutputView, 1);
    audioLevelView = new QZAudioLevelView(this);
    audioLevelView->setFixedWidth(34);
    row->addWidget(audioLevelView);
}

void QZViewController::addAdvanceButton(QBoxLayout* column, QString const& title) {
    auto* buttons = new QHBoxLayout;
    advanceButton = new QZGradientButton(title, this);
    advanceButton->setObjectName("advanceButton");
    buttons->addStretch(1);
    buttons->addWidget(advanceButton);
    column->addLayout(buttons);
}

void QZViewController::updateAudioLevels(std::vector<float> const& levels) {
    // An empty list is dropped, so the meter keeps showing its last levels.
    if (audioLevelView != nullptr && !levels.empty()) audioLevelView->updateAudioLevels(levels);
}

void QZViewController::setControl(QWidget* control, bool enabled) {
    if (control == nullptr) return;
    // The alpha only gives the disabled look; setEnabled is what stops or admits clicks, so both
    // must change together.
    qz_fade_widget(control, enabled ? 1.0 : kDisabledControlAlpha, kControlFadeMs);
    control->setEnabled(enabled);
}

void QZViewController::setAdvanceButtonEnabled(bool enabled) { setControl(advanceButton, enabled); }

void QZViewController::setAdvanceButtonTitle(QString const& title) {
    if (advanceButton == nullptr) return;
    advanceButton->setText(title);
    setAdvanceButtonAttributes();
}

void QZViewController::setAdvanceButtonAttributes() {
    if (advanceButton == nullptr) return;
    QPalette pal = advanceButton->palette();
    // The disabled group is set too, or the style would grey the text on top of the fade from
    // setControl.
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        pal.setColor(group, QPalette::ButtonText, Qt::white);
    }
    advanceButton->setPalette(pal);
}

}  // namespace camdralox
