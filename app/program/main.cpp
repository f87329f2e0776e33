// CameraDralox: log in, pick an event, set up capture, broadcast, finish.
#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <memory>

#include "app_delegate.h"
#include "app_log.h"
#include "instance_lock.h"
#include "json_user_defaults.h"
#include "quarlo_engine.h"
#include "quarlo_keychain.h"
#include "quit_signals.h"
#include "qz_step_progress_header.h"
#include "secret_store.h"
#include "system_log.h"
#ifdef CAMDRALOX_WITH_CAPTURE
#include "program_capture.h"
#endif

int main(int argc, char** argv) {
    camdralox::use_application_fonts();
    // One copy at a time: before anything of the user's is read or written
    // (a second copy wiped the first's preferences and started its event
    // again).
    camdralox::InstanceLock::Result locked = camdralox::InstanceLock::Result::Unavailable;
    std::string lockDetail;
    auto const instance =
        camdralox::InstanceLock::take(camdralox::InstanceLock::defaultFolder(), locked, lockDetail);
    std::string const running = "CameraDralox is already running" +
                                (lockDetail.empty() ? std::string() : " (process " + lockDetail + ")") +
                                ". Only one copy can run at a time: use the one that is open.";
    // Said where it is seen without a display too.
    if (locked == camdralox::InstanceLock::Result::Held) std::fprintf(stderr, "CameraDralox: %s\n", running.c_str());
    QApplication app(argc, argv);
    QApplication::setApplicationName("CameraDralox");
    QApplication::setApplicationDisplayName("CameraDralox");
    if (locked == camdralox::InstanceLock::Result::Held) {
        QMessageBox box(QMessageBox::Warning, "CameraDralox Is Already Running", QString::fromStdString(running),
                        QMessageBox::Ok);
        box.setObjectName("CameraDralox Is Already Running");
        box.setTextFormat(Qt::PlainText);
        box.exec();
        return 1;
    }
    camdralox::install_system_log();
    if (locked == camdralox::InstanceLock::Result::Unavailable) {
        camdralox::elog("cannot make sure no other copy runs (%s): starting all the same", lockDetail.c_str());
    }
    camdralox::QuarloKeychain::setStore(camdralox::make_secret_store());
    auto defaults = std::make_shared<camdralox::JsonUserDefaults>();
    camdralox::QuarloEngine engine;
    int status = 0;
    {
#ifdef CAMDRALOX_WITH_CAPTURE
        // The cameras and microphones of this machine and the synthetic ones.
        auto capture = std::make_unique<camdralox::ProgramCapture>(engine, defaults);
        camdralox::AppDelegate delegate(engine, defaults, &capture->session());
        capture->attach(delegate);
#else
        camdralox::AppDelegate delegate(engine, defaults);
#endif
        // The accepted close of the window ends the program itself, not only
        // the last window's close (another top-level window, still shown,
        // would keep the event loop and the capture alive).
        delegate.setQuitAction([] { QApplication::quit(); });
        delegate.launch();
        QObject::connect(&app, &QApplication::lastWindowClosed, &app, &QApplication::quit);
        // SIGTERM, SIGINT, SIGHUP: quit as the window's quit does, finishing
        // an event that is being broadcast first.
        camdralox::QuitSignals quitSignals([&delegate](int) { delegate.quitFromOutside(); });
        status = QApplication::exec();
#ifdef CAMDRALOX_WITH_CAPTURE
        capture->stop();
#endif
    }
    defaults->synchronize();
    return status;
}
