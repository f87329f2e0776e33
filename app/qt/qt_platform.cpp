/*
 * Puts Qt's thread pool, event queue and timers behind small calls that take plain std::function
 * work. Pool work runs on pool threads, while run_on_main() always queues, even when called on the
 * main thread. Named calls live in timers_, which holds an entry just as long as its call is still
 * due.
 */
#include "qt_platform.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QTimer>
#include <QUrl>

#include <cstdlib>

#include "app_log.h"

#ifndef CAMDRALOX_DATA_DIR
#define CAMDRALOX_DATA_DIR "/usr/local/share/CameraDralox"
#endif

namespace camdralox {

Tasks::Tasks() { pool_.setMaxThreadCount(QThread::idealThreadCount()); }

void Tasks::run(std::function<void()> work) { pool_.start(std::move(work)); }

void Tasks::waitForDone() { pool_.waitForDone(); }

void run_on_main(std::function<void()> work, QObject* context) {
    QMetaObject::invokeMethod(context != nullptr ? context : QCoreApplication::instance(), std::move(work),
                              Qt::QueuedConnection);
}

// Deleting the timers drops their calls, which matters because each timer's lambda holds this.
DelayedCalls::~DelayedCalls() {
    for (auto& [name, timer] : timers_) delete timer;
}

void DelayedCalls::schedule(std::string const& name, int milliseconds, std::function<void()> work) {
    cancel(name);
    auto* timer = new QTimer;
    timer->setSingleShot(true);
    timer->setObjectName(QString::fromStdString(name));
    QObject::connect(timer, &QTimer::timeout, [this, name, work = std::move(work)] {
        // The entry goes before work() runs, so work may schedule the same name again without its
        // new timer being erased here. The timer is still emitting its signal, hence deleteLater()
        // and not delete.
        auto it = timers_.find(name);
        if (it != timers_.end()) {
            it->second->deleteLater();
            timers_.erase(it);
        }
        work();
    });
    timers_[name] = timer;
    timer->start(milliseconds);
}

void DelayedCalls::cancel(std::string const& name) {
    auto it = timers_.find(name);
    if (it == timers_.end()) return;
    it->second->stop();
    it->second->deleteLater();
    timers_.erase(it);
}

bool DelayedCalls::pending(std::string const& name) const { return timers_.count(name) > 0; }

void open_url(QString const& address) {
    QUrl const url(address);
    if (!url.isValid() || !QDesktopServices::openUrl(url)) {
        log_line(2, "Failed to open url: " + url.toString().toStdString());
    }
}

QString L(char const* english) { return QString::fromUtf8(english); }

QString resource_path(QString const& name) {
    char const* dir = std::getenv("CAMDRALOX_DATA_DIR");
    // An empty variable counts as unset.
    return QString::fromUtf8(dir != nullptr && dir[0] != '\0' ? dir : CAMDRALOX_DATA_DIR) + "/" + name;
}

}  // namespace camdralox
