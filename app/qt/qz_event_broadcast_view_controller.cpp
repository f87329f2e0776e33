/*
 * Builds the screen of a running broadcast and the banner that it shows during an ad break. Status
 * updates go through monitor_, and only the values it hands back reach the widgets. The two ad
 * buttons swap the duration entry for a notice and back, tell the delegate, and then recolour the
 * box and start or stop the banner's clock. The screen serves one event after another, so
 * setupViewBeforePresenting must run before each showing; it also records the box colour that the
 * end of a break restores.
 */
#include "qz_event_broadcast_view_controller.h"

#include <QFontMetricsF>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMainWindow>
#include <QPainter>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <cmath>

#include "qt_platform.h"

namespace camdralox {
namespace {
// The box's own fill colour outside an ad break.
constexpr char kAdBoxColor[] = "E4E6E9";
constexpr int kBannerHeight = 28;
constexpr char kComputerCaption[] = "Computer Performance";
}  // namespace

QZAdBreakView::QZAdBreakView(QWidget* parent) : QWidget(parent) { commonInit(); }

// The two labels belong to no layout, so they have no useful place until updateViews sets their
// geometry.
void QZAdBreakView::commonInit() {
    setObjectName("adBreakTimerView");
    QFont bold = font();
    bold.setBold(true);
    bold.setPixelSize(14);
    auto const label = [&](QString const& text) {
        auto* l = new QLabel(text, this);
        l->setFont(bold);
        QPalette pal = l->palette();
        pal.setColor(QPalette::WindowText, Qt::white);
        l->setPalette(pal);
        l->setAlignment(Qt::AlignCenter);
        l->setWordWrap(false);
        l->setTextInteractionFlags(Qt::NoTextInteraction);
        return l;
    };
    adBreakLabel = label(L("IN AD BREAK:"));
    adTimerLabel = label(QString());
    // The clock counts these ticks in adSeconds and never reads the time of day.
    adTimer.setInterval(1000);
    QObject::connect(&adTimer, &QTimer::timeout, this, [this] { updateTimer(); });
    // A fade of 0 ms makes the banner transparent at the start. It is not hidden, so it keeps its
    // fixed strip in the column and the rows below stay put when a break begins.
    qz_fade_widget(this, 0.0, 0);
}

void QZAdBreakView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), qz_color(kInAdBGTop));
}

// The zero time is written before updateViews, because the label frames are computed from the
// width of the text they hold at that moment. Starting the timer again restarts its interval, so
// the first tick comes a full second later.
void QZAdBreakView::adBreakStarted() {
    adTimerLabel->setText(QString::fromStdString(event_clock_text(0)));
    adSeconds = 0;
    updateViews();
    adTimer.start();
    qz_fade_widget(this, 1.0, kAdBannerFadeMs);
}

// The count goes up before the text is made: the first tick after a start turns 0 into 1 and shows
// one second.
void QZAdBreakView::updateTimer() {
    ++adSeconds;
    adTimerLabel->setText(QString::fromStdString(event_clock_text(adSeconds)));
}

// The label's text is left alone, so the final time stays readable while the banner fades out; the
// next adBreakStarted overwrites it.
void QZAdBreakView::adBreakEnded() {
    adTimer.stop();
    qz_fade_widget(this, 0.0, kAdBannerFadeMs);
    adSeconds = 0;
}

// Places both labels from the banner's present width and their measured text widths. Nothing calls
// this on its own when the width changes, so the controller does it through layoutBanner.
void QZAdBreakView::updateViews() {
    auto const textWidth = [](QLabel* l) { return QFontMetricsF(l->font()).horizontalAdvance(l->text()); };
    BannerLabelFrames const f = banner_label_frames(width(), textWidth(adBreakLabel), textWidth(adTimerLabel));
    // Rounds to the nearest pixel where a plain cast would cut: 41.6 becomes 42, not 41.
    auto const px = [](double v) { return static_cast<int>(std::lround(v)); };
    adBreakLabel->setGeometry(px(f.adBreakX), 0, px(f.adBreakWidth), height());
    adTimerLabel->setGeometry(px(f.timerX), 0, px(f.timerWidth), height());
}

QZEventBroadcastViewController::QZEventBroadcastViewController(QWidget* parent) : QZViewController(parent) {
    setObjectName("QZEventBroadcastViewController");
    auto* column = new QVBoxLayout(this);
    adBreakTimerView = new QZAdBreakView(this);
    adBreakTimerView->setFixedHeight(kBannerHeight);
    column->addWidget(adBreakTimerView);

    auto* row = new QHBoxLayout;
    auto* left = new QVBoxLayout;
    // The service's text, never markup; a long title is cut after a word.
    eventTitleLabel = new QZElidedLabel(this);
    eventTitleLabel->setObjectName("eventTitleLabel");
    eventTimerLabel = new QLabel(QString::fromStdString(event_clock_text(0)), this);
    eventTimerLabel->setObjectName("eventTimerLabel");
    QFont big = eventTimerLabel->font();
    big.setPixelSize(28);
    big.setBold(true);
    eventTimerLabel->setFont(big);
    left->addWidget(eventTitleLabel);
    left->addWidget(eventTimerLabel);

    auto* health = new QGridLayout;
    // The widget pointers are taken by reference, so each call fills two of the controller's
    // fields as well as one line of the grid.
    auto const indicator = [&](int line, QLabel*& image, QLabel*& caption, char const* text) {
        image = new QLabel(this);
        image->setFixedSize(16, 16);
        caption = new QLabel(L(text), this);
        health->addWidget(image, line, 0);
        health->addWidget(caption, line, 1);
    };
    indicator(0, internetStatusImage, internetStatusLabel, "Internet Connection");
    indicator(1, computerStatusImage, computerStatusLabel, kComputerCaption);
    computerStatusLabel->setTextFormat(Qt::PlainText);  // device names are the system's, never markup
    internetStatusImage->setObjectName("internetStatusImage");
    computerStatusImage->setObjectName("computerStatusImage");
    left->addLayout(health);

    adBreakBox = new QFrame(this);
    adBreakBox->setObjectName("adBreakBox");
    adBreakBox->setFrameShape(QFrame::StyledPanel);
    adBreakBox->setAutoFillBackground(true);
    auto* box = new QGridLayout(adBreakBox);
    estimatedAdDurationLabel = new QLabel(L("Estimated ad break length:"), adBreakBox);
    adMinuteTextField = new QLineEdit(adBreakBox);
    adMinuteTextField->setObjectName("adMinuteTextField");
    adMinuteLabel = new QLabel(L("min"), adBreakBox);
    adSecondTextField = new QLineEdit(adBreakBox);
    adSecondTextField->setObjectName("adSecondTextField");
    adSecondLabel = new QLabel(L("sec"), adBreakBox);
    // textEdited reports only what the user types, not setText or clear, so emptying the fields
    // from code does not run controlTextDidChange.
    for (QLineEdit* field : {adMinuteTextField, adSecondTextField}) {
        field->setMaximumWidth(60);
        QObject::connect(field, &QLineEdit::textEdited, this, [this, field] { controlTextDidChange(field); });
    }
    adManualEndText = new QLabel(adBreakBox);
    adManualEndText->setWordWrap(true);
    beginAdButton = new QZButton(L("Begin Ad Break"), adBreakBox);
    beginAdButton->setObjectName("beginAdButton");
    endAdButton = new QZButton(L("End Ad Break"), adBreakBox);
    endAdButton->setObjectName("endAdButton");
    box->addWidget(estimatedAdDurationLabel, 0, 0, 1, 4);
    box->addWidget(adMinuteTextField, 1, 0);
    box->addWidget(adMinuteLabel, 1, 1);
    box->addWidget(adSecondTextField, 1, 2);
    box->addWidget(adSecondLabel, 1, 3);
    // The notice covers the same cells as the duration entry, rows 0 and 1 across all four
    // columns. Only one of the two may be visible at a time; the ad button handlers hide one and
    // show the other.
    box->addWidget(adManualEndText, 0, 0, 2, 4);
    box->addWidget(beginAdButton, 2, 0, 1, 2);
    box->addWidget(endAdButton, 2, 2, 1, 2);
    left->addWidget(adBreakBox);
    left->addStretch(1);
    row->addLayout(left, 1);

    addPreviewAndMeter(row);
    column->addLayout(row, 1);

    addAdvanceButton(column, L("Finish Event"));

    setBoxColor(qz_color(kAdBoxColor));
    QObject::connect(beginAdButton, &QPushButton::clicked, this, [this] { beginAdButtonClicked(); });
    QObject::connect(endAdButton, &QPushButton::clicked, this, [this] { endAdButtonClicked(); });
    QObject::connect(advanceButton, &QPushButton::clicked, this, [this] { finishEventButtonClicked(); });
    // Comes last because it writes to adManualEndText, which must exist by then. Called from the
    // constructor, it runs this class's own version.
    awakeFromNib();
}

void QZEventBroadcastViewController::awakeFromNib() {
    QZViewController::awakeFromNib();
    adManualEndText->setText(L("You must manually end ad breaks, regardless of estimated duration."));
}

void QZEventBroadcastViewController::setupViewBeforePresenting() {
    QZViewController::setupViewBeforePresenting();
    monitor_.reset();
    // The screen is reused: the last event's time is not this one's.
    eventTimerLabel->setText(QString::fromStdString(event_clock_text(0)));
    setInternetHealth(kHealthGood);
    setComputerHealth(kHealthGood);
    // captureDeviceStopped replaces this caption with device names, so it has to be put back for
    // the next event.
    computerStatusLabel->setText(L(kComputerCaption));
    isInAd = false;
    adMinuteTextField->clear();
    adSecondTextField->clear();
    // Clearing the fields does not trigger controlTextDidChange, so the button has to be disabled
    // here by hand.
    setControl(beginAdButton, false);
    setControl(endAdButton, false);
    // Reads the colour back from the box's palette; endAdButtonClicked later restores exactly this
    // value.
    boxColor = adBreakBoxColor();
    adManualEndText->hide();
    setAdvanceButtonTitle(L("Finish Event"));
}

void QZEventBroadcastViewController::viewWasPresented() {
    QZViewController::viewWasPresented();
    layoutBanner();
}

void QZEventBroadcastViewController::windowResized(int width, int height) {
    QZViewController::windowResized(width, height);
    layoutBanner();
}

// Activating the layout applies pending geometry at once, so updateViews reads the banner's new
// width; otherwise the labels could be placed for the old one. Outside a break nothing needs
// placing, since adBreakStarted does it itself.
void QZEventBroadcastViewController::layoutBanner() {
    if (layout() != nullptr) layout()->activate();
    if (isInAd) adBreakTimerView->updateViews();
}

// A value that is absent leaves its widget as it was. The tests ask whether a value is present,
// not what it is, so a health status of 0 would still be applied.
void QZEventBroadcastViewController::updateBroadcastUIWithInfo(Json::Value const& info) {
    BroadcastUpdate const u = monitor_.update(info);
    if (u.timerText) eventTimerLabel->setText(QString::fromStdString(*u.timerText));
    if (u.internetHealth) setInternetHealth(*u.internetHealth);
    if (u.computerHealth) setComputerHealth(*u.computerHealth);
}

QImage QZEventBroadcastViewController::imageForHealthStatus(int status) {
    char const* name = health_image_name(status);
    return name == nullptr ? QImage() : QImage(resource_path(name));
}

void QZEventBroadcastViewController::setInternetHealth(int health) {
    internetHealth_ = health;
    // A null image becomes a null pixmap, which blanks the indicator instead of leaving the
    // previous status on show.
    internetStatusImage->setPixmap(QPixmap::fromImage(imageForHealthStatus(health)));
}

void QZEventBroadcastViewController::setComputerHealth(int health) {
    computerHealth_ = health;
    computerStatusImage->setPixmap(QPixmap::fromImage(imageForHealthStatus(health)));
}

// The monitor is told of the device first, because the caption is then built from the monitor's
// own record of stopped devices.
void QZEventBroadcastViewController::captureDeviceStopped(QString const& name) {
    monitor_.deviceStopped(name.toStdString());
    setComputerHealth(kHealthBad);
    computerStatusLabel->setText(QString::fromStdString(monitor_.stoppedDevicesText()));
}

// Passes the typed text through the core's rule for its field; the flag tells seconds from
// minutes. The field is rewritten only when the result differs, since setText moves the cursor to
// the end and would disturb editing in the middle.
void QZEventBroadcastViewController::controlTextDidChange(QLineEdit* field) {
    QString const shown = QString::fromStdString(
        ad_duration_field_text(field->text().toStdString(), field == adSecondTextField));
    if (shown != field->text()) {
        QSignalBlocker const quiet(field);
        field->setText(shown);
    }
    // One filled field is enough: 2 in the minutes with the seconds left empty enables the button.
    setControl(beginAdButton, !adMinuteTextField->text().isEmpty() || !adSecondTextField->text().isEmpty());
}

// Focus is dropped before the fields are hidden, because Qt passes the focus of a widget being
// hidden on to another one.
void QZEventBroadcastViewController::beginAdButtonClicked() {
    adMinuteTextField->clearFocus();
    adSecondTextField->clearFocus();
    // The list's type is spelled out because line edits and labels have no common pointer type
    // that could be deduced.
    for (QWidget* w : std::initializer_list<QWidget*>{adMinuteTextField, adMinuteLabel, adSecondTextField,
                                                      adSecondLabel, estimatedAdDurationLabel}) {
        w->hide();
    }
    adManualEndText->show();
    // Hiding the fields keeps their text, so the duration can still be read here and shows again
    // after the break.
    int64_t const duration =
        ad_duration_seconds(adMinuteTextField->text().toStdString(), adSecondTextField->text().toStdString());
    setControl(beginAdButton, false);
    setControl(endAdButton, true);
    isInAd = true;
    // The buttons and isInAd already describe the running break when the delegate is called, so a
    // delegate that looks back at the screen finds the new state.
    if (delegate != nullptr) delegate->beginAdWithDuration(duration);
    setBoxColor(qz_color(kInAdBGTop));
    adBreakTimerView->adBreakStarted();
}

void QZEventBroadcastViewController::endAdButtonClicked() {
    for (QWidget* w : std::initializer_list<QWidget*>{adMinuteTextField, adMinuteLabel, adSecondTextField,
                                                      adSecondLabel, estimatedAdDurationLabel}) {
        w->show();
    }
    adManualEndText->hide();
    setControl(endAdButton, false);
    // Enabled without looking at the fields: a break can begin only with text in one of them, and
    // that text is kept while they are hidden.
    setControl(beginAdButton, true);
    isInAd = false;
    if (delegate != nullptr) delegate->endAd();
    setBoxColor(boxColor);
    adBreakTimerView->adBreakEnded();
}

// The changed title stays until setupViewBeforePresenting restores it. Finishing carries no
// parameters, hence the empty set.
void QZEventBroadcastViewController::finishEventButtonClicked() {
    setAdvanceButtonTitle(L("Finishing Event..."));
    if (baseDelegate != nullptr) baseDelegate->advanceButtonClickedInViewController(this, {});
}

QColor QZEventBroadcastViewController::adBreakBoxColor() const {
    return adBreakBox->palette().color(QPalette::Window);
}

// Changes only the Window role on a copy of the palette. That role shows because the constructor
// turned on autoFillBackground, and adBreakBoxColor reads the same role back.
void QZEventBroadcastViewController::setBoxColor(QColor const& color) {
    QPalette pal = adBreakBox->palette();
    pal.setColor(QPalette::Window, color);
    adBreakBox->setPalette(pal);
}

}  // namespace camdralox
