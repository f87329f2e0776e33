// The Qt program on the offscreen platform against the local stand-in of
// the content-management service: launch, login and its failures, logout,
// the quit rule, the window's minimum size and a refresh that loses the
// service.
#include <QApplication>
#include <QMessageBox>
#include <QScreen>
#include <QPushButton>
#include <QtTest>

#include <signal.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <memory>

extern "C" const char* vusk_test_data_dir();

#include "api/quarlo_login.h"
#include "app/json_text.h"
#include "app_delegate.h"
#include "app_log.h"
#include "json_user_defaults.h"
#include "quarlo_engine.h"
#include "quarlo_keychain.h"
#include "quit_signals.h"
#include "secret_store.h"
#include "support/cms_mock_server.h"
#include "support/scratch_dir.h"

using namespace camdralox;

// One object serves all the tests, so a value left in these fields would be seen by the next test
// unless init() or cleanup() replaces it.
class AppDelegateTest : public QObject {
    Q_OBJECT

    std::unique_ptr<quarlo_test::ScratchDir> dir_;
    std::unique_ptr<cmstest::CmsMock> cms_;
    std::shared_ptr<JsonUserDefaults> defaults_;
    std::unique_ptr<QuarloEngine> engine_;
    // Built on *engine_, so it has to go first: cleanup() resets it before the engine, and the
    // declaration order gives the same result if the object is destroyed without cleanup().
    std::unique_ptr<AppDelegate> app_;
    std::string previousUrl_;
    std::vector<std::string> logged_;
    // Guards logged_, because the sink runs on whichever thread writes the log line while the test
    // reads on the main thread.
    std::mutex logMutex_;
    LogSink previousSink_;

    void launch() {
        app_ = std::make_unique<AppDelegate>(*engine_, defaults_);
        app_->launch();
    }
    // Looks a sheet up by its object name, not its window title, among all the descendants of the
    // main window. Hidden boxes are skipped, so a sheet that was dismissed but not yet deleted
    // counts as gone; the result is null when none is showing.
    QMessageBox* sheet(QString const& title) {
        for (auto* box : app_->window().findChildren<QMessageBox*>()) {
            if (box->objectName() == title && box->isVisible()) return box;
        }
        return nullptr;
    }
    // Answers with the sheet's first button and waits until the sheet is gone, so a later sheet of
    // the same name cannot be mistaken for this one. A failed check returns from this helper only;
    // the calling test is marked as failed but runs on.
    void dismiss(QString const& title) {
        QMessageBox* box = sheet(title);
        QVERIFY(box != nullptr);
        box->buttons().first()->click();
        QTRY_VERIFY(sheet(title) == nullptr);
    }
    // Matches any part of any line captured since init(), so a negative check covers the whole
    // test so far and not just the last step.
    bool loggedLine(std::string const& part) {
        std::lock_guard<std::mutex> g(logMutex_);
        for (auto const& l : logged_) {
            if (l.find(part) != std::string::npos) return true;
        }
        return false;
    }
    // Only starts the login: the answer comes later through the event loop, so the caller waits
    // for step 1 or for the failure sheet. Setting the text replaces whatever the fields held from
    // an earlier try.
    void login(QString const& user, QString const& key) {
        app_->loginScreen()->usernameField->setText(user);
        app_->loginScreen()->passwordField->setText(key);
        app_->loginScreen()->advanceButton->click();
    }
    // Builds a scripted answer for the mock: status, body and how long to hold it back. With count
    // 2 the body lists ev0 "Event 0" and ev1 "Event 1", both in state "pre", so a row number in
    // the table equals the number in the id.
    static Json::Value eventsReply(int count, int delayMs = 0) {
        Json::Value body;
        body["error"] = 0;
        // Set explicitly so that a count of 0 still sends an empty array; without it the member
        // would be null, which is a different answer from "no events".
        body["events"] = Json::Value(Json::arrayValue);
        for (int i = 0; i < count; ++i) {
            Json::Value e;
            e["id"] = "ev" + std::to_string(i);
            e["desc"] = "Event " + std::to_string(i);
            e["state"] = "pre";
            body["events"].append(e);
        }
        Json::Value reply;
        reply["status"] = 200;
        reply["body"] = body;
        reply["delay_ms"] = delayMs;
        return reply;
    }

private slots:
    // The mock must be listening before its address is handed out, and the store and preferences
    // must point into the scratch folder before any application exists, so no test reads or writes
    // the user's own files.
    void init() {
        dir_ = std::make_unique<quarlo_test::ScratchDir>("vusk_app_qt");
        cms_ = std::make_unique<cmstest::CmsMock>(cmstest::kReusedPeer);
        QVERIFY(cms_->ready());
        // The setter returns the address it replaces; cleanup() needs that value even when a test
        // has switched the address again in the meantime.
        previousUrl_ = quarlo::capi::set_service_base_url(cms_->base_url());
        QuarloKeychain::setStore(std::make_shared<FileSecretStore>(dir_->path("secrets/secrets.json")));
        defaults_ = std::make_shared<JsonUserDefaults>(dir_->path("config/CameraDralox/preferences.json"));
        engine_ = std::make_unique<QuarloEngine>();
        logged_.clear();
        // The sink captures this object, so it must be taken out again before the object ends.
        // Clearing logged_ just above needs no lock because nothing writes to it until this call.
        previousSink_ = set_log_sink([this](int, std::string const& line) {
            std::lock_guard<std::mutex> g(logMutex_);
            logged_.push_back(line);
        });
    }
    // Undoes init() roughly backwards: the application goes before the engine it uses, the sink
    // stays until both are gone so that their last lines are still caught, and the folder goes
    // last because the files in use lie in it.
    void cleanup() {
        app_.reset();
        engine_.reset();
        set_log_sink(previousSink_);
        QuarloKeychain::setStore(nullptr);
        quarlo::capi::set_service_base_url(previousUrl_);
        cms_.reset();
        dir_.reset();
    }

    void launchShowsLoginWithoutHeaderAndNoPasswordKey() {
        defaults_->set(kPrefsPassword, "left by an old version");
        defaults_->set(kPrefsUsername, "kept");
        // Writes the seeded values to disk, so the old password exists both in memory and in the
        // file when the application starts.
        QVERIFY(defaults_->synchronize());
        launch();
        QCOMPARE(app_->controller().currentStep(), 0);
        QVERIFY(app_->loginScreen() != nullptr && app_->loginScreen()->isVisible());
        QVERIFY(!app_->header().isVisible());
        QVERIFY(!defaults_->value(kPrefsPassword).has_value());
        // A second reader of the same file shows that the removal reached the disk; checking
        // defaults_ alone would only prove that the value left memory.
        JsonUserDefaults reread(defaults_->path());
        QVERIFY(!reread.value(kPrefsPassword).has_value());
        QCOMPARE(QString::fromStdString(reread.string(kPrefsUsername)), QString("kept"));
    }

    void emptyTrimmedPasswordNeverCallsTheEngine() {
        launch();
        // Drops whatever the launch itself may have requested, so the empty list checked below
        // speaks for the login attempt alone.
        QVERIFY(cms_->clear_requests());
        // The key is only blanks and a tab, so nothing remains after trimming, and the attempt has
        // to fail without a request to the service.
        login("u", "  \t ");
        QTRY_VERIFY_WITH_TIMEOUT(sheet("Login Failed") != nullptr, 20000);
        QCOMPARE(sheet("Login Failed")->text(), QString("Authentication Failed, please try again."));
        QVERIFY(cms_->paths().empty());
        QVERIFY(app_->loginScreen()->lastFailure["error"].asBool());
        QVERIFY(!app_->controller().loggedIn());
        QVERIFY(app_->loginScreen()->advanceButton->isEnabled());  // ready for another try
        QVERIFY(app_->loginScreen()->loginProgress->isHidden());
        dismiss("Login Failed");
    }

    void rememberToggleStoresTheTypedPasswordAndLoginTheTrimmedOne() {
        QVERIFY(cms_->set_default("camdralox/events/", eventsReply(0)));
        launch();
        QZLoginViewController* screen = app_->loginScreen();
        screen->usernameField->setText("u");
        screen->passwordField->setText("  k \t");
        screen->rememberMeToggle->click();
        // The toggle alone stores the text exactly as typed, blanks included; the trimmed form
        // replaces it only once the login has gone through, as the second look at the store shows.
        QCOMPARE(QString::fromStdString(QuarloKeychain::GetPassword(kAppName).value_or("<none>")), QString("  k \t"));
        screen->advanceButton->click();
        QTRY_COMPARE_WITH_TIMEOUT(app_->controller().currentStep(), 1, 20000);
        QCOMPARE(QString::fromStdString(QuarloKeychain::GetPassword(kAppName).value_or("<none>")), QString("k"));
        QVERIFY(screen->loginProgress->isHidden());
        // Shown again after a logout, the screen refills from storage.
        app_->userMenu().actions().first()->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(app_->controller().currentStep(), 0, 20000);
        // The field held the untrimmed text before the login, so the trimmed key here can only
        // have come from the store.
        QCOMPARE(screen->passwordField->text(), QString("k"));
        QCOMPARE(screen->usernameField->text(), QString("u"));
        QVERIFY(screen->advanceButton->isEnabled());
    }

    void refusedKeyAndFailedServiceSayWhichItWas() {
        launch();
        login("u", "wrong");
        QTRY_VERIFY_WITH_TIMEOUT(sheet("Login Failed") != nullptr, 20000);
        QCOMPARE(QString::fromStdString(app_->loginScreen()->lastFailure["code"].asString()), QString("auth"));
        QCOMPARE(sheet("Login Failed")->text(), QString("Authentication Failed, please try again."));
        dismiss("Login Failed");
        QVERIFY(loggedLine("Login Failure:\n"));
        // The rejected key is itself the text searched for, so this covers each line logged during
        // the attempt, including the dump of the failure.
        QVERIFY(!loggedLine("wrong"));

        // The service fails (HTTP 500), then nothing listens on port 1 of the
        // loopback: the operator is told the service failed, not the key.
        Json::Value failing;
        failing["status"] = 500;
        failing["body"] = "Internal Server Error";
        QVERIFY(cms_->script("dralox/draloxlogin", failing));
        for (char const* base : {"", "http://127.0.0.1:1/services/"}) {
            if (*base != '\0') quarlo::capi::set_service_base_url(base);
            // Clears the result of the previous attempt; otherwise the second turn of the loop
            // could pass on the "conn" code left behind by the first.
            app_->loginScreen()->lastFailure = Json::Value();
            login("u", "k");
            QTRY_VERIFY_WITH_TIMEOUT(sheet("Login Failed") != nullptr, 30000);
            QCOMPARE(QString::fromStdString(app_->loginScreen()->lastFailure["code"].asString()), QString("conn"));
            QVERIFY2(sheet("Login Failed")->text().startsWith("The service could not log you in"),
                     qPrintable(sheet("Login Failed")->text()));
            dismiss("Login Failed");
            QCOMPARE(app_->controller().currentStep(), 0);
        }
    }

    void loginShowsTheUserAndLogoutHidesIt() {
        QVERIFY(cms_->set_default("camdralox/events/", eventsReply(0)));
        launch();
        login("u", "k");
        QTRY_COMPARE_WITH_TIMEOUT(app_->controller().currentStep(), 1, 20000);
        QVERIFY(app_->header().isVisible());
        QCOMPARE(app_->header().loggedInUser(), QString("u"));
        QVERIFY(app_->eventScreen()->refreshTimer.isActive());  // the screen refreshes while shown
        QVERIFY(sheet("Login Failed") == nullptr);
        // The key never reaches the preferences file.
        std::ifstream in(defaults_->path());
        // Reads the whole file and looks for the key with its quotation marks, as JSON would write
        // a string value. A bare letter k would also match inside ordinary names.
        std::string const text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        QVERIFY(text.find("\"k\"") == std::string::npos);

        app_->userMenu().actions().first()->trigger();  // "Log Out"
        QTRY_COMPARE_WITH_TIMEOUT(app_->controller().currentStep(), 0, 20000);
        QVERIFY(!app_->header().isVisible());
        QVERIFY(app_->controller().loggedInUser().empty());
        QVERIFY(!app_->controller().loggedIn());
        QVERIFY(!app_->eventScreen()->refreshTimer.isActive());
    }

    void pickingAListedEventLeadsToSetup() {
        Json::Value reply = eventsReply(2);
        Json::Value broken;
        broken["id"] = 7;  // not a text: left out with the log line
        broken["desc"] = "Broken";
        broken["state"] = "pre";
        // The reply now carries three entries but only two usable ones, so the row count of 2
        // below proves that one bad entry does not cost the operator the rest of the list.
        reply["body"]["events"].append(broken);
        QVERIFY(cms_->set_default("camdralox/events/", reply));
        launch();
        login("u", "k");
        QTRY_COMPARE_WITH_TIMEOUT(app_->controller().currentStep(), 1, 20000);
        QZEventSelectionViewController* screen = app_->eventScreen();
        QTRY_COMPARE_WITH_TIMEOUT(screen->eventArrayController->rowCount(), 2, 20000);
        QVERIFY(loggedLine("unable to add event... probably a problem with incompatable types."));
        QVERIFY(!screen->advanceButton->isEnabled());
        // Rows count from 0, so this picks the second event, and the id checked after the click is
        // ev1. Without a selected row the button stays disabled.
        screen->eventTableView->selectRow(1);
        QVERIFY(screen->advanceButton->isEnabled());
        screen->advanceButton->click();
        // Checked without waiting: the step has to change within the click itself.
        QCOMPARE(app_->controller().currentStep(), 2);
        QCOMPARE(QString::fromStdString(app_->controller().selectedEvent().eventID), QString("ev1"));
        QVERIFY(!screen->refreshTimer.isActive());  // left: no more refreshes
    }

    void refusedSecretStoreShowsASheetAndKeepsThePreferences() {
        // The secret folder's place is taken by a file: every save fails.
        std::ofstream(dir_->path("blocked")) << "x";
        QuarloKeychain::setStore(std::make_shared<FileSecretStore>(dir_->path("blocked/secrets.json")));
        launch();
        app_->loginScreen()->usernameField->setText("op");
        app_->loginScreen()->passwordField->setText("typed-key");
        // This click saves the user name, the remember flag and the password. Only the password
        // goes to the blocked store, so the other two must still reach the preferences file, which
        // is read back at the end.
        app_->loginScreen()->rememberMeToggle->click();
        QTRY_VERIFY_WITH_TIMEOUT(sheet("Keychain Error") != nullptr, 20000);
        QString const message = sheet("Keychain Error")->text();
        QVERIFY2(message.startsWith("Keychain Error ADDING password: "), qPrintable(message));
        // The error text is shown on screen, so it must not repeat the key whose saving failed;
        // the log is held to the same rule.
        QVERIFY(!message.contains("typed-key"));
        QVERIFY(!loggedLine("typed-key"));
        dismiss("Keychain Error");
        JsonUserDefaults reread(defaults_->path());
        QCOMPARE(QString::fromStdString(reread.string(kPrefsUsername)), QString("op"));
        QVERIFY(reread.boolean(kPrefsRememberMe));
    }

    void platformQueuesAndDelayedCalls() {
        // Work on the operation queue runs off the main thread and comes back.
        Tasks tasks;
        QThread* const mainThread = QThread::currentThread();
        // Atomic because the worker thread writes it while the main thread reads it. The variable
        // for the way back can be a plain pointer, since it is both written and read on the main
        // thread.
        std::atomic<QThread*> worker{nullptr};
        QThread* back = nullptr;
        tasks.run([&] {
            worker = QThread::currentThread();
            run_on_main([&] { back = QThread::currentThread(); });
        });
        // Waiting here also turns the event loop, without which the call posted to the main thread
        // would not run. It also keeps the locals that the lambdas refer to alive until both have
        // run.
        QTRY_VERIFY_WITH_TIMEOUT(back != nullptr, 20000);
        QVERIFY(worker.load() != mainThread);
        QCOMPARE(back, mainThread);

        // Named single-shot calls: rescheduling replaces, cancelling drops.
        DelayedCalls calls;
        std::vector<std::string> ran;
        // Of the four calls, the first "a" is replaced by the second and "b" is cancelled before
        // it fires, so exactly a2 and c are left and the expected size is 2.
        calls.schedule("a", 10, [&] { ran.push_back("a1"); });
        calls.schedule("a", 10, [&] { ran.push_back("a2"); });
        calls.schedule("b", 10, [&] { ran.push_back("b"); });
        calls.schedule("c", 10, [&] { ran.push_back("c"); });
        calls.cancel("b");
        QVERIFY(calls.pending("a") && !calls.pending("b"));
        QTRY_COMPARE_WITH_TIMEOUT(ran.size(), size_t(2), 20000);
        // Five times the 10 ms delay, which gives a call that should have been replaced or
        // cancelled time to show itself before the list is compared.
        QTest::qWait(50);
        // Both remaining calls have the same delay and their order is not part of the rule, so it
        // is evened out before the comparison.
        std::sort(ran.begin(), ran.end());
        QCOMPARE(ran, (std::vector<std::string>{"a2", "c"}));
        QVERIFY(!calls.pending("a") && !calls.pending("c"));

        // A page that cannot be opened only writes the log line.
        open_url(QString());
        QVERIFY(loggedLine("Failed to open url: "));
        QCOMPARE(L("Pre-Event"), QString("Pre-Event"));
    }

    void mainCallsPostedByAClosedControllerAreDropped() {
        launch();
        app_->controller().displayViewForStep(1);
        // Leaves work posted to the main thread, and the application is destroyed before the event
        // loop gets a turn. The processEvents() call that follows is where a call still bound to
        // the dead controller would run.
        app_->eventsLoaded({QZEvent()});
        app_.reset();
        QApplication::processEvents();  // under AddressSanitizer: no use after free
        QVERIFY(!app_);
    }

    void stepsFromLoginToFinishWithTheStandInSession() {
        QVERIFY(cms_->set_default("camdralox/events/", eventsReply(1)));
        // Built by hand instead of through launch(), because the session needs its synthetic
        // device lists before the application starts.
        app_ = std::make_unique<AppDelegate>(*engine_, defaults_);
        app_->session().setCaptureInfo(synthetic_capture_info());
        app_->launch();
        login("u", "k");
        QTRY_COMPARE_WITH_TIMEOUT(app_->controller().currentStep(), 1, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(app_->eventScreen()->eventArrayController->rowCount(), 1, 20000);
        app_->eventScreen()->eventTableView->selectRow(0);
        app_->eventScreen()->advanceButton->click();
        QTRY_COMPARE_WITH_TIMEOUT(app_->controller().currentStep(), 2, 20000);

        // The setup screen asks for the lists behind the busy sheet.
        QZEventSetupViewController* setup = app_->setupScreen();
        // The header counts from the event list and has no entry for the login, so controller step
        // 2 is header index 1. The click on header step 0 further down therefore leads to
        // controller step 1.
        QCOMPARE(app_->header().activeStepIndex(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(setup->videoSourceDropdown->count(), 1, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!app_->busySheet()->isVisible(), 20000);
        QCOMPARE(setup->advanceButton->text(), QString("Begin Event"));
        QVERIFY(!setup->advanceButton->isEnabled());
        setup->videoSourceDropdown->setCurrentIndex(0);
        setup->audioSourceDropdown->setCurrentIndex(0);
        QVERIFY(setup->advanceButton->isEnabled());
        // The session keeps each settings object it was given, so the last one reflects both
        // choices just made in the dropdowns.
        Json::Value const last = app_->session().settings().back();
        QCOMPARE(QString::fromStdString(last["videoDevice"].asString()), QString("synthetic:camera"));
        QCOMPARE(QString::fromStdString(last["audioDevice"].asString()), QString("synthetic:tone"));

        // The 0.05 s timer hands the session's levels to the screen's meter.
        app_->session().setAudioLevels({0.5, 0.91});
        // Compares single bars of the meter with the levels set above: 0.5 on the left lights bar
        // 10 but not 11, and 0.91 on the right lights bars 17 to 19 in the warning colour but not
        // 20. Checking the bar just past the end catches a level that reads too high.
        auto const lit = [](QZViewController* screen, MeterBarColor left10, MeterBarColor right17) {
            MeterState const& s = screen->audioLevelView->state();
            return s.left[10] == left10 && s.left[11] == MeterBarColor::Idle && s.right[17] == right17 &&
                   s.right[19] == right17 && s.right[20] == MeterBarColor::Idle;
        };
        QTRY_VERIFY_WITH_TIMEOUT(lit(setup, MeterBarColor::Good, MeterBarColor::Warn), 20000);
        app_->session().setAudioLevels({});  // no audio: the meter keeps what it shows
        // Long enough for several ticks of the 0.05 s timer, so a meter that wrongly cleared
        // itself on missing levels would have done so by now.
        QTest::qWait(200);
        QVERIFY(lit(setup, MeterBarColor::Good, MeterBarColor::Warn));

        // Back through the header and forward again: the choice is kept.
        QTest::mouseClick(app_->header().steps()[0], Qt::LeftButton, {}, QPoint(10, 15));
        QTRY_COMPARE_WITH_TIMEOUT(app_->controller().currentStep(), 1, 20000);
        // The row is picked again after coming back to the list, since the advance button needs a
        // selection.
        app_->eventScreen()->eventTableView->selectRow(0);
        app_->eventScreen()->advanceButton->click();
        QTRY_COMPARE_WITH_TIMEOUT(app_->controller().currentStep(), 2, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!app_->busySheet()->isVisible(), 20000);
        QCOMPARE(setup->videoSourceDropdown->currentIndex(), 0);

        setup->advanceButton->click();
        QTRY_COMPARE_WITH_TIMEOUT(app_->controller().currentStep(), 3, 20000);
        QVERIFY(app_->session().isRunning());
        QZEventBroadcastViewController* broadcast = app_->broadcastScreen();
        QCOMPARE(broadcast->eventTitleLabel->text(), QString("Event 0"));
        app_->session().setAudioLevels({0.0, 0.0});
        QTRY_VERIFY_WITH_TIMEOUT(lit(broadcast, MeterBarColor::Idle, MeterBarColor::Idle), 20000);
        // 3725 seconds are 3600 + 120 + 5, which the label has to show as 01:02:05.
        app_->session().secondsCaptured = 3725;
        QTRY_COMPARE_WITH_TIMEOUT(broadcast->eventTimerLabel->text(), QString("01:02:05"), 20000);

        QTest::keyClicks(broadcast->adMinuteTextField, "1");
        QTest::keyClicks(broadcast->adSecondTextField, "5");
        broadcast->beginAdButton->click();
        // One minute and five seconds typed into two fields must reach the session as a single
        // break of 65 seconds.
        QCOMPARE(app_->session().adBreaks, std::vector<int64_t>{65});
        broadcast->endAdButton->click();
        QCOMPARE(app_->session().adBreaksEnded, 1);

        // Finish: deaf in the first seconds, then asked to confirm, the
        // harmless answer the default.
        broadcast->advanceButton->click();
        QVERIFY(app_->session().isRunning());
        QCOMPARE(broadcast->advanceButton->text(), QString("Finish Event"));
        QVERIFY(sheet("End the broadcast?") == nullptr);
        // Waits out the full guard time counted from now. The broadcast screen has already been up
        // for a while, so the guard is over when the next click comes.
        QTest::qWait(int(kFinishGuardMs));
        broadcast->advanceButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(sheet("End the broadcast?") != nullptr, 20000);
        QMessageBox* confirm = sheet("End the broadcast?");
        QCOMPARE(confirm->defaultButton()->text(), QString("Keep Broadcasting"));
        QCOMPARE(broadcast->advanceButton->text(), QString("Finish Event"));
        QVERIFY(app_->session().isRunning());
        // Picks the button by its text, because the order of a message box's buttons depends on
        // the platform style.
        for (QAbstractButton* b : confirm->buttons()) {
            if (b->text() == "Finish Event") b->click();
        }
        // Needs no wait: the session stops within the click. The button text and the refused
        // logout below then show the state in which the finish is still being completed.
        QVERIFY(!app_->session().isRunning());
        QCOMPARE(broadcast->advanceButton->text(), QString("Finishing Event..."));
        QVERIFY(!app_->controller().canLogout());
    }

    void sheetsCarryTheIconOfTheirNews() {
        launch();
        app_->controller().eventEnded("", "");
        QTRY_VERIFY_WITH_TIMEOUT(sheet("Event Finished") != nullptr, 20000);
        QCOMPARE(sheet("Event Finished")->icon(), QMessageBox::Information);
        dismiss("Event Finished");
        // The failure text in the first argument turns the same call into bad news, which changes
        // both the sheet's name and its icon.
        app_->controller().eventEnded("Upload failed", "");
        QTRY_VERIFY_WITH_TIMEOUT(sheet("Event Not Completed") != nullptr, 20000);
        QCOMPARE(sheet("Event Not Completed")->icon(), QMessageBox::Warning);
        dismiss("Event Not Completed");
    }

    void busyAndErrorSheetsFromAnyThread() {
        launch();
        std::thread other([this] {
            app_->showBusyMessage("Starting the event…");
            app_->showErrorMsg("<b>%s%n</b> not started");
        });
        // The main thread blocks here, so the two calls above may only post their work. If either
        // waited for the main thread to show its sheet, the test would hang at this point.
        other.join();
        QTRY_VERIFY_WITH_TIMEOUT(app_->busySheet() != nullptr && app_->busySheet()->isVisible(), 20000);
        QCOMPARE(app_->busySheet()->text(), QString("Starting the event…"));
        QTRY_VERIFY_WITH_TIMEOUT(sheet("Error") != nullptr, 20000);
        QCOMPARE(sheet("Error")->text(), QString("<b>%s%n</b> not started"));  // shown unchanged
        // The text holds both markup and format specifiers; plain text keeps the tags visible, and
        // the comparison above shows that the specifiers were not expanded.
        QCOMPARE(sheet("Error")->textFormat(), Qt::PlainText);
        dismiss("Error");
        app_->hideBusyMessage();
        QTRY_VERIFY_WITH_TIMEOUT(!app_->busySheet()->isVisible(), 20000);
    }

    // A finish that waits long offers "Stop Waiting" on its busy sheet; only
    // a click on it stops the wait: neither Escape nor a close of the
    // sheet's window does (the harmless answer is to keep waiting). A sheet
    // with buttons, closed without one, gives its harmless answer.
    void stopWaitingOnlyByItsButtonAndClosedSheetsAnswer() {
        launch();
        app_->offerStopWaiting();  // no busy sheet: nothing to offer on
        app_->showBusyMessage("Please wait while capture completes...");
        QTRY_VERIFY_WITH_TIMEOUT(app_->busySheet() != nullptr && app_->busySheet()->isVisible(), 20000);
        QVERIFY(!app_->stopWaitingButton()->isVisible());
        app_->offerStopWaiting();
        QTRY_VERIFY_WITH_TIMEOUT(app_->stopWaitingButton()->isVisible(), 20000);
        QTest::keyClick(app_->busySheet(), Qt::Key_Escape);
        // Return is tried as well as Escape, so the offer must not be the sheet's default button
        // either. The counter below stays at 0 through all three attempts.
        QTest::keyClick(app_->busySheet(), Qt::Key_Return);
        app_->busySheet()->close();
        QVERIFY(app_->busySheet()->isVisible());
        QCOMPARE(app_->session().stopWaitingAsked, 0);
        app_->stopWaitingButton()->click();
        QCOMPARE(app_->session().stopWaitingAsked, 1);
        // The button goes dead after its one click, so the session cannot be asked a second time
        // for the same wait.
        QVERIFY(!app_->stopWaitingButton()->isEnabled());
        app_->hideBusyMessage();
        QTRY_VERIFY_WITH_TIMEOUT(!app_->busySheet()->isVisible(), 20000);
        // The next busy sheet starts without the offer.
        app_->showBusyMessage("Please wait while capture starts...");
        QTRY_VERIFY_WITH_TIMEOUT(app_->busySheet()->isVisible(), 20000);
        QVERIFY(!app_->stopWaitingButton()->isVisible());
        app_->hideBusyMessage();

        // The finished sheet closed without its button: back to the list.
        app_->controller().eventEnded("", "");
        QTRY_VERIFY_WITH_TIMEOUT(sheet("Event Finished") != nullptr, 20000);
        // Closing has to do the same as pressing the button, namely lead back to step 1; otherwise
        // the operator would be left on a screen whose event is over.
        sheet("Event Finished")->close();
        QTRY_VERIFY(sheet("Event Finished") == nullptr);
        QCOMPARE(app_->controller().currentStep(), 1);
    }

    void quittingDuringCaptureShowsOops() {
        launch();
        app_->session().setRunning(true);
        // close() returns false when the window refuses, and the refusal has to come at once,
        // while the sheet explaining it may appear later.
        QVERIFY(!app_->window().close());
        QVERIFY(app_->window().isVisible());
        QTRY_VERIFY(sheet("Oops!") != nullptr);
        dismiss("Oops!");  // "Return to event": the quit is cancelled
        QVERIFY(app_->window().isVisible());
        QVERIFY(!app_->quitAnswered());
        app_->session().setRunning(false);
        QVERIFY(app_->window().close());
        QVERIFY(app_->quitAnswered());
    }

    void quitSignalsReachTheMainThreadAndAreRestored() {
        // Static because a signal handler is a plain function: its lambda cannot capture anything,
        // so it can only reach objects of static storage. Atomic because a handler may interrupt
        // the code that reads the count.
        static std::atomic<int> earlierHandlerCalls{0};
        struct sigaction earlier = {}, saved = {};
        earlier.sa_handler = [](int) { ++earlierHandlerCalls; };
        sigemptyset(&earlier.sa_mask);
        QCOMPARE(sigaction(SIGHUP, &earlier, &saved), 0);
        {
            // Declared before the QuitSignals object so that it outlives it, as the callback
            // writes into this list by reference.
            std::vector<int> got;
            QuitSignals quit([&got](int signal) { got.push_back(signal); });
            // The three signals are raised only while QuitSignals is in place, since SIGTERM and
            // SIGINT would by default end the test program. They arrive through the event loop, in
            // the order raised.
            QCOMPARE(::raise(SIGHUP), 0);
            QCOMPARE(::raise(SIGTERM), 0);
            QCOMPARE(::raise(SIGINT), 0);
            QTRY_COMPARE_WITH_TIMEOUT(got.size(), size_t(3), 20000);
            QCOMPARE(got, (std::vector<int>{SIGHUP, SIGTERM, SIGINT}));
            QCOMPARE(earlierHandlerCalls.load(), 0);
        }
        // The block has ended, so the handler installed at the top must be back: this signal
        // raises its count from 0 to 1, and the list is no longer involved.
        QCOMPARE(::raise(SIGHUP), 0);
        QCOMPARE(earlierHandlerCalls.load(), 1);
        // Puts back the handling found at the start, so that later tests do not run with this
        // test's counter installed.
        sigaction(SIGHUP, &saved, nullptr);
    }

    void windowStaysAtLeast560By420() {
        launch();
        app_->window().resize(100, 100);
        QApplication::processEvents();
        QVERIFY(app_->window().width() >= 560);
        QVERIFY(app_->window().height() >= 420);
        QCOMPARE(app_->window().minimumSize(), QSize(560, 420));
    }

    // The expected sizes keep 4 to 3. For the first three the width holds and the height follows:
    // 700 gives 525, 652 gives 489 and 600 gives 450. In the last, the asked height of 100 is
    // below the minimum, so 420 holds and the width follows with 560.
    void windowKeepsItsAspectRatioWhileResized() {
        launch();
        QCOMPARE(app_->window().size(), QSize(640, 480));
        // Sizes that fit the screen (the offscreen platform's is 800 by 600).
        for (auto [asked, kept] : {std::pair{QSize(700, 500), QSize(700, 525)}, {QSize(652, 525), QSize(652, 489)},
                                   {QSize(600, 480), QSize(600, 450)}, {QSize(620, 100), QSize(560, 420)}}) {
            app_->window().resize(asked);
            QTRY_COMPARE_WITH_TIMEOUT(app_->window().size(), kept, 5000);
        }
        // A size larger than the screen: the window stays within it, at the
        // ratio.
        QSize const room = app_->window().screen()->availableGeometry().size();
        app_->window().resize(2000, 500);
        // The correction comes after the resize, so the test waits for the asked width to be given
        // up before it measures.
        QTRY_VERIFY_WITH_TIMEOUT(app_->window().width() != 2000, 5000);
        QVERIFY2(app_->window().width() <= room.width() && app_->window().height() <= room.height(),
                 qPrintable(QString("%1x%2").arg(app_->window().width()).arg(app_->window().height())));
        // Width and height are whole pixels, so the ratio can only be met approximately; two
        // pixels are allowed for rounding.
        QVERIFY(std::abs(app_->window().width() - app_->window().height() * kWindowAspectRatio) <= 2.0);
    }

    void engineAnswersWhileTheServiceHoldsACall() {
        // The refresh on the main thread asks loggedIn() while the event
        // list's call waits for the service: it must not wait for that call.
        // A mock of this test alone holds every answer back past the call's
        // 4 s time-out.
        cmstest::CmsMock own;
        QVERIFY(own.ready());
        quarlo::capi::set_service_base_url(own.base_url());
        QCOMPARE(engine_->open("u", "k"), 0);
        // The 8 s delay is twice the call's time-out, so the call ends by timing out and not by an
        // answer that happens to arrive in time.
        QVERIFY(own.set_default("camdralox/events/", eventsReply(1, 8000)));
        std::atomic<bool> done{false};
        QElapsedTimer sinceCall;
        // Started before the thread, so the time measured after the logout cannot come out shorter
        // than the call itself because of a slow thread start.
        sinceCall.start();
        std::thread call([&] {
            Json::Value reply;
            std::string failure;
            engine_->events(reply, failure);
            done = true;
        });
        // A failed check returns from the test early, and destroying a thread that is still
        // joinable ends the whole program. This guard joins on each way out, while the locals used
        // by the thread, declared earlier, still exist.
        struct Join {
            std::thread& t;
            ~Join() {
                if (t.joinable()) t.join();
            }
        } join{call};
        // For two seconds of the call (which cannot end before its 4 s),
        // each question is answered at once.
        QElapsedTimer span;
        span.start();
        qint64 longest = 0;
        while (span.elapsed() < 2000) {
            QElapsedTimer one;
            one.start();
            QVERIFY(engine_->loggedIn());
            // The lease is a temporary that is given up at the end of the statement, so these
            // repeated questions do not hold back the logout below.
            QVERIFY(engine_->lease());
            longest = std::max(longest, one.elapsed());
            QTest::qWait(20);
        }
        // A question that waited for the call would take most of its 4 s, so a limit of one second
        // tells the two apart and still leaves room for a slow machine.
        QVERIFY2(longest < 1000, qPrintable(QString::number(longest)));
        QVERIFY(!done.load());
        // A logout waits for the call (its lease lasts to the end of the call,
        // error path included), then the login is gone. The thread marks its
        // end only after the call has returned, so the flag is read after the
        // join: the call cannot end before its 4 s time-out, so a logout that
        // returns earlier did not wait.
        engine_->close();
        qint64 const waited = sinceCall.elapsed();
        // The call lasts at least 4000 ms; the 100 ms allowed below that cover the coarseness of
        // the clocks.
        QVERIFY2(waited >= 3900, qPrintable(QString::number(waited)));
        QVERIFY(!engine_->loggedIn());
        QVERIFY(!engine_->lease());
        call.join();
        QVERIFY(done.load());
    }

    void serviceLostMidRefreshKeepsTheList() {
        // A mock of this test alone, stopped while it holds a reply back.
        auto own = std::make_unique<cmstest::CmsMock>();
        QVERIFY(own->ready());
        quarlo::capi::set_service_base_url(own->base_url());
        QVERIFY(own->set_default("camdralox/events/", eventsReply(2)));
        launch();
        login("u", "k");
        QTRY_COMPARE_WITH_TIMEOUT(app_->controller().currentStep(), 1, 20000);
        app_->controller().refreshCMSStuff();
        QTRY_COMPARE_WITH_TIMEOUT(app_->eventScreen()->eventArrayController->rowCount(), 2, 20000);

        // The reply held back would list five events, so a table that still has two rows at the
        // end shows that nothing of it was taken over.
        QVERIFY(own->script("camdralox/events/", eventsReply(5, 3000)));
        app_->controller().refreshCMSStuff();
        QTRY_VERIFY_WITH_TIMEOUT(own->paths().size() >= 3 && own->paths().back() == "camdralox/events/", 20000);
        own.reset();
        QTRY_VERIFY_WITH_TIMEOUT(loggedLine("the event list could not be read"), 30000);
        // First the background work has to end, then the calls it posted to the main thread have
        // to run. Reading the row count before both would test the list too early.
        app_->tasks().waitForDone();
        QApplication::processEvents();
        QCOMPARE(app_->eventScreen()->eventArrayController->rowCount(), 2);
        QCOMPARE(app_->controller().currentStep(), 1);
        // The operator is told, and the spinner does not turn for ever.
        QZEventSelectionViewController* events = app_->eventScreen();
        QTRY_VERIFY_WITH_TIMEOUT(events->refreshFailureLabel->isVisible(), 20000);
        QVERIFY2(events->refreshFailureLabel->text().contains("Unable to connect to server"),
                 qPrintable(events->refreshFailureLabel->text()));
        QTRY_VERIFY_WITH_TIMEOUT(!events->loadingOverlay->progressIndicator->isAnimating(), 20000);
    }

    void refreshFailuresSayWhatFailed() {
        // Through the real engine: what the service did, not "Unable to
        // connect"; the next good answer clears it.
        QVERIFY(cms_->set_default("camdralox/events/", eventsReply(1)));
        launch();
        login("u", "k");
        QTRY_COMPARE_WITH_TIMEOUT(app_->controller().currentStep(), 1, 20000);
        QZEventSelectionViewController* events = app_->eventScreen();
        QTRY_COMPARE_WITH_TIMEOUT(events->eventArrayController->rowCount(), 1, 20000);
        // Each case pairs one scripted answer with a piece of the message it must lead to: an HTTP
        // error, a body that is not JSON, and a refusal with the service's own words.
        struct Case {
            char const* answer;
            char const* said;
        } const cases[] = {
            {R"({"status": 500, "body": "boom"})", "The service answered HTTP 500"},
            {R"({"status": 200, "body": "<html>"})", "is not a JSON object"},
            {R"({"status": 200, "body": {"error": 4, "msg": "Account <b>locked</b>"}})",
             "the service refused it: Account <b>locked</b>"},
        };
        for (auto const& c : cases) {
            // The scripted answer serves one call only; after that the good default set at the
            // start applies again, which is what the refresh after the loop relies on.
            QVERIFY(cms_->script("camdralox/events/", json_from_text(c.answer)));
            events->refreshButtonClicked();
            // Visibility alone is not enough from the second case on, because the label still
            // shows the previous failure; the wait is for the new text as well.
            QTRY_VERIFY_WITH_TIMEOUT(events->refreshFailureLabel->isVisible() &&
                                         events->refreshFailureLabel->text().contains(c.said),
                                     20000);
            QVERIFY(!events->refreshFailureLabel->text().contains("Unable to connect"));
            QCOMPARE(events->refreshFailureLabel->textFormat(), Qt::PlainText);
            // A failed refresh must leave the last good list in place, so the one event stays
            // available in all three cases.
            QCOMPARE(events->eventArrayController->rowCount(), 1);
            QTRY_VERIFY_WITH_TIMEOUT(!events->loadingOverlay->progressIndicator->isAnimating(), 20000);
        }
        events->refreshButtonClicked();
        QTRY_VERIFY_WITH_TIMEOUT(events->refreshFailureLabel->isHidden(), 20000);
    }
};

// Qt 5.15's offscreen platform never frees the screen it adds at start
// (QOffscreenIntegration); nothing of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libqoffscreen.so\n"; }

int main(int argc, char** argv) {
    // Has to come before the QApplication is constructed, because Qt picks its platform plugin
    // there. It also overrides a value from the environment, so the tests need no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Declared after the application object and therefore destroyed before it, since widgets must
    // not outlive QApplication.
    AppDelegateTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "app_delegate_qtest.moc"
