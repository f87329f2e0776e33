// A rational time as floating-point seconds, for rate and tolerance checks.
#pragma once

#include "core/quarlo_time.h"

namespace quarlo {

// The time must have a base other than 0.
inline double seconds(Time const& t) { return static_cast<double>(t.count()) / static_cast<double>(t.base()); }

}  // namespace quarlo
