// Self-upgrade on the service's request: a signed package fetched over
// verified HTTPS, unpacked and installed in a private folder. Off until a
// signing key is configured; the package manager is the normal route.
#pragma once

#include <string>

namespace quarlo {
// The PEM public key that upgrade packages must be signed with; empty (the
// default) turns upgrades off.
void set_upgrade_public_key(std::string const& pem);
std::string upgrade_public_key();
}  // namespace quarlo

// Downloads url (https only; the name after its last "/" made of letters,
// digits, ".", "_", "-", with an extension) and url + ".sig", a detached
// SHA-256 signature of the package under the configured key; checks it
// before anything is unpacked; unpacks the bzip2 tar archive and runs
// "install_live" in its folder named after the package without extension.
// Returns when installed; raises Error with the reason otherwise.
void UpgradeDralox(char const* url);
