// The step header, the setup screen and the broadcast screen on the
// offscreen platform, against recording delegates, checked by geometry and
// by grabbed pictures ($VUSK_APP_GRAB_DIR keeps them): the tabs' places and
// hover tint, clicks that are cancelled by leaving, the device lists and the
// settings handed on, the event clock, the indicators' cadence, the ad-break
// entry and the banner.
#include <QApplication>
#include <QFontInfo>
#include <QtTest>

#include <cmath>

#include "json_text.h"
#include "qt_platform.h"
#include "screen_grabs.h"
#include "qz_event_broadcast_view_controller.h"
#include "qz_event_setup_view_controller.h"
#include "qz_step_progress_header.h"
#include "step_header_layout.h"

using namespace camdralox;

namespace {

// One recorder stands in for the delegates of the header, the setup screen and the broadcast
// screen, so the cases share its counters but each makes its own. All of it is output of the
// screens except resume, which a case sets and a screen reads.
struct StepsRecorder : QZViewControllerDelegate,
                       QZStepProgressHeaderDelegate,
                       QZEventSetupViewControllerDelegate,
                       QZEventBroadcastViewControllerDelegate {
    // Kept in order of arrival, so one comparison checks which step was clicked and that nothing
    // else was.
    std::vector<int> stepClicks;
    int usernameClicks = 0, advances = 0, busyShown = 0, busyHidden = 0, refreshes = 0, adsEnded = 0;
    std::vector<std::string> busyTexts;
    // Each hand-over is kept as a copy. A case can thus check the latest one with back() and, from
    // the size, that a step caused exactly one or none.
    std::vector<Json::Value> settings;
    std::vector<int64_t> adDurations;
    // The answer to selectedEventWillResume; the setup screen titles its button by it.
    bool resume = false;

    void advanceButtonClickedInViewController(QZViewController*, QZAdvanceParameters const&) override { ++advances; }
    void showError(std::string const&) override {}
    void showErrorMsg(std::string const&) override {}
    void showBusyMessage(std::string const& text) override {
        ++busyShown;
        busyTexts.push_back(text);
    }
    void hideBusyMessage() override { ++busyHidden; }
    void stepClickedAtIndex(int index) override { stepClicks.push_back(index); }
    void usernameClicked() override { ++usernameClicks; }
    void refreshCaptureInfo() override { ++refreshes; }
    void updateCaptureSettings(Json::Value const& s) override { settings.push_back(s); }
    bool selectedEventWillResume() override { return resume; }
    void beginAdWithDuration(int64_t seconds) override { adDurations.push_back(seconds); }
    void endAd() override { ++adsEnded; }
};

// The largest difference in red, green or blue, without alpha. Callers allow 2 or 3 steps for
// rounding when a picture is blended or scaled.
int steps_distance(QColor a, QColor b) {
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

// The colour a resource image shows at a point.
QColor steps_resource_pixel(char const* name, int x, int y) {
    // Expected colours are read from the same pictures the widgets draw, so new artwork needs no
    // new numbers here. The conversion gives 8 bit channels whatever format the file has.
    return QImage(resource_path(name)).convertToFormat(QImage::Format_ARGB32).pixelColor(x, y);
}

// Comparing the whole list checks number, order and texts of the entries at once.
QStringList steps_items(QComboBox const* box) {
    QStringList items;
    for (int i = 0; i < box->count(); ++i) items << box->itemText(i);
    return items;
}

}  // namespace

// There is no setup between the cases: each builds its own widget and recorder, and only the
// folder for the pictures is shared.
class QZStepsTest : public QObject {
    Q_OBJECT

    ScreenGrabs grabs_;

    QImage grabbed(QWidget& w, QString const& name) { return grabs_.grabbed(w, name); }
    void present(QWidget& w, int width, int height) { QVERIFY(ScreenGrabs::present(w, width, height)); }
    // Shown as the controller shows it, reporting to the recorder.
    void showBroadcast(QZEventBroadcastViewController& screen, StepsRecorder& d) {
        // The delegates are set before any other call, so nothing the screen reports while it is
        // being set up gets lost.
        screen.baseDelegate = &d;
        screen.delegate = &d;
        present(screen, 720, 420);
        screen.setupViewBeforePresenting();
        screen.viewWasPresented();
    }

private slots:
    void initTestCase() {
        QVERIFY(grabs_.open());
        // Qt reads TIFF through a plugin. Without it the tabs' pictures would be null, and the
        // cases would fail on colours without naming the cause; failing here stops the run with a
        // clear message.
        QVERIFY2(!QImage(resource_path("active-right.tiff")).isNull(), "the TIFF image plugin is missing");
    }

    void headerFontStandsInForTheTypeface() {
        // QFontInfo tells which font was really matched, while QFont would only repeat what was
        // asked for.
        QFontInfo const info(step_header_font());
        QCOMPARE(info.family(), QString("Liberation Sans"));
        QCOMPARE(info.pixelSize(), 14);
    }

    // Checks the row of tabs: the places first, worked out from the widths of the names, then
    // which step is active, the user name at the right, and last the colours in a grabbed picture.
    void headerPlacesTabsAndUserName() {
        QZStepProgressHeader header({"1 Select Event", "2 Setup", "3 Broadcast"});
        StepsRecorder d;
        header.delegate = &d;
        present(header, 640, 30);
        auto const& steps = header.steps();
        QCOMPARE(steps.size(), size_t(3));
        int const w0 = steps[0]->width(), w1 = steps[1]->width();
        QCOMPARE(steps[0]->x(), 0);
        // Each tab starts 20 pixels before the end of the one to its left, so the overlaps add up
        // to 40 at the third. With widths of 100 and 80 the tabs would start at 0, 80 and 140.
        QCOMPARE(steps[1]->x(), w0 - 20);
        QCOMPARE(steps[2]->x(), w0 + w1 - 40);
        for (QZStepView* s : steps) {
            // The advance is a fraction of a pixel; rounding it up keeps the last letter from
            // being cut.
            int const text = static_cast<int>(std::ceil(QFontMetricsF(s->labelFont).horizontalAdvance(s->stepName)));
            // 30 pixels in front of the name and 30 for the tip behind it. A name 90 wide gives a
            // tab of 150, with the tip from 120 on and the label from 30 to 125, 5 of them over
            // the tip.
            QCOMPARE(s->geometry().size(), QSize(text + 60, 30));
            QCOMPARE(s->rightView->geometry(), QRect(text + 30, 0, 30, 30));
            QCOMPARE(s->stepLabel->geometry(), QRect(30, 0, text + 5, 30));
        }
        // Later steps lie under earlier ones.
        QVERIFY(header.children().indexOf(steps[2]) < header.children().indexOf(steps[1]));
        // Siblings are painted in the order of this list, the last one on top. The first step has
        // to come last, or its tip would vanish under the second tab.
        QVERIFY(header.children().indexOf(steps[1]) < header.children().indexOf(steps[0]));

        QCOMPARE(header.activeStepIndex(), 0);
        QVERIFY(steps[0]->isActive());
        // The first index past the end, a negative one and one far out. Each is ignored, and the
        // active step stays as it was instead of being cleared.
        for (int bad : {3, -1, 99}) {
            header.setActiveStepAtIndex(bad);
            QCOMPARE(header.activeStepIndex(), 0);
            QVERIFY(steps[0]->isActive() && !steps[1]->isActive() && !steps[2]->isActive());
        }
        header.setActiveStepAtIndex(1);
        QVERIFY(!steps[0]->isActive() && steps[1]->isActive());
        // Black on the light active tab, white on the dark ones; the text has to change together
        // with the fill.
        QCOMPARE(steps[1]->stepLabel->palette().color(QPalette::WindowText), QColor(Qt::black));
        QCOMPARE(steps[0]->stepLabel->palette().color(QPalette::WindowText), QColor(Qt::white));

        QVERIFY(!header.usernameView->isVisible());
        header.setLoggedInUser("operator@example.org");
        QImage const image = grabbed(header, "step_header");
        QRect const user = header.usernameView->geometry();
        QVERIFY(header.usernameView->isVisible());
        // The user name ends 10 pixels before the right edge, however long it is, so its x depends
        // on its width.
        QCOMPARE(user.x() + user.width() + 10, 640);
        QCOMPARE(user.height(), 30);

        // The active body is light, the others dark; the tip of step 0 covers
        // the start of step 1; right of the steps is the header's own fill.
        QColor const light = steps_resource_pixel("step-fill-on.tiff", 0, 15);
        QColor const dark = steps_resource_pixel("header_fill.png", 0, 15);
        QVERIFY(steps_distance(image.pixelColor(steps[1]->x() + 40, 15), light) <= 2);
        QVERIFY(steps_distance(image.pixelColor(10, 15), dark) <= 2);
        QVERIFY(steps_distance(image.pixelColor(steps[2]->x() + 40, 15), dark) <= 2);
        // Tab 0's tip starts 30 before that tab's end and tab 1 starts 20 before it. Column 2 of
        // tab 1 is therefore column 12 of the tip, which must be what is seen there.
        QVERIFY(steps_distance(image.pixelColor(steps[1]->x() + 2, 15),
                               steps_resource_pixel("inactive-right.tiff", 10 + 2, 15)) <= 2);
        QVERIFY(steps_distance(image.pixelColor(600, 2), steps_resource_pixel("header_fill.png", 0, 2)) <= 2);

        // Black at 0.2 over opaque pixels only.
        QImage tip = QImage(resource_path("active-right.tiff")).convertToFormat(QImage::Format_ARGB32);
        QImage const tinted = tintedImageFromImage(tip).convertToFormat(QImage::Format_ARGB32);
        // The tip's upper right corner lies outside its slope and is transparent. A tint laid over
        // the whole rectangle would show up as a dark corner.
        QCOMPARE(qAlpha(tinted.pixel(29, 0)), 0);
        QColor const before = tip.pixelColor(5, 15), after = tinted.pixelColor(5, 15);
        // Black at 0.2 leaves 0.8 of the colour: a red of 200 becomes 160.
        QVERIFY(std::abs(after.red() - before.red() * 0.8) <= 2);
        QCOMPARE(after.alpha(), before.alpha());
    }

    // Sends the mouse to the window and not to a tab, so that Qt itself finds the view under the
    // pointer and makes the enter and leave events the hover depends on.
    void headerHoverAndClicks() {
        QZStepProgressHeader header({"1 Select Event", "2 Setup", "3 Broadcast"});
        StepsRecorder d;
        header.delegate = &d;
        present(header, 640, 30);
        // The native window, which exists only once the header has been shown.
        QWindow* window = header.windowHandle();
        auto const& steps = header.steps();
        // The header is the window, so a tab's place in it is already the place the mouse calls
        // need.
        auto const centre = [&](int i) { return steps[static_cast<size_t>(i)]->geometry().center(); };
        header.setActiveStepAtIndex(2);
        header.setPreviousStepsClickable(true);
        // Only steps before the active one can be gone back to. With step 2 active the flag
        // reaches 0 and 1 but not 2 itself.
        QVERIFY(steps[0]->isClickable && steps[1]->isClickable && !steps[2]->isClickable);

        // Hovering the active step darkens it; a click on it does nothing.
        QColor const light = steps_resource_pixel("step-fill-on.tiff", 0, 15);
        QTest::mouseMove(window, centre(2));
        QTRY_VERIFY_WITH_TIMEOUT(steps[2]->mouseIsOver, 10000);
        QImage const hovered = grabbed(header, "step_header_hover");
        // Between the previous tip and the name.
        QColor const shown = hovered.pixelColor(steps[2]->x() + 24, 15);
        QVERIFY(std::abs(shown.red() - light.red() * 0.8) <= 3);
        QTest::mouseClick(window, Qt::LeftButton, {}, centre(2));
        // The active step reacts to the pointer but is not clickable, so nothing is reported.
        QVERIFY(d.stepClicks.empty());

        // A press and release inside a clickable step is a click.
        QTest::mouseClick(window, Qt::LeftButton, {}, centre(0));
        QCOMPARE(d.stepClicks, std::vector<int>{0});
        // Press, move out, release over another view: no click.
        QTest::mousePress(window, Qt::LeftButton, {}, centre(1));
        // A press alone only notes that a click has begun; the release decides.
        QVERIFY(steps[1]->isClicking);
        QTest::mouseMove(window, QPoint(600, 15));
        QTest::mouseRelease(window, Qt::LeftButton, {}, QPoint(600, 15));
        QCOMPARE(d.stepClicks, std::vector<int>{0});
        // The note has to be dropped when the release falls outside, or a later release could pass
        // for the end of this click.
        QVERIFY(!steps[1]->isClicking);

        // Without the flag nothing is clickable, and hovering an inactive
        // step does not darken it.
        header.setPreviousStepsClickable(false);
        // The pointer is first taken off the tabs, so that the next move is a fresh entry into tab
        // 0.
        QTest::mouseMove(window, QPoint(600, 15));
        QTest::mouseMove(window, centre(0));
        QTest::mouseClick(window, Qt::LeftButton, {}, centre(0));
        QCOMPARE(d.stepClicks, std::vector<int>{0});
        // A tab takes note of the pointer only when it is active or clickable, and tab 0 is
        // neither now.
        QVERIFY(!steps[0]->mouseIsOver);

        header.setLoggedInUser("u");
        header.repaint();
        QTest::mouseClick(header.usernameView, Qt::LeftButton, {}, QPoint(2, 5));
        QCOMPARE(d.usernameClicks, 1);
    }

    // Takes the setup screen through an operator's path: nothing known, devices reported, camera,
    // setting and microphone chosen, quality moved, then devices that come and go. The settings
    // recorded after each step show what was handed on, and a count that stays equal shows that
    // nothing was.
    void setupScreenListsSettingsAndAdvance() {
        QZEventSetupViewController screen;
        StepsRecorder d;
        screen.baseDelegate = &d;
        screen.delegate = &d;
        present(screen, 720, 420);
        QVERIFY(!screen.advanceButton->isEnabled());
        QVERIFY(!screen.videoInputSettingsDropdown->isEnabled());

        screen.setupViewBeforePresenting();
        QCOMPARE(screen.advanceButton->text(), QString("Begin Event"));
        // The busy text stays up until the capture info arrives; the first reload below takes it
        // down again.
        QCOMPARE(d.busyTexts, std::vector<std::string>{"Getting capture device info..."});
        QCOMPARE(d.refreshes, 1);
        // The quality starts at 5, which the label shows as 700 Kbps and the first hand-over
        // carries.
        QCOMPARE(screen.bitrateLabel->text(), QString("700 Kbps"));
        // No choice yet: null markers, setting 0, the button stays disabled.
        QCOMPARE(d.settings.size(), size_t(1));
        // Both devices are null until they are chosen, and the setting is 0, a number the other
        // side can always read.
        QVERIFY(d.settings[0]["videoDevice"].isNull());
        QVERIFY(d.settings[0]["audioDevice"].isNull());
        QCOMPARE(d.settings[0]["videoSetting"].asInt(), 0);
        QCOMPARE(d.settings[0]["videoQuality"].asInt(), 5);
        d.resume = true;
        screen.setupViewBeforePresenting();
        // The delegate is asked at each setup, so the title follows the event at hand and not the
        // first answer.
        QCOMPARE(screen.advanceButton->text(), QString("Resume Event"));
        // Two setups have handed on settings by now. Starting from none lets the counts below be
        // read as numbers of steps.
        d.settings.clear();

        // Three kinds of camera: without settings, with two and with one. Each of them fills the
        // settings list in a different way.
        screen.finishedGettingCaptureInfo(json_from_text(R"({
            "videoDevices": [
                {"name": "Synthetic camera", "id": "synthetic:camera", "hasAudio": false, "settings": []},
                {"name": "Decklink", "id": "bmd:0", "hasAudio": true, "settings": ["1080i50", "720p50"]},
                {"name": "One mode", "id": "bmd:1", "hasAudio": true, "settings": ["1080p25"]}],
            "audioDevices": [{"name": "Tone", "id": "synthetic:tone"}]})"));
        QCOMPARE(d.busyHidden, 1);
        QCOMPARE(steps_items(screen.videoSourceDropdown), QStringList({"Synthetic camera", "Decklink", "One mode"}));
        QCOMPARE(steps_items(screen.audioSourceDropdown), QStringList({"Tone"}));
        // Nothing is picked for the operator, not even the only microphone; a single entry is
        // chosen by itself in the settings list alone.
        QCOMPARE(screen.videoSourceDropdown->currentIndex(), -1);
        QCOMPARE(screen.videoInputSettingsDropdown->count(), 0);
        QVERIFY(d.settings.empty());  // a reload hands nothing on

        // A device without settings: one "Default", picked by itself, handed
        // on once with setting 0.
        screen.videoSourceDropdown->setCurrentIndex(0);
        QVERIFY(screen.videoInputSettingsDropdown->isEnabled());
        QCOMPARE(steps_items(screen.videoInputSettingsDropdown), QStringList({"Default"}));
        QCOMPARE(screen.videoInputSettingsDropdown->currentIndex(), 0);
        // Choosing the camera also fills the settings list and picks its only entry. That inner
        // change must not cause a hand-over of its own, so there is 1 and not 2.
        QCOMPARE(d.settings.size(), size_t(1));
        QCOMPARE(d.settings[0]["videoDevice"].asString(), std::string("synthetic:camera"));
        QCOMPARE(d.settings[0]["videoSetting"].asInt(), 0);
        QVERIFY(d.settings[0]["audioDevice"].isNull());
        // The camera and its setting are complete, but without a microphone the event cannot
        // begin.
        QVERIFY(!screen.advanceButton->isEnabled());

        // A device with one setting: the same, without a second hand-over.
        screen.videoSourceDropdown->setCurrentIndex(2);
        QCOMPARE(steps_items(screen.videoInputSettingsDropdown), QStringList({"1080p25"}));
        QCOMPARE(screen.videoInputSettingsDropdown->currentIndex(), 0);
        QCOMPARE(d.settings.size(), size_t(2));
        QCOMPARE(d.settings[1]["videoDevice"].asString(), std::string("bmd:1"));

        // Two settings: the operator picks; the microphone completes it.
        screen.videoSourceDropdown->setCurrentIndex(1);
        QCOMPARE(steps_items(screen.videoInputSettingsDropdown), QStringList({"1080i50", "720p50"}));
        // What is handed on is the place in the device's list and not its text: "720p50" goes out
        // as 1.
        screen.videoInputSettingsDropdown->setCurrentIndex(1);
        QCOMPARE(d.settings.back()["videoSetting"].asInt(), 1);
        QVERIFY(!screen.advanceButton->isEnabled());
        screen.audioSourceDropdown->setCurrentIndex(0);
        // The microphone was the last choice missing. The order does not matter to the operator,
        // but all three have to be made.
        QVERIFY(screen.advanceButton->isEnabled());
        QCOMPARE(d.settings.back()["audioDevice"].asString(), std::string("synthetic:tone"));
        QCOMPARE(d.settings.back()["videoDevice"].asString(), std::string("bmd:0"));

        // The slider: labels, and every move is handed on.
        size_t const before = d.settings.size();
        screen.streamingQualitySlider->setValue(7);
        QCOMPARE(screen.bitrateLabel->text(), QString("2500 Kbps"));
        // One move, one hand-over: the quality takes effect without any button.
        QCOMPARE(d.settings.size(), before + 1);
        QCOMPARE(d.settings.back()["videoQuality"].asInt(), 7);
        screen.streamingQualitySlider->setValue(5);
        QCOMPARE(screen.bitrateLabel->text(), QString("700 Kbps"));
        // A slider does not take values outside its range, so the range is widened to bring 2 and
        // 8 to the label, which shows "-" for a level it has no rate for.
        screen.streamingQualitySlider->setRange(1, 9);
        for (int outside : {2, 8}) {
            screen.streamingQualitySlider->setValue(outside);
            QCOMPARE(screen.bitrateLabel->text(), QString("-"));
        }
        // Putting the range back also brings the slider in from 8, as Qt moves a value that lies
        // outside a new range to the nearest end.
        screen.streamingQualitySlider->setRange(kMinQualityLevel, kMaxQualityLevel);
        grabbed(screen, "setup_screen");

        screen.advanceButton->click();
        QCOMPARE(d.advances, 1);

        // Devices come while the screen exists (a busy sheet of something
        // else stays up): each choice follows its device to its new place,
        // and nothing is handed on.
        int const hidden = d.busyHidden;
        size_t const handed = d.settings.size();
        // Unlike finishedGettingCaptureInfo, this call must leave the busy message alone, because
        // it may belong to something else.
        screen.devicesChanged(json_from_text(R"({
            "videoDevices": [
                {"name": "USB camera", "id": "v4l2:/dev/video0", "settings": []},
                {"name": "Synthetic camera", "id": "synthetic:camera", "hasAudio": false, "settings": []},
                {"name": "Decklink", "id": "bmd:0", "hasAudio": true, "settings": ["1080i50", "720p50"]}],
            "audioDevices": [{"name": "USB mic", "id": "pulse:usb"}, {"name": "Tone", "id": "synthetic:tone"}]})"));
        QCOMPARE(d.busyHidden, hidden);
        QCOMPARE(d.settings.size(), handed);
        // The new camera in front moves Decklink from place 1 to 2, and the new microphone moves
        // Tone from 0 to 1. Keeping the bare index would have switched both devices unnoticed.
        QCOMPARE(screen.videoSourceDropdown->currentText(), QString("Decklink"));
        // The chosen setting survives too, although its list was filled again.
        QCOMPARE(screen.videoInputSettingsDropdown->currentText(), QString("720p50"));
        QCOMPARE(screen.audioSourceDropdown->currentText(), QString("Tone"));
        QVERIFY(screen.advanceButton->isEnabled());

        // Devices vanish: a choice whose device went is none, and the event
        // cannot begin without it; nothing crashes.
        screen.finishedGettingCaptureInfo(json_from_text(R"({"videoDevices": [{"name": "Synthetic camera",
            "id": "synthetic:camera", "settings": []}], "audioDevices": []})"));
        // Decklink is gone. The camera that is left is not taken in its place; the choice becomes
        // none, and the settings list goes empty with it.
        QCOMPARE(screen.videoSourceDropdown->currentIndex(), -1);
        QCOMPARE(screen.videoInputSettingsDropdown->count(), 0);
        QCOMPARE(screen.audioSourceDropdown->count(), 0);
        QVERIFY(!screen.advanceButton->isEnabled());
        // Called directly because a reload hands nothing on; without it the last entry would still
        // name the old devices.
        screen.updateCaptureSettings();
        QVERIFY(d.settings.back()["videoDevice"].isNull());
        QVERIFY(d.settings.back()["audioDevice"].isNull());
        QCOMPARE(d.settings.back()["videoSetting"].asInt(), 0);
        // A null, an array where an object belongs, and an object whose members have the wrong
        // types. Each has to be taken without a crash.
        for (char const* junk : {"null", "[1,2]", R"({"videoDevices": "x", "audioDevices": [null, 3, {"id": 5}]})"}) {
            screen.finishedGettingCaptureInfo(json_from_text(junk));
        }
        // From the last text only {"id": 5} makes an entry, with an empty name. The null and the 3
        // are no objects and are left out.
        QCOMPARE(steps_items(screen.audioSourceDropdown), QStringList({""}));
        screen.audioSourceDropdown->setCurrentIndex(0);
        // The id is a number and not a string, so the choice is handed on as no device.
        QVERIFY(d.settings.back()["audioDevice"].isNull());
    }

    // Follows the broadcast screen by its count of updates: the clock moves with each update that
    // has a time, the two indicators only at each tenth. The loops below continue one count, so
    // adding or removing an update shifts the checks after it.
    void broadcastClockAndIndicators() {
        QZEventBroadcastViewController screen;
        StepsRecorder d;
        showBroadcast(screen, d);
        QCOMPARE(screen.advanceButton->text(), QString("Finish Event"));
        // No estimate has been typed, so a break cannot begin, and none is running that could end.
        QVERIFY(!screen.beginAdButton->isEnabled() && !screen.endAdButton->isEnabled());
        QVERIFY(screen.adManualEndText->isHidden());
        QCOMPARE(screen.adManualEndText->text(),
                 QString("You must manually end ad breaks, regardless of estimated duration."));

        // The event's title comes from the service: shown as typed, never
        // taken as markup.
        QString const title = "<b>Town</b> &amp; <img src=\"x.png\"> hall";
        screen.eventTitleLabel->setText(title);
        QLabel typed(title);
        typed.setTextFormat(Qt::PlainText);
        typed.setFont(screen.eventTitleLabel->font());
        // The size is compared with that of a label forced to plain text. Had the tags been read
        // as markup, the text would be shorter and the sizes would differ.
        QCOMPARE(screen.eventTitleLabel->sizeHint(), typed.sizeHint());

        // A title longer than the screen is cut after its last whole word
        // that fits, with "…"; the screen keeps its width.
        QString const longTitle = "The annual general meeting of the regional broadcasting association, with the "
                                  "election of its board and the presentation of the yearly accounts";
        screen.eventTitleLabel->setText(longTitle);
        // Lets the layout take up the new text, so that the width read next is the settled one.
        QApplication::processEvents();
        QCOMPARE(screen.width(), 720);
        // The member is declared as a wider type; the cast gives access to shownText, the text
        // after cutting.
        auto* cut = static_cast<QZElidedLabel*>(screen.eventTitleLabel.data());
        QString const shown = cut->shownText();
        QVERIFY2(shown.endsWith(QChar(0x2026)), qPrintable(shown));
        QString const kept = shown.chopped(1);
        QVERIFY(longTitle.startsWith(kept));
        // The character after the kept part is a blank, so the cut fell at the end of a word and
        // the blank itself was dropped.
        QCOMPARE(longTitle.at(kept.size()), QChar(' '));
        QVERIFY(cut->fontMetrics().horizontalAdvance(shown) <= cut->contentsRect().width());
        // text() still gives the whole title; only the painting is shortened, so a wider screen
        // can show more of it.
        QCOMPARE(cut->text(), longTitle);
        grabbed(screen, "broadcast_long_title");
        screen.eventTitleLabel->setText("Town hall");
        QCOMPARE(cut->shownText(), QString("Town hall"));

        screen.updateBroadcastUIWithInfo(broadcast_status_info(3725.7, 0, 0, 0));
        // 3725.7 s is one hour, two minutes and 5.7 seconds; the fraction is dropped, not rounded.
        QCOMPARE(screen.eventTimerLabel->text(), QString("01:02:05"));
        screen.updateBroadcastUIWithInfo(broadcast_status_info(90000, 0, 0, 0));
        // 90000 s is 25 hours. The hours start again after 24, so the clock shows 01.
        QCOMPARE(screen.eventTimerLabel->text(), QString("01:00:00"));
        screen.updateBroadcastUIWithInfo(Json::Value(Json::objectValue));  // counted, nothing shown
        QCOMPARE(screen.eventTimerLabel->text(), QString("01:00:00"));

        // Bad figures change the indicators only at the tenth update.
        for (int i = 4; i <= 9; ++i) screen.updateBroadcastUIWithInfo(broadcast_status_info(i, 100, 0, 99));
        QCOMPARE(screen.internetHealth(), int(kHealthGood));
        QCOMPARE(screen.computerHealth(), int(kHealthGood));
        screen.updateBroadcastUIWithInfo(broadcast_status_info(10, 30, 0, 76));
        QCOMPARE(screen.updateCalls(), 10);
        // The figures had been bad for six updates already, but they are looked at only now.
        QCOMPARE(screen.internetHealth(), int(kHealthBad));
        QCOMPARE(screen.computerHealth(), int(kHealthBad));
        QImage const picture = grabbed(screen, "broadcast_screen_bad");
        // The indicator's middle, turned into the screen's coordinates, because the grabbed
        // picture is that of the whole screen.
        QPoint const dot = screen.internetStatusImage->mapTo(&screen, QPoint(8, 8));
        QVERIFY(steps_distance(picture.pixelColor(dot), steps_resource_pixel("status_bad.png", 8, 8)) <= 2);
        for (int i = 11; i <= 19; ++i) screen.updateBroadcastUIWithInfo(broadcast_status_info(i, 15, 0, 50));
        // Nineteen updates: the better figures have been coming since the eleventh, and the
        // indicator still shows the check before.
        QCOMPARE(screen.internetHealth(), int(kHealthBad));
        screen.updateBroadcastUIWithInfo(broadcast_status_info(20, 15, 0, 50));
        QCOMPARE(screen.internetHealth(), int(kHealthWarning));
        QCOMPARE(screen.computerHealth(), int(kHealthWarning));
        QImage const warn = grabbed(screen, "broadcast_screen_warn");
        QVERIFY(steps_distance(warn.pixelColor(dot), steps_resource_pixel("status_warn.png", 8, 8)) <= 2);
        // A status without a picture gives a null image.
        QVERIFY(QZEventBroadcastViewController::imageForHealthStatus(7).isNull());

        // A capture device that stops: bad at once, named, and kept bad by
        // the next check of good figures.
        QString const caption = screen.computerStatusLabel->text();
        screen.captureDeviceStopped("USB <b>Mic</b>");
        // A stopped device does not wait for the next tenth update.
        QCOMPARE(screen.computerHealth(), int(kHealthBad));
        // The device's name comes from outside, like the title, so its tags have to appear as
        // typed.
        QCOMPARE(screen.computerStatusLabel->text(), QString("Capture stopped: USB <b>Mic</b>"));
        QCOMPARE(screen.computerStatusLabel->textFormat(), Qt::PlainText);
        for (int i = 21; i <= 30; ++i) screen.updateBroadcastUIWithInfo(broadcast_status_info(i, 0, 0, 0));
        // The thirtieth update brought a check with good figures. The internet indicator recovered
        // by it, while a stopped device outweighs the figures until the screen is set up again.
        QCOMPARE(screen.computerHealth(), int(kHealthBad));
        QCOMPARE(screen.internetHealth(), int(kHealthGood));
        QVERIFY(!grabbed(screen, "broadcast_device_stopped").isNull());

        // Shown again: counting starts over, the indicators are good, the
        // clock and the caption are the next event's.
        screen.setupViewBeforePresenting();
        // Setting up starts the count over, so the first check of the next event comes at its own
        // tenth update.
        QCOMPARE(screen.updateCalls(), 0);
        QCOMPARE(screen.internetHealth(), int(kHealthGood));
        QCOMPARE(screen.computerHealth(), int(kHealthGood));
        QCOMPARE(screen.computerStatusLabel->text(), caption);
        QCOMPARE(screen.eventTimerLabel->text(), QString("00:00:00"));

        screen.finishEventButtonClicked();
        QCOMPARE(screen.advanceButton->text(), QString("Finishing Event..."));
        // The title changes together with the report, and the delegate hears of it exactly once.
        QCOMPARE(d.advances, 1);
    }

    // Goes through two ad breaks and begins a third: typing the estimate, the banner with its
    // clock, the end, and what is kept for the next break. The entry fields and the text about
    // ending by hand take turns, so each change of state is checked on both.
    void broadcastAdBreakEntryAndBanner() {
        QZEventBroadcastViewController screen;
        StepsRecorder d;
        showBroadcast(screen, d);
        // Kept to check that the box gets its own colour back after the break.
        QColor const ownColor = screen.adBreakBoxColor();

        // Letters are removed as they are typed; seconds stop at 59.
        QTest::keyClicks(screen.adMinuteTextField, "1a2");
        QCOMPARE(screen.adMinuteTextField->text(), QString("12"));
        QVERIFY(screen.beginAdButton->isEnabled());
        QTest::keyClicks(screen.adSecondTextField, "75");
        // 75 is more than a minute has, so the field falls back to 59 while typing.
        QCOMPARE(screen.adSecondTextField->text(), QString("59"));
        // Emptied with the keyboard, as an operator would do it, so the button has to follow the
        // typing itself.
        for (QLineEdit* f : {screen.adMinuteTextField, screen.adSecondTextField}) {
            f->selectAll();
            QTest::keyClick(f, Qt::Key_Backspace);
        }
        // With both fields empty there is no estimate; one filled field is enough to enable the
        // button, as the minutes alone showed above.
        QVERIFY(!screen.beginAdButton->isEnabled());
        QTest::keyClicks(screen.adMinuteTextField, "2");
        QTest::keyClicks(screen.adSecondTextField, "30");

        screen.beginAdButton->click();
        // 2 minutes and 30 seconds go out as 2 * 60 + 30 = 150 s.
        QCOMPARE(d.adDurations, std::vector<int64_t>{150});
        QVERIFY(screen.isInAd);
        QVERIFY(!screen.beginAdButton->isEnabled() && screen.endAdButton->isEnabled());
        QVERIFY(screen.adMinuteTextField->isHidden() && screen.estimatedAdDurationLabel->isHidden());
        QVERIFY(!screen.adManualEndText->isHidden());
        QCOMPARE(screen.adBreakBoxColor(), qz_color(kInAdBGTop));
        QZAdBreakView* banner = screen.adBreakTimerView;
        QCOMPARE(banner->adTimerLabel->text(), QString("00:00:00"));
        // The picture is taken further down, so the banner has to be fully opaque first, or the
        // colour under it would mix in.
        QTRY_VERIFY_WITH_TIMEOUT(std::abs(qz_widget_opacity(banner) - 1.0) < 1e-9, 10000);
        // The two labels side by side, 5 apart, centred.
        QRect const a = banner->adBreakLabel->geometry(), t = banner->adTimerLabel->geometry();
        QVERIFY(std::abs((t.x() - (a.x() + a.width())) - 5) <= 1);
        // The margin left of the pair equals the one to its right, within the pixel that halving
        // an odd rest leaves over.
        QVERIFY(std::abs(a.x() - (banner->width() - (t.x() + t.width()))) <= 1);
        QCOMPARE(banner->adBreakLabel->text(), QString("IN AD BREAK:"));
        QImage const picture = grabbed(screen, "broadcast_in_ad");
        QPoint const corner = banner->mapTo(&screen, QPoint(2, 2));
        QVERIFY(steps_distance(picture.pixelColor(corner), qz_color(kInAdBGTop)) <= 2);

        // The clock runs once a second on its own timer.
        QTRY_COMPARE_WITH_TIMEOUT(banner->adTimerLabel->text(), QString("00:00:01"), 20000);
        // Nothing calls the banner in between, so the second tick shows that the timer repeats.
        QTRY_COMPARE_WITH_TIMEOUT(banner->adTimerLabel->text(), QString("00:00:02"), 20000);

        screen.endAdButton->click();
        QCOMPARE(d.adsEnded, 1);
        QVERIFY(!screen.isInAd);
        QCOMPARE(screen.adBreakBoxColor(), ownColor);
        // The estimate is still in the fields, so the next break can begin with the same length
        // without typing.
        QCOMPARE(screen.adMinuteTextField->text(), QString("2"));
        QCOMPARE(screen.adSecondTextField->text(), QString("30"));
        QVERIFY(!screen.adMinuteTextField->isHidden() && screen.adManualEndText->isHidden());
        QVERIFY(screen.beginAdButton->isEnabled() && !screen.endAdButton->isEnabled());
        // The timer stops at once, while the banner needs some time to fade out.
        QVERIFY(!banner->adTimer.isActive());
        QTRY_VERIFY_WITH_TIMEOUT(std::abs(qz_widget_opacity(banner)) < 1e-9, 10000);

        // The next ad break starts at 00:00:00 with the same estimate;
        // minutes 0 and no seconds give 0 s.
        screen.beginAdButton->click();
        QCOMPARE(d.adDurations.back(), 150);
        // The clock starts from zero and does not go on from the 2 seconds of the first break.
        QCOMPARE(banner->adTimerLabel->text(), QString("00:00:00"));
        // Called by hand right after the start: one call is one second on the clock, whatever time
        // has really passed.
        banner->updateTimer();
        QCOMPARE(banner->adTimerLabel->text(), QString("00:00:01"));
        screen.windowResized(800, 500);
        // 500 less the header's 30 rows leaves 470.
        QCOMPARE(screen.geometry().size(), QSize(800, 470));
        // The pair of labels has to be centred again in the wider banner.
        QVERIFY(std::abs(banner->adBreakLabel->x() -
                         (banner->width() - (banner->adTimerLabel->x() + banner->adTimerLabel->width()))) <= 1);
        screen.endAdButton->click();
        screen.adMinuteTextField->setText("0");
        screen.adSecondTextField->clear();
        screen.beginAdButton->click();
        // A 0 counts as an entry, so the button works; the empty seconds count as 0, and the break
        // goes out with a length of 0 s.
        QCOMPARE(d.adDurations.back(), 0);
    }
};

// Qt 5.15's offscreen platform never frees the screen it adds at start
// (QOffscreenIntegration); nothing of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libqoffscreen.so\n"; }

int main(int argc, char** argv) {
    // Has to be set before QApplication is built, which is when Qt picks its platform.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Only a default: a folder given from outside stays, unlike the platform above, which is
    // replaced.
    if (!qEnvironmentVariableIsSet("CAMDRALOX_DATA_DIR")) qputenv("CAMDRALOX_DATA_DIR", VUSK_APP_RESOURCES);
    // Kept ahead of QApplication, so that what it sets up is in place when Qt starts. The font
    // case checks the outcome.
    use_application_fonts();
    QApplication app(argc, argv);
    QZStepsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "qz_steps_qtest.moc"
