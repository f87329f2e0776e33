// SIGTERM, SIGINT and SIGHUP as a request to quit, handled on the main
// thread: the handler only writes the signal's number to a socket that the
// event loop watches, so nothing else runs inside a signal handler.
#pragma once

#include <QSocketNotifier>

#include <csignal>
#include <functional>
#include <memory>

namespace camdralox {

class QuitSignals {
public:
    // Installs the handlers (one instance at a time); quit(signal) runs on
    // the main thread for each signal received.
    explicit QuitSignals(std::function<void(int)> quit);
    // Restores the handlers that were installed before.
    ~QuitSignals();
    QuitSignals(QuitSignals const&) = delete;
    QuitSignals& operator=(QuitSignals const&) = delete;

private:
    std::function<void(int)> quit_;
    std::unique_ptr<QSocketNotifier> notifier_;
    struct sigaction previous_[3] = {};
};

}  // namespace camdralox
