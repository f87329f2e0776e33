// The whole operator's flow on a real X11 window (the xcb platform on the
// Xvfb that CTest starts with xvfb-run): the program's main window driven by
// keyboard and mouse through login, the event list, the setup screen, the
// broadcast screen, an ad break and finishing, with the synthetic camera and
// microphone of the capture platform (their preview on the window) and the
// real event side on the engine: the broker holds the event's slices at the
// end. The test takes the program's place in the command that starts it
// against the local stand-ins (scripts/run-app.sh, which CTest runs it
// through): it finds the stand-in service as the program does (QUARLO_DEV=1)
// and the account, the event and the broker's folder in the environment the
// script sets. The secrets live in the fallback file named by the
// environment, so no D-Bus session is needed. Every step is
// saved twice ($VUSK_APP_GRAB_DIR keeps them): the window as Qt draws it
// (QWidget::grab) and the X server's whole screen (import -window root).
#include <QApplication>
#include <QMessageBox>
#include <QProcess>
#include <QtTest>

#include <memory>

extern "C" const char* vusk_test_data_dir();

#include <filesystem>

#include "app_delegate.h"
#include "program_capture.h"
#include "json_user_defaults.h"
#include "net/http_mock_server.h"
#include "quarlo_engine.h"
#include "quarlo_keychain.h"
#include "screen_grabs.h"
#include "vusk-dralox.h"
#include "secret_store.h"
#include "support/scratch_dir.h"

using namespace camdralox;

// The event's job serves its local control port on a free port of its own,
// so that runs in parallel never meet on the default one.
class AppFlowEventEngine : public QuarloEventEngine {
public:
    using QuarloEventEngine::QuarloEventEngine;
    Job newJob() override {
        Job job = QuarloEventEngine::newJob();
        if (job != nullptr) QZSetAPIPort(job, std::to_string(nettest::closed_port()).c_str());
        return job;
    }
};

class AppFlowTest : public QObject {
    Q_OBJECT

    ScreenGrabs grabs_;
    std::unique_ptr<quarlo_test::ScratchDir> dir_;
    std::shared_ptr<JsonUserDefaults> defaults_;
    std::unique_ptr<QuarloEngine> engine_;
    std::unique_ptr<ProgramCapture> capture_;
    std::unique_ptr<AppDelegate> app_;

    // The window as Qt draws it and the X screen as the server shows it;
    // the screen's picture is returned.
    QImage shoot(QString const& name) {
        grabs_.grabbed(app_->window(), name + "_window");
        QString const path = grabs_.dir() + "/" + name + "_screen.png";
        QProcess import;
        import.start("import", {"-window", "root", path});
        if (!import.waitForFinished(60000) || import.exitCode() != 0) {
            qWarning("import failed: %s", import.readAllStandardError().constData());
            return {};
        }
        return QImage(path).convertToFormat(QImage::Format_ARGB32);
    }
    // A widget's colour on the X screen, at a point of the widget.
    static QColor onScreen(QImage const& screen, QWidget* w, QPoint at) {
        QPoint const p = w->mapToGlobal(at);
        return screen.valid(p) ? screen.pixelColor(p) : QColor();
    }
    QMessageBox* sheet(QString const& title) {
        for (auto* box : app_->window().findChildren<QMessageBox*>()) {
            if (box->objectName() == title && box->isVisible()) return box;
        }
        return nullptr;
    }
    static int distance(QColor a, QColor b) {
        return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
    }
    // What scripts/run-app.sh set up for the program.
    static QString fromScript(char const* name) { return QString::fromLocal8Bit(qgetenv(name)); }
    // Types into a field the way an operator does: click, then keys.
    static void typeInto(QWidget* field, QString const& text) {
        QTest::mouseClick(field, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(field->hasFocus(), 20000);
        QTest::keyClicks(field, text);
    }

private slots:
    void initTestCase() {
        QVERIFY(grabs_.open());
        QCOMPARE(QGuiApplication::platformName(), QString("xcb"));
        QVERIFY2(!fromScript("VUSK_APP_USER").isEmpty(), "run it through scripts/run-app.sh (VUSK_APP_PROGRAM)");
        QCOMPARE(qgetenv("QUARLO_DEV"), QByteArray("1"));
        dir_ = std::make_unique<quarlo_test::ScratchDir>("vusk_app_flow");
        // The program's own choice of store: the file the environment names.
        std::shared_ptr<SecretStore> store = make_secret_store();
        QVERIFY(std::dynamic_pointer_cast<FileSecretStore>(store) != nullptr);
        QuarloKeychain::setStore(store);
        defaults_ = std::make_shared<JsonUserDefaults>(dir_->path("config/CameraDralox/preferences.json"));
        engine_ = std::make_unique<QuarloEngine>();
    }
    void cleanupTestCase() {
        if (capture_) capture_->stop();
        app_.reset();
        capture_.reset();
        engine_.reset();
        QuarloKeychain::setStore(nullptr);
        dir_.reset();
    }

    void operatorRunsAnEventFromLoginToFinish() {
        AvCaptureOptions options;
        options.monitor = false;
        QuarloEngine* engine = engine_.get();
        capture_ = std::make_unique<ProgramCapture>(
            *engine_, defaults_, options, std::make_unique<AppFlowEventEngine>([engine] { return engine->handle(); }));
        app_ = std::make_unique<AppDelegate>(*engine_, defaults_, &capture_->session());
        capture_->attach(*app_);
        CapturePreview* preview = capture_->preview();
        app_->launch();
        app_->window().resize(900, 600);
        QVERIFY(QTest::qWaitForWindowExposed(&app_->window()));
        app_->window().activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&app_->window()));

        // Login.
        QZLoginViewController* login = app_->loginScreen();
        QVERIFY(!shoot("1_login").isNull());
        typeInto(login->usernameField, fromScript("VUSK_APP_USER"));
        typeInto(login->passwordField, fromScript("VUSK_APP_API_KEY"));
        QTest::mouseClick(login->advanceButton, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(app_->controller().currentStep(), 1, 30000);

        // The event list: pick the row with the mouse.
        QZEventSelectionViewController* events = app_->eventScreen();
        QTRY_COMPARE_WITH_TIMEOUT(events->eventArrayController->rowCount(), 1, 30000);
        QTableView* table = events->eventTableView;
        QRect const row = table->visualRect(events->eventArrayController->index(0, 0));
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, row.center());
        QTRY_VERIFY_WITH_TIMEOUT(events->advanceButton->isEnabled(), 20000);
        QImage const eventsShot = shoot("2_events");
        QVERIFY(!eventsShot.isNull());
        // The header is painted by the X server where Qt put it: the user name
        // at the right end.
        QVERIFY(app_->header().usernameView->isVisible());
        QTest::mouseClick(events->advanceButton, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(app_->controller().currentStep(), 2, 30000);

        // Setup: the busy sheet closes when the lists arrive; the keyboard
        // picks the camera and the microphone.
        QZEventSetupViewController* setup = app_->setupScreen();
        QTRY_VERIFY_WITH_TIMEOUT(setup->videoSourceDropdown->count() > 0, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!app_->busySheet()->isVisible(), 30000);
        QVERIFY(QTest::qWaitForWindowActive(&app_->window()));
        struct Pick {
            QComboBox* box;
            QString name;
        } const picks[] = {{setup->videoSourceDropdown, "Test Pattern Camera"},
                           {setup->audioSourceDropdown, "Test Tone Microphone"}};
        for (Pick const& pick : picks) {
            pick.box->setFocus(Qt::TabFocusReason);
            QTRY_VERIFY_WITH_TIMEOUT(pick.box->hasFocus(), 20000);
            for (int i = 0; i < pick.box->count() && pick.box->currentText() != pick.name; ++i) {
                QTest::keyClick(pick.box, Qt::Key_Down);
            }
            QCOMPARE(pick.box->currentText(), pick.name);
        }
        QVERIFY(setup->videoInputSettingsDropdown->currentIndex() >= 0);
        QTRY_VERIFY_WITH_TIMEOUT(setup->advanceButton->isEnabled(), 20000);
        QCOMPARE(QString::fromStdString(capture_->device().captureSettings()["videoDevice"].asString()),
                 QString(kTestPatternCameraID));
        QCOMPARE(QString::fromStdString(capture_->device().captureSettings()["audioDevice"].asString()),
                 QString(kTestToneMicrophoneID));
        // The test pattern reaches the preview and the X screen.
        QTRY_VERIFY_WITH_TIMEOUT(!preview->picture().isNull(), 30000);
        QTest::qWait(200);
        QImage const setupShot = shoot("3_setup");
        QVERIFY(!setupShot.isNull());
        QVERIFY(distance(onScreen(setupShot, preview, preview->rect().center()), Qt::black) > 20);
        QTest::mouseClick(setup->advanceButton, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(app_->controller().currentStep(), 3, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(capture_->session().isRunning(), 60000);

        // Broadcast: the clock follows the captured time; an ad break of 2:30.
        QZEventBroadcastViewController* broadcast = app_->broadcastScreen();
        QCOMPARE(broadcast->eventTitleLabel->text(), fromScript("VUSK_APP_EVENT"));
        QTRY_VERIFY_WITH_TIMEOUT(broadcast->eventTimerLabel->text() >= QString("00:00:02"), 60000);
        typeInto(broadcast->adMinuteTextField, "2x");
        typeInto(broadcast->adSecondTextField, "30");
        QCOMPARE(broadcast->adMinuteTextField->text(), QString("2"));
        QTest::mouseClick(broadcast->beginAdButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(capture_->session().eventSide()->inAd(), 30000);
        QZAdBreakView* banner = broadcast->adBreakTimerView;
        QTRY_COMPARE_WITH_TIMEOUT(banner->adTimerLabel->text(), QString("00:00:01"), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(qz_widget_opacity(banner) > 0.999, 30000);
        QImage const inAd = shoot("4_broadcast_ad");
        QVERIFY(!inAd.isNull());
        QVERIFY(distance(onScreen(inAd, banner, QPoint(3, 3)), qz_color(kInAdBGTop)) <= 3);
        QTest::mouseClick(broadcast->endAdButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!capture_->session().eventSide()->inAd(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(broadcast->eventTimerLabel->text() >= QString("00:00:05"), 60000);

        // Finish: the job ends, the service hears of it, the sheet leads back
        // to the event list.
        QTest::mouseClick(broadcast->advanceButton, Qt::LeftButton);
        QCOMPARE(broadcast->advanceButton->text(), QString("Finishing Event..."));
        QTRY_VERIFY_WITH_TIMEOUT(sheet("Event Finished") != nullptr, 120000);
        QVERIFY(!capture_->session().isRunning());
        QVERIFY(!shoot("5_finish").isNull());
        sheet("Event Finished")->buttons().first()->click();
        QTRY_COMPARE_WITH_TIMEOUT(app_->controller().currentStep(), 1, 30000);
        QVERIFY(app_->controller().canLogout());

        // The broker holds the event's slices.
        int slices = 0;
        for (auto const& e : std::filesystem::recursive_directory_iterator(fromScript("VUSK_APP_SLICES").toStdString())) {
            if (e.is_regular_file() && e.file_size() > 0) ++slices;
        }
        QVERIFY2(slices >= 2, qPrintable(QString::number(slices)));
    }
};

// Qt's xcb platform asks libdbus for the session bus at start (there is none
// here) and keeps what libdbus allocated for that; FFmpeg 5.1's lavfi device
// leaves a frame in its buffer sink when closed while running (found through
// the slow unwinder: Debian's FFmpeg has no frame pointers). Nothing of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\nleak:libavfilter.so\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

int main(int argc, char** argv) {
    // The secrets' fallback file, so that nothing needs a D-Bus session.
    QByteArray const secrets = QDir::tempPath().toUtf8() + "/vusk_app_flow_secrets_" +
                               QByteArray::number(QCoreApplication::applicationPid()) + ".json";
    qputenv("CAMDRALOX_SECRET_FILE", secrets);
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
    use_application_fonts();
    QApplication app(argc, argv);
    AppFlowTest test;
    int const status = QTest::qExec(&test, argc, argv);
    QFile::remove(QString::fromUtf8(secrets));
    return status;
}

#include "app_flow_qtest.moc"
