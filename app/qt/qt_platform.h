// The platform services of the capture application on Qt: the operation
// queue "tasks", main-thread dispatch, named delayed calls, opening web
// pages, localized strings and the installed resources.
#pragma once

#include <QString>
#include <QThreadPool>

#include <functional>
#include <map>
#include <string>

class QTimer;

namespace camdralox {

// The application's one operation queue (default concurrency).
class Tasks {
public:
    Tasks();
    void run(std::function<void()> work);
    // Waits until every queued operation has ended.
    void waitForDone();

private:
    QThreadPool pool_;
};

// Runs work on the main thread, after the current event (a queued call).
// With a context object, the call is dropped when that object is gone first.
void run_on_main(std::function<void()> work, QObject* context = nullptr);

// Single-shot calls by name on the main thread; scheduling a name again
// replaces its earlier call, cancelling drops it.
class DelayedCalls {
public:
    ~DelayedCalls();
    void schedule(std::string const& name, int milliseconds, std::function<void()> work);
    void cancel(std::string const& name);
    bool pending(std::string const& name) const;

private:
    std::map<std::string, QTimer*> timers_;
};

// Opens a web address in the default browser; when that fails, writes
// "Failed to open url: <address>" to the system log.
void open_url(QString const& address);

// The localized text of an English text (the text itself for now).
QString L(char const* english);

// A file of the installed data folder ($CAMDRALOX_DATA_DIR when set).
QString resource_path(QString const& name);

}  // namespace camdralox
