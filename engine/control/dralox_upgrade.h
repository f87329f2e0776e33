// Self-upgrade on the service's request: a signed package fetched over
// verified HTTPS, unpacked and installed in a private folder. Off until a
// signing key is configured; the package manager is the normal route.
#pragma once

#include <functional>
#include <string>

namespace quarlo {
// The PEM public key that upgrade packages must be signed with; empty (the
// default) turns upgrades off. Raises Error for a text that is not a PEM
// public key (the key in force stays). Hosts set it through the job setting
// "upgrade_public_key".
void set_upgrade_public_key(std::string const& pem);
std::string upgrade_public_key();
// The version a package must not go below: the highest of this engine's own
// version and the versions installed since the process started.
std::string upgrade_version_floor();
// Forgets the versions installed since start (tests).
void forget_installed_upgrade_versions();
// A download that moves fewer than 1024 bytes a second for this many
// seconds (60 by default) fails, so that a server which accepts and then
// sends nothing, or next to nothing, cannot hold the upgrade forever. Tests
// shorten it; below 1 restores the default.
void set_upgrade_low_speed_time(int seconds);
int upgrade_low_speed_time();
// Compares two versions ("20010700", "2.1.3": numbers separated by dots);
// false (out untouched) when either is not a version.
bool compare_upgrade_versions(std::string const& a, std::string const& b, int& out);
}  // namespace quarlo

// Downloads url (https only; the name after its last "/" made of letters,
// digits, ".", "_", "-", with an extension) and url + ".sig", a detached
// SHA-256 signature of the package under the configured key; checks it
// before anything is unpacked; unpacks the bzip2 tar archive and runs
// "install_live" in its folder named after the package without extension.
// A package whose folder holds a "VERSION" file (signed with the rest) is
// refused when that version is below upgrade_version_floor(), so an older
// signed package cannot be installed again.
// Returns when installed; raises Error with the reason otherwise. abort,
// when set, is asked while the downloads run: true ends them (the upgrade
// fails as a failed download).
void UpgradeDralox(char const* url, std::function<bool()> const& abort = {});
