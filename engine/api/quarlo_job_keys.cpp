// Job settings by key name: QZSetJobStr and QZSetJobInt with their key
// tables, and the calls that read the misc parameters back.
#include "api/quarlo_job_keys.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/quarlo_calls.h"
#include "api/quarlo_handle.h"
#include "api/quarlo_job.h"
#include "control/dralox_upgrade.h"
#include "core/exception.h"
#include "net/httpapi.h"

namespace quarlo::capi {

namespace {

// Splits the way a line reader splits at a delimiter: an empty text gives no
// pieces, and the empty piece after a final delimiter is dropped.
std::vector<std::string> split_like_getline(std::string const& text, char delimiter) {
    // Empty pieces between delimiters are kept: "a,,b," gives "a", "" and "b", so callers have to
    // cope with an empty entry in the middle of a list.
    std::vector<std::string> pieces;
    std::istringstream in(text);
    std::string piece;
    while (std::getline(in, piece, delimiter)) pieces.push_back(piece);
    return pieces;
}

// strncmp stops at the end of the shorter text, so a key shorter than the prefix compares as
// different and is never read past its end.
bool starts_with(char const* text, char const* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// A real number written as the whole text.
double whole_number(std::string const& text) {
    char* end = nullptr;
    double const value = std::strtod(text.c_str(), &end);
    // strtod has to stop exactly at the end of the text, so "1.5x" is refused. The empty text
    // needs its own test, because there the start, where strtod stops, is also the end.
    if (text.empty() || end != text.c_str() + text.size()) {
        throw std::invalid_argument("\"" + text + "\" is not a number");
    }
    return value;
}

// The caller has to look at ok before using the result: after a failed parse the returned value
// means nothing. The reader's error text is dropped here, so callers can only report that the
// format was wrong.
Json::Value parse_document(char const* text, bool& ok) {
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    std::unique_ptr<Json::CharReader> const reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    try {
        ok = reader->parse(text, text + std::strlen(text), &value, &errors);
    } catch (std::exception const&) {
        ok = false;  // nested deeper than the reader allows
    }
    return value;
}

// While the misc parameters are still null, the first write through operator[] turns them into an
// object, so the setters need no set-up step. jsoncpp throws if they hold any other kind of value.
Json::Value& misc(_QuarloJob* job) { return job->misc_params; }

// A text value that could not be copied: the setter rule's 5, not the check
// rule's 4.
struct TextCopyFailed {
    // The caught pointer travels on without being freed; QZSetJobStr hands it to apply_rule.
    Error* error;
};

// Changes the type of the exception so that QZSetJobStr can tell a failed copy from the other
// Errors a key may raise. Anything that is not an Error* passes through unchanged.
void copy_text(JobText& field, char const* value) {
    try {
        field.set(value);
    } catch (Error* e) {
        throw TextCopyFailed{e};
    }
}

// The keys of QZSetJobStr; kUnknown when the key is none of them.
constexpr int kUnknownKey = -100;

// Expects a key and a value that are not null, which QZSetJobStr and keyed_setter check
// beforehand. A bad value leaves by exception; the return value only tells a stored key from an
// unknown one.
int set_job_str(_QuarloJob* job, char const* key, char const* value) {
    std::string const k(key);
    if (k == "securemedia") {
        copy_text(job->secure_media_id, value);
    } else if (k == "overlayfont") {
        copy_text(job->overlay_font, value);
    } else if (k == "fade" || k == "bug") {
        bool ok = false;
        Json::Value const document = parse_document(value, ok);
        // Checked before the append, so a document that does not parse leaves the list as it was.
        // Each successful call adds one more entry and replaces none.
        if (!ok) QZ_FAIL("Invalid %s data format", key);
        (k == "fade" ? job->fades : job->bugs).append(document);
    } else if (k == "overlayString") {
        std::fprintf(stderr, "Setting overlay string [%s]\n", value);
        // The changes go into a copy that is swapped in at the end, so an exception halfway leaves
        // the job's overlay untouched. Items from earlier calls stay, since the copy starts with
        // them.
        Json::Value overlay = job->debug_overlay;
        for (auto const& item : split_like_getline(value, ',')) {
            std::fprintf(stderr, "Adding [%s] to debug overlay\n", item.c_str());
            overlay[item] = 1;
        }
        // Set for an empty value too, which adds no items of its own.
        overlay["filter"] = 1;
        job->debug_overlay.swap(overlay);
    } else if (k == "poster_file") {
        copy_text(job->poster_file, value);
    } else if (k == "authPort") {
        copy_text(job->auth_port, value);
    } else if (k == "profile") {
        misc(job)["cms_profile"] = value;
    } else if (k == "cc1_lang" || k == "cc2_lang" || k == "cc3_lang" || k == "cc4_lang" || k == "cc1_desc" ||
               k == "cc2_desc" || k == "cc3_desc" || k == "cc4_desc" || k == "group") {
        // The stored name differs from the host's key: "cc1_lang" becomes "cms_cc1_lang" and
        // "group" becomes "cms_group". QZGetJobInt and the JSON text know only the stored names.
        misc(job)["cms_" + k] = value;
    } else if (k == "static_ip") {
        misc(job)["static_ip"] = value;
    } else if (k == "render_608") {
        misc(job)["render_608_mask"] = Json::UInt64(get_cc_mask_for(key, value));
    } else if (k == "disable_cc_channels") {
        // The host lists the channels to drop, but the stored mask has the bits of those that
        // remain: "cc1,cc3" gives 5, and ~5 & 15 is 10, channels 2 and 4. An empty list gives 15,
        // all four.
        misc(job)["filterDataChannelsMask"] = static_cast<int>(~get_cc_mask_for(key, value) & 15u);
    } else if (k == "render_teletext") {
        misc(job)["render_teletext_pages"] = value;
    } else if (k == "csp_xform_tonemap") {
        std::string stored;
        try {
            stored = normalise_tonemap(value);
        } catch (std::exception const& e) {
            // The log gets the exact reason, while the Error raised next names only the whole
            // setting. Nothing has been stored at this point, so an earlier tonemap setting
            // survives.
            elog("parameter validation failed: %s", e.what());
            throw new Error("invalid tonemap parameters: %s", value);
        }
        misc(job)["csp_xform_tonemap"] = stored;
    } else if (k == "upgrade_public_key") {
        // Process-wide, like the DNS time-out: the key upgrades of any job are checked with.
        quarlo::set_upgrade_public_key(value);
    } else if (k == "failover_id" || k == "colorspace_transform" || k == "colorspace" || k == "color_range" ||
               k == "color_primaries" || k == "color_trc") {
        misc(job)[k] = value;
    } else {
        return kUnknownKey;
    }
    return kOk;
}

int set_job_int(_QuarloJob* job, char const* key, int value) {
    std::string const k(key);
    if (k == "encoder_threads") {
        job->encoder_threads = value;
    } else if (k == "enableDebugOverlay") {
        job->debug_overlay["enabled"] = value;
    } else if (k == "overlayfontsize") {
        job->debug_overlay["font_size"] = value;
    } else if (k == "dvs") {
        // The index the next declared audio track gets.
        if (job->tracks < 64) job->dvs_mask |= std::uint64_t{1} << job->tracks;
    } else if (k == "amfEnabled") {
        job->amf_enabled = value;
    } else if (k == "disableCommands") {
        job->commands_disabled = value != 0;
    } else if (k == "trimTimelineAdjust") {
        job->trim_timeline_adjust = value != 0;
    } else if (k == "dnsTimeout") {
        SetDNSTimeout(value);
    } else if (starts_with(key, "livepreview_")) {
        misc(job)[k] = value;
    } else if (k == "poster_ms") {
        job->poster_ms = value;
    } else if (k == "poster_width") {
        job->poster_width = value;
    } else if (k == "poster_height") {
        job->poster_height = value;
    } else if (k == "is_backup_dralox" && value != 0) {
        misc(job)["cms_backup"] = 1;
    } else if (k == "allowFutureTimecodes" || k == "fudgeTimecodes" || k == "force_timecode_continuity" ||
               k == "futureBreakExpirationAge" || k == "dropExpiredBreaks") {
        misc(job)[k] = value;
    } else if (k == "delivery_progress_timeout") {
        // Seconds a file job's delivery may go without progress before the
        // job fails; 0: no limit. Live jobs have none.
        if (value < 0) QZ_FAIL("delivery_progress_timeout: %d is not a number of seconds (0 for no limit)", value);
        misc(job)[k] = value;
    } else if (k == "capture_delay") {
        job->capture_delay = value;
    } else if (k == "no608" || k == "no708") {
        // Both keys write the same field, so the later call decides for the two of them.
        job->suppress_608_708 = value;
    } else if (k == "render_608_buffer_msec") {
        // Milliseconds become seconds under another name: 1500 is stored as 1.5 in
        // "render_608_buffer".
        misc(job)["render_608_buffer"] = value * 0.001;
    } else if (k == "live_event") {
        misc(job)["live_event"] = value;
    } else if (k == "noaudio") {
        job->no_audio = value != 0;
    } else if (k == "useMTR") {
        job->use_mtr = value;
    } else if (k == "hwdec" || k == "clut_resolution_log2" || k == "color_specs_override" || k == "dither" ||
               k == "dolby" || k == "rollover_external_id") {
        misc(job)[k] = value;
    } else if (starts_with(key, "failover_")) {
        Json::Value& failover = misc(job)["failover"];
        // The lookup above creates a missing member as null, which is accepted because the write
        // below turns it into an object. A member of another type is refused here, before jsoncpp
        // would throw on the indexing.
        if (!failover.isNull() && !failover.isObject()) QZ_FAIL("The misc setting \"failover\" is not an object");
        // The part after the prefix becomes the member name, so a key "failover_x" with 3 is
        // stored as failover["x"] = 3.
        failover[k.substr(std::strlen("failover_"))] = value;
    } else {
        return kUnknownKey;
    }
    return kOk;
}

// The setter frame both keyed setters share: checks, the call, and the
// unknown-key line.
template <class Set>
int keyed_setter(_QuarloJob* job, char const* call, char const* key, Set&& set) noexcept {
    // The job comes first because the later refusals record their text on it. The function is
    // noexcept, so an exception that got past guarded would end the process.
    if (job == nullptr) return refuse_without_job(call);
    if (key == nullptr) return refuse(job, "%s: a key is required", call);
    return guarded(job, Rule::Check, [&] {
        int const result = set();
        // kUnknownKey is internal: it is turned into kParameterError below and does not reach the
        // host.
        if (result != kUnknownKey) return result;
        log("ERROR: unrecognized parameter %s\n", key);
        return static_cast<int>(kParameterError);
    });
}

}  // namespace

std::uint64_t get_cc_mask_for(char const* key, std::string const& list) {
    std::uint64_t mask = 0;
    for (auto const& entry : split_like_getline(list, ',')) {
        // "cc3" gives '3' - '1' = 2, the bit for channel 3. An empty entry, as in "cc1,,cc2", has
        // the wrong length, becomes -1 and is refused.
        int const channel = entry.size() == 3 ? entry[2] - '1' : -1;
        if (channel < 0 || channel > 3) QZ_FAIL("%s: invalid caption channel specified: %s", key, entry.c_str());
        // Combining with OR makes a repeated channel harmless: "cc1,cc3,cc1" is still 1 | 4 = 5.
        mask |= std::uint64_t{1} << channel;
    }
    return mask;
}

// "hable:peak=10.0:desat=0.50" comes back as "hable:peak=10:desat=0.5". Parameters keep their
// order, and a repeated one is kept as well.
std::string normalise_tonemap(std::string const& setting) {
    static char const* const kCurves[] = {"none", "clip", "linear", "gamma", "reinhard", "hable", "mobius"};
    std::vector<std::string> const parts = split_like_getline(setting, ':');
    // An empty setting is valid and stays empty. A setting that starts with ":" is not: its first
    // piece is an empty curve name, which fails the check below.
    if (parts.empty()) return "";
    bool known = false;
    for (char const* curve : kCurves) known = known || parts[0] == curve;
    if (!known) throw std::invalid_argument("unknown tone-mapping curve \"" + parts[0] + "\"");
    std::string out = parts[0];
    for (size_t i = 1; i < parts.size(); ++i) {
        std::vector<std::string> const pair = split_like_getline(parts[i], '=');
        // "peak=" is refused here too, since the splitter drops the empty piece after the "=" and
        // leaves only one.
        if (pair.size() != 2) throw std::invalid_argument("\"" + parts[i] + "\" is not name=value");
        if (pair[0] != "param" && pair[0] != "desat" && pair[0] != "peak") {
            throw std::invalid_argument("unknown tone-mapping parameter \"" + pair[0] + "\"");
        }
        char number[64];
        // "%g" keeps six significant digits, so 0.12345678 is stored as 0.123457 and 1000000 as
        // 1e+06. The longest such text is far shorter than the buffer.
        std::snprintf(number, sizeof number, "%g", whole_number(pair[1]));
        out += ":" + pair[0] + "=" + number;
    }
    return out;
}

}  // namespace quarlo::capi

extern "C" {

int QZSetJobStr(_QuarloJob* job, char const* key, char const* value) {
    using namespace quarlo::capi;
    // Only a null value is handled here, because set_job_str passes it on as text. A null job or
    // key is left to keyed_setter, which has its own answers for them.
    if (job != nullptr && key != nullptr && value == nullptr) {
        return refuse(job, "QZSetJobStr: a value is required for %s", key);
    }
    // Texts are copied under the setter rule: an allocation failure is 5.
    return keyed_setter(job, "QZSetJobStr", key, [&] {
        try {
            return set_job_str(job, key, value);
        } catch (TextCopyFailed const& failed) {
            // This runs inside the call that guarded makes, so the copy failure becomes an
            // ordinary result before the check rule can apply to it.
            return apply_rule(job, Rule::Setter, failed.error);
        }
    });
}

int QZSetJobInt(_QuarloJob* job, char const* key, int value) {
    return quarlo::capi::keyed_setter(job, "QZSetJobInt", key,
                                      [&] { return quarlo::capi::set_job_int(job, key, value); });
}

// Finds only top-level misc members under their stored names, such as "render_608_mask"; settings
// kept in the job's own fields, such as "encoder_threads", are not found. On failure *out is left
// unchanged.
int QZGetJobInt(_QuarloJob* job, char const* key, int* out) {
    if (job == nullptr || key == nullptr || out == nullptr) return quarlo::capi::kParameterError;
    try {
        Json::Value const& misc = job->misc_params;
        // The type is tested first because isMember throws on a value that is neither an object
        // nor null.
        if (!misc.isObject() || !misc.isMember(key)) return quarlo::capi::kParameterError;
        Json::Value const& member = misc[key];
        // Integers keep their low 32 bits (masks are stored unsigned).
        if (member.isInt64()) {
            *out = static_cast<int>(static_cast<std::uint32_t>(member.asInt64()));
            return quarlo::capi::kOk;
        }
        // Only values above the signed 64-bit range get this far, as isInt64 also accepts smaller
        // unsigned ones.
        if (member.isUInt64()) {
            *out = static_cast<int>(static_cast<std::uint32_t>(member.asUInt64()));
            return quarlo::capi::kOk;
        }
        // isInt64 has already taken whole reals such as 2.0, so this is mainly for fractions, cut
        // toward zero: 1.5 reads as 1. The range test has to come before the cast, which is
        // undefined for a real that does not fit an int.
        if (member.isDouble() && member.asDouble() >= -2147483648.0 && member.asDouble() <= 2147483647.0) {
            *out = static_cast<int>(member.asDouble());
            return quarlo::capi::kOk;
        }
    } catch (...) {
    }
    // Texts, booleans, reals out of range and anything thrown above all end here.
    return quarlo::capi::kParameterError;
}

int QZGetJobMiscParamsJson(_QuarloJob* job, QZJobMiscParamsCallback callback, void* user) {
    if (job == nullptr || callback == nullptr) return quarlo::capi::kParameterError;
    std::string text;
    try {
        Json::StreamWriterBuilder builder;
        // An empty indentation puts the whole document on one line; the newline added after it
        // ends that line.
        builder["indentation"] = "";
        text = Json::writeString(builder, job->misc_params) + "\n";
    } catch (...) {
        return quarlo::capi::kFailed;
    }
    // Called once, and only after the whole text has been built. The text is a local of this
    // function, so the host has to copy what it wants to keep. The call stands outside the try, so
    // an exception from the callback is not turned into kFailed.
    callback(user, text.c_str());
    return quarlo::capi::kOk;
}

}  // extern "C"
