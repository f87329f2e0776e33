// CameraDralox: log in, pick an event, set up capture, broadcast, finish.
#include <QApplication>

#include "app_delegate.h"
#include "json_user_defaults.h"
#include "quarlo_engine.h"
#include "quarlo_keychain.h"
#include "qz_step_progress_header.h"
#include "secret_store.h"
#include "system_log.h"

int main(int argc, char** argv) {
    camdralox::use_application_fonts();
    QApplication app(argc, argv);
    QApplication::setApplicationName("CameraDralox");
    QApplication::setApplicationDisplayName("CameraDralox");
    camdralox::install_system_log();
    camdralox::QuarloKeychain::setStore(camdralox::make_secret_store());
    auto defaults = std::make_shared<camdralox::JsonUserDefaults>();
    // Declared outside the inner block because the delegate is given the engine by reference, so
    // the engine has to outlive it.
    camdralox::QuarloEngine engine;
    int status = 0;
    {
        // The block ends the delegate's life while the application object and the engine still
        // exist, and before defaults->synchronize(), so settings changed as late as its destructor
        // are there for that call.
        camdralox::AppDelegate delegate(engine, defaults);
        delegate.launch();
        QObject::connect(&app, &QApplication::lastWindowClosed, &app, &QApplication::quit);
        status = QApplication::exec();
    }
    defaults->synchronize();
    return status;
}
