/*
 * Moves the program between login (0), event list (1), setup (2) and broadcast (3), and decides
 * when an event may start, finish or hold up a quit. Slow engine calls go out through runOnTasks;
 * a login, a logout and the broadcast check come back through runOnMain before they change the
 * step. Texts and the selected event cross threads under mutex_, single flags as atomics. Sheets
 * do not return answers to their callers: the host reports them later to sheetEnded, which picks
 * the next move by the sheet's context. Queued work holds a bare this, so the controller must
 * outlive both queues.
 */
#include "app_controller.h"

#include <json/writer.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <utility>

#include "app_common.h"
#include "app_log.h"
#include "event_list_model.h"
#include "quarlo_keychain.h"
#include "service_reply.h"

namespace camdralox {

Sheet login_failed_sheet() { return {"Login Failed", "Ok", "Authentication Failed, please try again.", ""}; }
Sheet login_service_failed_sheet() {
    return {"Login Failed", "Ok",
            "The service could not log you in: it failed or could not be reached. Please try again later.", ""};
}
// sheetEnded knows this sheet by its title and goes back to the event list when it ends, so no
// other sheet may share the title.
Sheet event_not_available_sheet() {
    return {"Selected Event Not Available", "Ok",
            "The event that you previously selected is no longer available, or something is wrong with it. Please "
            "select another event",
            ""};
}
Sheet events_not_refreshed_sheet(std::string const& reason) {
    return {"Event List Not Refreshed", "Ok",
            "The event list could not be refreshed, so the event was not started: " + reason, ""};
}
// The three outcome sheets share the context "EVENT_FINISHED", so whichever is shown, its end
// allows logout again and leads to the event list.
Sheet event_finished_sheet() {
    return {"Event Finished", "Continue", "Your event is now available to watch on demand.", "EVENT_FINISHED",
            SheetIcon::Information};
}
Sheet event_failed_sheet(std::string const& error) {
    return {"Event Not Completed", "Continue", error, "EVENT_FINISHED"};
}
Sheet event_incomplete_sheet(std::string const& incomplete) {
    return {"Event Finished", "Continue",
            "Your event is now available to watch on demand, but not everything was captured. " + incomplete,
            "EVENT_FINISHED"};
}
// Serves a refused logout as well as a refused quit; quitPending_ tells sheetEnded which of the
// two it was.
Sheet cant_quit_sheet() {
    return {"Oops!", "Return to event", "You\u2019re still broadcasting! Please finish the event first.", "CONFIRM"};
}
Sheet confirm_finish_sheet() {
    return {"End the broadcast?",
            "Finish Event",
            "The event ends for its viewers and becomes available to watch on demand.",
            "CONFIRM_FINISH",
            SheetIcon::Warning,
            "Keep Broadcasting"};
}
Sheet quit_after_finish_sheet() {
    return {"Quitting After the Finish", "Ok",
            "The event is finishing. The application will quit as soon as it has finished.", "QUIT_AFTER_FINISH"};
}

// The steady clock does not jump when the system time is set, so the finish guard keeps its
// length.
int64_t ControllerHost::monotonicMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

AppController::AppController(ControllerHost& host, EngineClient& engine, CaptureSession& session,
                             std::shared_ptr<UserDefaults> defaults)
    : host_(host), engine_(engine), session_(session), defaults_(std::move(defaults)) {}

// The width is settled first and the height follows from it. From 800x600 to an asked 1000x620 the
// width changed by 25% and the height by about 3%, so the width leads and the result is 1000x750.
WindowSize aspect_window_size(int oldWidth, int oldHeight, int width, int height, int maxWidth, int maxHeight) {
    // Changes are relative to the old side. An old side of 0 counts as an infinite change; with
    // both at 0 the two tie, and the >= below lets the width lead.
    auto const change = [](int from, int to) {
        return from > 0 ? std::abs(double(to) - from) / from : std::numeric_limits<double>::infinity();
    };
    bool const widthLeads = change(oldWidth, width) >= change(oldHeight, height);
    double w = widthLeads ? double(width) : double(height) * kWindowAspectRatio;
    // Within the screen: the width, then the height at the ratio (rounded
    // down, so the height that follows from it fits too).
    if (maxWidth > 0) w = std::min(w, double(maxWidth));
    // A maxHeight of 700 allows a width of floor(933.331) = 933, whose height rounds back to 700.
    if (maxHeight > 0) w = std::min(w, std::floor(double(maxHeight) * kWindowAspectRatio));
    // The minimum is applied after the screen's limits, so on a screen smaller than the minimum
    // the minimum wins.
    w = std::max(w, double(kMinWindowWidth));
    int const h = static_cast<int>(std::lround(w / kWindowAspectRatio));
    return {static_cast<int>(std::lround(w)), std::max(h, kMinWindowHeight)};
}

// Leaves synchronize to the caller, which may have more keys to remove first.
void wipe_capture_preferences(UserDefaults& defaults) {
    for (char const* key : {kPrefsQualityLevel, kPrefsContainerID, kPrefsVideoDevice, kPrefsAudioDevice,
                            kPrefsVideoSetting}) {
        defaults.remove(key);
    }
}

void AppController::applicationDidFinishLaunching() {
    // Capture choices last one run only (the capture session's creation).
    wipe_capture_preferences(*defaults_);
    setCanLogout(true);
    // The password never lives in the preferences; an old one is wiped.
    defaults_->remove(kPrefsPassword);
    defaults_->synchronize();
    displayViewForStep(0);
}

// A step outside 0 to 3 is ignored. mutex_ is taken in two short scopes and released before the
// host is called, since the getters lock it too and it is not recursive.
void AppController::displayViewForStep(int step) {
    if (step < 0 || step > 3) return;
    StepView view;
    view.step = step;
    if (step == 0) {
        std::lock_guard<std::mutex> g(mutex_);
        loggedInUser_.clear();
    }
    // Going back to the list or the login gives up the capture, while steps 2 and 3 share one
    // session. Launch comes through here too, so destroySession must accept a call before any
    // capture has begun.
    if (step <= 1) session_.destroySession();
    view.headerVisible = step != 0;
    view.headerActive = step - 1;
    view.earlierStepsClickable = step == 2;
    {
        std::lock_guard<std::mutex> g(mutex_);
        view.headerUser = loggedInUser_;
        view.eventTitle = hasSelectedEvent_ ? shortened_text(selectedEvent_.eventTitle) : std::string();
    }
    // Set before the host is told, so that whatever presentStep sets off already reads the new
    // step.
    currentStep_ = step;
    host_.presentStep(view);
}

// The id is stored before the login is tried and stays if it fails; decideBroadcast later passes
// it to beginEvent.
void AppController::loginAdvance(LoginParameters const& params) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        draloxId_ = params.draloxId;
    }
    login(params);
}

void AppController::login(LoginParameters params) {
    host_.runOnTasks([this, params = std::move(params)]() mutable {
        params.password = trimmed(params.password);
        Json::Value result(Json::objectValue);
        result["error"] = false;
        // Neither a refused key nor missing fields: the service failed.
        bool serviceFailed = false;
        // Only the password was trimmed; the user name is used as typed. A missing field skips the
        // engine and ends in the "Authentication Failed" sheet, because serviceFailed stays false.
        if (!params.username.empty() && !params.password.empty()) {
            int const code = engine_.open(params.username, params.password);
            // Code 0 is success and 1 a refused key. Any other code counts as a failed service: 2
            // adds "conn" to the result, while 5, say, adds no code but shows the same sheet.
            serviceFailed = code != 0 && code != 1;
            if (code != 0) {
                result["error"] = true;
                if (code == 1) result["code"] = "auth";
                if (code == 2) result["code"] = "conn";
            } else {
                {
                    // The name must be in place before the main thread shows step 1, whose header
                    // displays it.
                    std::lock_guard<std::mutex> g(mutex_);
                    loggedInUser_ = params.username;
                }
                rememberMeClickedWithParameters(params);
            }
            defaults_->synchronize();
        } else {
            result["error"] = true;
        }
        bool const ok = !result["error"].asBool();
        loggedIn_ = ok;
        // ok, result and serviceFailed are captured by value, because this task may have returned
        // before the main thread runs the lambda.
        host_.runOnMain([this, ok, result, serviceFailed] {
            if (ok) {
                host_.loginSucceeded();
                displayViewForStep(1);
                return;
            }
            host_.loginFailed(result);
            // A refused key and a service that failed call for different
            // things of the operator.
            host_.showSheet(serviceFailed ? login_service_failed_sheet() : login_failed_sheet());
            Json::StreamWriterBuilder w;
            w["indentation"] = "";
            // result holds just the error flag and perhaps a code, so neither the user name nor
            // the password reaches this log line.
            host_.systemLog("Login Failure:\n" + Json::writeString(w, result));
        });
    });
}

// Runs on the operation queue after a successful login, with the password already trimmed. The
// password goes to the keychain, the rest to the preferences; without rememberMe all of them are
// removed.
void AppController::rememberMeClickedWithParameters(LoginParameters const& params) {
    if (params.rememberMe) {
        if (!params.username.empty()) {
            defaults_->set(kPrefsUsername, params.username);
            if (!params.password.empty()) QuarloKeychain::SavePassword(kAppName, params.password);
        }
        defaults_->set(kPrefsDraloxId, params.draloxId);
        defaults_->set(kPrefsRememberMe, true);
    } else {
        defaults_->remove(kPrefsUsername);
        QuarloKeychain::RemovePassword(kAppName);
        defaults_->remove(kPrefsDraloxId);
        defaults_->remove(kPrefsRememberMe);
    }
    defaults_->synchronize();
}

void AppController::forgetPrefs() {
    for (auto const& key : defaults_->keys()) defaults_->remove(key);
    defaults_->synchronize();
}

// Each way out passes through refreshEnded, and a new one must too: it clears eventsAreRefreshing_
// and releases a waiting broadcast check, without which the setup screen's advance button would
// stay disabled.
void AppController::refreshCMSStuff() {
    if (!engine_.loggedIn()) {
        refreshEnded("not logged in to the service");
        return;
    }
    host_.runOnTasks([this] {
        Json::Value reply;
        std::string failure;
        if (!engine_.events(reply, failure)) {
            // An empty text means success further down, so a failure that came without words is
            // given some.
            if (failure.empty()) failure = "the service gave no answer";
        } else if (std::string const refused = service_reply_failure(reply); !refused.empty()) {
            failure = "the service refused it: " + refused;
        }
        if (!failure.empty()) {
            elog("The event list could not be refreshed: %s", failure.c_str());
            refreshEnded(failure);
            return;
        }
        // The two pointers bound the six letters of the key. The lookup adds nothing to the reply
        // and gives null when the key is absent; then no list is delivered, yet the refresh still
        // ends as a success.
        Json::Value const* events = reply.find(&"events"[0], &"events"[6]);
        if (events != nullptr && events->isArray()) {
            std::vector<QZEvent> list;
            int const step = currentStep_.load();
            std::string selectedId;
            {
                // The id is copied once, so the lock is not held while the elements are parsed.
                std::lock_guard<std::mutex> g(mutex_);
                if (hasSelectedEvent_) selectedId = selectedEvent_.eventID;
            }
            // A reply may hold millions of unusable elements and comes again
            // every ten seconds: the first few are logged one by one, the
            // rest counted in one line.
            constexpr size_t kLoggedSkips = 10;
            size_t skipped = 0;
            for (Json::Value const& element : *events) {
                auto event = QZEvent::fromJson(element);
                if (!event) {
                    // With 12 unusable elements the first 10 are logged singly, then one line
                    // gives the total of 12, not the remaining 2.
                    if (++skipped <= kLoggedSkips) {
                        elog("unable to add event... probably a problem with incompatable types.");
                    }
                    continue;
                }
                // A match only ever raises the flag; attemptToDisplayBroadcastStep lowers it
                // before it asks for the list.
                if (step == 2 && !selectedId.empty() && event->eventID == selectedId) selectedEventAvailable_ = true;
                list.push_back(std::move(*event));
            }
            if (skipped > kLoggedSkips) elog("%zu events of the reply were left out in all", skipped);
            // The step is read again because the operator may have left the list while the service
            // was answering.
            if (currentStep_.load() == 1) host_.eventsLoaded(list);
        }
        refreshEnded();
    });
}

void AppController::refreshEnded(std::string const& failure) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        // Stored before the check is released below, since decideBroadcast reads it on the main
        // thread. A success stores an empty text and so clears the failure of an earlier refresh.
        refreshFailure_ = failure;
    }
    // The screen that asked says what went wrong; the broadcast check says it
    // in its own sheet.
    if (!failure.empty() && currentStep_.load() == 1) host_.eventsRefreshFailed(failure);
    eventsAreRefreshing_ = false;
    // The exchange reads and clears in one step, so two refreshes that end together queue one
    // decision, not two.
    if (broadcastCheckPending_.exchange(false)) host_.runOnMain([this] { decideBroadcast(); });
}

void AppController::eventSelected(QZEvent const& event) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        selectedEvent_ = event;
        hasSelectedEvent_ = true;
    }
    // Comes after the selection is stored, because the step's view takes its title from it.
    displayViewForStep(2);
}

// The flags are set before the refresh starts: without a login refreshCMSStuff ends at once on
// this thread, and a check marked pending only afterwards would find nobody to release it.
void AppController::attemptToDisplayBroadcastStep() {
    host_.setSetupAdvanceEnabled(false);
    selectedEventAvailable_ = false;
    eventsAreRefreshing_ = true;
    broadcastCheckPending_ = true;
    refreshCMSStuff();
}

// Second half of attemptToDisplayBroadcastStep, run once its refresh has ended. Whatever the
// outcome, the advance button that was disabled there is enabled again at the end.
void AppController::decideBroadcast() {
    std::string failure;
    {
        std::lock_guard<std::mutex> g(mutex_);
        failure = refreshFailure_;
    }
    if (quitting_) {
        // The program ends: no event starts on the way out.
    } else if (!failure.empty()) {
        // Whether the event is listed is unknown: the operator stays on the
        // setup screen and may try again.
        host_.showSheet(events_not_refreshed_sheet(failure));
    } else if (selectedEventAvailable_.load()) {
        // Reset before step 3 opens: step 3 with Finish::None is what broadcasting() takes for an
        // event on air, so a quit is held back even before the session runs.
        finish_ = Finish::None;
        displayViewForStep(3);
        QZEvent event = selectedEvent();
        if (!event.eventID.empty()) session_.beginEvent(event, draloxId());
        // From when the start has returned: clicks queued while it waited
        // for the service arrive only now.
        finishGuardUntilMs_ = host_.monotonicMs() + kFinishGuardMs;
    } else {
        host_.showSheet(event_not_available_sheet());
    }
    host_.setSetupAdvanceEnabled(true);
}

void AppController::finishClicked(int64_t clickedAtMs) {
    // The click's own time is compared, not the time it is handled. If the start returned at
    // 10000, a click made at 12999 is dropped and one made at 13000 opens the sheet.
    if (!broadcasting() || confirmShown_ || clickedAtMs < finishGuardUntilMs_) {
        // A click meant for "Begin Event", or one more on a sheet already up.
        host_.showFinishing(finish_ == Finish::Finishing);
        return;
    }
    host_.showFinishing(false);
    confirmShown_ = true;
    host_.showSheet(confirm_finish_sheet());
}

void AppController::finishEvent() {
    // Set before the session is called, so that a quit from here on waits for the finish and does
    // not start another. Logout stays barred until the outcome's sheet ends.
    finish_ = Finish::Finishing;
    setCanLogout(false);
    host_.showFinishing(true);
    session_.finishEvent(selectedEvent().eventID);
}

bool AppController::broadcasting() const {
    // The second half covers the time between the opening of step 3 and the moment the session
    // reports that it runs.
    return session_.isRunning() || (currentStep_.load() == 3 && finish_ == Finish::None);
}

void AppController::eventFinished() { host_.showSheet(event_finished_sheet()); }

void AppController::eventFinishedWithError(std::string const& error) { host_.showSheet(event_failed_sheet(error)); }

void AppController::eventEnded(std::string const& error, std::string const& incomplete) {
    // Ended differs from None so that step 3 no longer counts as on air while the outcome's sheet
    // is up.
    finish_ = Finish::Ended;
    if (quitAfterFinish_) {
        // Nobody is there to read a sheet: the outcome goes to the log.
        std::string const outcome = join_sentences(error, incomplete);
        host_.systemLog("Event finished before quitting" + (outcome.empty() ? "" : ": " + outcome));
        // The answer owed since applicationShouldTerminate returned Later or quitFromOutside
        // returned false.
        host_.replyToTerminate(true);
        return;
    }
    // An error outranks missing parts, but both are told: "Upload failed" and "Two parts are
    // missing." become "Upload failed. Two parts are missing."
    if (!error.empty()) {
        eventFinishedWithError(join_sentences(error, incomplete));
    } else if (!incomplete.empty()) {
        host_.showSheet(event_incomplete_sheet(incomplete));
    } else {
        eventFinished();
    }
}

void AppController::stepClickedAtIndex(int index) {
    // Only step 2 lets its header lead back (to step 1).
    if (currentStep_.load() == 2 && index == 0) displayViewForStep(index + 1);
}

void AppController::sheetEnded(Sheet const& sheet, int returnCode) {
    if (sheet.context == "CONFIRM") {
        // Without a pending quit the sheet came from a refused logout, and the host is owed no
        // answer.
        if (quitPending_) {
            quitPending_ = false;
            // The sheet's one button and its closing both give 1000, so the reply is false and the
            // program goes on.
            host_.replyToTerminate(returnCode == 0);
        }
    } else if (sheet.context == "CONFIRM_FINISH") {
        confirmShown_ = false;
        // Only the sheet's own "Finish Event" ends the event, and only one
        // still on air (a quit may have finished it meanwhile).
        if (returnCode == 1000 && broadcasting()) finishEvent();
    } else if (sheet.context == "QUIT_AFTER_FINISH") {
        quitSheetShown_ = false;
    } else if (sheet.context == "EVENT_FINISHED") {
        // With None and step 3 together broadcasting() would be true again, so the move to step 1
        // has to follow within this same call.
        finish_ = Finish::None;
        setCanLogout(true);
        displayViewForStep(1);
    } else if (sheet.title == event_not_available_sheet().title) {
        displayViewForStep(1);
    }
}

void AppController::setCanLogout(bool can) {
    canLogout_ = can;
    host_.setLogoutEnabled(can);
}

bool AppController::selectedEventWillResume() const { return selectedEvent().eventStarted != 0; }

bool AppController::usernameClicked() {
    // A click while the menu is up only marks it closed; the next click can open it again.
    if (menuIsDisplayed_) {
        menuIsDisplayed_ = false;
        return false;
    }
    if (!canLogout_.load()) return false;
    menuIsDisplayed_ = true;
    return true;
}

void AppController::attemptLogout() {
    if (!session_.isRunning() && canLogout_.load()) {
        logout();
    } else {
        showCantQuit();
    }
}

void AppController::logout() {
    // Closing may wait for engine calls in flight, so it is queued. The return to step 0 then runs
    // on the main thread, where it also clears the user's name.
    host_.runOnTasks([this] {
        engine_.close();
        loggedIn_ = false;
        host_.runOnMain([this] { displayViewForStep(0); });
    });
}

void AppController::showCantQuit() { host_.showSheet(cant_quit_sheet()); }

AppController::TerminateReply AppController::applicationShouldTerminate() {
    // Asked before broadcasting(), which can still be true here while the session runs; the other
    // order would offer the "still broadcasting" sheet during a finish.
    if (finish_ == Finish::Finishing) {
        // The finish goes on (its end reaches the service and the slices,
        // for at most the finish's bound); the program ends when it has
        // ended, and says so to whoever closed the window, also after a
        // signal asked first.
        if (!quitAfterFinish_) {
            quitAfterFinish_ = true;
            host_.systemLog("Quit asked while the event finishes: quitting when it has finished");
        }
        if (!quitSheetShown_) {
            quitSheetShown_ = true;
            host_.showSheet(quit_after_finish_sheet());
        }
        return TerminateReply::Later;
    }
    if (broadcasting()) {
        // Marks that the host waits for an answer, which sheetEnded gives when the sheet ends.
        quitPending_ = true;
        showCantQuit();
        return TerminateReply::Later;
    }
    // A broadcast check may still be queued; decideBroadcast sees this flag and starts no event.
    quitting_ = true;
    return TerminateReply::Now;
}

bool AppController::quitFromOutside() {
    if (finish_ == Finish::Finishing) {
        // Finishing already: the program ends when it has ended.
        if (!quitAfterFinish_) host_.systemLog("Quit asked while the event finishes: quitting when it has finished");
        quitAfterFinish_ = true;
        return false;
    }
    if (broadcasting()) {
        // Set before finishEvent so that eventEnded finds it however soon the outcome comes, and
        // ends the program where it would otherwise show a sheet.
        quitAfterFinish_ = true;
        host_.systemLog("Quit asked while broadcasting: the event is finished first");
        finishEvent();
        return false;
    }
    // Nothing on air: the outcome of a finished event was shown already.
    quitting_ = true;
    return true;
}

// Returns a copy made under the lock, because a login writes the name from the operation queue.
std::string AppController::loggedInUser() const {
    std::lock_guard<std::mutex> g(mutex_);
    return loggedInUser_;
}

std::string AppController::draloxId() const {
    std::lock_guard<std::mutex> g(mutex_);
    return draloxId_;
}

QZEvent AppController::selectedEvent() const {
    std::lock_guard<std::mutex> g(mutex_);
    // Before the first selection a default QZEvent is returned, which is why decideBroadcast
    // checks the id before it begins an event.
    return hasSelectedEvent_ ? selectedEvent_ : QZEvent();
}

}  // namespace camdralox
