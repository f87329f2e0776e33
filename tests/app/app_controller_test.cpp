// The capture application's controller logic: steps, login, refresh, the
// broadcast check, logout and the quit rule, against queued stand-ins.
#include <json/reader.h>

#include <random>

#include "app_core_fakes.h"
#include "app_log.h"

namespace {

using camdralox::AppController;
using camdralox::LoginParameters;

struct ControllerRig : apptest::CoreRig {
    ControllerRig() { app.applicationDidFinishLaunching(); }
    void login(std::string user = "op", std::string password = "key", bool remember = false) {
        app.loginAdvance({user, password, "camdralox1", remember});
        host.drain();
    }
    Json::Value event(std::string const& id) {
        Json::Value e;
        e["id"] = id;
        e["desc"] = "Title " + id;
        e["state"] = "pre";
        return e;
    }
    void serve(std::vector<Json::Value> const& events) {
        Json::Value reply;
        reply["error"] = 0;
        reply["events"] = Json::Value(Json::arrayValue);
        for (auto const& e : events) reply["events"].append(e);
        engine.eventsReply = reply;
    }
};

TEST(AppController, LaunchShowsLoginWithoutHeaderAndWipesThePasswordKey) {
    apptest::QueueHost host;
    apptest::FakeEngine engine;
    apptest::FakeSession session;
    auto defaults = std::make_shared<apptest::MemoryDefaults>();
    defaults->set(camdralox::kPrefsPassword, "old secret");
    defaults->set(camdralox::kPrefsUsername, "kept");
    for (char const* key : {camdralox::kPrefsQualityLevel, camdralox::kPrefsContainerID, camdralox::kPrefsVideoDevice,
                            camdralox::kPrefsAudioDevice, camdralox::kPrefsVideoSetting}) {
        defaults->set(key, 3);
    }
    AppController app(host, engine, session, defaults);
    app.applicationDidFinishLaunching();
    ASSERT_EQ(host.steps.size(), 1u);
    EXPECT_EQ(host.steps[0].step, 0);
    EXPECT_FALSE(host.steps[0].headerVisible);
    EXPECT_FALSE(defaults->value(camdralox::kPrefsPassword).has_value());
    EXPECT_EQ(defaults->keys(), std::vector<std::string>{camdralox::kPrefsUsername});
    EXPECT_TRUE(app.canLogout());
    EXPECT_TRUE(host.logoutEnabled);
    EXPECT_GE(session.destroyed, 1);
}

TEST(AppController, FailedLoginsShowOneSheetAndNeverLogTheKey) {
    struct Case {
        std::string user, password;
        int code;
        bool engineCalled;
        char const* codeText;
    } const cases[] = {
        {"op", "", 0, false, nullptr},     {"op", "  \t ", 0, false, nullptr}, {"", "key", 0, false, nullptr},
        {"op", "sekrit", 1, true, "auth"}, {"op", "sekrit", 2, true, "conn"},  {"op", "sekrit", 7, true, nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.user + "|" + c.password + "|" + std::to_string(c.code));
        ControllerRig rig;
        rig.engine.openCode = c.code;
        rig.login(c.user, c.password, true);
        EXPECT_EQ(rig.engine.opens.size(), c.engineCalled ? 1u : 0u);
        ASSERT_EQ(rig.host.sheets.size(), 1u);
        EXPECT_EQ(rig.host.sheets[0].title, "Login Failed");
        // A refused key (or nothing typed) is the operator's to mend; any
        // other failure is the service's.
        if (c.code == 0 || c.code == 1) {
            EXPECT_EQ(rig.host.sheets[0].message, "Authentication Failed, please try again.");
        } else {
            EXPECT_EQ(rig.host.sheets[0].message,
                      "The service could not log you in: it failed or could not be reached. Please try again "
                      "later.");
        }
        ASSERT_EQ(rig.host.failures.size(), 1u);
        Json::Value const& r = rig.host.failures[0];
        EXPECT_TRUE(r["error"].asBool());
        EXPECT_EQ(r.isMember("code") ? r["code"].asString() : "", c.codeText ? c.codeText : "");
        EXPECT_FALSE(rig.app.loggedIn());
        EXPECT_EQ(rig.host.steps.back().step, 0);
        ASSERT_EQ(rig.host.logLines.size(), 1u);
        EXPECT_EQ(rig.host.logLines[0].rfind("Login Failure:\n", 0), 0u);
        EXPECT_EQ(rig.host.logLines[0].find("sekrit"), std::string::npos);
        // Nothing is stored on failure.
        EXPECT_TRUE(rig.defaults->keys().empty());
        EXPECT_TRUE(rig.secrets->items.empty());
    }
}

TEST(AppController, LoginShowsTheUserAndLogoutHidesIt) {
    ControllerRig rig;
    rig.login("op", "  key  ", true);
    ASSERT_EQ(rig.engine.opens.size(), 1u);
    EXPECT_EQ(rig.engine.opens[0], "op/key");  // the password is trimmed for the login
    EXPECT_TRUE(rig.app.loggedIn());
    EXPECT_EQ(rig.host.successes, 1);
    EXPECT_EQ(rig.app.draloxId(), "camdralox1");
    auto const& view = rig.host.steps.back();
    EXPECT_EQ(view.step, 1);
    EXPECT_TRUE(view.headerVisible);
    EXPECT_EQ(view.headerUser, "op");
    EXPECT_EQ(view.headerActive, 0);
    EXPECT_FALSE(view.earlierStepsClickable);
    // Remember-me runs after the login with the trimmed password.
    EXPECT_EQ(rig.secrets->items[camdralox::kAppName], "key");

    rig.app.attemptLogout();
    rig.host.drain();
    EXPECT_EQ(rig.engine.closes, 1);
    EXPECT_FALSE(rig.app.loggedIn());
    EXPECT_EQ(rig.app.loggedInUser(), "");
    EXPECT_EQ(rig.host.steps.back().step, 0);
    EXPECT_FALSE(rig.host.steps.back().headerVisible);
}

TEST(AppController, RefreshSkipsMistypedEventsAndKeepsTheListOnFailure) {
    ControllerRig rig;
    rig.login();
    Json::Value badTitle = rig.event("b");
    badTitle["desc"] = 5;
    Json::Value badCount = rig.event("c");
    badCount["ray_count"] = "3";
    Json::Value badStarted = rig.event("d");
    badStarted["started"] = Json::Value(Json::arrayValue);
    Json::Value good = rig.event("e");
    good["duration"] = 90.5;
    good["stalled"] = 1;
    rig.serve({rig.event("a"), badTitle, badCount, badStarted, Json::Value("text"), good});
    rig.app.refreshCMSStuff();
    rig.host.drain();
    ASSERT_EQ(rig.host.loaded.size(), 1u);
    ASSERT_EQ(rig.host.loaded[0].size(), 2u);
    EXPECT_EQ(rig.host.loaded[0][0].eventID, "a");
    EXPECT_EQ(rig.host.loaded[0][1].eventDuration, 90.5f);
    EXPECT_TRUE(rig.host.loaded[0][1].stalled);
    EXPECT_EQ(std::count(rig.logged.begin(), rig.logged.end(),
                         "unable to add event... probably a problem with incompatable types."),
              4);

    // Failed refreshes hand nothing to the list and say what went wrong,
    // to the screen and to the log.
    Json::Value errorReply;
    errorReply["error"] = 1;
    errorReply["msg"] = "Account suspended";
    errorReply["events"] = Json::Value(Json::arrayValue);
    errorReply["events"].append(rig.event("x"));
    struct Case {
        std::function<void()> arrange;
        char const* reason;
    } const failures[] = {
        {[&] { rig.engine.answers = false; }, "The service answered HTTP 500"},
        {[&] { rig.engine.answers = true, rig.engine.eventsReply = errorReply; },
         "the service refused it: Account suspended"},
        {[&] { rig.engine.eventsReply = Json::Value("no object"); }, "the service refused it: no usable reply"},
        {[&] { rig.engine.eventsReply = Json::Value(); }, "the service refused it: no usable reply"},
        {[&] { rig.engine.handle = false; }, "not logged in to the service"},
    };
    for (auto const& c : failures) {
        rig.host.refreshFailures.clear();
        rig.logged.clear();
        c.arrange();
        rig.app.refreshCMSStuff();
        rig.host.drain();
        EXPECT_EQ(rig.host.loaded.size(), 1u);
        EXPECT_FALSE(rig.app.eventsAreRefreshing());
        EXPECT_EQ(rig.host.refreshFailures, std::vector<std::string>{c.reason});
    }
    EXPECT_EQ(rig.logged, std::vector<std::string>{});  // no login: nothing was called
    rig.engine.handle = true;
    rig.logged.clear();
    rig.engine.answers = false;
    rig.app.refreshCMSStuff();
    rig.host.drain();
    EXPECT_EQ(rig.logged, std::vector<std::string>{"The event list could not be refreshed: The service answered HTTP 500"});
    // Off the event list, a failure is not the screen's to show.
    rig.host.refreshFailures.clear();
    rig.app.eventSelected(*camdralox::QZEvent::fromJson(rig.event("a")));
    rig.app.refreshCMSStuff();
    rig.host.drain();
    EXPECT_TRUE(rig.host.refreshFailures.empty());
}

TEST(AppController, RefreshOfAFloodOfMistypedEventsLogsABoundedCount) {
    // A reply of the largest size the engine takes holds millions of such
    // elements; they are refused every ten seconds.
    ControllerRig rig;
    rig.login();
    std::vector<Json::Value> events(20000, Json::Value(0));
    events.push_back(rig.event("kept"));
    rig.serve(events);
    rig.logged.clear();
    rig.app.refreshCMSStuff();
    rig.host.drain();
    ASSERT_EQ(rig.host.loaded.size(), 1u);
    ASSERT_EQ(rig.host.loaded[0].size(), 1u);
    EXPECT_EQ(rig.host.loaded[0][0].eventID, "kept");
    EXPECT_LE(rig.logged.size(), 20u);
    EXPECT_GE(std::count(rig.logged.begin(), rig.logged.end(),
                         "unable to add event... probably a problem with incompatable types."),
              1);
    EXPECT_NE(std::find_if(rig.logged.begin(), rig.logged.end(),
                           [](std::string const& l) { return l.find("20000") != std::string::npos; }),
              rig.logged.end())
        << "the count of skipped events is told";
}

TEST(AppController, BroadcastCheckFollowsTheServiceList) {
    ControllerRig rig;
    rig.session.running = false;
    rig.login();
    camdralox::QZEvent chosen = *camdralox::QZEvent::fromJson(rig.event("ev1"));
    rig.app.eventSelected(chosen);
    EXPECT_EQ(rig.host.steps.back().step, 2);
    EXPECT_TRUE(rig.host.steps.back().earlierStepsClickable);
    EXPECT_EQ(rig.host.steps.back().eventTitle, "Title ev1");

    // Listed: step 3 and the event starts.
    rig.serve({rig.event("other"), rig.event("ev1")});
    rig.app.attemptToDisplayBroadcastStep();
    rig.host.drain();
    EXPECT_EQ(rig.host.steps.back().step, 3);
    EXPECT_EQ(rig.session.begun, std::vector<std::string>{"ev1@camdralox1"});
    EXPECT_EQ(rig.host.advanceEnabled, (std::vector<bool>{false, true}));

    // Not listed: the sheet, then step 1.
    rig.app.displayViewForStep(2);
    rig.host.sheets.clear();
    rig.serve({rig.event("other")});
    rig.app.attemptToDisplayBroadcastStep();
    rig.host.drain();
    ASSERT_EQ(rig.host.sheets.size(), 1u);
    EXPECT_EQ(rig.host.sheets[0].title, "Selected Event Not Available");
    EXPECT_EQ(rig.host.steps.back().step, 2);
    rig.app.sheetEnded(rig.host.sheets[0], 1);
    EXPECT_EQ(rig.host.steps.back().step, 1);
    EXPECT_TRUE(rig.host.advanceEnabled.back());

    // A failed refresh or no login: what failed is said, the operator stays
    // on the setup screen to try again, and nothing starts.
    struct Case {
        std::function<void()> arrange;
        char const* message;
    } const failed[] = {
        {[&] { rig.engine.answers = false; },
         "The event list could not be refreshed, so the event was not started: The service answered HTTP 500"},
        {[&] { rig.engine.handle = false; },
         "The event list could not be refreshed, so the event was not started: not logged in to the service"},
    };
    for (auto const& c : failed) {
        rig.app.displayViewForStep(2);
        rig.host.sheets.clear();
        c.arrange();
        rig.app.attemptToDisplayBroadcastStep();
        rig.host.drain();
        ASSERT_EQ(rig.host.sheets.size(), 1u);
        EXPECT_EQ(rig.host.sheets[0].title, "Event List Not Refreshed");
        EXPECT_EQ(rig.host.sheets[0].message, c.message);
        rig.app.sheetEnded(rig.host.sheets[0], 1);
        EXPECT_EQ(rig.host.steps.back().step, 2);
        EXPECT_EQ(rig.session.begun.size(), 1u);
        EXPECT_TRUE(rig.host.advanceEnabled.back());
        EXPECT_TRUE(rig.host.refreshFailures.empty()) << "the sheet says it, not the event list";
    }
}

TEST(AppController, QuitAndLogoutAreRefusedWhileCapturing) {
    ControllerRig rig;
    rig.login();
    EXPECT_EQ(rig.app.applicationShouldTerminate(), AppController::TerminateReply::Now);

    rig.session.running = true;
    EXPECT_EQ(rig.app.applicationShouldTerminate(), AppController::TerminateReply::Later);
    ASSERT_EQ(rig.host.sheets.size(), 1u);
    EXPECT_EQ(rig.host.sheets[0].title, "Oops!");
    EXPECT_EQ(rig.host.sheets[0].message, "You\u2019re still broadcasting! Please finish the event first.");
    rig.app.sheetEnded(rig.host.sheets[0], 1000);  // "Return to event"
    EXPECT_EQ(rig.host.terminateReplies, std::vector<bool>{false});

    rig.app.attemptLogout();
    rig.host.drain();
    EXPECT_EQ(rig.host.sheets.size(), 2u);
    EXPECT_TRUE(rig.app.loggedIn());
    // A later end of that sheet answers no quit request.
    rig.app.sheetEnded(rig.host.sheets[1], 0);
    EXPECT_EQ(rig.host.terminateReplies.size(), 1u);

    // Finishing: the job is over, logout refused.
    rig.session.running = false;
    rig.app.finishEvent();
    EXPECT_FALSE(rig.app.canLogout());
    EXPECT_FALSE(rig.app.usernameClicked());
    rig.app.eventFinished();
    EXPECT_EQ(rig.host.sheets.back().context, "EVENT_FINISHED");
    rig.app.sheetEnded(rig.host.sheets.back(), 0);
    EXPECT_TRUE(rig.app.canLogout());
    EXPECT_EQ(rig.host.steps.back().step, 1);

    // A failed upload: its error in place of "Event Finished", ending alike.
    rig.app.finishEvent();
    rig.app.eventFinishedWithError("Delivery made no progress for 30 s");
    EXPECT_EQ(rig.host.sheets.back().title, "Event Not Completed");
    EXPECT_EQ(rig.host.sheets.back().message, "Delivery made no progress for 30 s");
    rig.app.sheetEnded(rig.host.sheets.back(), 0);
    EXPECT_TRUE(rig.app.canLogout());
    EXPECT_EQ(rig.host.steps.back().step, 1);

    // What the event lacks is said with either ending.
    // Good news alone carries the information icon.
    using camdralox::SheetIcon;
    struct Case {
        char const* error;
        char const* incomplete;
        char const* title;
        char const* message;
        SheetIcon icon;
    } const cases[] = {
        {"", "", "Event Finished", "Your event is now available to watch on demand.", SheetIcon::Information},
        {"", "The microphone \"M\" stopped.", "Event Finished",
         "Your event is now available to watch on demand, but not everything was captured. The microphone \"M\" "
         "stopped.",
         SheetIcon::Warning},
        {"Upload failed.", "The microphone \"M\" stopped.", "Event Not Completed",
         "Upload failed. The microphone \"M\" stopped.", SheetIcon::Warning},
    };
    for (auto const& c : cases) {
        rig.app.finishEvent();
        rig.app.eventEnded(c.error, c.incomplete);
        EXPECT_EQ(rig.host.sheets.back().title, c.title);
        EXPECT_EQ(rig.host.sheets.back().message, c.message);
        EXPECT_EQ(rig.host.sheets.back().icon, c.icon);
        rig.app.sheetEnded(rig.host.sheets.back(), 0);
        EXPECT_TRUE(rig.app.canLogout());
        EXPECT_EQ(rig.host.steps.back().step, 1);
    }
}

TEST(AppController, QuitFromOutsideFinishesABroadcastFirst) {
    ControllerRig rig;
    rig.login();
    rig.app.eventSelected(*camdralox::QZEvent::fromJson(rig.event("ev1")));
    // Nothing to finish: at once.
    EXPECT_TRUE(rig.app.quitFromOutside());
    EXPECT_TRUE(rig.session.finished.empty());

    // Broadcasting: the event is finished, no sheet asks anyone, and the
    // answer to quit comes when the finish has ended, its outcome logged.
    rig.session.running = true;
    EXPECT_FALSE(rig.app.quitFromOutside());
    EXPECT_EQ(rig.session.finished, std::vector<std::string>{"ev1"});
    EXPECT_FALSE(rig.app.canLogout());
    rig.session.running = false;
    // A second signal while it finishes changes nothing.
    EXPECT_FALSE(rig.app.quitFromOutside());
    EXPECT_EQ(rig.session.finished.size(), 1u);
    EXPECT_TRUE(rig.host.terminateReplies.empty());
    rig.app.eventEnded("", "The microphone \"M\" stopped.");
    EXPECT_TRUE(rig.host.sheets.empty());
    EXPECT_EQ(rig.host.terminateReplies, std::vector<bool>{true});
    EXPECT_EQ(rig.host.logLines.back(), "Event finished before quitting: The microphone \"M\" stopped.");
}

TEST(AppController, QuitFromOutsideWhileAnEventFinishesWaitsForIt) {
    ControllerRig rig;
    rig.login();
    rig.app.eventSelected(*camdralox::QZEvent::fromJson(rig.event("ev1")));
    rig.app.finishEvent();  // the operator's finish, the job already over
    EXPECT_FALSE(rig.app.quitFromOutside());
    EXPECT_TRUE(rig.host.terminateReplies.empty());
    rig.app.eventEnded("Upload failed", "");
    EXPECT_TRUE(rig.host.sheets.empty());
    EXPECT_EQ(rig.host.terminateReplies, std::vector<bool>{true});
    EXPECT_EQ(rig.host.logLines.back(), "Event finished before quitting: Upload failed");
}

// The rig on the broadcast screen of ev1, its start returned at clock 0.
struct BroadcastRig : ControllerRig {
    BroadcastRig() {
        login();
        app.eventSelected(*camdralox::QZEvent::fromJson(event("ev1")));
        serve({event("ev1")});
        app.attemptToDisplayBroadcastStep();
        host.drain();
        session.running = true;
    }
};

TEST(AppController, FinishIsDeafJustAfterTheStartAndAsksToConfirm) {
    BroadcastRig rig;
    ASSERT_EQ(rig.app.currentStep(), 3);
    ASSERT_EQ(rig.session.begun.size(), 1u);
    // The second click of a double click on "Begin Event", and more clicks
    // within the first seconds: nothing is asked, nothing ends.
    for (int64_t at : {int64_t(0), int64_t(150), int64_t(500), int64_t(1000), camdralox::kFinishGuardMs - 1}) {
        rig.host.clockMs = at;
        rig.app.finishClicked();
        EXPECT_TRUE(rig.host.sheets.empty()) << at;
        EXPECT_TRUE(rig.session.finished.empty()) << at;
        EXPECT_FALSE(rig.host.finishingShown) << at;
    }
    // Later a click asks; the default answer keeps the broadcast on.
    rig.host.clockMs = camdralox::kFinishGuardMs;
    rig.app.finishClicked();
    ASSERT_EQ(rig.host.sheets.size(), 1u);
    camdralox::Sheet const confirm = rig.host.sheets[0];
    EXPECT_EQ(confirm.title, "End the broadcast?");
    EXPECT_EQ(confirm.button, "Finish Event");
    EXPECT_EQ(confirm.otherButton, "Keep Broadcasting");
    // More clicks while it asks add no sheet.
    rig.app.finishClicked();
    EXPECT_EQ(rig.host.sheets.size(), 1u);
    rig.app.sheetEnded(confirm, 1001);
    EXPECT_TRUE(rig.session.finished.empty());
    EXPECT_TRUE(rig.app.canLogout());
    EXPECT_FALSE(rig.host.finishingShown);

    // Confirmed: the event finishes, once.
    rig.app.finishClicked();
    ASSERT_EQ(rig.host.sheets.size(), 2u);
    rig.app.sheetEnded(rig.host.sheets[1], 1000);
    EXPECT_EQ(rig.session.finished, std::vector<std::string>{"ev1"});
    EXPECT_FALSE(rig.app.canLogout());
    EXPECT_TRUE(rig.host.finishingShown);
    rig.session.running = false;
    rig.app.finishClicked();  // on "Finishing Event...": nothing more
    EXPECT_EQ(rig.host.sheets.size(), 2u);
    EXPECT_EQ(rig.session.finished.size(), 1u);
    EXPECT_TRUE(rig.host.finishingShown);
    rig.app.eventEnded("", "");
    rig.app.sheetEnded(rig.host.sheets.back(), 1000);
    EXPECT_EQ(rig.host.steps.back().step, 1);
    EXPECT_TRUE(rig.app.canLogout());
}

// A click counts from when it was made: one made within the first seconds
// but handled after them (the window was busy) is deaf too.
TEST(AppController, TheGuardCountsFromTheClicksOwnTime) {
    BroadcastRig rig;
    rig.host.clockMs = camdralox::kFinishGuardMs + 2000;
    rig.app.finishClicked(camdralox::kFinishGuardMs - 1);
    EXPECT_TRUE(rig.host.sheets.empty());
    rig.app.finishClicked(camdralox::kFinishGuardMs);
    ASSERT_EQ(rig.host.sheets.size(), 1u);
    EXPECT_EQ(rig.host.sheets[0].title, "End the broadcast?");
}

// A sheet closed without a button (the window manager's close, Escape)
// gives its harmless answer, and the controller follows it: the
// confirmation keeps the broadcast and asks again at the next click; the
// finished sheet leads back to the event list.
TEST(AppController, ASheetsCloseIsItsHarmlessAnswer) {
    BroadcastRig rig;
    rig.host.clockMs = camdralox::kFinishGuardMs;
    rig.app.finishClicked();
    ASSERT_EQ(rig.host.sheets.size(), 1u);
    camdralox::Sheet const confirm = rig.host.sheets[0];
    EXPECT_EQ(confirm.closeCode(), 1001);
    rig.app.sheetEnded(confirm, confirm.closeCode());
    EXPECT_TRUE(rig.session.finished.empty());
    rig.app.finishClicked();
    ASSERT_EQ(rig.host.sheets.size(), 2u);
    EXPECT_EQ(rig.host.sheets[1].title, "End the broadcast?");
    rig.app.sheetEnded(rig.host.sheets[1], 1000);
    EXPECT_EQ(rig.session.finished.size(), 1u);
    rig.session.running = false;
    rig.app.eventEnded("", "");
    camdralox::Sheet const finished = rig.host.sheets.back();
    EXPECT_EQ(finished.closeCode(), 1000);
    rig.app.sheetEnded(finished, finished.closeCode());
    EXPECT_EQ(rig.app.currentStep(), 1);
    EXPECT_TRUE(rig.app.canLogout());
    // The sheet that refuses a quit: closed, the quit is not answered yes.
    EXPECT_EQ(camdralox::cant_quit_sheet().closeCode(), 1000);
}

// A close of the window while the event finishes says the program will
// quit when it has finished, also after a signal asked first, and again
// once that sheet was closed.
TEST(AppController, AQuitWhileFinishingIsToldToWhoeverClosesTheWindow) {
    BroadcastRig rig;
    EXPECT_FALSE(rig.app.quitFromOutside());  // the signal finishes the event
    rig.session.running = false;
    EXPECT_TRUE(rig.host.sheets.empty());
    EXPECT_EQ(rig.app.applicationShouldTerminate(), AppController::TerminateReply::Later);
    ASSERT_EQ(rig.host.sheets.size(), 1u);
    EXPECT_EQ(rig.host.sheets[0].title, "Quitting After the Finish");
    EXPECT_EQ(rig.app.applicationShouldTerminate(), AppController::TerminateReply::Later);
    EXPECT_EQ(rig.host.sheets.size(), 1u);
    rig.app.sheetEnded(rig.host.sheets[0], rig.host.sheets[0].closeCode());
    EXPECT_EQ(rig.app.applicationShouldTerminate(), AppController::TerminateReply::Later);
    EXPECT_EQ(rig.host.sheets.size(), 2u);
    EXPECT_TRUE(rig.host.terminateReplies.empty());
    rig.app.eventEnded("The wait for the broker was stopped", "");
    EXPECT_EQ(rig.host.terminateReplies, std::vector<bool>{true});
}

TEST(AppController, AConfirmationAnsweredAfterAQuitFinishedTheEventEndsNothingMore) {
    BroadcastRig rig;
    rig.host.clockMs = camdralox::kFinishGuardMs;
    rig.app.finishClicked();
    ASSERT_EQ(rig.host.sheets.size(), 1u);
    EXPECT_FALSE(rig.app.quitFromOutside());
    EXPECT_EQ(rig.session.finished.size(), 1u);
    rig.session.running = false;
    rig.app.sheetEnded(rig.host.sheets[0], 1000);
    EXPECT_EQ(rig.session.finished.size(), 1u);
    rig.app.eventEnded("", "");
    EXPECT_EQ(rig.host.terminateReplies, std::vector<bool>{true});
}

// Every state of an event and what a window close and a signal do there:
// nothing is lost, and each quit is answered (at once, or when the finish
// has ended).
TEST(AppController, QuitIsAnsweredInEveryStateOfAnEvent) {
    enum class State { OnAir, Starting, Finishing, FinishedSheet, FailedSheet };
    for (State state : {State::OnAir, State::Starting, State::Finishing, State::FinishedSheet, State::FailedSheet}) {
        for (bool signal : {false, true}) {
            SCOPED_TRACE(std::to_string(int(state)) + (signal ? " signal" : " close"));
            BroadcastRig rig;
            if (state == State::Starting) rig.session.running = false;  // the job not yet running
            if (state != State::OnAir && state != State::Starting) {
                rig.app.finishEvent();
                rig.session.running = false;
            }
            if (state == State::FinishedSheet) rig.app.eventEnded("", "");
            if (state == State::FailedSheet) rig.app.eventEnded("Upload failed", "");
            size_t const sheets = rig.host.sheets.size();
            bool const finishes = state == State::OnAir || state == State::Starting;
            bool const waits = finishes || state == State::Finishing;
            if (signal) {
                EXPECT_EQ(rig.app.quitFromOutside(), !waits);
                EXPECT_EQ(rig.host.sheets.size(), sheets);  // nobody there to answer one
            } else if (finishes) {
                // The operator is asked to finish first.
                EXPECT_EQ(rig.app.applicationShouldTerminate(), AppController::TerminateReply::Later);
                EXPECT_EQ(rig.host.sheets.back().title, "Oops!");
                continue;
            } else if (waits) {
                EXPECT_EQ(rig.app.applicationShouldTerminate(), AppController::TerminateReply::Later);
                ASSERT_EQ(rig.host.sheets.size(), sheets + 1);
                EXPECT_EQ(rig.host.sheets.back().title, "Quitting After the Finish");
                // Asked again: said once.
                EXPECT_EQ(rig.app.applicationShouldTerminate(), AppController::TerminateReply::Later);
                EXPECT_EQ(rig.host.sheets.size(), sheets + 1);
            } else {
                EXPECT_EQ(rig.app.applicationShouldTerminate(), AppController::TerminateReply::Now);
            }
            EXPECT_EQ(rig.session.finished.size(), state == State::FinishedSheet || state == State::FailedSheet ||
                                                           state == State::Finishing || finishes
                                                       ? 1u
                                                       : 0u);
            if (!waits) {
                EXPECT_TRUE(rig.host.terminateReplies.empty());  // answered by the return value
                continue;
            }
            rig.session.running = false;
            EXPECT_TRUE(rig.host.terminateReplies.empty());
            rig.app.eventEnded("", "");
            EXPECT_EQ(rig.host.terminateReplies, std::vector<bool>{true});
            EXPECT_EQ(rig.host.logLines.back(), "Event finished before quitting");
        }
    }
}

TEST(AppController, NoEventStartsOnceTheProgramQuits) {
    ControllerRig rig;
    rig.login();
    rig.app.eventSelected(*camdralox::QZEvent::fromJson(rig.event("ev1")));
    rig.serve({rig.event("ev1")});
    rig.app.attemptToDisplayBroadcastStep();  // the refresh still on its way
    EXPECT_TRUE(rig.app.quitFromOutside());
    rig.host.drain();
    EXPECT_TRUE(rig.session.begun.empty());
    EXPECT_EQ(rig.app.currentStep(), 2);
}

TEST(AppController, WindowKeepsItsAspectRatioWhileResized) {
    using camdralox::WindowSize;
    struct Case {
        int oldW, oldH, w, h;
        WindowSize fitted;
    } const cases[] = {
        {640, 480, 800, 480, {800, 600}},     // wider: the width leads
        {640, 480, 640, 600, {800, 600}},     // taller: the height leads
        {640, 480, 900, 600, {900, 675}},     // both, the width more
        {640, 480, 660, 700, {933, 700}},     // both, the height more
        {640, 480, 800, 600, {800, 600}},     // already at the ratio: unchanged
        {640, 480, 100, 100, {560, 420}},     // never below the minimum
        {640, 480, 1000, 300, {1000, 750}},   // the minimum height does not win
        {-1, -1, 1280, 200, {1280, 960}},     // the first size: the width leads
        {800, 600, 801, 600, {801, 601}},
    };
    for (auto const& c : cases) {
        WindowSize const got = camdralox::aspect_window_size(c.oldW, c.oldH, c.w, c.h);
        EXPECT_EQ(got, c.fitted) << c.oldW << "x" << c.oldH << " -> " << c.w << "x" << c.h << " gave " << got.width
                                 << "x" << got.height;
    }
    // Within the screen's available area: the side that would not fit gives
    // way, the ratio stays, the minimum still holds.
    struct Room {
        int oldW, oldH, w, h, maxW, maxH;
        WindowSize fitted;
    } const rooms[] = {
        {640, 480, 2000, 500, 1600, 1000, {1333, 1000}},  // the height would not fit
        {640, 480, 2000, 500, 1600, 1300, {1600, 1200}},  // the width would not fit
        {640, 480, 900, 600, 1600, 1000, {900, 675}},     // fits: unchanged
        {640, 480, 640, 2000, 1280, 800, {1066, 800}},    // the height leads and is cut
        {640, 480, 800, 600, 500, 300, {560, 420}},       // a screen below the minimum
    };
    for (auto const& c : rooms) {
        WindowSize const got = camdralox::aspect_window_size(c.oldW, c.oldH, c.w, c.h, c.maxW, c.maxH);
        EXPECT_EQ(got, c.fitted) << c.w << "x" << c.h << " in " << c.maxW << "x" << c.maxH << " gave " << got.width
                                 << "x" << got.height;
        if (c.maxW >= camdralox::kMinWindowWidth) {
            EXPECT_LE(got.width, c.maxW);
            EXPECT_LE(got.height, c.maxH);
        }
    }
}

TEST(AppController, HeaderAndUserMenu) {
    ControllerRig rig;
    rig.login();
    rig.app.eventSelected(camdralox::QZEvent());
    rig.app.displayViewForStep(3);
    rig.app.stepClickedAtIndex(0);
    EXPECT_EQ(rig.app.currentStep(), 3);  // nothing in the header leads away from step 3
    rig.app.displayViewForStep(2);
    rig.app.stepClickedAtIndex(0);
    EXPECT_EQ(rig.app.currentStep(), 1);

    EXPECT_TRUE(rig.app.usernameClicked());
    EXPECT_TRUE(rig.app.menuIsDisplayed());
    EXPECT_FALSE(rig.app.usernameClicked());  // a second click closes it
    EXPECT_FALSE(rig.app.menuIsDisplayed());
}

TEST(AppController, RandomRepliesEndCleanly) {
    ControllerRig rig;
    rig.login();
    std::mt19937 rng(87);
    char const alphabet[] = "{}[]\":,0123456789.-eE truefalsnulidescstaerv";
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    for (int i = 0; i < 400; ++i) {
        std::string text = R"({"error":0,"events":[{"id":"a","desc":"d","state":"s",)";
        size_t const n = rng() % 64;
        for (size_t k = 0; k < n; ++k) text.push_back(alphabet[rng() % (sizeof alphabet - 1)]);
        Json::Value reply;
        std::string errors;
        if (!reader->parse(text.data(), text.data() + text.size(), &reply, &errors)) {
            // Random bytes that are no JSON at all reach the app as no reply.
            rig.engine.answers = false;
        } else {
            rig.engine.answers = true;
            rig.engine.eventsReply = reply;
        }
        rig.app.refreshCMSStuff();
        rig.host.drain();
        EXPECT_FALSE(rig.app.eventsAreRefreshing());
    }
    EXPECT_LE(rig.logged.size(), 400u * 2);
}

}  // namespace
