// CameraDralox: log in, pick an event, set up capture, broadcast, finish.
#include <QApplication>

#include <memory>

#include "app_delegate.h"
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
    QApplication app(argc, argv);
    QApplication::setApplicationName("CameraDralox");
    QApplication::setApplicationDisplayName("CameraDralox");
    camdralox::install_system_log();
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
