// Seams of the login and remote-configuration calls for tests and local
// peers: where the HTTP transport of a new login talks to, and how the
// remote-configuration call waits between its attempts.
#pragma once

#include <string>

namespace quarlo::capi {

// Logins made from now on use the service at base_url (ending with "/");
// empty restores the service chosen by the environment. Returns the previous
// value.
std::string set_service_base_url(std::string base_url);

// How QZGetRemoteConfig pauses between attempts (null restores the engine's
// Sleep). Returns the previous function.
using SleepFunction = void (*)(int ms);
SleepFunction set_remote_config_sleep(SleepFunction sleep);

// Opens path with the fopen mode and sends the log there from now on (the
// file stays open for the life of the process: engine threads may still be
// writing to it). 0; 3 when it cannot be opened (nothing changes then); 5
// when it cannot be kept.
int use_log_file(char const* path, char const* mode);

}  // namespace quarlo::capi
