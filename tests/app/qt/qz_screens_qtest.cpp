// The step screens and their controls on the offscreen platform, checked by
// geometry and by grabbed pictures: the level meter's bars, the advance
// button's fade, the overlay, the gradient, the buttons, the link label, and
// the login and event list screens against recording delegates. Every screen
// is saved as a PNG in the run's temporary folder ($VUSK_APP_GRAB_DIR keeps
// them).
#include <QApplication>
#include <QLayout>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <thread>

#include "app_log.h"
#include "json_user_defaults.h"
#include "qz_controls_geometry.h"
#include "qz_event_selection_view_controller.h"
#include "qz_login_view_controller.h"
#include "quarlo_keychain.h"
#include "screen_grabs.h"
#include "secret_store.h"

using namespace camdralox;

namespace {

// Records what the screens hand to their delegates.
struct RecordingDelegates : QZViewControllerDelegate,
                            QZLoginViewControllerDelegate,
                            QZEventSelectionViewControllerDelegate,
                            QZClickableLabelViewDelegate {
    // The parameters are copied whole, so a case can still read the login or the selected event
    // after the screen's call has returned.
    std::vector<QZAdvanceParameters> advances;
    std::vector<LoginParameters> remembered;
    // Counted rather than flagged: a click that is delivered twice shows up as 2 where a case
    // expects 1.
    int forgot = 0, refreshes = 0, cmsEvents = 0, labelClicks = 0;
    void advanceButtonClickedInViewController(QZViewController*, QZAdvanceParameters const& p) override {
        advances.push_back(p);
    }
    // Errors and busy texts are dropped, so no case in this program can tell from the recorder
    // whether a screen reported one.
    void showError(std::string const&) override {}
    void showErrorMsg(std::string const&) override {}
    void showBusyMessage(std::string const&) override {}
    void hideBusyMessage() override {}
    void rememberMeClickedWithParameters(LoginParameters const& p) override { remembered.push_back(p); }
    void forgotPasswordClicked() override { ++forgot; }
    void refreshEventsButtonClicked() override { ++refreshes; }
    void displayCMSEvents() override { ++cmsEvents; }
    void labelClicked() override { ++labelClicks; }
};

// Channel distance of two colours.
int screens_distance(QColor a, QColor b) {
    // The largest difference in one channel, not the sum: #72A9F5 against #649FEF gives max(14,
    // 10, 6) = 14. Alpha is left out, so a case that cares about transparency has to ask for it
    // separately.
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

// A start left at 0 stands for an event that has not started; the list shows "-" in its second
// column for it.
QZEvent screens_qt_event(std::string id, std::string state, double started = 0) {
    QZEvent e;
    e.eventID = id;
    e.eventTitle = "Title " + id;
    e.eventStatus = std::move(state);
    e.eventStarted = started;
    return e;
}

}  // namespace

// Each private slot but the setup and teardown ones is a case that QTest::qExec runs by itself,
// with init before it and cleanup after it. The cases share the temporary folder and nothing else:
// preferences, keychain and logged lines start empty each time, so a case may be run alone or
// moved.
class QZScreensTest : public QObject {
    Q_OBJECT

    ScreenGrabs grabs_;
    // Made anew in init over the same path, once the file of the case before has been removed.
    std::shared_ptr<JsonUserDefaults> defaults_;
    // Filled by the sink that init installs. It is emptied before each case, so a count of lines
    // covers that case from its first line on.
    std::vector<std::string> logged_;
    // What set_log_sink handed back in init. The sink installed there holds a pointer to this
    // object, so cleanup has to put the former one back before the object goes away at the end of
    // main.
    LogSink previousSink_;

    QImage grabbed(QWidget& w, QString const& name) { return grabs_.grabbed(w, name); }
    // A QVERIFY that fails in here returns from this helper alone: the case is marked as failed,
    // yet its remaining lines still run.
    void present(QWidget& w, int width, int height) { QVERIFY(ScreenGrabs::present(w, width, height)); }

private slots:
    // Runs once, ahead of the cases. When it fails, Qt runs none of them, which is right since
    // init builds its paths in this folder.
    void initTestCase() { QVERIFY(grabs_.open()); }
    void init() {
        // The store is set on the class and not on a screen, so it holds for each screen the case
        // builds, until cleanup takes it away. Passwords saved by a case thus end up in the
        // temporary folder.
        QuarloKeychain::setStore(std::make_shared<FileSecretStore>((grabs_.tempPath() + "/secrets.json").toStdString()));
        QFile::remove(grabs_.tempPath() + "/secrets.json");
        // Without this the user name stored by the login case would still be there for the case
        // after it.
        QFile::remove(grabs_.tempPath() + "/preferences.json");
        // Comes after the removal, so that whenever the object reads its file, it cannot meet
        // values of the case before.
        defaults_ = std::make_shared<JsonUserDefaults>((grabs_.tempPath() + "/preferences.json").toStdString());
        logged_.clear();
        previousSink_ = set_log_sink([this](int, std::string const& line) { logged_.push_back(line); });
    }
    // Runs after a failed case as well. The screens are locals of the case, so they are gone by
    // now and none of them is left to use the store or the preferences taken away here.
    void cleanup() {
        set_log_sink(previousSink_);
        QuarloKeychain::setStore(nullptr);
        defaults_.reset();
    }

    // Lights the meter with two known levels, then reads single pixels at the corners of each bar.
    // A bar that is one pixel out of place, or of the wrong colour, fails under its own number.
    void meterBarsOnAGrabbedImage() {
        QZAudioLevelView meter;
        present(meter, 40, 200);
        // The bars' rectangles belong to the widget's size, so they are worked out for 40 by 200
        // before a level is drawn. The top bar ends at 2 + 9 * 21 + 7 = 198, inside the 200.
        meter.updateBarFrames();
        // 0.82 of 22 bars is 18.04, of which the whole 18 are lit.
        meter.updateAudioLevels({0.82f, 1.0f});  // left: 18 bars, bar 17 yellow; right: all 22
        QImage const image = grabbed(meter, "level_meter");
        // The coordinates below take one pixel for one point. A picture grabbed at a higher pixel
        // ratio would fail here first, and not as a puzzling colour further down.
        QCOMPARE(image.size(), QSize(40, 200));
        QColor const good("#8AB236"), warn("#F7C709"), bad("#E21C00"), idle(128, 128, 128);
        // Bar n covers y 2 + 9n to 8 + 9n from the bottom: image rows
        // 199 - y; the left column x 2 to 15, the right one x 18 to 31.
        for (int n = 0; n < 22; ++n) {
            // Image rows count from the top and bars from the bottom. Bar 0 has its lowest row at
            // 197 and its highest at 191; bar 21 has them at 8 and 2.
            int const bottomRow = 199 - (2 + 9 * n), topRow = 199 - (8 + 9 * n);
            // A bar's colour follows from its place and not from the level: in both columns bar 17
            // is the first yellow one. The level only decides where the idle grey starts, here at
            // bar 18.
            QColor const left = n < 17 ? good : n < 18 ? warn : idle;
            QColor const right = n < 17 ? good : n < 20 ? warn : bad;
            // The lowest and the highest row, each at the first and last column of both bars: four
            // corners a bar, which pins down its position and its size together.
            for (int row : {bottomRow, topRow}) {
                // The bar's number is the failure message, as the line alone would not tell which
                // of the 22 turns failed.
                QVERIFY2(screens_distance(image.pixelColor(2, row), left) <= 1, qPrintable(QString::number(n)));
                QVERIFY2(screens_distance(image.pixelColor(15, row), left) <= 1, qPrintable(QString::number(n)));
                QVERIFY2(screens_distance(image.pixelColor(18, row), right) <= 1, qPrintable(QString::number(n)));
                QVERIFY2(screens_distance(image.pixelColor(31, row), right) <= 1, qPrintable(QString::number(n)));
            }
            // The 2-point gaps: columns and the rows between bars are bare.
            QVERIFY(screens_distance(image.pixelColor(16, bottomRow), left) > 8 || left == idle);
            // One row below the bar: the gap under it or, for bar 0, the bottom margin. The
            // comparison decides for the lit bars only; where the left bar is idle the second half
            // lets it pass, whatever colour the gap has.
            QVERIFY(screens_distance(image.pixelColor(9, bottomRow + 1), left) > 8 || left == idle);
        }
        QVERIFY(screens_distance(image.pixelColor(9, 197), good) <= 1);  // bar 0 at y 2
        QVERIFY(screens_distance(image.pixelColor(9, 198), good) > 8);
        QVERIFY(screens_distance(image.pixelColor(25, 2), bad) <= 1);  // bar 21 at y 191, top row 199 - 197
        QVERIFY(screens_distance(image.pixelColor(25, 1), bad) > 8);
        QVERIFY(screens_distance(image.pixelColor(1, 100), good) > 8);
        QVERIFY(screens_distance(image.pixelColor(33, 100), good) > 8);

        // An empty list keeps the picture; silence idles every bar.
        meter.updateAudioLevels({});
        // Bar 17 is the topmost lit bar on the left, so an empty list that was taken for silence
        // would turn it idle and show here.
        QCOMPARE(meter.state().left[17], MeterBarColor::Warn);
        meter.updateAudioLevels({0.0f, 0.0f});
        QImage const silent = grabbed(meter, "level_meter_silent");
        // At level 0 the bars are still drawn, in the idle grey: the lowest on the left and the
        // highest on the right stand for the rest.
        QVERIFY(screens_distance(silent.pixelColor(9, 197), idle) <= 1);
        QVERIFY(screens_distance(silent.pixelColor(25, 2), idle) <= 1);
    }

    // Puts a base screen together by hand, first with the button alone and then with a preview and
    // a meter, and has it place its parts through windowResized. The second half follows the
    // advance button through its fade in both directions.
    void baseScreenLayoutAndAdvanceFade() {
        QWidget window;
        window.resize(640, 480);
        // Owned by the window, as are the widgets put into it below, so nothing here is deleted by
        // hand.
        auto* screen = new QZViewController(&window);
        screen->advanceButton = new QZButton("Go", screen);
        screen->advanceButton->setGeometry(10, 10, 100, 30);
        screen->awakeFromNib();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Without a preview or a meter: the frame below the header only.
        screen->windowResized(640, 480);
        // windowResized takes the window's size, not the screen's. The top 30 rows belong to the
        // header: 480 - 30 leaves 450, and further down 530 - 30 leaves 500.
        QCOMPARE(screen->geometry(), QRect(0, 30, 640, 450));
        // In the screen's own coordinates, so it starts at 0, 0 although the screen itself starts
        // at 30.
        QCOMPARE(screen->bgGradientView->geometry(), QRect(0, 0, 640, 450));
        // Qt's palettes usually grey the text of a disabled button; here the title has to stay
        // white and only the opacity may change.
        QCOMPARE(screen->advanceButton->palette().color(QPalette::Disabled, QPalette::ButtonText), QColor(Qt::white));

        // With both: the preview fills its area, the meter gets its bars.
        screen->videoOutputView = new QWidget(screen);
        // The preview and the meter are added after awakeFromNib and after a first windowResized,
        // so the screen has to look for them at each resize and must do without them until then.
        screen->videoOutputView->setGeometry(200, 20, 320, 180);
        auto* preview = new QWidget(screen->videoOutputView);
        screen->audioLevelView = new QZAudioLevelView(screen);
        screen->audioLevelView->setGeometry(560, 20, 40, 200);
        screen->windowResized(700, 530);
        QCOMPARE(screen->geometry(), QRect(0, 30, 700, 500));
        // The inner widget was never given a geometry. The resize stretched it over its parent's
        // 320 by 180, from 0, 0 in the parent's coordinates.
        QCOMPARE(preview->geometry(), QRect(0, 0, 320, 180));
        // Bar 21 starts at 2 + 9 * 21 = 191 from the bottom. The right column starts at 2 + 14 + 2
        // = 18: a margin, the left bar and the gap.
        QCOMPARE(screen->audioLevelView->frames().right[21], (MeterRect{18, 191, 14, 7}));
        screen->updateAudioLevels({0.5f, 0.5f});
        // 0.5 of 22 lights 11 bars, numbers 0 to 10, so bar 10 is the last one lit and the first
        // to show a wrong count.
        QCOMPARE(screen->audioLevelView->state().left[10], MeterBarColor::Good);
        screen->updateAudioLevels({});
        QCOMPARE(screen->audioLevelView->state().left[10], MeterBarColor::Good);

        // Disabled: faded to 0.3 and not clickable; enabled: back to 1.0.
        int clicks = 0;
        QObject::connect(screen->advanceButton, &QPushButton::clicked, [&] { ++clicks; });
        screen->setAdvanceButtonEnabled(false);
        // The state changes at once, while the opacity gets there over time. That is why this line
        // checks directly and the next one waits.
        QVERIFY(!screen->advanceButton->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(std::abs(qz_widget_opacity(screen->advanceButton) - 0.3) < 1e-9, 10000);
        // Qt gives a disabled widget no clicks, however far its fade has come.
        QTest::mouseClick(screen->advanceButton, Qt::LeftButton);
        QCOMPARE(clicks, 0);
        screen->setAdvanceButtonEnabled(true);
        QVERIFY(screen->advanceButton->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(std::abs(qz_widget_opacity(screen->advanceButton) - 1.0) < 1e-9, 10000);
        QTest::mouseClick(screen->advanceButton, Qt::LeftButton);
        QCOMPARE(clicks, 1);
        screen->setAdvanceButtonTitle("Begin Event");
        QCOMPARE(screen->advanceButton->text(), QString("Begin Event"));
        // Asked again after the change of title, since a new title has to keep the white text as
        // well.
        QCOMPARE(screen->advanceButton->palette().color(QPalette::Active, QPalette::ButtonText), QColor(Qt::white));
    }

    // Covers the overlay's awkward order of calls: hidden, then shown again before the removal
    // that the hiding planned has taken place. That removal still happens, and a later display has
    // to bring the overlay back.
    void overlayRemovedEvenWhenShownAgainWithinHalfASecond() {
        QWidget parent;
        parent.resize(300, 200);
        auto* table = new QWidget(&parent);
        table->setGeometry(20, 30, 200, 100);
        parent.show();
        QVERIFY(QTest::qWaitForWindowExposed(&parent));
        // Declared after the parent and so destroyed before it. The overlay becomes a child of
        // that parent while shown, and a parent destroyed first would try to delete an object that
        // lives on the stack.
        QZLoadingOverlay overlay(table);
        overlay.displayOverlay();
        // It is put beside the table and not into it. Both then share the parent's coordinates, so
        // the table's rectangle can be taken over unchanged.
        QCOMPARE(overlay.parentWidget(), &parent);
        QCOMPARE(overlay.geometry(), QRect(20, 30, 200, 100));
        // 40 by 40 in the middle of 200 by 100: (200 - 40) / 2 = 80 across and (100 - 40) / 2 = 30
        // down.
        QCOMPARE(overlay.progressIndicator->geometry(), QRect(80, 30, 40, 40));
        QVERIFY(overlay.progressIndicator->isAnimating());
        QTRY_VERIFY_WITH_TIMEOUT(std::abs(qz_widget_opacity(&overlay) - 1.0) < 1e-9, 10000);

        overlay.hideOverlay();
        // The indicator stops with the call, but the overlay stays a child until its fade is over.
        QVERIFY(!overlay.progressIndicator->isAnimating());
        overlay.displayOverlay();  // at once, well within the half second
        // A missing parent is the sign of a finished removal; visibility alone would not tell a
        // hidden child from a removed one.
        QTRY_VERIFY_WITH_TIMEOUT(overlay.parentWidget() == nullptr, 10000);
        QVERIFY(!overlay.isVisible());

        // Shown again after the removal: back over the view, which moved.
        table->setGeometry(10, 10, 100, 60);
        overlay.displayOverlay();
        QCOMPARE(overlay.parentWidget(), &parent);
        QVERIFY(overlay.isVisible());
        // The place is read from the table at each display and not kept from the first one.
        QCOMPARE(overlay.geometry(), QRect(10, 10, 100, 60));
        overlay.hideOverlayAfterDelay(0.05);
        QTRY_VERIFY_WITH_TIMEOUT(overlay.parentWidget() == nullptr, 10000);
    }

    void gradientViewColours() {
        QZGradientView view;
        view.resize(60, 100);
        // Paints the view without showing it. With no render flags Qt draws neither a window
        // background nor children, so the picture holds what the view's own painting put there and
        // stays transparent elsewhere.
        auto const render = [&view] {
            QImage image(view.size(), QImage::Format_ARGB32);
            // A new QImage has undefined contents; the alpha check for the empty colour list needs
            // a known start.
            image.fill(Qt::transparent);
            view.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
            return image;
        };
        // The default: B1B1B1 at the bottom to F9F9F9 at the top.
        QImage const image = render();
        QVERIFY(screens_distance(image.pixelColor(30, 99), QColor("#B1B1B1")) <= 2);
        QVERIFY(screens_distance(image.pixelColor(30, 0), QColor("#F9F9F9")) <= 2);
        // Halfway between B1 (177) and F9 (249) lies 213, which is D5.
        QVERIFY(screens_distance(image.pixelColor(30, 50), QColor("#D5D5D5")) <= 3);

        view.colorArray.clear();
        QImage const empty = render();
        for (int y = 0; y < empty.height(); y += 7) {
            // An empty list must paint nothing at all, so the transparent fill has to come through
            // at each sampled point.
            for (int x = 0; x < empty.width(); x += 7) QCOMPARE(empty.pixelColor(x, y).alpha(), 0);
        }
        view.colorArray = {QColor("#123456")};
        // One colour is a flat fill with nothing to blend, hence an exact comparison.
        QCOMPARE(render().pixelColor(5, 5), QColor("#123456"));
        view.colorArray = {QColor(Qt::red), QColor(Qt::green), QColor(Qt::blue)};
        view.angle = 0;  // left to right
        QImage const three = render();
        // Three colours sit at 0, 0.5 and 1 of the width. Each half covers 255 steps in 30 pixels,
        // 8.5 a column, so the limit is wider than for the default colours, which change by less
        // than one step a row.
        QVERIFY(screens_distance(three.pixelColor(0, 50), QColor(Qt::red)) <= 10);
        QVERIFY(screens_distance(three.pixelColor(30, 50), QColor(Qt::green)) <= 10);
        QVERIFY(screens_distance(three.pixelColor(59, 50), QColor(Qt::blue)) <= 10);
    }

    void buttonCells() {
        QZButton button("OK");
        present(button, 120, 32);
        QImage const normal = grabbed(button, "button");
        QColor const fill("#72A9F5"), edge("#649FEF");
        // Column 6 lies inside the edge and left of the centred title; column 0 is the edge
        // itself.
        QVERIFY(screens_distance(normal.pixelColor(6, 16), fill) <= 1);
        QVERIFY(screens_distance(normal.pixelColor(0, 16), edge) <= 1);
        // setDown changes the look without a click, so the pressed picture can be taken at
        // leisure.
        button.setDown(true);
        QImage const pressed = grabbed(button, "button_pressed");
        // A quarter darker in each channel: 114, 169, 245 become about 86, 127, 184.
        QColor const darker = QColor::fromRgbF(fill.redF() * 0.75, fill.greenF() * 0.75, fill.blueF() * 0.75);
        QVERIFY2(screens_distance(pressed.pixelColor(6, 16), darker) <= 1,
                 qPrintable(pressed.pixelColor(6, 16).name()));
        button.setDown(false);
        // Disabled (without the fade): the same picture, title included.
        QImage const enabled = button.grab().toImage();
        button.setEnabled(false);
        // The whole picture has to match, pixel by pixel, so the style's usual greying of a
        // disabled title must not show. The fade of a disabled advance button comes from its
        // screen and not from this class.
        QCOMPARE(button.grab().toImage(), enabled);
    }

    void gradientButtonAndColourCache() {
        QZGradientButton button("OK");
        present(button, 120, 40);
        QImage const image = grabbed(button, "gradient_button");
        QVERIFY(screens_distance(image.pixelColor(6, 37), QColor("#72A9F5")) <= 4);  // bottom: location 0
        QVERIFY(screens_distance(image.pixelColor(6, 2), QColor("#5B98EB")) <= 4);   // top: location 1
        QVERIFY(screens_distance(image.pixelColor(0, 20), QColor("#649FEF")) <= 1);  // the edge

        QColor const a("#649FEF");
        // Held as a reference while further colours are asked for: an entry must keep its address
        // when the cache grows.
        QColor const& first = CGColor_qz(a);
        // Addresses are compared, not colours. A second QColor of equal value has to lead to the
        // same entry, so the value is the key.
        QCOMPARE(&CGColor_qz(QColor("#649FEF")), &first);
        QCOMPARE(first, a);
        // One step in blue is enough for an entry of its own; near colours are not merged.
        QVERIFY(&CGColor_qz(QColor("#649FEE")) != &first);
    }

    void clickableLabel() {
        QWidget parent;
        parent.resize(400, 60);
        auto* label = new QZClickableLabelView(&parent);
        label->move(7, 9);
        label->setStringValue("ab");
        int const shortWidth = label->width();
        // The label sets its own width from its text, with 10 pixels to spare, and leaves its
        // position and height alone.
        QCOMPARE(shortWidth, label->fontMetrics().horizontalAdvance("ab") + 10);
        int const height = label->height();
        label->setStringValue("a much longer link text");
        QCOMPARE(label->width(), label->fontMetrics().horizontalAdvance("a much longer link text") + 10);
        QVERIFY(label->width() > shortWidth);
        QCOMPARE(label->pos(), QPoint(7, 9));
        QCOMPARE(label->height(), height);
        parent.show();
        QVERIFY(QTest::qWaitForWindowExposed(&parent));

        RecordingDelegates d;
        label->labelDelegate = &d;
        QTest::mouseClick(label, Qt::LeftButton, {}, QPoint(5, 5));
        QCOMPARE(d.labelClicks, 1);
        // Pressed, dragged off, released: no click.
        QTest::mousePress(label, Qt::LeftButton, {}, QPoint(5, 5));
        // Built by hand so that it says the left button is still held, 30 pixels past the right
        // edge.
        QMouseEvent move(QEvent::MouseMove, QPointF(label->width() + 30, 5), Qt::LeftButton, Qt::LeftButton, {});
        QApplication::sendEvent(label, &move);
        QTest::mouseRelease(label, Qt::LeftButton, {}, QPoint(label->width() + 30, 5));
        QCOMPARE(d.labelClicks, 1);
        // The enter and leave events are sent straight to the label, so the underline is checked
        // without a real pointer.
        QEvent enter(QEvent::Enter);
        QApplication::sendEvent(label, &enter);
        QVERIFY(label->isUnderlined());
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(label, &leave);
        QVERIFY(!label->isUnderlined());
    }

    // Walks the login screen through its states: first showing, a refused attempt, an attempt
    // under way, a failure, then the toggle and the link. The steps build on each other, since the
    // fields keep their texts from one to the next.
    void loginFieldsAndFocus() {
        RecordingDelegates d;
        // A stored name without the remember-me flag has to be ignored: the field stays empty
        // below.
        defaults_->set(kPrefsUsername, "stored-but-not-remembered");
        QZLoginViewController screen(defaults_);
        screen.baseDelegate = &d;
        // The screen reports to two delegates. Both lead to the same recorder, so a call ends up
        // in d by either way.
        screen.delegate = &d;
        present(screen, 640, 450);
        screen.viewWasPresented();
        QCOMPARE(screen.usernameField->text(), QString());
        QCOMPARE(screen.passwordField->text(), QString());
        // The id shown when none is stored.
        QCOMPARE(screen.draloxIdField->text(), QString("camdralox1"));
        QVERIFY(!screen.rememberMeToggle->isChecked());
        // focusWidget() is the screen's own record of the child that was last given the focus, so
        // the window need not be active for this check.
        QCOMPARE(screen.focusWidget(), screen.usernameField);
        QVERIFY(screen.advanceButton->isEnabled());
        QVERIFY(d.remembered.empty());  // filling the toggle stores nothing
        QImage const picture = grabbed(screen, "login_screen");
        QVERIFY(screens_distance(picture.pixelColor(1, 448), QColor("#B1B1B1")) <= 3);  // background gradient
        QVERIFY(screens_distance(picture.pixelColor(1, 1), QColor("#F9F9F9")) <= 3);

        // An empty dralox id takes the focus; nothing is sent.
        screen.usernameField->setText("u");
        screen.passwordField->setText("k");
        screen.draloxIdField->clear();
        screen.advanceButton->click();
        QCOMPARE(screen.focusWidget(), screen.draloxIdField);
        QVERIFY(d.advances.empty());
        // A refused attempt leaves the button enabled; otherwise the operator could not try again
        // after filling in the id.
        QVERIFY(screen.advanceButton->isEnabled());

        // Blanks only pass the check and go out empty; a failure enables the
        // button again.
        screen.draloxIdField->setText("cam2");
        // Three blanks count as a filled field for the check but are trimmed before sending, so
        // the service gets an empty password. The toggle further down does not trim.
        screen.passwordField->setText("   ");
        screen.advanceButton->click();
        QCOMPARE(d.advances.size(), size_t(1));
        // Checked first, because a failing QVERIFY leaves the case before the lines below reach
        // into the optional.
        QVERIFY(d.advances[0].login.has_value());
        QCOMPARE(QString::fromStdString(d.advances[0].login->password), QString());
        QCOMPARE(QString::fromStdString(d.advances[0].login->draloxId), QString("cam2"));
        // While a login is under way the button is off and the progress shown, so a second click
        // cannot send a second attempt.
        QVERIFY(!screen.advanceButton->isEnabled());
        QVERIFY(!screen.loginProgress->isHidden());
        screen.failedToLogInWithInfo(Json::Value(Json::objectValue));
        QVERIFY(screen.advanceButton->isEnabled());
        QVERIFY(screen.loginProgress->isHidden());

        // The toggle sends the password as typed.
        screen.passwordField->setText(" key ");
        screen.rememberMeToggle->click();
        QCOMPARE(d.remembered.size(), size_t(1));
        QCOMPARE(QString::fromStdString(d.remembered[0].password), QString(" key "));
        QVERIFY(d.remembered[0].rememberMe);
        QTest::mouseClick(screen.forgotPasswordLabel, Qt::LeftButton, {}, QPoint(3, 3));
        QCOMPARE(d.forgot, 1);

        // Overlong typing stops at the field's limit.
        screen.usernameField->setText(QString(int(kMaxLoginFieldLength) + 50, 'x'));
        // QLineEdit cuts a text set by code at its maximum length too, so 50 characters too many
        // leave exactly the limit.
        QCOMPARE(screen.usernameField->text().size(), int(kMaxLoginFieldLength));

        screen.windowResized(500, 400);
        // This screen takes the whole height it is given: 400 stays 400, with no 30 rows kept for
        // a header as in the base screen.
        QCOMPARE(screen.geometry().size(), QSize(500, 400));
        QCOMPARE(screen.bgGradientView->geometry(), QRect(0, 0, 500, 400));
    }

    void loginRememberedFieldsAreFilled() {
        defaults_->set(kPrefsRememberMe, true);
        defaults_->set(kPrefsUsername, "op");
        defaults_->set(kPrefsDraloxId, "cam7");
        // The password is kept in the keychain under the application's name, apart from the
        // preferences that hold the name and the id.
        QVERIFY(QuarloKeychain::SavePassword(kAppName, "stored key"));
        QZLoginViewController screen(defaults_);
        present(screen, 640, 450);
        screen.viewWasPresented();
        QCOMPARE(screen.usernameField->text(), QString("op"));
        QCOMPARE(screen.passwordField->text(), QString("stored key"));
        QCOMPARE(screen.draloxIdField->text(), QString("cam7"));
        QVERIFY(screen.rememberMeToggle->isChecked());
        // With the password gone, the focus goes to its field.
        QVERIFY(QuarloKeychain::RemovePassword(kAppName));
        // The fields are filled anew at each presentation, so the same screen notices that the
        // password is gone. The focus goes to the first field still empty: the user name in the
        // case before, the password here.
        screen.viewWasPresented();
        QCOMPARE(screen.passwordField->text(), QString());
        QCOMPARE(screen.focusWidget(), screen.passwordField);
    }

    void eventListRefreshMergeAndSelection() {
        RecordingDelegates d;
        QZEventSelectionViewController screen;
        screen.baseDelegate = &d;
        screen.delegate = &d;
        present(screen, 640, 450);
        screen.viewWasPresented();
        // The list is asked for as soon as the screen is shown and not only when the 10 second
        // timer first fires.
        QCOMPARE(d.refreshes, 1);
        QVERIFY(screen.refreshTimer.isActive());
        QCOMPARE(screen.refreshTimer.interval(), 10000);
        QVERIFY(screen.loadingOverlay && screen.loadingOverlay->isVisible());
        QVERIFY(!screen.advanceButton->isEnabled());  // nothing selected

        // Delivered from another thread, merged on this one.
        std::thread([&screen] {
            // The screen has to pass the events on to its own thread. The join ends the worker
            // before this thread's event loop runs again, so the rows can appear only while the
            // next check waits.
            screen.finishedLoadingData({screens_qt_event("a", "pre"), screens_qt_event("b", "live", 1700000000123.0)});
        }).join();
        auto* model = screen.eventArrayController;
        QTRY_COMPARE_WITH_TIMEOUT(model->rowCount(), 2, 10000);
        QVERIFY(screen.eventTableView->selectionModel()->selectedRows().isEmpty());
        QCOMPARE(model->index(0, 1).data().toString(), QString("-"));
        QCOMPARE(model->index(0, 2).data().toString(), QString("Pre-Event"));
        // The expected text comes from the same formatter, so the case does not spell out a date
        // format. The next line makes sure that the two are not merely both "-".
        QCOMPARE(model->index(1, 1).data().toString(),
                 QString::fromStdString(screens_qt_event("b", "", 1700000000123.0).formattedEventStarted()));
        QVERIFY(model->index(1, 1).data().toString() != "-");
        QCOMPARE(model->index(1, 2).data().toString(), QString("Live"));
        // The overlay leaves a second after the merge, and half a second on.
        QTRY_VERIFY_WITH_TIMEOUT(screen.loadingOverlay->parentWidget() == nullptr, 10000);
        grabbed(screen, "event_list_screen");

        // Called directly, because click() does nothing on a disabled button and the handler's own
        // check for a selection would go untested.
        screen.nextButtonClicked();  // nothing selected: nothing sent
        QVERIFY(d.advances.empty());
        screen.eventTableView->selectRow(0);
        QVERIFY(screen.advanceButton->isEnabled());
        screen.advanceButton->click();
        QCOMPARE(d.advances.size(), size_t(1));
        QVERIFY(d.advances[0].selectedEvent.has_value());
        QCOMPARE(QString::fromStdString(d.advances[0].selectedEvent->eventID), QString("a"));

        // "a" vanishes (with it the selection), "c" joins, "b" keeps its state.
        screen.finishedLoadingData({screens_qt_event("c", "pre"), screens_qt_event("b", "ended")});
        // The wait is on the title and not on the row count, which is 2 before the merge and after
        // it. Row "b" moves up and the new "c" is added behind it, although it was delivered
        // first.
        QTRY_COMPARE_WITH_TIMEOUT(model->index(0, 0).data().toString(), QString("Title b"), 10000);
        QCOMPARE(model->rowCount(), 2);
        QCOMPARE(model->index(0, 2).data().toString(), QString("Live"));
        QCOMPARE(model->index(1, 0).data().toString(), QString("Title c"));
        QVERIFY(!screen.advanceButton->isEnabled());

        // Overlong texts are left out with a log line; the rest is listed.
        screen.finishedLoadingData({screens_qt_event("b", "live"), screens_qt_event(std::string(5000, 'z'), "pre")});
        QTRY_COMPARE_WITH_TIMEOUT(model->rowCount(), 1, 10000);
        // One line for the one event left out. It also says that the two deliveries before logged
        // nothing.
        QCOMPARE(logged_.size(), size_t(1));

        // "... in the web console": one blank between the caption and the
        // link, as in a sentence, at any size of type (the space the layout
        // puts between widgets is the same at every size: two blanks and
        // more in small type).
        for (int pixels : {9, 13, 24}) {
            QFont type = screen.font();
            type.setPixelSize(pixels);
            screen.cmsLabel->setFont(type);
            screen.cmsLinkLabel->setFont(type);
            // The label works out its width when its text is set, so the same text is set again to
            // make it measure with the new font.
            screen.cmsLinkLabel->setStringValue(screen.cmsLinkLabel->text());
            screen.layout()->invalidate();
            // Places the widgets now; otherwise the positions read below would be those of the
            // size before.
            screen.layout()->activate();
            QFontMetrics const metrics(type);
            // Measured to the end of the caption's text and not to the label's right edge, since
            // the label may be wider than its text or end in a blank.
            int const captionEnd = screen.cmsLabel->x() + screen.cmsLabel->contentsRect().x() +
                                   metrics.horizontalAdvance(screen.cmsLabel->text().trimmed());
            int const linkStart = screen.cmsLinkLabel->x() + screen.cmsLinkLabel->contentsRect().x();
            QVERIFY2(std::abs(linkStart - captionEnd - metrics.horizontalAdvance(QChar(' '))) <= 1,
                     qPrintable(QString("%1 px between them at %2 px type").arg(linkStart - captionEnd).arg(pixels)));
        }

        QTest::mouseClick(screen.cmsLinkLabel, Qt::LeftButton, {}, QPoint(3, 3));
        QCOMPARE(d.cmsEvents, 1);
        // Without this a screen that is no longer shown would go on asking for events every 10
        // seconds.
        screen.prepareForViewToDisappear();
        QVERIFY(!screen.refreshTimer.isActive());
    }
};

// Qt 5.15's offscreen platform never frees the screen it adds at start
// (QOffscreenIntegration); nothing of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libqoffscreen.so\n"; }

int main(int argc, char** argv) {
    // Qt picks its platform while QApplication is built, so this has to come first. It replaces a
    // value set outside, and the program needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QZScreensTest test;
    // The result is 0 only when no case failed, which makes it the exit code a test runner
    // expects.
    return QTest::qExec(&test, argc, argv);
}

#include "qz_screens_qtest.moc"
