// The capture application's own command, scripts/run-app.sh, with this test
// in the program's place (VUSK_APP_PROGRAM; CTest runs the script under
// xvfb-run, in a network namespace of its own where the script's service
// port 8000 is free). Wired as the program wires itself, in the environment
// the script sets: the service that QUARLO_DEV=1 selects (the script's
// stand-in), the preferences and secrets in the run's folder, the account,
// the event and the broker's folder in VUSK_APP_*. A short event from login
// to finish on the synthetic camera and microphone; the broker's slices are
// read back. The flow's other paths are app_flow_qtest.cpp's.
#include <QApplication>
#include <QtTest>

#include <filesystem>
#include <memory>

extern "C" const char* vusk_test_data_dir();

#include "app_delegate.h"
#include "flow_window.h"
#include "json_user_defaults.h"
#include "program_capture.h"
#include "quarlo_engine.h"
#include "quarlo_keychain.h"
#include "secret_store.h"

using namespace camdralox;

class AppCommandTest : public QObject {
    Q_OBJECT

    std::shared_ptr<JsonUserDefaults> defaults_;
    std::unique_ptr<QuarloEngine> engine_;
    std::unique_ptr<ProgramCapture> capture_;
    std::unique_ptr<AppDelegate> app_;

    // What the script set up for the program.
    static QString fromScript(char const* name) { return QString::fromLocal8Bit(qgetenv(name)); }
    QMessageBox* sheet(QString const& title) { return apptest::flow_sheet(app_->window(), title); }

private slots:
    void initTestCase() {
        QCOMPARE(QGuiApplication::platformName(), QString("xcb"));
        QVERIFY2(!fromScript("VUSK_APP_USER").isEmpty(), "run it through scripts/run-app.sh (VUSK_APP_PROGRAM)");
        QCOMPARE(qgetenv("QUARLO_DEV"), QByteArray("1"));
        // The secrets in the file the script names, the preferences where
        // the program keeps them (under the script's XDG_CONFIG_HOME).
        std::shared_ptr<SecretStore> store = make_secret_store();
        QVERIFY(std::dynamic_pointer_cast<FileSecretStore>(store) != nullptr);
        QuarloKeychain::setStore(store);
        defaults_ = std::make_shared<JsonUserDefaults>();
        engine_ = std::make_unique<QuarloEngine>();
    }
    void cleanupTestCase() {
        if (capture_) capture_->stop();
        app_.reset();
        capture_.reset();
        engine_.reset();
        QuarloKeychain::setStore(nullptr);
    }

    void operatorRunsAShortEventThroughTheCommand() {
        AvCaptureOptions options;
        options.monitor = false;
        QuarloEngine* engine = engine_.get();
        capture_ = std::make_unique<ProgramCapture>(
            *engine_, defaults_, options,
            std::make_unique<apptest::FlowEventEngine>([engine] { return engine->lease(); }));
        app_ = std::make_unique<AppDelegate>(*engine_, defaults_, &capture_->session());
        capture_->attach(*app_);
        app_->launch();
        QVERIFY(QTest::qWaitForWindowExposed(&app_->window()));
        app_->window().activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&app_->window()));

        // The stand-in service knows the account the script made.
        QZLoginViewController* login = app_->loginScreen();
        apptest::flow_type_into(login->usernameField, fromScript("VUSK_APP_USER"));
        apptest::flow_type_into(login->passwordField, fromScript("VUSK_APP_API_KEY"));
        QTest::mouseClick(login->advanceButton, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(app_->controller().currentStep(), 1, 30000);

        // Its one event, picked with the mouse.
        QZEventSelectionViewController* events = app_->eventScreen();
        QTRY_COMPARE_WITH_TIMEOUT(events->eventArrayController->rowCount(), 1, 30000);
        QTableView* table = events->eventTableView;
        QRect const row = table->visualRect(events->eventArrayController->index(0, 0));
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, row.center());
        QTRY_VERIFY_WITH_TIMEOUT(events->advanceButton->isEnabled(), 20000);
        QTest::mouseClick(events->advanceButton, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(app_->controller().currentStep(), 2, 30000);

        // Setup, once the busy sheet has closed on the device lists: the
        // synthetic camera and microphone.
        QZEventSetupViewController* setup = app_->setupScreen();
        QTRY_VERIFY_WITH_TIMEOUT(setup->videoSourceDropdown->count() > 0, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!app_->busySheet()->isVisible(), 30000);
        for (auto const& [box, name] : {std::pair{setup->videoSourceDropdown, QString("Test Pattern Camera")},
                                        std::pair{setup->audioSourceDropdown, QString("Test Tone Microphone")}}) {
            QTRY_VERIFY_WITH_TIMEOUT(box->findText(name) >= 0, 30000);
            box->setCurrentIndex(box->findText(name));
        }
        QTRY_VERIFY_WITH_TIMEOUT(setup->advanceButton->isEnabled(), 20000);
        QTest::mouseClick(setup->advanceButton, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(app_->controller().currentStep(), 3, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(capture_->session().isRunning(), 60000);

        // Five seconds live (more than one window), then Finish.
        QZEventBroadcastViewController* broadcast = app_->broadcastScreen();
        QCOMPARE(broadcast->eventTitleLabel->text(), fromScript("VUSK_APP_EVENT"));
        QTRY_VERIFY_WITH_TIMEOUT(broadcast->eventTimerLabel->text() >= QString("00:00:05"), 60000);
        QTest::mouseClick(broadcast->advanceButton, Qt::LeftButton);
        QMessageBox* confirm = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((confirm = sheet("End the broadcast?")) != nullptr, 30000);
        for (QAbstractButton* b : confirm->buttons()) {
            if (b->text() == "Finish Event") b->click();
        }
        QTRY_VERIFY_WITH_TIMEOUT(sheet("Event Finished") != nullptr, 120000);
        QVERIFY(!capture_->session().isRunning());
        sheet("Event Finished")->buttons().first()->click();
        QTRY_COMPARE_WITH_TIMEOUT(app_->controller().currentStep(), 1, 30000);

        // The script's broker holds the event's slices, whole.
        std::vector<std::string> folders;
        for (auto const& e : std::filesystem::directory_iterator(fromScript("VUSK_APP_SLICES").toStdString())) {
            if (e.is_directory()) folders.push_back(e.path().string());
        }
        QCOMPARE(folders.size(), size_t(1));
        slicecheck::CheckOptions check;
        check.probe = false;
        slicecheck::FolderReport const report = slicecheck::check_folder(folders[0], check);
        QVERIFY2(report.slices >= 2, apptest::flow_report_text(report).constData());
        QVERIFY2(apptest::flow_problems_before_the_tail(report).empty(), apptest::flow_report_text(report).constData());
    }
};

int main(int argc, char** argv) {
    use_application_fonts();
    QApplication app(argc, argv);
    AppCommandTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "app_command_qtest.moc"
