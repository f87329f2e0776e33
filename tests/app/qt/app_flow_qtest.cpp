// The whole operator's flow on a real X11 window (the xcb platform on the
// Xvfb that CTest starts with xvfb-run): the program's main window driven by
// keyboard and mouse through login, the event list, the setup screen, the
// broadcast screen, an ad break and finishing, against the local stand-in
// of the content-management service and the fake broker, with the synthetic
// camera and microphone of the capture platform (their preview on the
// window) and the real event side on the engine: the broker holds the
// event's slices at the end. The secrets live in the fallback file
// named by the environment, so no D-Bus session is needed. Every step is
// saved twice ($VUSK_APP_GRAB_DIR keeps them): the window as Qt draws it
// (QWidget::grab) and the X server's whole screen (import -window root).
#include <QApplication>
#include <QCursor>
#include <QMessageBox>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QtTest>

#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

extern "C" const char* vusk_test_data_dir();

#include <filesystem>

#include "api/quarlo_login.h"
#include "api_test_support.h"
#include "app_delegate.h"
#include "app_log.h"
#include "capture_fakes.h"
#include "flow_window.h"
#include "input_clock.h"
#include "instance_lock.h"
#include "native_input_time.h"
#include "program_capture.h"
#include "quit_signals.h"
#include "json_user_defaults.h"
#include "pulse_server.h"
#include "quarlo_engine.h"
#include "quarlo_keychain.h"
#include "screen_grabs.h"
#include "vusk-dralox.h"
#include "secret_store.h"
#include "support/cms_mock_server.h"
#include "support/fake_broker.h"
#include "support/scratch_dir.h"
#include "tools/slice_check.h"

using namespace camdralox;

// Real input goes through xdotool: the test script installs it and requires
// every peer, so there it must be found.
#define FLOW_REQUIRE_XDOTOOL()                                                        \
    do {                                                                              \
        if (QStandardPaths::findExecutable("xdotool").isEmpty()) {                    \
            if (apptest::flow_peers_required()) QFAIL("xdotool is not installed");    \
            QSKIP("xdotool is not installed");                                        \
        }                                                                             \
    } while (0)

// The longest the window may keep a ping waiting while a service call is
// unanswered. A window that waited for the call would wait for its 4 s
// time-out at least (the service holds the answer 8 s); below that, the bound
// leaves room for a sanitizer build on a machine busy with other builds and
// tests, where the window's own work between two pings took up to 2.1 s.
constexpr qint64 kPingBoundMs = 3500;

// The program's log lines, each shown to watch (on the thread that writes
// it) and then passed on where they went before; as before once it goes.
class FlowLogTap {
public:
    explicit FlowLogTap(std::function<void(std::string const&)> watch) : previous_(set_log_sink(nullptr)) {
        set_log_sink([watch = std::move(watch), previous = previous_](int level, std::string const& line) {
            watch(line);
            if (previous) {
                previous(level, line);
            } else {
                std::fprintf(stderr, "CameraDralox: %s\n", line.c_str());
            }
        });
    }
    ~FlowLogTap() { set_log_sink(previous_); }
    FlowLogTap(FlowLogTap const&) = delete;
    FlowLogTap& operator=(FlowLogTap const&) = delete;

private:
    LogSink previous_;
};

class AppFlowTest : public QObject {
    Q_OBJECT

    ScreenGrabs grabs_;
    std::unique_ptr<quarlo_test::ScratchDir> dir_;
    std::unique_ptr<cmstest::CmsMock> cms_;
    std::unique_ptr<brokertest::FakeBroker> broker_;
    std::shared_ptr<JsonUserDefaults> defaults_;
    std::unique_ptr<QuarloEngine> engine_;
    std::unique_ptr<ProgramCapture> capture_;
    std::unique_ptr<AppDelegate> app_;
    std::string previousUrl_;
    // Times the program was told to end (the program's own loop would quit).
    int quits_ = 0;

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
    // A step that cases pass again (the login of each new program, the event
    // list of each row) is saved the first time only: each later shot would
    // write the same step over the same files.
    std::set<QString> shotOnce_;
    bool shootOnce(QString const& name) {
        if (shotOnce_.count(name) != 0) return true;
        if (shoot(name).isNull()) return false;
        shotOnce_.insert(name);
        return true;
    }
    // A widget's colour on the X screen, at a point of the widget.
    static QColor onScreen(QImage const& screen, QWidget* w, QPoint at) {
        QPoint const p = w->mapToGlobal(at);
        return screen.valid(p) ? screen.pixelColor(p) : QColor();
    }
    QMessageBox* sheet(QString const& title) { return apptest::flow_sheet(app_->window(), title); }
    static int distance(QColor a, QColor b) {
        return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
    }
    static Json::Value eventsReply() {
        Json::Value e;
        e["id"] = "ev0";
        e["desc"] = "Flow event";
        e["state"] = "pre";
        Json::Value reply;
        reply["status"] = 200;
        reply["body"]["error"] = 0;
        reply["body"]["events"].append(e);
        return reply;
    }
    static void typeInto(QWidget* field, QString const& text) { apptest::flow_type_into(field, text); }

    // The program on the window, logged in, on the event list: started
    // once, so that each case also runs alone.
    void launchAndLogIn() {
        if (app_ && app_->quitAnswered()) retire();
        if (app_) {
            QCOMPARE(app_->controller().currentStep(), 1);
            return;
        }
        AvCaptureOptions options;
        options.monitor = false;
        // A microphone that is listed but cannot be opened.
        CaptureDevice const broken =
            apptest::listed_device("flow:broken-microphone", "Broken Microphone", MediaType::Audio);
        // A small camera for the cases that broadcast long: the test pattern
        // camera's 1280x720 costs more than a busy machine has to spare.
        CaptureDevice small = apptest::listed_device("flow:small-camera", "Small Test Camera", MediaType::Video);
        small.formats = {{"320x240 - UYVY 4:2:2", 320, 240, "uyvy422", {{30, 30}}}};
        options.extraDevices = {{broken, {"alsa", "hw:88,88", {}}},
                                {small, {"lavfi", "testsrc2=size=320x240:rate=30,format=uyvy422,realtime[out0]", {}}}};
        QuarloEngine* engine = engine_.get();
        capture_ = std::make_unique<ProgramCapture>(
            *engine_, defaults_, options,
            std::make_unique<apptest::FlowEventEngine>([engine] { return engine->lease(); }));
        app_ = std::make_unique<AppDelegate>(*engine_, defaults_, &capture_->session());
        quits_ = 0;
        app_->setQuitAction([this] { ++quits_; });
        capture_->attach(*app_);
        app_->launch();
        app_->window().resize(900, 600);
        QVERIFY(QTest::qWaitForWindowExposed(&app_->window()));
        // The X server gets the window at its aspect ratio, led by the width.
        QTRY_COMPARE_WITH_TIMEOUT(app_->window().size(), QSize(900, 675), 20000);
        app_->window().activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&app_->window()));

        // Login.
        QZLoginViewController* login = app_->loginScreen();
        QVERIFY(shootOnce("1_login"));
        typeInto(login->usernameField, "u");
        typeInto(login->passwordField, "k");
        QTest::mouseClick(login->advanceButton, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(app_->controller().currentStep(), 1, 30000);
    }
    // The event's slice folders at the broker (one per vusk).
    std::set<std::string> sliceFolders() {
        std::set<std::string> out;
        for (auto const& e : std::filesystem::directory_iterator(dir_->path("slices")))
            if (e.is_directory()) out.insert(e.path().string());
        return out;
    }
    // From the event list: the one event picked with the mouse, then the
    // setup screen with its device lists; the event list is saved as shot.
    void openSetup(QString const& shot) {
        QZEventSelectionViewController* events = app_->eventScreen();
        QTRY_COMPARE_WITH_TIMEOUT(events->eventArrayController->rowCount(), 1, 30000);
        QTableView* table = events->eventTableView;
        QRect const row = table->visualRect(events->eventArrayController->index(0, 0));
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, row.center());
        QTRY_VERIFY_WITH_TIMEOUT(events->advanceButton->isEnabled(), 20000);
        QVERIFY(shootOnce(shot));
        // The header is painted by the X server where Qt put it: the user name
        // at the right end.
        QVERIFY(app_->header().usernameView->isVisible());
        QTest::mouseClick(events->advanceButton, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(app_->controller().currentStep(), 2, 30000);
        // The busy sheet closes when the lists arrive.
        QZEventSetupViewController* setup = app_->setupScreen();
        QTRY_VERIFY_WITH_TIMEOUT(setup->videoSourceDropdown->count() > 0, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!app_->busySheet()->isVisible(), 30000);
        QVERIFY(QTest::qWaitForWindowActive(&app_->window()));
    }
    // The keyboard picks the named camera and microphone on the setup screen.
    void pickDevices(QString const& camera, QString const& microphone) {
        QZEventSetupViewController* setup = app_->setupScreen();
        struct Pick {
            QComboBox* box;
            QString name;
        } const picks[] = {{setup->videoSourceDropdown, camera}, {setup->audioSourceDropdown, microphone}};
        for (Pick const& pick : picks) {
            pick.box->setFocus(Qt::TabFocusReason);
            QTRY_VERIFY_WITH_TIMEOUT(pick.box->hasFocus(), 20000);
            QTRY_VERIFY_WITH_TIMEOUT(pick.box->findText(pick.name) >= 0, 30000);
            Qt::Key const key = pick.box->findText(pick.name) < pick.box->currentIndex() ? Qt::Key_Up : Qt::Key_Down;
            for (int i = 0; i < pick.box->count() && pick.box->currentText() != pick.name; ++i) {
                QTest::keyClick(pick.box, key);
            }
            QCOMPARE(pick.box->currentText(), pick.name);
        }
        QVERIFY(setup->videoInputSettingsDropdown->currentIndex() >= 0);
        QTRY_VERIFY_WITH_TIMEOUT(setup->advanceButton->isEnabled(), 20000);
    }
    // From the event list to a running broadcast of the named devices;
    // false when a step failed.
    bool broadcastWith(QString const& shot, QString const& camera, QString const& microphone) {
        openSetup(shot);
        if (!QTest::currentTestFailed()) pickDevices(camera, microphone);
        if (!QTest::currentTestFailed()) beginBroadcast();
        return !QTest::currentTestFailed();
    }
    // The broadcast screen's clock in seconds.
    int timerSeconds() {
        return QTime(0, 0).secsTo(QTime::fromString(app_->broadcastScreen()->eventTimerLabel->text(), "HH:mm:ss"));
    }
    // The slice folder the broker made since before, its slices checked
    // (read back, windows following each other); empty when there is not
    // exactly one.
    static QByteArray reportText(slicecheck::FolderReport const& report) { return apptest::flow_report_text(report); }
    std::string checkedNewSlices(std::set<std::string> const& before, slicecheck::FolderReport& report) {
        std::set<std::string> const after = sliceFolders();
        std::vector<std::string> fresh;
        std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(fresh));
        if (fresh.size() != 1) return {};
        slicecheck::CheckOptions options;
        options.probe = false;
        report = slicecheck::check_folder(fresh[0], options);
        return fresh[0];
    }
    // "Begin Event", until the job runs.
    void beginBroadcast() {
        QTest::mouseClick(app_->setupScreen()->advanceButton, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(app_->controller().currentStep(), 3, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(capture_->session().isRunning(), 60000);
    }
    // A program that was told to end goes; the next case starts another.
    void retire() {
        if (capture_) capture_->stop();
        app_.reset();
        capture_.reset();
    }
    // Runs xdotool with the arguments (real input through the X server, as
    // an operator's mouse gives it) while the window goes on answering.
    static bool xdo(QStringList const& args) {
        QProcess tool;
        tool.start("xdotool", args);
        if (!tool.waitForStarted(20000)) {
            qWarning("xdotool cannot be started: %s", qPrintable(tool.errorString()));
            return false;
        }
        if (!QTest::qWaitFor([&] { return tool.state() == QProcess::NotRunning; }, 60000)) {
            tool.kill();
            tool.waitForFinished(5000);
            return false;
        }
        return tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
    }
    // The mouse to the widget's centre, then a click there for each gap (the
    // first at once, each next that many milliseconds after the one before).
    // xdotool's --sync waits for the pointer to leave where it rested, 15 s
    // at most: where it rests on the target already (a click where the one
    // before was), there is nothing to move and the move is left out.
    static QStringList clicksAt(QWidget* w, std::vector<int> const& gapsMs) {
        QPoint const at = w->mapToGlobal(w->rect().center());
        QStringList args;
        if (QCursor::pos() != at) args << "mousemove" << "--sync" << QString::number(at.x()) << QString::number(at.y());
        for (size_t i = 0; i < gapsMs.size(); ++i) {
            if (i > 0) args << "sleep" << QString::number(gapsMs[i] / 1000.0, 'f', 3);
            args << "click" << "1";
        }
        return args;
    }
    static bool clickOnScreen(QWidget* w, std::vector<int> const& gapsMs) { return xdo(clicksAt(w, gapsMs)); }
    // What a window manager sends when the operator closes the window:
    // WM_DELETE_WINDOW through the X server, from a connection of its own.
    static bool windowManagerClose(QWidget& window) { return windowManagerClose(xcb_window_t(window.winId())); }
    static bool windowManagerClose(xcb_window_t window) {
        xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
        if (connection == nullptr || xcb_connection_has_error(connection) != 0) {
            if (connection != nullptr) xcb_disconnect(connection);
            return false;
        }
        auto const intern = [connection](char const* name) {
            xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
                connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr);
            xcb_atom_t const atom = reply != nullptr ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
            std::free(reply);
            return atom;
        };
        xcb_client_message_event_t message = {};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = intern("WM_PROTOCOLS");
        message.data.data32[0] = intern("WM_DELETE_WINDOW");
        message.data.data32[1] = XCB_CURRENT_TIME;
        xcb_void_cookie_t const sent = xcb_send_event_checked(connection, 0, message.window, XCB_EVENT_MASK_NO_EVENT,
                                                              reinterpret_cast<char const*>(&message));
        xcb_generic_error_t* error = xcb_request_check(connection, sent);
        bool const ok = error == nullptr && message.type != XCB_ATOM_NONE;
        std::free(error);
        xcb_disconnect(connection);
        return ok;
    }
#ifdef CAMDRALOX_PROGRAM
    // The program itself as a process of its own, its files under home and
    // its preferences under configHome (the X server and the environment
    // are this test's).
    static bool startProgram(QProcess& program, QString const& home, QString const& configHome) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", configHome);
        env.insert("XDG_DATA_HOME", home + "/data");
        env.insert("CAMDRALOX_SECRET_FILE", home + "/secrets.json");
        env.remove("DBUS_SESSION_BUS_ADDRESS");
        // A sanitized build reports at exit what is not the program's (as
        // this test's own suppressions below say).
        QFile suppressions(home + "/lsan.supp");
        if (!QDir().mkpath(home) || !suppressions.open(QIODevice::WriteOnly)) return false;
        suppressions.write(__lsan_default_suppressions());
        suppressions.close();
        env.insert("LSAN_OPTIONS", "suppressions=" + suppressions.fileName());
        program.setProcessEnvironment(env);
        program.setProcessChannelMode(QProcess::MergedChannels);
        program.start(QStringLiteral(CAMDRALOX_PROGRAM), QStringList());
        return program.waitForStarted(30000);
    }
#endif
    // Every sheet shown on the window is answered with its first button
    // (the busy sheet closes by itself); none is left.
    void closeOpenSheets() {
        for (int round = 0; round < 20; ++round) {
            QMessageBox* open = nullptr;
            for (auto* box : app_->window().findChildren<QMessageBox*>()) {
                if (box->isVisible() && box != app_->busySheet() && !box->buttons().isEmpty()) open = box;
            }
            if (open == nullptr) break;
            qInfo("closing the sheet \"%s\" left open: %s", qPrintable(open->objectName()), qPrintable(open->text()));
            open->buttons().first()->click();
            QTest::qWait(50);
        }
        QTRY_VERIFY_WITH_TIMEOUT(QApplication::activeModalWidget() == nullptr, 30000);
    }
    // The shown window of a process (its _NET_WM_PID), or 0.
    static xcb_window_t shownWindowOf(qint64 pid) {
        QProcess search;
        search.start("xdotool", {"search", "--onlyvisible", "--pid", QString::number(pid)});
        if (!search.waitForFinished(20000) || search.exitCode() != 0) return 0;
        QList<QByteArray> const ids = search.readAllStandardOutput().trimmed().split('\n');
        return ids.isEmpty() ? 0 : xcb_window_t(ids.last().trimmed().toULong());
    }
    static QAbstractButton* sheetButton(QMessageBox* box, QString const& text) {
        for (QAbstractButton* b : box->buttons()) {
            if (b->text() == text) return b;
        }
        return nullptr;
    }
    // "Finish Event", then "Finish Event" on the sheet that asks to confirm.
    void finishConfirmed() {
        QZEventBroadcastViewController* broadcast = app_->broadcastScreen();
        QTest::mouseClick(broadcast->advanceButton, Qt::LeftButton);
        QMessageBox* confirm = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((confirm = sheet("End the broadcast?")) != nullptr, 30000);
        QVERIFY(capture_->session().isRunning());
        QAbstractButton* finish = sheetButton(confirm, "Finish Event");
        QVERIFY(finish != nullptr);
        finish->click();
        QCOMPARE(broadcast->advanceButton->text(), QString("Finishing Event..."));
    }
    // The calls of a service path the stand-in has recorded. It is asked
    // again while it does not answer: a busy machine can hold it past one
    // exchange's wait, and an unanswered ask reads as no calls at all.
    long countOf(char const* path) {
        Json::Value requests;
        if (!QTest::qWaitFor([&] { return (requests = cms_->requests()).isArray(); }, 60000)) return -1;
        return long(std::count_if(requests.begin(), requests.end(),
                                  [path](Json::Value const& r) { return r["path"].asString() == path; }));
    }
    // Finish on the broadcast screen; the sheet that ends it is returned
    // (still shown).
    QMessageBox* finishBroadcast(QString const& title) {
        finishConfirmed();
        if (QTest::currentTestFailed()) return nullptr;
        QMessageBox* box = nullptr;
        if (!QTest::qWaitFor([&] { return (box = sheet(title)) != nullptr; }, 120000)) return nullptr;
        return box;
    }
    void dismiss(QMessageBox* box) {
        box->buttons().first()->click();
        QTRY_COMPARE_WITH_TIMEOUT(app_->controller().currentStep(), 1, 30000);
    }

private slots:
    void initTestCase() {
        QVERIFY(grabs_.open());
        QCOMPARE(QGuiApplication::platformName(), QString("xcb"));
        dir_ = std::make_unique<quarlo_test::ScratchDir>("vusk_app_flow");
        cms_ = std::make_unique<cmstest::CmsMock>();
        brokertest::FakeBrokerOptions brokerOptions;
        brokerOptions.out_dir = dir_->path("slices");
        std::filesystem::create_directories(brokerOptions.out_dir);
        broker_ = std::make_unique<brokertest::FakeBroker>(brokerOptions);
        QVERIFY(apitest::serve_small_ray(*broker_, *cms_));
        QVERIFY(cms_->set_default("camdralox/events/", eventsReply()));
        // Every event of the run starts and ends.
        QVERIFY(cms_->set_default("camdralox/ev0/start",
                                  cmstest::parse_json_text(R"({"error": 0, "correlator": "c-91"})")));
        QVERIFY(cms_->set_default("camdralox/ev0/end", cmstest::parse_json_text(R"({"error": 0})")));
        previousUrl_ = quarlo::capi::set_service_base_url(cms_->base_url());
        // The program's own choice of store: the file the environment names.
        std::shared_ptr<SecretStore> store = make_secret_store();
        QVERIFY(std::dynamic_pointer_cast<FileSecretStore>(store) != nullptr);
        QuarloKeychain::setStore(store);
        defaults_ = std::make_shared<JsonUserDefaults>(dir_->path("config/CameraDralox/preferences.json"));
        engine_ = std::make_unique<QuarloEngine>();
    }
    // A failed case leaves the service's replies and the program as they
    // were at the failure: the next case starts with the ordinary replies and
    // a fresh program, so that one failure is reported once, not by every
    // case after it.
    void cleanup() {
        if (!QTest::currentTestFailed()) return;
        cms_->set_default("camdralox/events/", eventsReply());
        retire();
    }
    void cleanupTestCase() {
        if (capture_) capture_->stop();
        app_.reset();
        capture_.reset();
        engine_.reset();
        QuarloKeychain::setStore(nullptr);
        quarlo::capi::set_service_base_url(previousUrl_);
        cms_.reset();
        broker_.reset();
        dir_.reset();
    }

    void operatorRunsAnEventFromLoginToFinish() {
        launchAndLogIn();
        if (QTest::currentTestFailed()) return;
        CapturePreview* preview = capture_->preview();
        std::set<std::string> const before = sliceFolders();

        openSetup("2_events");
        if (QTest::currentTestFailed()) return;
        pickDevices("Test Pattern Camera", "Test Tone Microphone");
        if (QTest::currentTestFailed()) return;
        QCOMPARE(QString::fromStdString(capture_->device().captureSettings()["videoDevice"].asString()),
                 QString(kTestPatternCameraID));
        QCOMPARE(QString::fromStdString(capture_->device().captureSettings()["audioDevice"].asString()),
                 QString(kTestToneMicrophoneID));
        // The test pattern reaches the preview and the X screen.
        QTRY_COMPARE_WITH_TIMEOUT(preview->picture().size(), QSize(1280, 720), 30000);
        // The X server shows it when the paint gets there (later on a busy
        // machine): shot until it does.
        QVERIFY(QTest::qWaitFor(
            [&] {
                QImage const shot = shoot("3_setup");
                return !shot.isNull() && distance(onScreen(shot, preview, preview->rect().center()), Qt::black) > 20;
            },
            30000));
        beginBroadcast();
        if (QTest::currentTestFailed()) return;

        // Broadcast: the clock follows the captured time; an ad break of 2:30.
        QZEventBroadcastViewController* broadcast = app_->broadcastScreen();
        QCOMPARE(broadcast->eventTitleLabel->text(), QString("Flow event"));
        QTRY_VERIFY_WITH_TIMEOUT(broadcast->eventTimerLabel->text() >= QString("00:00:02"), 60000);
        typeInto(broadcast->adMinuteTextField, "2x");
        typeInto(broadcast->adSecondTextField, "30");
        QCOMPARE(broadcast->adMinuteTextField->text(), QString("2"));
        QTest::mouseClick(broadcast->beginAdButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(capture_->session().eventSide()->inAd(), 30000);
        QZAdBreakView* banner = broadcast->adBreakTimerView;
        QTRY_COMPARE_WITH_TIMEOUT(banner->adTimerLabel->text(), QString("00:00:01"), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(qz_widget_opacity(banner) > 0.999, 30000);
        QVERIFY(QTest::qWaitFor(
            [&] {
                QImage const shot = shoot("4_broadcast_ad");
                return !shot.isNull() && distance(onScreen(shot, banner, QPoint(3, 3)), qz_color(kInAdBGTop)) <= 3;
            },
            30000));
        QTest::mouseClick(broadcast->endAdButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!capture_->session().eventSide()->inAd(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(broadcast->eventTimerLabel->text() >= QString("00:00:05"), 60000);

        // Finish asks to confirm; the window manager's close of that sheet's
        // own window is its harmless answer: still on air, and the next
        // Finish asks again (a close used to leave Finish dead).
        QTest::mouseClick(broadcast->advanceButton, Qt::LeftButton);
        QMessageBox* confirm = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((confirm = sheet("End the broadcast?")) != nullptr, 30000);
        QVERIFY(QTest::qWaitForWindowExposed(confirm));
        QVERIFY(windowManagerClose(xcb_window_t(confirm->winId())));
        QTRY_VERIFY_WITH_TIMEOUT(sheet("End the broadcast?") == nullptr, 30000);
        QVERIFY(capture_->session().isRunning());
        QCOMPARE(broadcast->advanceButton->text(), QString("Finish Event"));

        // Finish, confirmed: the job ends, the service hears of it, and the
        // sheet's own close (no button) leads back to the event list.
        finishConfirmed();
        if (QTest::currentTestFailed()) return;
        QTRY_VERIFY_WITH_TIMEOUT(sheet("Event Finished") != nullptr, 120000);
        QVERIFY(!capture_->session().isRunning());
        QVERIFY(!shoot("5_finish").isNull());
        QMessageBox* finished = sheet("Event Finished");
        QVERIFY(QTest::qWaitForWindowExposed(finished));
        QVERIFY(windowManagerClose(xcb_window_t(finished->winId())));
        QTRY_COMPARE_WITH_TIMEOUT(app_->controller().currentStep(), 1, 30000);
        QVERIFY(sheet("Event Finished") == nullptr);
        QVERIFY(app_->controller().canLogout());

        // The broker holds the event's slices, with the camera's pictures (on
        // a busy machine the test pattern, made late, once all fell before
        // the event's start: slices of sound alone).
        slicecheck::FolderReport report;
        std::string const folder = checkedNewSlices(before, report);
        QVERIFY(!folder.empty());
        QVERIFY2(report.slices >= 2, qPrintable(QString::number(report.slices)));
        int64_t pictures = 0;
        for (int n = 0; n < report.slices; ++n) {
            slicecheck::SliceInfo const info = slicecheck::read_slice_file(folder + "/" + std::to_string(n) + ".bin");
            for (auto const& [index, ray] : info.rays) pictures = std::max(pictures, ray.frames);
        }
        QVERIFY2(pictures > 0, reportText(report).constData());
    }

    // Refreshes of the event list while the service holds every answer back
    // past the call's time-out: the window keeps answering throughout (the
    // main thread used to wait 2 to 12 s for the call in flight).
    void refreshAgainstAServiceThatDoesNotAnswer() {
        launchAndLogIn();
        if (QTest::currentTestFailed()) return;
        Json::Value silent = eventsReply();
        silent["delay_ms"] = 8000;
        QVERIFY(cms_->set_default("camdralox/events/", silent));
        QZEventSelectionViewController* events = app_->eventScreen();
        // A ping every 10 ms on the window's thread; the longest wait between
        // two is what an operator would feel.
        QElapsedTimer clock;
        clock.start();
        qint64 last = 0, longest = 0;
        QTimer ping;
        QObject::connect(&ping, &QTimer::timeout, [&] {
            qint64 const now = clock.elapsed();
            longest = std::max(longest, now - last);
            last = now;
        });
        ping.start(10);
        for (int click = 0; click < 4; ++click) {
            QTest::mouseClick(events->refreshButton, Qt::LeftButton);
            QTest::qWait(1500);
        }
        QTest::qWait(4000);
        ping.stop();
        qInfo("longest wait between pings: %lld ms", static_cast<long long>(longest));
        QVERIFY2(longest < kPingBoundMs, qPrintable(QString::number(longest)));
        // The operator is told what failed; the spinner stops.
        QTRY_VERIFY_WITH_TIMEOUT(events->refreshFailureLabel->isVisible(), 30000);
        QVERIFY2(events->refreshFailureLabel->text().contains("Unable to connect to server"),
                 qPrintable(events->refreshFailureLabel->text()));
        QTRY_VERIFY_WITH_TIMEOUT(!events->loadingOverlay->progressIndicator->isAnimating(), 30000);
        QVERIFY(!shoot("5b_refresh_failed").isNull());
        QVERIFY(cms_->set_default("camdralox/events/", eventsReply()));
        QTest::mouseClick(events->refreshButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(events->refreshFailureLabel->isHidden(), 60000);
        QTRY_COMPARE_WITH_TIMEOUT(events->eventArrayController->rowCount(), 1, 60000);
    }

    // An operator's double click on "Begin Event" at several gaps: the
    // second click lands on "Finish Event", which never ends the event just
    // begun. Finish asks to confirm. Then every way to quit after the finish
    // ends the program: a close or SIGTERM on the "Event Finished" sheet
    // (once lost), and while the event finishes (once unanswered), each
    // after the service heard of the end.
    void doubleClickOnBeginThenQuitAtTheFinish() {
        FLOW_REQUIRE_XDOTOOL();
        QuitSignals quitSignals([this](int) {
            if (app_) app_->quitFromOutside();
        });
        enum class When { FinishedSheet, Finishing };
        struct Case {
            int gapMs;
            When when;
            bool signal;
        } const cases[] = {
            {150, When::FinishedSheet, false},
            {500, When::FinishedSheet, true},
            {1000, When::Finishing, false},
            {2000, When::Finishing, true},
        };
        for (Case const& c : cases) {
            QString const name = QString("gap %1 ms, %2 %3")
                                     .arg(c.gapMs)
                                     .arg(c.signal ? "SIGTERM" : "close")
                                     .arg(c.when == When::Finishing ? "while finishing" : "on the finished sheet");
            qInfo("%s", qPrintable(name));
            launchAndLogIn();
            if (QTest::currentTestFailed()) return;
            long const starts = countOf("camdralox/ev0/start"), ends = countOf("camdralox/ev0/end");
            openSetup("9_events");
            if (!QTest::currentTestFailed()) pickDevices("Small Test Camera", "Test Tone Microphone");
            if (QTest::currentTestFailed()) return;
            // A sheet left from before (a device remembered from an earlier
            // case that failed on the way) blocks the window to real input:
            // read and closed, as an operator would.
            closeOpenSheets();
            // Device changes of an earlier case (a sound server that went)
            // re-read the lists behind the busy sheet: let them settle.
            QTest::qWait(1000);
            QTRY_VERIFY_WITH_TIMEOUT(!app_->busySheet()->isVisible(), 30000);
            closeOpenSheets();
            QTRY_VERIFY_WITH_TIMEOUT(app_->setupScreen()->advanceButton->isEnabled(), 20000);

            QVERIFY2(clickOnScreen(app_->setupScreen()->advanceButton, {0, c.gapMs}), qPrintable(name));
            if (!QTest::qWaitFor([this] { return capture_->session().isRunning(); }, 60000)) {
                shoot("9x_not_started");
                QProcess where;
                where.start("xdotool", {"getmouselocation"});
                where.waitForFinished(20000);
                QPoint const at = app_->setupScreen()->advanceButton->mapToGlobal(
                    app_->setupScreen()->advanceButton->rect().center());
                qInfo("not started: step %d, button at %d,%d enabled %d, pointer %s, modal %p, popup %p",
                      app_->controller().currentStep(), at.x(), at.y(),
                      int(app_->setupScreen()->advanceButton->isEnabled()),
                      where.readAllStandardOutput().simplified().constData(),
                      static_cast<void*>(QApplication::activeModalWidget()),
                      static_cast<void*>(QApplication::activePopupWidget()));
                QFAIL("the clicks on \"Begin Event\" started no event");
            }
            QZEventBroadcastViewController* broadcast = app_->broadcastScreen();
            // Past the first seconds: the second click changed nothing.
            QTest::qWait(int(kFinishGuardMs) + 300);
            QVERIFY2(capture_->session().isRunning(), qPrintable(name));
            QVERIFY2(sheet("End the broadcast?") == nullptr, qPrintable(name));
            QCOMPARE(broadcast->advanceButton->text(), QString("Finish Event"));
            QCOMPARE(countOf("camdralox/ev0/start"), starts + 1);
            QCOMPARE(countOf("camdralox/ev0/end"), ends);

            // Finish asks; "Keep Broadcasting" keeps it on air (once).
            QVERIFY(clickOnScreen(broadcast->advanceButton, {0}));
            QMessageBox* confirm = nullptr;
            QTRY_VERIFY_WITH_TIMEOUT((confirm = sheet("End the broadcast?")) != nullptr, 30000);
            if (&c == &cases[0]) {
                QVERIFY(!shoot("9b_confirm_finish").isNull());
                QVERIFY(clickOnScreen(sheetButton(confirm, "Keep Broadcasting"), {0}));
                QTRY_VERIFY_WITH_TIMEOUT(sheet("End the broadcast?") == nullptr, 30000);
                QVERIFY(capture_->session().isRunning());
                QCOMPARE(countOf("camdralox/ev0/end"), ends);
                QVERIFY(clickOnScreen(broadcast->advanceButton, {0}));
                QTRY_VERIFY_WITH_TIMEOUT((confirm = sheet("End the broadcast?")) != nullptr, 30000);
            }

            if (c.when == When::Finishing) {
                // The quit comes in the same turn as the confirmation, so
                // the event is surely still finishing.
                sheetButton(confirm, "Finish Event")->click();
                QCOMPARE(broadcast->advanceButton->text(), QString("Finishing Event..."));
                if (c.signal) {
                    QVERIFY(::kill(::getpid(), SIGTERM) == 0);
                } else {
                    QVERIFY(windowManagerClose(app_->window()));
                    QTRY_VERIFY_WITH_TIMEOUT(sheet("Quitting After the Finish") != nullptr || quits_ > 0, 30000);
                }
                QCOMPARE(quits_, 0);
            } else {
                QVERIFY(clickOnScreen(sheetButton(confirm, "Finish Event"), {0}));
                QMessageBox* done = nullptr;
                QTRY_VERIFY_WITH_TIMEOUT((done = sheet("Event Finished")) != nullptr, 120000);
                QCOMPARE(quits_, 0);
                // The sheet blocks the window: Qt alone drops the window
                // manager's close there.
                if (c.signal) {
                    QVERIFY(::kill(::getpid(), SIGTERM) == 0);
                } else {
                    QVERIFY(windowManagerClose(app_->window()));
                }
            }
            // The program ends (after the finish where one runs), its window
            // gone, the service told of the end once.
            QTRY_COMPARE_WITH_TIMEOUT(quits_, 1, 180000);
            QVERIFY2(!app_->window().isVisible(), qPrintable(name));
            QVERIFY(!capture_->session().isRunning());
            QCOMPARE(countOf("camdralox/ev0/end"), ends + 1);
            // Asked again, it says so again rather than wait.
            app_->quitFromOutside();
            QCOMPARE(quits_, 2);
            retire();
        }
    }

    // The program itself, a process of its own on the login screen: SIGTERM
    // and a window manager's close each end it, promptly and cleanly.
    void theProgramEndsOnSIGTERMAndOnAClose() {
#ifndef CAMDRALOX_PROGRAM
        QSKIP("the program is not built");
#else
        FLOW_REQUIRE_XDOTOOL();
        for (bool signal : {true, false}) {
            QProcess program;
            QString const home = QString::fromStdString(dir_->path(signal ? "program-signal" : "program-close"));
            QVERIFY(startProgram(program, home, home + "/config"));
            // Its window shown on the X server.
            xcb_window_t window = 0;
            QTRY_VERIFY_WITH_TIMEOUT((window = shownWindowOf(program.processId())) != 0, 60000);
            QElapsedTimer asked;
            asked.start();
            if (signal) {
                QVERIFY(::kill(pid_t(program.processId()), SIGTERM) == 0);
            } else {
                QVERIFY(windowManagerClose(window));
            }
            bool const ended = program.waitForFinished(60000);
            if (!ended) program.kill();
            QVERIFY2(ended, program.readAll().right(2000).constData());
            QByteArray const output = program.readAll();
            QVERIFY2(program.exitStatus() == QProcess::NormalExit && program.exitCode() == 0,
                     output.right(3000).constData());
            qInfo("%s: ended %lld ms after", signal ? "SIGTERM" : "close", static_cast<long long>(asked.elapsed()));
        }
#endif
    }

    // The microphone is a PulseAudio source; its server is killed while the
    // event runs. The operator sees it at once, the timer and the windows go
    // on (with silence), and the finish says what was lost.
    void microphoneRemovedMidBroadcast() {
        apptest::PulseServer pulse;
        if (!pulse.available()) {
            // The test script installs PulseAudio and requires every peer.
            if (apptest::flow_peers_required()) QFAIL(pulse.error().c_str());
            QSKIP(pulse.error().c_str());
        }
        QVERIFY(pulse.addNullSink("flow_mic", "FlowMic") >= 0);
        launchAndLogIn();
        if (QTest::currentTestFailed()) return;
        std::set<std::string> const before = sliceFolders();
        openSetup("6_events");
        if (QTest::currentTestFailed()) return;
        // A device that comes and goes while the setup screen is shown
        // changes its list without a restart.
        QComboBox* microphones = app_->setupScreen()->audioSourceDropdown;
        QTRY_VERIFY_WITH_TIMEOUT(microphones->findText("Monitor of FlowMic") >= 0, 30000);
        int const second = pulse.addNullSink("flow_mic2", "FlowMic2");
        QVERIFY(second >= 0);
        QTRY_VERIFY_WITH_TIMEOUT(microphones->findText("Monitor of FlowMic2") >= 0, 30000);
        QVERIFY(!shoot("6b_device_added").isNull());
        QVERIFY(pulse.removeModule(second));
        QTRY_VERIFY_WITH_TIMEOUT(microphones->findText("Monitor of FlowMic2") < 0, 30000);
        QVERIFY(microphones->findText("Monitor of FlowMic") >= 0);
        pickDevices("Small Test Camera", "Monitor of FlowMic");
        if (QTest::currentTestFailed()) return;
        beginBroadcast();
        if (QTest::currentTestFailed()) return;
        QZEventBroadcastViewController* broadcast = app_->broadcastScreen();
        // The server stamps its blocks with a few milliseconds of jitter:
        // that is no gap. Each block used to be filled or cut (an audible
        // glitch, tens a second); a busy machine may still lose a block now
        // and then.
        std::atomic<int> gaps{0};
        FlowLogTap tap([&gaps](std::string const& line) {
            if (line.find("Audio gap") != std::string::npos) ++gaps;
        });
        QTRY_VERIFY_WITH_TIMEOUT(broadcast->eventTimerLabel->text() >= QString("00:00:04"), 60000);
        // No device named yet. (The indicator itself may be amber or red
        // before the loss on a machine too busy for the engine's queue: it
        // says so by design.)
        QCOMPARE(broadcast->computerStatusLabel->text(), QString("Computer Performance"));
        QVERIFY2(gaps.load() <= 2 * timerSeconds(),
                 qPrintable(QString("%1 gaps in %2 s").arg(gaps.load()).arg(timerSeconds())));

        pulse.kill();
        QTRY_COMPARE_WITH_TIMEOUT(broadcast->computerHealth(), int(kHealthBad), 20000);
        QVERIFY2(broadcast->computerStatusLabel->text().contains("Monitor of FlowMic"),
                 qPrintable(broadcast->computerStatusLabel->text()));
        QVERIFY(!shoot("7_device_lost").isNull());
        int const atLoss = timerSeconds();
        // Eight more seconds of broadcast: the timer runs on the silence.
        // The setup screen's list, not shown, loses the server's sources.
        QTRY_VERIFY_WITH_TIMEOUT(microphones->findText("Monitor of FlowMic") < 0, 30000);
        QString const later = QString::fromStdString(event_clock_text(atLoss + 8));
        QTRY_VERIFY_WITH_TIMEOUT(broadcast->eventTimerLabel->text() >= later, 240000);
        // The next status check keeps the indicator bad: awaited by the
        // screen's count of updates, a check every kHealthCheckEvery of them.
        int64_t const nextCheck = (broadcast->updateCalls() / kHealthCheckEvery + 1) * kHealthCheckEvery;
        QTRY_VERIFY_WITH_TIMEOUT(broadcast->updateCalls() >= nextCheck, 60000);
        QCOMPARE(broadcast->computerHealth(), int(kHealthBad));

        QMessageBox* done = finishBroadcast("Event Finished");
        QVERIFY(done != nullptr);
        QVERIFY2(done->text().contains("\"Monitor of FlowMic\" stopped") && done->text().contains("silence"),
                 qPrintable(done->text()));
        dismiss(done);

        // The windows kept coming after the microphone went, each with sound.
        slicecheck::FolderReport report;
        std::string const folder = checkedNewSlices(before, report);
        QVERIFY(!folder.empty());
        QVERIFY2(apptest::flow_problems_before_the_tail(report).empty(), reportText(report).constData());
        int64_t covered = 0;
        for (int n = 0; n < report.slices; ++n) {
            slicecheck::SliceInfo const info = slicecheck::read_slice_file(folder + "/" + std::to_string(n) + ".bin");
            QVERIFY2(info.audioFrames > 0, qPrintable(QString::fromStdString(report.lines[size_t(n)])));
            covered = info.end;
        }
        // Up to about where the operator finished, well past the loss.
        QVERIFY2(covered >= int64_t(atLoss + 6) * 48000,
                 qPrintable(QString("%1 ticks sliced, loss at %2 s").arg(covered).arg(atLoss)));
    }

    // A microphone that cannot be opened: the operator is told when
    // choosing it, and "Begin Event" starts nothing (the camera's own sound
    // used to stand in for it without a word).
    void unopenableMicrophoneIsShownAndStartsNoEvent() {
        launchAndLogIn();
        if (QTest::currentTestFailed()) return;
        auto const starts = [this] { return countOf("camdralox/ev0/start"); };
        auto const startsBefore = starts();
        openSetup("7c_events");
        if (QTest::currentTestFailed()) return;
        pickDevices("Small Test Camera", "Broken Microphone");
        QMessageBox* error = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((error = sheet("Error")) != nullptr, 30000);
        QVERIFY2(error->text().startsWith("Capture device \"Broken Microphone\" cannot be opened: "),
                 qPrintable(error->text()));
        QVERIFY(!shoot("7d_device_error").isNull());
        error->buttons().first()->click();
        QTRY_VERIFY_WITH_TIMEOUT(sheet("Error") == nullptr, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(app_->setupScreen()->advanceButton->isEnabled(), 20000);
        QTest::mouseClick(app_->setupScreen()->advanceButton, Qt::LeftButton);
        QString const notCapturing = "The capture device \"Broken Microphone\" is not capturing";
        QTRY_VERIFY_WITH_TIMEOUT((error = apptest::flow_sheet_saying(app_->window(), "Error", notCapturing)) != nullptr,
                                 60000);
        QTRY_COMPARE_WITH_TIMEOUT(app_->controller().currentStep(), 2, 30000);
        QVERIFY(!capture_->session().isRunning());
        QCOMPARE(starts(), startsBefore);
        error->buttons().first()->click();
        // Back on the setup screen the microphone, still chosen, is opened
        // again, and says so again (soon or, on a busy machine, already).
        QTRY_VERIFY_WITH_TIMEOUT((error = apptest::flow_sheet_saying(app_->window(), "Error",
                                                                     "Capture device \"Broken Microphone\" cannot be "
                                                                     "opened: ")) != nullptr,
                                 30000);
        error->buttons().first()->click();
        QTRY_VERIFY_WITH_TIMEOUT(sheet("Error") == nullptr, 20000);
        // Back to the event list, as an operator would before the next try.
        app_->controller().stepClickedAtIndex(0);
        QTRY_COMPARE_WITH_TIMEOUT(app_->controller().currentStep(), 1, 30000);
    }

    // A click that waits in the window's queue while the main thread is
    // busy is dated by its own stamp, not by its handling: so the first
    // seconds' guard on "Finish Event" counts from when the operator clicked
    // (app_tests check the guard itself with such a time).
    void aClickIsDatedByItsOwnStampThoughTheWindowWasBusy() {
        FLOW_REQUIRE_XDOTOOL();
        auto const monotonic = [] {
            return int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count());
        };
        InputClock clock;
        NativeInputStamps stamps([&](uint32_t stamp, bool press) { clock.sawWindowSystemEvent(stamp, monotonic(), press); });
        QCoreApplication::instance()->installNativeEventFilter(&stamps);
        struct Uninstall {
            NativeInputStamps* filter;
            ~Uninstall() { QCoreApplication::instance()->removeNativeEventFilter(filter); }
        } uninstall{&stamps};
        QWidget window;
        window.resize(300, 200);
        QZButton button("Finish Event", &window);
        button.setGeometry(50, 50, 200, 60);
        int64_t madeAt = -1, handledAt = -1;
        QObject::connect(&button, &QPushButton::clicked, [&] {
            handledAt = monotonic();
            unsigned long stamp = 0;
            madeAt = button.handlingInput(stamp) ? clock.madeAt(stamp, handledAt) : -2;
        });
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // A click handled at once is dated at its handling, near enough.
        // The window system's clock is matched to ours from the events seen
        // so far, each seen when it was handled: the match is late by at most
        // the shortest time from a click's start to its handling. On a busy
        // machine one click may wait long: a few more make that short.
        int64_t lag = INT64_MAX;
        for (int i = 0; i < 5 && lag > 200; ++i) {
            madeAt = handledAt = -1;
            int64_t const start = monotonic();
            QVERIFY(clickOnScreen(&button, {0}));
            QTRY_VERIFY_WITH_TIMEOUT(handledAt >= 0, 30000);
            QVERIFY2(madeAt >= 0 && madeAt <= handledAt && handledAt - madeAt < 1000,
                     qPrintable(QString("%1 %2").arg(madeAt).arg(handledAt)));
            lag = std::min(lag, handledAt - start);
        }
        // The main thread is busy while the operator clicks and for 2 s more
        // (and the match's lag, and half a second for the window system to
        // take the click the tool sent).
        madeAt = handledAt = -1;
        QProcess late;
        late.start("xdotool", {"click", "1"});  // where the pointer rests
        QVERIFY(late.waitForFinished(60000));  // no event of the window's is handled meanwhile
        int64_t const clicked = monotonic();
        std::this_thread::sleep_for(std::chrono::milliseconds(2500 + lag));
        QTRY_VERIFY_WITH_TIMEOUT(handledAt >= 0, 30000);
        // Dated by its handling, it would be 2 s later.
        QVERIFY2(madeAt >= 0 && madeAt <= clicked + lag + 500 && handledAt - madeAt >= 1000,
                 qPrintable(QString("made %1, clicked by %2, handled %3, lag %4").arg(madeAt).arg(clicked).arg(handledAt).arg(lag)));
    }

    // Asked for more than the screen holds, the window keeps its ratio
    // within the screen (it used to grow past the screen's bottom).
    void oversizedWindowRequestFitsTheScreen() {
        launchAndLogIn();
        if (QTest::currentTestFailed()) return;
        QRect const room = app_->window().screen()->availableGeometry();
        QCOMPARE(room.size(), QSize(1280, 800));
        app_->window().resize(2000, 500);
        QTRY_COMPARE_WITH_TIMEOUT(app_->window().size(), QSize(1066, 800), 20000);
        // The X server holds the window at that size.
        QTest::qWait(300);
        QCOMPARE(app_->window().size(), QSize(1066, 800));
        QVERIFY(!shoot("7e_oversized").isNull());
        app_->window().resize(900, 800);
        QTRY_COMPARE_WITH_TIMEOUT(app_->window().size(), QSize(900, 675), 20000);
    }

    // The service takes the start but answers it only after the call's
    // time-out: the operator is told the start failed, and the service
    // hears the end, so that no event stays started unknown to anyone. The
    // error sheet's own close (no button) leaves the setup screen usable.
    void anUnansweredStartIsFollowedByAnEnd() {
        FLOW_REQUIRE_XDOTOOL();
        launchAndLogIn();
        if (QTest::currentTestFailed()) return;
        openSetup("11_events");
        if (!QTest::currentTestFailed()) pickDevices("Small Test Camera", "Test Tone Microphone");
        if (QTest::currentTestFailed()) return;
        closeOpenSheets();
        long const starts = countOf("camdralox/ev0/start"), ends = countOf("camdralox/ev0/end");
        QVERIFY(cms_->script("camdralox/ev0/start",
                             cmstest::parse_json_text(
                                 R"({"status": 200, "body": {"error": 0, "correlator": "c-late"}, "delay_ms": 8000})")));
        QVERIFY(clickOnScreen(app_->setupScreen()->advanceButton, {0}));
        QMessageBox* error = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((error = sheet("Error")) != nullptr, 60000);
        QCOMPARE(error->text(), QString("Error connecting to the live event service"));
        QCOMPARE(countOf("camdralox/ev0/end"), ends + 1);
        // The start is recorded once the stand-in has answered it.
        QTRY_COMPARE_WITH_TIMEOUT(countOf("camdralox/ev0/start"), starts + 1, 30000);
        QVERIFY(!capture_->session().isRunning());
        QVERIFY(!shoot("11b_start_unanswered").isNull());
        QVERIFY(QTest::qWaitForWindowExposed(error));
        QVERIFY(windowManagerClose(xcb_window_t(error->winId())));
        QTRY_VERIFY_WITH_TIMEOUT(sheet("Error") == nullptr, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(app_->controller().currentStep(), 2, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(app_->setupScreen()->advanceButton->isEnabled(), 30000);
        // Back to the event list, as an operator would before the next try.
        app_->controller().stepClickedAtIndex(0);
        QTRY_COMPARE_WITH_TIMEOUT(app_->controller().currentStep(), 1, 30000);
    }

    // While one copy broadcasts, a second copy of the program (a process of
    // its own, on the same preferences) says a copy runs and exits, leaving
    // the first's preferences and event alone. Then the broker goes away for
    // good: the finish offers to stop waiting, and a signal and a window
    // close while it waits end the program within the finish's bound (a
    // short one here: the prescribed 3 minutes is checked by app_tests).
    void secondCopyThenBrokerGoneTheProgramEndsWithinTheBound() {
        FLOW_REQUIRE_XDOTOOL();
        launchAndLogIn();
        if (QTest::currentTestFailed()) return;
        constexpr int64_t kBoundMs = 8000;
        capture_->session().eventSide()->setFinishLimits({kBoundMs, 1000});
        // This copy holds the lock, as the program does.
        std::string const config = dir_->path("config");
        InstanceLock::Result locked = InstanceLock::Result::Unavailable;
        std::string detail;
        auto const lock = InstanceLock::take(config + "/CameraDralox", locked, detail);
        QVERIFY2(lock != nullptr, detail.c_str());
        QuitSignals quitSignals([this](int) {
            if (app_) app_->quitFromOutside();
        });
        std::vector<std::string> logged;
        std::mutex logMutex;
        FlowLogTap tap([&](std::string const& line) {
            std::lock_guard<std::mutex> g(logMutex);
            logged.push_back(line);
        });
        long const starts = countOf("camdralox/ev0/start"), ends = countOf("camdralox/ev0/end");
        if (!broadcastWith("10_events", "Small Test Camera", "Test Tone Microphone")) return;
        QZEventBroadcastViewController* broadcast = app_->broadcastScreen();
        QTRY_VERIFY_WITH_TIMEOUT(broadcast->eventTimerLabel->text() >= QString("00:00:03"), 120000);

#ifdef CAMDRALOX_PROGRAM
        QVERIFY(defaults_->synchronize());
        QString const prefsPath = QString::fromStdString(defaults_->path());
        QFile prefs(prefsPath);
        QVERIFY(prefs.open(QIODevice::ReadOnly));
        QByteArray const prefsBefore = prefs.readAll();
        prefs.close();
        QVERIFY(prefsBefore.contains("kPrefsVideoDevice"));
        QProcess second;
        QString const home = QString::fromStdString(dir_->path("second-copy"));
        QVERIFY(startProgram(second, home, QString::fromStdString(config)));
        xcb_window_t said = 0;
        QTRY_VERIFY_WITH_TIMEOUT((said = shownWindowOf(second.processId())) != 0, 60000);
        QVERIFY(!shoot("10b_second_copy").isNull());
        // Its message's window closed as a window manager does: it exits.
        QVERIFY(windowManagerClose(said));
        bool const ended = second.waitForFinished(60000);
        if (!ended) second.kill();
        QByteArray const output = second.readAll();
        QVERIFY2(ended, output.right(2000).constData());
        QVERIFY2(second.exitStatus() == QProcess::NormalExit && second.exitCode() == 1, output.right(3000).constData());
        QVERIFY2(output.contains("CameraDralox is already running (process " + QByteArray::number(getpid()) + ")"),
                 output.right(3000).constData());
        QVERIFY(prefs.open(QIODevice::ReadOnly));
        QCOMPARE(prefs.readAll(), prefsBefore);
        prefs.close();
        QCOMPARE(countOf("camdralox/ev0/start"), starts + 1);
        QVERIFY(capture_->session().isRunning());
#endif

        // The broker goes; the event still finishes.
        broker_->stop();
        int const atLoss = timerSeconds();
        QTRY_VERIFY_WITH_TIMEOUT(timerSeconds() >= atLoss + 2, 120000);
        finishConfirmed();
        if (QTest::currentTestFailed()) return;
        QElapsedTimer finishing;
        finishing.start();
        QTRY_VERIFY_WITH_TIMEOUT(app_->stopWaitingButton() != nullptr && app_->stopWaitingButton()->isVisible(),
                                 int(kBoundMs));
        QVERIFY(app_->stopWaitingButton()->isEnabled());
        QVERIFY(!shoot("10c_stop_waiting").isNull());
        // A signal, then the operator's close: the close is told the program
        // quits after the finish.
        QVERIFY(::kill(::getpid(), SIGTERM) == 0);
        auto const loggedLine = [&](std::string const& start) {
            std::lock_guard<std::mutex> g(logMutex);
            return std::any_of(logged.begin(), logged.end(),
                               [&](std::string const& l) { return l.rfind(start, 0) == 0; });
        };
        QTRY_VERIFY_WITH_TIMEOUT(loggedLine("Quit asked while the event finishes"), 30000);
        QVERIFY(windowManagerClose(app_->window()));
        QTRY_VERIFY_WITH_TIMEOUT(sheet("Quitting After the Finish") != nullptr || quits_ > 0, 30000);
        QCOMPARE(quits_, 0);
        // The program ends within the bound (and what the finish's own steps
        // take on a busy machine), saying what was not delivered.
        QTRY_COMPARE_WITH_TIMEOUT(quits_, 1, int(kBoundMs) + 60000);
        qint64 const took = finishing.elapsed();
        qInfo("the finish ended %lld ms after the confirmation", static_cast<long long>(took));
        QVERIFY2(took >= kBoundMs - 1000 && took < kBoundMs + 45000, qPrintable(QString::number(took)));
        QVERIFY(!app_->window().isVisible());
        QCOMPARE(countOf("camdralox/ev0/end"), ends + 1);
        QVERIFY(loggedLine("Event finished before quitting: The broker did not take the rest of the event within "
                           "8 seconds, so the upload was stopped: "));
        retire();
        // A broker for the cases after this one.
        brokertest::FakeBrokerOptions brokerOptions;
        brokerOptions.out_dir = dir_->path("slices");
        broker_ = std::make_unique<brokertest::FakeBroker>(brokerOptions);
        QVERIFY(apitest::serve_small_ray(*broker_, *cms_));
    }

    // SIGTERM while live: the event is finished as the operator's finish
    // does it (the service hears of the end, the last slice arrives), then
    // the program ends. Last: the window is gone afterwards.
    void sigtermWhileLiveFinishesTheEvent() {
        launchAndLogIn();
        if (QTest::currentTestFailed()) return;
        QuitSignals quitSignals([this](int) { app_->quitFromOutside(); });
        std::set<std::string> const before = sliceFolders();
        auto const ends = [this] { return countOf("camdralox/ev0/end"); };
        auto const endsBefore = ends();
        if (!broadcastWith("8_events", "Small Test Camera", "Test Tone Microphone")) return;
        QZEventBroadcastViewController* broadcast = app_->broadcastScreen();
        QTRY_VERIFY_WITH_TIMEOUT(broadcast->eventTimerLabel->text() >= QString("00:00:05"), 120000);
        int const atSignal = timerSeconds();

        QVERIFY(::kill(::getpid(), SIGTERM) == 0);
        QTRY_COMPARE_WITH_TIMEOUT(broadcast->advanceButton->text(), QString("Finishing Event..."), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(app_->quitAnswered(), 180000);
        QTRY_VERIFY_WITH_TIMEOUT(!app_->window().isVisible(), 30000);
        QCOMPARE(quits_, 1);
        QVERIFY(!capture_->session().isRunning());
        QCOMPARE(ends(), endsBefore + 1);

        slicecheck::FolderReport report;
        std::string const folder = checkedNewSlices(before, report);
        QVERIFY(!folder.empty());
        QVERIFY(report.slices > 0);
        QVERIFY2(apptest::flow_problems_before_the_tail(report).empty(), reportText(report).constData());
        slicecheck::SliceInfo const last =
            slicecheck::read_slice_file(folder + "/" + std::to_string(report.slices - 1) + ".bin");
        // Everything captured up to the signal is in the slices, the last
        // partial window included.
        QVERIFY(last.audioFrames > 0);
        QVERIFY2(last.end >= int64_t(atSignal) * 48000,
                 qPrintable(QString("sliced to %1 ticks, signal at %2 s").arg(last.end).arg(atSignal)));
    }
};

// The cases of one shard of n, in the order they are declared (a case may
// rely on the ones before it, never on the ones after); empty for all.
// Each case goes to the shard with the least time so far, longest first,
// by the seconds it took under AddressSanitizer: broadcasts of camera time
// take most of them, so a few cases make most of the run.
static QStringList flowShard(QMetaObject const& cases, int total, int index) {
    if (total < 2 || index < 0 || index >= total) return {};
    static std::map<QByteArray, int> const seconds = {
        {"doubleClickOnBeginThenQuitAtTheFinish", 35}, {"microphoneRemovedMidBroadcast", 23},
        {"secondCopyThenBrokerGoneTheProgramEndsWithinTheBound", 21}, {"refreshAgainstAServiceThatDoesNotAnswer", 16},
        {"operatorRunsAnEventFromLoginToFinish", 11}, {"anUnansweredStartIsFollowedByAnEnd", 10},
        {"sigtermWhileLiveFinishesTheEvent", 9}, {"theProgramEndsOnSIGTERMAndOnAClose", 4}};
    std::vector<std::pair<int, QByteArray>> order;  // (declared position, name)
    for (int i = cases.methodOffset(); i < cases.methodCount(); ++i) {
        QMetaMethod const m = cases.method(i);
        QByteArray const name = m.name();
        if (m.methodType() != QMetaMethod::Slot || m.access() != QMetaMethod::Private || m.parameterCount() != 0 ||
            name == "initTestCase" || name == "cleanupTestCase" || name == "init" || name == "cleanup")
            continue;
        order.emplace_back(i, name);
    }
    auto const cost = [](QByteArray const& name) {
        auto const it = seconds.find(name);
        return it != seconds.end() ? it->second : 2;
    };
    std::vector<std::pair<int, QByteArray>> longest = order;
    std::stable_sort(longest.begin(), longest.end(),
                     [&](auto const& a, auto const& b) { return cost(a.second) > cost(b.second); });
    std::vector<int> load(size_t(total), 0);
    std::set<QByteArray> mine;
    for (auto const& c : longest) {
        size_t const least = size_t(std::min_element(load.begin(), load.end()) - load.begin());
        load[least] += cost(c.second);
        if (least == size_t(index)) mine.insert(c.second);
    }
    QStringList out;
    for (auto const& c : order) {
        if (mine.count(c.second)) out << QString::fromLatin1(c.second);
    }
    return out;
}

int main(int argc, char** argv) {
    // The secrets' fallback file, so that nothing needs a D-Bus session.
    QByteArray const secrets = QDir::tempPath().toUtf8() + "/vusk_app_flow_secrets_" +
                               QByteArray::number(QCoreApplication::applicationPid()) + ".json";
    qputenv("CAMDRALOX_SECRET_FILE", secrets);
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
    // A case broadcasts for many seconds of camera time, which a busy
    // machine stretches: more than QTest's five minutes per case.
    if (!qEnvironmentVariableIsSet("QTEST_FUNCTION_TIMEOUT")) qputenv("QTEST_FUNCTION_TIMEOUT", "840000");
    use_application_fonts();
    QApplication app(argc, argv);
    AppFlowTest test;
    QStringList arguments = app.arguments();
    // CTest runs the cases in shards where there are cores for them (the
    // same variables as the GoogleTest binaries'); cases named on the
    // command line run as asked.
    if (arguments.size() == 1) {
        arguments += flowShard(*test.metaObject(), qEnvironmentVariableIntValue("GTEST_TOTAL_SHARDS"),
                               qEnvironmentVariableIntValue("GTEST_SHARD_INDEX"));
    }
    int const status = QTest::qExec(&test, arguments);
    QFile::remove(QString::fromUtf8(secrets));
    return status;
}

#include "app_flow_qtest.moc"
