// Helpers of the diagnostics calls (GetDiagnosticInfo, TestNvenc) and the
// seams through which tests point them at fixture files, a local host name
// and a quick load sample. None of this is part of the host interface.
#pragma once

#include <cstdint>
#include <string>

namespace quarlo {

// Runs a fixed command text of the engine through the shell and gives back
// everything it printed on standard output; "ERROR" when the pipe cannot be
// opened. Never give it text from outside the engine.
std::string Exec(char const* command);

// Replaces every occurrence of from in text by to, left to right; the search
// goes on after the inserted text, so it is never scanned again. An empty
// from changes nothing.
std::string ReplaceSubstring(std::string text, std::string const& from, std::string const& to);

}  // namespace quarlo

namespace quarlo::capi {

// The machine figures of the "system" report; each is its unknown value
// (os "Linux unknown", ghz 0, load and memory -1) when it cannot be read.
struct SystemFigures {
    std::string os;
    unsigned cores = 0;
    double ghz = 0;
    double load = -1;
    int64_t memory = -1;
    int64_t available = -1;
};
SystemFigures read_system_figures();
// The six lines of the "system" report.
std::string system_report(SystemFigures const& figures);

// The folder in which the report finds "proc", "sys" and "etc" ("" is the
// machine's root, the default). Returns the previous value.
std::string set_system_files_root(std::string root);
// What runs between the two /proc/stat samples of the load figure (null
// restores the engine's pause of 250 ms). Returns the previous function.
using LoadSamplePause = void (*)();
LoadSamplePause set_load_sample_pause(LoadSamplePause pause);
// The host name the "dns" mode resolves (empty restores the service's
// public web host). Returns the previous value.
std::string set_diagnostic_dns_host(std::string host);

}  // namespace quarlo::capi
