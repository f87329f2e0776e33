// The offline tools of the C interface: a poster, local slicing into a folder
// and the rebuilding of one slice, each on the caller's thread.
#include <curl/curl.h>

#include <mutex>

#include "core/exception.h"
#include "media/sysinfo.h"
#include "pipelines/local_slice_tools.h"
#include "video/poster.h"
#include "vusk-dralox.h"

namespace {

// libcurl's and FFmpeg's process set-up, once, also when the first calls
// come from several threads at once. The log level is set on every call.
void local_tools_setup() {
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_ALL);
        _FFMPEGInit();
    });
    SetLogLevel(0);
}

}  // namespace

extern "C" {

int GetPoster(PosterCommand* command) {
    local_tools_setup();
    return quarlo::RunPosterTool(command);
}

int LocalFileSlice(char const* filename, char const* profile, char const* outDir, int trimStart, int trimDuration,
                   char const* ttmlFile) {
    local_tools_setup();
    return quarlo::RunLocalFileSlice(filename, profile, outDir, trimStart, trimDuration, ttmlFile);
}

int LocalFileSlice2(char const* filename, char const* profile, char const* outDir, int ptsLimitStart,
                    int ptsLimitEnd) {
    local_tools_setup();
    return quarlo::RunLocalFileSlice2(filename, profile, outDir, ptsLimitStart, ptsLimitEnd);
}

int ReassembleSlice(char const* sourceInfo, char const* ssFilename, int slice) {
    local_tools_setup();
    return quarlo::RunReassembleSlice(sourceInfo, ssFilename, slice);
}

}  // extern "C"
