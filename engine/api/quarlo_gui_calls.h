// The boxes of the GUI convenience calls: heap cells holding one login
// handle or job. The calls read only boxes they handed out and have not
// disposed of, so a host that keeps polling a disposed box, or disposes of
// it twice, gets "no job" rather than freed memory.
#pragma once

#include "api/quarlo_handle.h"
#include "api/quarlo_job.h"

namespace quarlo::capi {

// A new box holding handle or job, known to the GUI calls from now on; null
// when it cannot be made. The Dispose calls free it.
_QuarloHandle** make_gui_box(_QuarloHandle* handle);
_QuarloJob** make_gui_box(_QuarloJob* job);

}  // namespace quarlo::capi
