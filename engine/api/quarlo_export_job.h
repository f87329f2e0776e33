// The export and Dolby-add jobs: after-the-fact work on an asset the service
// holds as HLS, each announced to the service, run on a thread of its own
// and reported back when it ends.
#pragma once

#include <json/value.h>

#include <functional>
#include <memory>
#include <string>

#include "vusk-dralox.h"

class DolbyAddGraph;
class ExportGraph;
class QuarloAPI;

// 0 and the 32-character asset id between the URL's last "/" and its first
// ".m3u8"; 4 and an error text (a QuarloMalloc block for the caller) for a
// URL off the service's content host or without such an id.
int GetAssetIdFromContentURL(std::string url, std::string* assetId, char** error);

namespace quarlo::capi {

// The asset id an export without upload uses when the URL names none.
inline constexpr char kPlaceholderAssetId[] = "DEADBEEFBAADF00DDEFACEDBEEFFECE5";

// The job threads' routines: never raise; a failure fails the job (state 6)
// with its text in the login's last-error text. Return 0.
int ExportJob(_QuarloJob* job);
int DolbyAddJob(_QuarloJob* job);

// How the two jobs make their graphs; tests substitute graphs over media
// files. An empty maker is the engine's own.
struct ExportJobGraphs {
    std::function<ExportGraph*(std::shared_ptr<QuarloAPI> const& api, char const* source, Json::Value const& settings,
                               bool noUpload, int offsetMs)>
        exporter;
    std::function<DolbyAddGraph*(char const* source, Json::Value const& settings, bool flag, int value)> dolbyAdd;
};
// Replaces the makers; returns the previous ones.
ExportJobGraphs set_export_job_graphs(ExportJobGraphs graphs);

// The time-out of each service call of these jobs.
inline constexpr int kExportServiceTimeoutMs = 4000;

}  // namespace quarlo::capi
