/*
 * Maps the sink's levels to syslog priorities: 3 and up become errors, 2 a notice, lower ones
 * debug.
 */
#include "system_log.h"

#include <syslog.h>

#include <cstdio>

#include "app_log.h"

namespace camdralox {

void install_system_log() {
    openlog("CameraDralox", LOG_PID, LOG_USER);
    set_log_sink([](int level, std::string const& line) {
        int const priority = level >= 3 ? LOG_ERR : level == 2 ? LOG_NOTICE : LOG_DEBUG;
        // Passed as an argument, so a percent sign in the line is not taken for a format.
        syslog(priority, "%s", line.c_str());
        std::fprintf(stderr, "CameraDralox: %s\n", line.c_str());
    });
}

}  // namespace camdralox
