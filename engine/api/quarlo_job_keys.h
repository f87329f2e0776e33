// The value checks of the job settings by key, for the setters and their
// tests.
#pragma once

#include <cstdint>
#include <string>

namespace quarlo::capi {

// A caption channel list ("cc1,cc3") as a mask, bit n-1 for channel n. An
// entry that is not three characters ending in 1 to 4 raises Error "<key>:
// invalid caption channel specified: <entry>" (logged as a hard failure).
// An empty list gives 0; a trailing comma is ignored.
std::uint64_t get_cc_mask_for(char const* key, std::string const& list);

// A tone-mapping setting in its stored form: the curve name, then
// each "name=value" parameter with the value written as printf's "%g" does.
// Raises std::invalid_argument naming what failed.
std::string normalise_tonemap(std::string const& setting);

}  // namespace quarlo::capi
