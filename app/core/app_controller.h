// The application controller's logic: the four steps, the flags, login and
// logout, the event-list refresh, the broadcast check, remember-me and the
// quit rule. No toolkit here: the window, its screens, sheets, timers and
// queues are the host's (ControllerHost), the engine's calls the
// EngineClient's, the capture the CaptureSession's.
//
// Threads of the program and the calls each may make:
// - The main thread: every screen and sheet, the timers (0.5 s figures,
//   0.05 s levels, 10 s event list), every step change, the capture
//   session's device side (DeviceCaptureSession) and its delayed calls.
//   Nothing on it waits for the network or the engine's graph, except the
//   two service calls that start and end an event (EventSession's
//   beginEvent and finishEvent, at most the service's 4 s time-out each).
// - The operation queue "tasks" (ControllerHost::runOnTasks; several
//   threads, no order among its work): the calls that may block for long:
//   login and logout, the event list (up to 4 s), QZUpload, the ad calls
//   and the wait for the end of an upload (bounded: the job is stopped
//   after a fixed time, or when the operator stops waiting). Each ends by
//   handing its result to the main thread (runOnMain).
// - The event side's waiting thread: the engine's end of input and its wait
//   for the broker, which the operation queue's finish watches.
// - One reader thread per capture input (capture_devices.h): samples and a
//   device's stop reach the event side there; they never wait for the
//   network, and engine frame calls do not block.
// - The device watcher's threads (app/capture/device_watcher.h): they only
//   ask the main thread to read the device lists again.
// - A signal (SIGTERM, SIGINT, SIGHUP) is handled on the main thread.
// Each interface below says on which thread its calls come and whether they
// may block.
#pragma once

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "prefs.h"
#include "qz_event.h"

namespace camdralox {

inline constexpr char kClientName[] = "CameraDralox2";
inline constexpr int kMinWindowWidth = 560;
inline constexpr int kMinWindowHeight = 420;
// Width to height of the main window, kept while it is resized.
inline constexpr double kWindowAspectRatio = 1.33333;
inline constexpr double kProgressHeaderHeight = 30.0;
inline constexpr int kUiTimerMs = 500;
inline constexpr int kAudioLevelTimerMs = 50;
// After an event begins, the finish button stays deaf this long: "Finish
// Event" takes the place of "Begin Event", so the second click of a double
// click (or an impatient repeat) lands on it.
inline constexpr int64_t kFinishGuardMs = 3000;

// The engine's login and camera-event calls.
class EngineClient {
public:
    virtual ~EngineClient() = default;
    // Operation queue; blocks for the login's exchange (up to 30 s). A login
    // held before is closed first. QZOpenWithHash with the auth type 2 and
    // kClientName: its code.
    virtual int open(std::string const& user, std::string const& apiKey) = 0;
    // Operation queue; waits for the calls in flight (at most one event
    // list's 4 s), then QZClose when a handle is held.
    virtual void close() = 0;
    // Any thread, the main thread included; never waits, not even for a
    // call in flight.
    virtual bool loggedIn() const = 0;
    // Operation queue; blocks up to the service's 4 s time-out.
    // QZGetCameraDraloxEvents; false when it could not be made or raised,
    // with what went wrong in failure (logged).
    virtual bool events(Json::Value& reply, std::string& failure) = 0;
};

// What the controller asks of the capture session; every call on the main
// thread.
class CaptureSession {
public:
    virtual ~CaptureSession() = default;
    // Never blocks (a flag).
    virtual bool isRunning() const = 0;
    // Stops the capture graph: joins the reader threads (a few ms each).
    virtual void destroySession() = 0;
    // Blocks for the service's start of the event (up to 4 s); the upload
    // itself starts later on the operation queue.
    virtual void beginEvent(QZEvent const& event, std::string const& draloxId) = 0;
    // Blocks for the service's end of the event (up to 4 s); the wait for
    // the last slices runs on the operation queue, for at most the finish's
    // bound (EventSession's FinishLimits).
    virtual void finishEvent(std::string const& eventId) = 0;
};

// A document-modal sheet on the main window; texts shown unchanged. Good
// news carries the information icon, anything else the warning icon.
enum class SheetIcon { Warning, Information };
// A second button (otherButton, not empty) is the sheet's default and its
// escape: it gives the return code 1001, the first button 1000.
struct Sheet {
    // The answer of a sheet closed without a button (the window manager's
    // close, Escape): its harmless answer, the second button where it has
    // one, else its only button.
    int closeCode() const { return otherButton.empty() ? 1000 : 1001; }

    Sheet() = default;
    Sheet(std::string title_, std::string button_, std::string message_, std::string context_,
          SheetIcon icon_ = SheetIcon::Warning, std::string otherButton_ = {})
        : title(std::move(title_)),
          button(std::move(button_)),
          message(std::move(message_)),
          context(std::move(context_)),
          icon(icon_),
          otherButton(std::move(otherButton_)) {}
    std::string title, button, message, context;
    SheetIcon icon = SheetIcon::Warning;
    std::string otherButton;
};

// How the step header and screen look after a step change.
struct StepView {
    int step = 0;
    bool headerVisible = false;
    int headerActive = -1;  // active header step (0-based), -1 at step 0
    bool earlierStepsClickable = false;
    std::string headerUser;
    std::string eventTitle;
};

// The program around the controller. Unless a call says otherwise it comes
// on the main thread; none blocks.
class ControllerHost {
public:
    virtual ~ControllerHost() = default;
    // Any thread: queues work on the operation queue / the main thread.
    virtual void runOnTasks(std::function<void()> work) = 0;
    virtual void runOnMain(std::function<void()> work) = 0;
    virtual void presentStep(StepView const& view) = 0;
    // Shows a sheet; the host calls AppController::sheetEnded when it ends.
    virtual void showSheet(Sheet const& sheet) = 0;
    virtual void loginSucceeded() = 0;
    virtual void loginFailed(Json::Value const& result) = 0;
    // The event list screen's finishedLoadingData: (any thread).
    virtual void eventsLoaded(std::vector<QZEvent> const& events) = 0;
    // A refresh of the event list screen failed: what went wrong, for the
    // operator (any thread).
    virtual void eventsRefreshFailed(std::string const& reason) = 0;
    virtual void setSetupAdvanceEnabled(bool enabled) = 0;
    virtual void setLogoutEnabled(bool enabled) = 0;
    // The answer to a deferred quit request; true ends the program.
    virtual void replyToTerminate(bool terminate) = 0;
    // Any thread.
    virtual void systemLog(std::string const& line) = 0;
    // The broadcast screen's advance button: "Finishing Event..." while the
    // event finishes, "Finish Event" otherwise.
    virtual void showFinishing(bool finishing) { (void)finishing; }
    // A monotonic clock in milliseconds (any thread).
    virtual int64_t monotonicMs() const;
};

// Every call on the main thread, and none blocks: the engine's calls go to
// the operation queue (login, logout, refresh), and the capture session's
// beginEvent and finishEvent wait only for the service's start and end
// (CaptureSession above). The getters may be asked from any thread.
class AppController {
public:
    enum class TerminateReply { Now, Later };

    AppController(ControllerHost& host, EngineClient& engine, CaptureSession& session,
                  std::shared_ptr<UserDefaults> defaults);

    // Launch, after the host made the window, the queue and the session.
    void applicationDidFinishLaunching();
    TerminateReply applicationShouldTerminate();
    // A quit asked from outside the window (a signal), where no operator
    // answers a sheet: the quit rule, except that an event being broadcast
    // is finished first and the program ends when its finish has ended.
    // True: end now.
    bool quitFromOutside();
    void displayViewForStep(int step);

    // Advances of the step screens.
    void loginAdvance(LoginParameters const& params);
    void eventSelected(QZEvent const& event);
    void attemptToDisplayBroadcastStep();
    // The broadcast screen's "Finish Event": nothing for a click made within
    // kFinishGuardMs of the event's start, otherwise the sheet that asks to
    // confirm; its "Finish Event" finishes. clickedAtMs: when the click was
    // made, on monotonicMs()'s clock (a click that waited in the window's
    // queue is older than its handling); without it, now.
    void finishClicked(int64_t clickedAtMs);
    void finishClicked() { finishClicked(host_.monotonicMs()); }
    // Finishes the event being broadcast, without asking.
    void finishEvent();
    void stepClickedAtIndex(int index);

    void refreshCMSStuff();
    void rememberMeClickedWithParameters(LoginParameters const& params);
    void forgetPrefs();
    void attemptLogout();
    void eventFinished();
    // The end of an event whose upload failed: its error in place of the
    // "Event Finished" sheet, ending the same way.
    void eventFinishedWithError(std::string const& error);
    // How an event ended: its error (empty when the upload completed) and
    // what it lacks (empty when nothing was lost), each shown to the
    // operator; then as eventFinished.
    void eventEnded(std::string const& error, std::string const& incomplete);
    void sheetEnded(Sheet const& sheet, int returnCode);
    void setCanLogout(bool can);
    bool selectedEventWillResume() const;

    // The user menu (the host pops it up and closes it).
    bool usernameClicked();  // true: the host shows the menu
    void menuDidClose() { menuIsDisplayed_ = false; }

    int currentStep() const { return currentStep_.load(); }
    bool loggedIn() const { return loggedIn_.load(); }
    bool canLogout() const { return canLogout_.load(); }
    bool menuIsDisplayed() const { return menuIsDisplayed_; }
    std::string loggedInUser() const;
    std::string draloxId() const;
    QZEvent selectedEvent() const;
    bool eventsAreRefreshing() const { return eventsAreRefreshing_.load(); }

private:
    void login(LoginParameters params);
    void refreshEnded(std::string const& failure = {});
    void decideBroadcast();
    void showCantQuit();
    void logout();
    // An event is on air or starting: its finish has not begun.
    bool broadcasting() const;

    ControllerHost& host_;
    EngineClient& engine_;
    CaptureSession& session_;
    std::shared_ptr<UserDefaults> defaults_;

    mutable std::mutex mutex_;  // guards the texts and the selected event
    std::string loggedInUser_;
    std::string draloxId_;
    QZEvent selectedEvent_;
    bool hasSelectedEvent_ = false;

    std::atomic<int> currentStep_{-1};
    std::atomic<bool> loggedIn_{false};
    std::atomic<bool> canLogout_{true};
    std::atomic<bool> eventsAreRefreshing_{false};
    std::atomic<bool> selectedEventAvailable_{false};
    std::string refreshFailure_;  // the last refresh's failure (mutex_)
    std::atomic<bool> broadcastCheckPending_{false};
    bool quitPending_ = false;
    bool quitAfterFinish_ = false;  // main thread
    bool quitSheetShown_ = false;   // "Quitting After the Finish" is up (main thread)
    // The program is ending: nothing more starts (main thread).
    bool quitting_ = false;
    // Where the last event's finish stands (main thread): from finishEvent
    // to its outcome, then until the outcome's sheet ends.
    enum class Finish { None, Finishing, Ended };
    Finish finish_ = Finish::None;
    bool confirmShown_ = false;
    int64_t finishGuardUntilMs_ = 0;
    bool menuIsDisplayed_ = false;
};

// The size a resize of the main window from (oldWidth, oldHeight) to the
// asked size ends at: the aspect ratio kWindowAspectRatio, led by the side
// that changed more (width on the first resize), within maxWidth by
// maxHeight (the screen's available area; 0 for no limit), never below the
// minimum.
struct WindowSize {
    int width = 0, height = 0;
    bool operator==(WindowSize const&) const = default;
};
WindowSize aspect_window_size(int oldWidth, int oldHeight, int width, int height, int maxWidth = 0,
                              int maxHeight = 0);

// Removes the capture preferences of the last run.
void wipe_capture_preferences(UserDefaults& defaults);

// The sheets of the controller.
Sheet login_failed_sheet();
// A login that failed for another reason than a refused key (no answer, a
// failure of the service or of the engine).
Sheet login_service_failed_sheet();
Sheet event_not_available_sheet();
Sheet events_not_refreshed_sheet(std::string const& reason);
Sheet event_finished_sheet();
Sheet event_failed_sheet(std::string const& error);
Sheet event_incomplete_sheet(std::string const& incomplete);
Sheet cant_quit_sheet();
Sheet confirm_finish_sheet();
Sheet quit_after_finish_sheet();

}  // namespace camdralox
