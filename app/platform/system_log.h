// The system log of the application: syslog (ident "CameraDralox") and
// standard error, for the application's own lines.
#pragma once

namespace camdralox {

// Routes the application's log lines (app_log.h) to syslog and standard error.
void install_system_log();

}  // namespace camdralox
