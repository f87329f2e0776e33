// One fuzz input for the job settings that take free text: the first byte
// picks a key (or the routing call), the rest is the value. Properties that
// must hold for any input are checked. Shared by the libFuzzer target and
// the corpus regression test.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/quarlo_handle.h"
#include "api/quarlo_job.h"

namespace job_settings_fuzz {

// A failed property is a finding: stop so that the fuzzer keeps the input.
inline void require(bool property) {
    if (!property) std::abort();
}

// The keys whose values are parsed or checked, then a few plain ones.
inline char const* const kKeys[] = {"render_608", "disable_cc_channels", "csp_xform_tonemap", "fade", "bug",
                                    "overlayString", "profile", "securemedia", "poster_file", "cc1_lang"};
constexpr size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];

inline void misc_text_check(void* user, char const* json) {
    require(json != nullptr && *json != '\0');
    std::string const text(json);
    require(text.back() == '\n' && text.find('\n') == text.size() - 1);
    *static_cast<bool*>(user) = true;
}

inline int run_one(uint8_t const* data, size_t size) {
    if (size == 0) return 0;
    std::string const value(reinterpret_cast<char const*>(data) + 1, size - 1);
    _QuarloHandle handle;
    _QuarloJob job(&handle);
    size_t const pick = data[0] % (kKeyCount + 1);
    Json::Value const misc_before = job.misc_params;
    if (pick == kKeyCount) {
        // A routing lands in slot 0 of one table or both, or nowhere.
        int const rc = QZSetMix(&job, value.c_str());
        require(rc == 0 || rc == 4);
        require(job.tracks == 0 && job.routing.aac.size() <= 1 && job.routing.dolby.size() <= 1);
        require((rc == 0) == (job.routing.aac.size() + job.routing.dolby.size() > 0));
    } else {
        int const rc = QZSetJobStr(&job, kKeys[pick], value.c_str());
        require(rc == 0 || rc == 4 || rc == 5);
        // A refused value stores nothing.
        if (rc != 0) require(job.misc_params == misc_before && job.fades.isNull() && job.bugs.isNull());
        require(job.misc_params.isNull() || job.misc_params.isObject());
        // A stored tone map is in its normal form: storing it again keeps it.
        if (rc == 0 && pick == 2) {
            std::string const stored = job.misc_params["csp_xform_tonemap"].asString();
            require(QZSetJobStr(&job, kKeys[pick], stored.c_str()) == 0);
            require(job.misc_params["csp_xform_tonemap"].asString() == stored);
        }
        // A stored mask never has bits above channel 4.
        if (rc == 0 && pick < 2) {
            require(job.misc_params[pick == 0 ? "render_608_mask" : "filterDataChannelsMask"].asUInt64() < 16);
        }
    }
    bool called = false;
    require(QZGetJobMiscParamsJson(&job, &misc_text_check, &called) == 0 && called);
    return 0;
}

}  // namespace job_settings_fuzz
