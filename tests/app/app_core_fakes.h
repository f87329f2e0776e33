// Stand-ins for the controller's host, engine, capture session, preferences
// and secret store, for the capture application's logic tests. The host
// queues the work it is given, so a test runs the operation queue and the
// main queue step by step.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app_controller.h"
#include "app_log.h"
#include "quarlo_keychain.h"

namespace apptest {

// Keeps preferences in a map guarded by one mutex, so calls from different threads cannot corrupt
// it. Nothing reaches disk; synchronize just counts the call and reports success.
class MemoryDefaults : public camdralox::UserDefaults {
public:
    // A missing key gives nullopt, which stays distinct from a key stored with a JSON null. The
    // value is returned as a copy, so the caller can use it after the lock is released.
    std::optional<Json::Value> value(std::string const& key) const override {
        std::lock_guard<std::mutex> g(mutex_);
        auto it = values_.find(key);
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }
    void set(std::string const& key, Json::Value const& value) override {
        std::lock_guard<std::mutex> g(mutex_);
        values_[key] = value;
    }
    void remove(std::string const& key) override {
        std::lock_guard<std::mutex> g(mutex_);
        values_.erase(key);
    }
    std::vector<std::string> keys() const override {
        std::lock_guard<std::mutex> g(mutex_);
        // Copying the names under the lock lets a caller remove keys while walking the result.
        // They come out in the map's sorted order.
        std::vector<std::string> out;
        for (auto const& [k, v] : values_) out.push_back(k);
        return out;
    }
    bool synchronize() override {
        ++syncs;
        return true;
    }
    int syncs = 0;

private:
    // Mutable because the const readers lock it too. It is not recursive, so a method holding it
    // must not call another one that locks.
    mutable std::mutex mutex_;
    std::map<std::string, Json::Value> values_;
};

// A secret store in memory; failOn makes one operation fail with status 7.
class MemorySecrets : public camdralox::SecretStore {
public:
    // A missing item is reported through the return value, not as an error: status is 0 either
    // way, and password is left untouched when nothing is found. failOn has no effect here.
    Lookup lookup(std::string const& service, std::string& password, int& status) override {
        status = 0;
        auto it = items.find(service);
        if (it == items.end()) return kNotFound;
        password = it->second;
        return kFound;
    }
    int store(std::string const& service, std::string const&, std::string const& password, bool exists) override {
        // Tested before anything changes, so a failed store leaves the old secret and the count as
        // they were.
        if (failOn == "store") return 7;
        // Counts what the caller claims through exists, not what the map holds, so a test can tell
        // an update from an add.
        if (exists) ++updates;
        items[service] = password;
        return 0;
    }
    // Removing a service that has no item still succeeds with 0.
    int remove(std::string const& service) override {
        if (failOn == "remove") return 7;
        items.erase(service);
        return 0;
    }
    std::string message(int status) const override { return "status " + std::to_string(status); }
    std::map<std::string, std::string> items;
    std::string failOn;
    int updates = 0;
};

// Answers from fields the test sets beforehand: openCode decides the result of open, answers and
// eventsReply that of events. The lists and counters record what was asked.
class FakeEngine : public camdralox::EngineClient {
public:
    int open(std::string const& user, std::string const& key) override {
        opens.push_back(user + "/" + key);
        // A nonzero openCode does not clear handle, so a failed open after a successful one still
        // reports logged in.
        if (openCode == 0) handle = true;
        return openCode;
    }
    void close() override {
        // Counts just the closes that end an open handle: open, close, close leaves closes at 1.
        if (handle) ++closes;
        handle = false;
    }
    bool loggedIn() const override { return handle; }
    bool events(Json::Value& reply, std::string& failure) override {
        ++eventCalls;
        if (!answers) {
            // The reply is left untouched on this path, while the call has already been counted.
            failure = "The service answered HTTP 500";
            return false;
        }
        reply = eventsReply;
        return true;
    }
    int openCode = 0;
    bool handle = false;
    bool answers = true;
    Json::Value eventsReply;
    std::vector<std::string> opens;
    int closes = 0, eventCalls = 0;
};

// Records calls without acting on them: running changes only when a test sets it, so beginning,
// finishing or destroying does not alter what isRunning reports.
class FakeSession : public camdralox::CaptureSession {
public:
    bool isRunning() const override { return running; }
    void destroySession() override { ++destroyed; }
    void beginEvent(camdralox::QZEvent const& event, std::string const& draloxId) override {
        // Joining both ids, as in "ev@cam7", lets one string comparison check the event and the
        // dralox id together.
        begun.push_back(event.eventID + "@" + draloxId);
    }
    void finishEvent(std::string const& id) override { finished.push_back(id); }
    bool running = false;
    int destroyed = 0;
    std::vector<std::string> begun, finished;
};

// Work handed to either queue is stored and runs when the test takes it out or calls drain. The
// other calls are recorded at once, and time stands still until the test changes clockMs.
class QueueHost : public camdralox::ControllerHost {
public:
    void runOnTasks(std::function<void()> work) override { tasks.push_back(std::move(work)); }
    void runOnMain(std::function<void()> work) override { main.push_back(std::move(work)); }
    void presentStep(camdralox::StepView const& view) override { steps.push_back(view); }
    void showSheet(camdralox::Sheet const& sheet) override { sheets.push_back(sheet); }
    void loginSucceeded() override { ++successes; }
    void loginFailed(Json::Value const& result) override { failures.push_back(result); }
    void eventsLoaded(std::vector<camdralox::QZEvent> const& events) override { loaded.push_back(events); }
    void eventsRefreshFailed(std::string const& reason) override { refreshFailures.push_back(reason); }
    void setSetupAdvanceEnabled(bool enabled) override { advanceEnabled.push_back(enabled); }
    void setLogoutEnabled(bool enabled) override { logoutEnabled = enabled; }
    void replyToTerminate(bool terminate) override { terminateReplies.push_back(terminate); }
    void systemLog(std::string const& line) override { logLines.push_back(line); }
    void showFinishing(bool finishing) override { finishingShown = finishing; }
    int64_t monotonicMs() const override { return clockMs; }

    // Runs queued work, operation queue first, until both queues are empty.
    void drain() {
        while (!tasks.empty() || !main.empty()) {
            // The queue is chosen anew for each item, so tasks overtake waiting main work. If main
            // holds M1 and M2 and M1 queues task B, the order is M1, B, M2.
            auto& q = tasks.empty() ? main : tasks;
            // Taken out and popped before it runs, because the work may queue more or call drain
            // itself and must not be found at the front again. Work that keeps queueing itself
            // keeps the loop from ending.
            auto work = std::move(q.front());
            q.pop_front();
            work();
        }
    }

    std::deque<std::function<void()>> tasks, main;
    std::vector<camdralox::StepView> steps;
    std::vector<camdralox::Sheet> sheets;
    std::vector<Json::Value> failures;
    std::vector<std::vector<camdralox::QZEvent>> loaded;
    std::vector<bool> advanceEnabled, terminateReplies;
    std::vector<std::string> logLines, refreshFailures;
    // This flag and finishingShown hold the latest value, unlike the lists above, so a change that
    // was quickly undone leaves no trace in them.
    bool logoutEnabled = false;
    bool finishingShown = false;
    int64_t clockMs = 0;
    int successes = 0;
};

// The controller with every stand-in, the secret store installed and the
// application's log and alerts captured; all restored at the end.
struct CoreRig {
    QueueHost host;
    FakeEngine engine;
    FakeSession session;
    std::shared_ptr<MemoryDefaults> defaults = std::make_shared<MemoryDefaults>();
    std::shared_ptr<MemorySecrets> secrets = std::make_shared<MemorySecrets>();
    // Must stay below host, engine, session and defaults: members are built in declaration order
    // and destroyed in reverse, so those four exist before the controller and outlast it.
    camdralox::AppController app{host, engine, session, defaults};
    std::vector<std::pair<std::string, std::string>> alerts;
    std::vector<std::string> logged;
    camdralox::LogSink previousSink;

    // The controller is already built when this body installs the store and the sinks. Both
    // lambdas capture this, so a rig must stay where it was created and not be copied.
    CoreRig() {
        camdralox::QuarloKeychain::setStore(secrets);
        camdralox::QuarloKeychain::setAlertSink(
            [this](std::string const& t, std::string const& m) { alerts.emplace_back(t, m); });
        previousSink = camdralox::set_log_sink([this](int, std::string const& l) { logged.push_back(l); });
    }
    // The body runs before any member is destroyed, so the sinks let go of alerts and logged while
    // these still exist. The store and alert sink go back to null rather than to an earlier value,
    // so use one rig at a time.
    ~CoreRig() {
        camdralox::set_log_sink(previousSink);
        camdralox::QuarloKeychain::setAlertSink(nullptr);
        camdralox::QuarloKeychain::setStore(nullptr);
    }
};

// The remember-me rule's cases, against the secret store installed now.
inline void remember_me_cases(CoreRig& r) {
    using namespace camdralox;
    // The marker text keeps a missing password distinct from an empty one.
    auto pw = [] { return QuarloKeychain::GetPassword(kAppName).value_or("<none>"); };
    // The installed store may already hold a secret, and the checks below count on starting
    // without one.
    QuarloKeychain::RemovePassword(kAppName);
    // The password holds characters outside ASCII, so the check on it also covers the text
    // encoding on the way in and out.
    r.app.rememberMeClickedWithParameters({"op", "k\u00e9y \u4e2d", "cam7", true});
    EXPECT_EQ(r.defaults->string(kPrefsUsername), "op");
    EXPECT_EQ(r.defaults->string(kPrefsDraloxId), "cam7");
    EXPECT_TRUE(r.defaults->boolean(kPrefsRememberMe));
    EXPECT_EQ(pw(), "k\u00e9y \u4e2d");
    EXPECT_FALSE(r.defaults->value(kPrefsPassword));

    // An empty password keeps the earlier one; saving again replaces it.
    r.app.rememberMeClickedWithParameters({"op2", "", "cam8", true});
    // The user name is replaced even though no password was typed; the empty field skips just the
    // secret's update.
    EXPECT_EQ(r.defaults->string(kPrefsUsername), "op2");
    EXPECT_EQ(pw(), "k\u00e9y \u4e2d");
    r.app.rememberMeClickedWithParameters({"op2", "new", "cam8", true});
    EXPECT_EQ(pw(), "new");

    // forgetPrefs clears every key and leaves the secret.
    r.app.forgetPrefs();
    EXPECT_TRUE(r.defaults->keys().empty());
    EXPECT_EQ(pw(), "new");

    // Remember-me on with an empty user name: only the dralox id and the flag.
    r.app.rememberMeClickedWithParameters({"", "other", "cam9", true});
    // The preferences were emptied just before, so a user name found here could come only from
    // this call. The typed password "other" is dropped along with the empty name.
    EXPECT_FALSE(r.defaults->value(kPrefsUsername));
    EXPECT_EQ(r.defaults->string(kPrefsDraloxId), "cam9");
    EXPECT_EQ(pw(), "new");

    // Off removes the three keys and the secret.
    r.app.rememberMeClickedWithParameters({"op", "x", "cam", false});
    EXPECT_TRUE(r.defaults->keys().empty());
    EXPECT_EQ(pw(), "<none>");
    EXPECT_TRUE(r.alerts.empty());
}

}  // namespace apptest
