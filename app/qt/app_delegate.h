// The application controller on Qt: the main window (at least 560 by 420),
// the step header and screens, sheets as window-modal message boxes, the
// user menu, the 0.5 s and 0.05 s timers and the quit rule.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QStackedWidget>
#include <QTimer>

#include <memory>

#include "app_controller.h"
#include "display_sleep.h"
#include "event_session.h"
#include "input_clock.h"
#include "qt_platform.h"
#include "qz_event_broadcast_view_controller.h"
#include "qz_event_selection_view_controller.h"
#include "qz_event_setup_view_controller.h"
#include "qz_login_view_controller.h"
#include "qz_step_progress_header.h"
#include "program_capture_session.h"

namespace camdralox {

class AppDelegate;

class MainWindow : public QMainWindow {
public:
    explicit MainWindow(AppDelegate& app) : app_(app) {}

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    AppDelegate& app_;
};

class AppDelegate : public ControllerHost,
                    public QZViewControllerDelegate,
                    public QZLoginViewControllerDelegate,
                    public QZEventSelectionViewControllerDelegate,
                    public QZEventSetupViewControllerDelegate,
                    public QZEventBroadcastViewControllerDelegate,
                    public QZStepProgressHeaderDelegate,
                    public EventHost {
public:
    // Without a capture session of the caller's, the stand-in is used.
    AppDelegate(EngineClient& engine, std::shared_ptr<UserDefaults> defaults,
                ProgramCaptureSession* session = nullptr);
    ~AppDelegate() override;

    // applicationDidFinishLaunching: window, timers, launch sequence, shown.
    void launch();
    // The quit rule: true when the application may end now.
    bool requestQuit();
    // A quit from outside the window (a signal): ends the program at once,
    // or once the event being broadcast has been finished. Asked again after
    // the quit was answered, it ends the program again.
    void quitFromOutside();
    // What ends the program once the quit is answered and the window closed
    // (the program's event loop; nothing by default).
    void setQuitAction(std::function<void()> quit) { quitAction_ = std::move(quit); }
    // The window accepted its close: the program ends.
    void windowClosed();

    AppController& controller() { return *controller_; }
    MainWindow& window() { return *window_; }
    QZStepProgressHeader& header() { return *header_; }
    QZLoginViewController* loginScreen() { return login_; }
    QZEventSelectionViewController* eventScreen() { return events_; }
    QZEventSetupViewController* setupScreen() { return setup_; }
    QZEventBroadcastViewController* broadcastScreen() { return broadcast_; }
    StandInCaptureSession& session() { return standIn_; }
    ProgramCaptureSession& captureSession() { return session_; }
    QMenu& userMenu() { return *userMenu_; }
    Tasks& tasks() { return tasks_; }
    bool quitAnswered() const { return quitAnswered_; }

    // ControllerHost
    void runOnTasks(std::function<void()> work) override { tasks_.run(std::move(work)); }
    void runOnMain(std::function<void()> work) override { run_on_main(std::move(work), &mainCalls_); }
    void presentStep(StepView const& view) override;
    void showSheet(Sheet const& sheet) override;
    void loginSucceeded() override;
    void loginFailed(Json::Value const& result) override;
    void eventsLoaded(std::vector<QZEvent> const& events) override;
    void eventsRefreshFailed(std::string const& reason) override;
    void setSetupAdvanceEnabled(bool enabled) override;
    void setLogoutEnabled(bool enabled) override;
    void replyToTerminate(bool terminate) override;
    void systemLog(std::string const& line) override;
    void showFinishing(bool finishing) override;

    void windowResized();

    // QZViewControllerDelegate. From any thread; shown on the main thread.
    // The error sheet carries the text as it is; the busy sheet has a text
    // and a spinner.
    void advanceButtonClickedInViewController(QZViewController* screen,
                                              QZAdvanceParameters const& parameters) override;
    void showError(std::string const& text) override;
    void showErrorMsg(std::string const& text) override;
    void showBusyMessage(std::string const& text) override;
    void hideBusyMessage() override;

    // QZLoginViewControllerDelegate
    void rememberMeClickedWithParameters(LoginParameters const& parameters) override;
    void forgotPasswordClicked() override;
    // QZEventSelectionViewControllerDelegate
    void refreshEventsButtonClicked() override;
    void displayCMSEvents() override;
    QMessageBox* busySheet() { return busy_; }
    // The busy sheet's "Stop Waiting", shown once the finish has waited a
    // while (null before the first busy sheet).
    QPushButton* stopWaitingButton() { return stopWaiting_; }
    // The capture preview, shown in the video output view of the setup and
    // broadcast screens (the window keeps it).
    void setCapturePreview(QWidget* preview);
    // A capture device came or went (any thread): the device lists are read
    // again on the main thread once the burst is over, and handed to the
    // setup screen while it exists, shown or not.
    void captureDevicesChanged();
    // QZEventSetupViewControllerDelegate
    void refreshCaptureInfo() override;
    void updateCaptureSettings(Json::Value const& settings) override;
    bool selectedEventWillResume() override;
    // QZEventBroadcastViewControllerDelegate
    void beginAdWithDuration(int64_t seconds) override;
    void endAd() override;
    // EventHost (the queues, the busy and error sheets and the log are the
    // ones above)
    void displayViewForStep(int step) override;
    void eventBegan() override {}
    void eventFinished(std::string const& error, std::string const& incomplete) override;
    void captureDeviceStopped(std::string const& name) override;
    void offerStopWaiting() override;
    long inhibitDisplaySleep(std::string const& reason) override;
    void releaseDisplaySleep(long id) override;
    // QZStepProgressHeaderDelegate
    void stepClickedAtIndex(int index) override;
    void usernameClicked() override;

private:
    QWidget* screenForStep(int step);
    // The 0.5 s timer: the broadcast screen's status while the session runs.
    void updateUI();
    // The 0.05 s timer: the session's audio levels to the shown screen's meter.
    void updateAudioLevels();
    // After a sheet closed while the application was active.
    void regainKeyFocus();
    // When the click being handled on the broadcast screen's advance button
    // was made (now when it cannot be told).
    int64_t finishClickMadeAt();
    void placePreview(QWidget* screen);

    // Main-thread calls posted by this controller end with it.
    QObject mainCalls_;
    Tasks tasks_;
    StandInCaptureSession standIn_;
    ProgramCaptureSession& session_;
    std::shared_ptr<UserDefaults> defaults_;
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<AppController> controller_;
    QZStepProgressHeader* header_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    QZLoginViewController* login_ = nullptr;
    QZEventSelectionViewController* events_ = nullptr;
    QWidget* current_ = nullptr;
    QZEventSetupViewController* setup_ = nullptr;
    QZEventBroadcastViewController* broadcast_ = nullptr;
    QMenu* userMenu_ = nullptr;
    QAction* logoutItem_ = nullptr;
    QMessageBox* busy_ = nullptr;
    QPushButton* stopWaiting_ = nullptr;
    QPointer<QWidget> preview_;
    std::unique_ptr<DisplaySleepInhibitor> sleepInhibitor_;
    QTimer uiTimer_;
    QTimer audioLevelTimer_;
    QTimer devicesChanged_;  // single shot, restarted by every change
    bool quitAnswered_ = false;
    std::function<void()> quitAction_;
    // The window manager's close while a sheet blocks the window (X11).
    std::unique_ptr<QAbstractNativeEventFilter> closeFilter_;
    // The window system's stamps of its input events (X11), and what they
    // say of when a click was made.
    std::unique_ptr<QAbstractNativeEventFilter> inputStamps_;
    InputClock inputClock_;
};

}  // namespace camdralox
