// The control routes: each checks every parameter before it queues anything,
// so a refused request leaves no half-made break behind; break requests go
// straight into the break scheduler this component is, settings and
// questions through the graph.
#include "control/web_routes.h"

#include <fcntl.h>
#include <json/reader.h>
#include <sys/stat.h>
#include <unistd.h>
#include <json/writer.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "control/capture.h"
#include "control/web.h"
#include "core/base64.h"
#include "core/buffer.h"
#include "core/exception.h"
#include "core/mem.h"
#include "core/memdebug.h"
#include "core/monoclock.h"
#include "core/secrets.h"
#include "core/timecode.h"
#include "core/utils.h"
#include "graph/graphmessage.h"
#include "media/slicehelper.h"
#include "streams/amf.h"
#include "video/imagebug.h"

namespace {

// Capture requests never run longer than two hours.
constexpr int32_t kWebRoutesMaxCaptureSeconds = 7200;
// The block an AMF timed-metadata value is written into.
constexpr size_t kWebRoutesAmfBlock = 1000;
// Durations and offsets beyond this many ticks are refused (about 3000
// years at 48 kHz), far inside int64.
constexpr double kWebRoutesMaxTicks = 4.5e15;

// Every refusal text in this group is returned through Fail with an error number chosen by the
// route. The quotes inside the examples are escaped so that a caller can copy them as JSON.
char const kReplaceContentDuration[] = "replace_content requires a duration (in seconds). e.g., {\"duration\":300}";
char const kReplaceContentList[] =
    "replace_content requires a list of replacement content. e.g., [{\"external_id\":\"1234\", \"duration\":150}, "
    "{\"external_id\":\"4321\", \"duration\":150}]";
char const kReplaceContentId[] =
    "replacement content needs external_id e.g., [{\"external_id\":\"1234\", \"duration\":150}, "
    "{\"external_id\":\"4321\", \"duration\":150}]";
char const kReplacePodDuration[] = "replace_pod requires a duration (in seconds). e.g., {\"duration\":300}";
char const kAddMetaNeedsMeta[] = "Add metadata requires an object with metadata. e.g., {\"meta\":{\"color\":\"red\"}}";
char const kMetaNotObject[] = "meta should be a JSON object, optionally encoded as a string";
char const kTrailingWithHost[] = "kestrun is always trailing when enabled. use /capture to trigger a capture.";

// An explicit JSON null counts as absent here. The isObject test comes first because jsoncpp
// raises an error when isMember is called on an array, a number or a text.
bool wr_has(Json::Value const& params, char const* key) {
    return params.isObject() && params.isMember(key) && !params[key].isNull();
}

// Returns a copy, and a null value when the parameter is missing or params is no object. Callers
// can therefore test the type in one step, and params gains no empty member as it would from its
// own non-const index operator.
Json::Value wr_get(Json::Value const& params, char const* key) {
    return params.isObject() && params.isMember(key) ? params[key] : Json::Value();
}

// A number of ticks from seconds at rate: floor(seconds x rate + 0.5); false
// for a value that is not a finite, non-negative number of sane size.
bool wr_ticks(Json::Value const& seconds, long long rate, long long* ticks) {
    // Numeric text is refused here, unlike in wr_int64. A rate of zero or less also fails, since
    // no tick count can be formed from it.
    if (!seconds.isNumeric() || rate <= 0) return false;
    // Adding a half before floor rounds to the nearest tick: 1.5 seconds at 48000 gives 72000, and
    // 0.00001 seconds gives 0.48 + 0.5 = 0.98, so 0.
    double const t = std::floor(seconds.asDouble() * static_cast<double>(rate) + 0.5);
    // The range is tested while the value is still a double, because converting a NaN or an
    // oversized double to an integer is undefined in C++.
    if (!std::isfinite(t) || t < 0 || t > kWebRoutesMaxTicks) return false;
    *ticks = static_cast<long long>(t);
    return true;
}

// A whole number from a JSON number (or numeric text); raises Error naming
// the parameter when it is not one, or is out of range.
long long wr_int64(Json::Value const& v, char const* name) {
    // Errors are thrown as heap pointers in this program, so whoever catches one as Error* has to
    // delete it, as WR_TimedMeta does.
    double d = 0;
    if (!RequestNumber(v, &d)) throw new Error("\"%s\" must be a number", name);
    // RequestNumber lets an infinity through, for instance from the text "inf", so it is stopped
    // here ahead of the integer conversion.
    if (!std::isfinite(d) || std::fabs(d) > kWebRoutesMaxTicks) throw new Error("\"%s\" is out of range", name);
    if (v.isInt64()) return v.asInt64();
    // Reached for numeric text and for fractions. The conversion cuts toward zero, so 12.9 becomes
    // 12 and -1.5 becomes -1.
    return static_cast<long long>(d);
}

// base + offset_ms x rate / 1000, refused when it leaves the sane range.
long long wr_offset(long long base, Json::Value const& ms, long long rate, char const* name) {
    // The offset may be negative and then points before base: -500 ms at 48000 gives -24000 ticks,
    // 1500 ms gives 72000.
    long long const offset = wr_int64(ms, name);
    // This double is only an estimate for the range test. The exact result is computed below in
    // integers.
    double const ticks = static_cast<double>(offset) * static_cast<double>(rate) / 1000.0;
    if (std::fabs(ticks) > kWebRoutesMaxTicks) throw new Error("\"%s\" is out of range", name);
    // The product is formed in 128 bits because an offset near the limit overflows 64 bits: 4.5e15
    // x 48000 is about 2.2e20. After the division the value is known to fit, thanks to the test
    // above.
    return base + static_cast<long long>(static_cast<__int128>(offset) * rate / 1000);
}

// Packs the first four characters into one number, first character highest, so "TXXX" becomes
// 0x54585858. A shorter code is filled with zero bytes at the low end, and characters after the
// fourth are ignored.
uint32_t wr_fourcc(std::string const& code) {
    uint32_t v = 0;
    // The cast to unsigned char keeps a character above 0x7f from being sign-extended over the
    // bytes already packed.
    for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(i < code.size() ? code[i] : 0);
    return v;
}

// The value pasted over a token of the test page: cut or padded with
// blanks to the token's length, so the page keeps its length.
void wr_replace_token(char* block, size_t size, char const* token, std::string const& value) {
    size_t const n = std::strlen(token);
    if (size < n) return;
    for (size_t at = 0; at + n <= size; ++at) {
        if (std::memcmp(block + at, token, n) != 0) continue;
        for (size_t i = 0; i < n; ++i) block[at + i] = i < value.size() ? value[i] : ' ';
        // Together with the loop's own increment this steps past the whole token, so text just
        // pasted in is not searched again.
        at += n - 1;
    }
}

}  // namespace

// Accepts a JSON number or a text that is a number from start to end, and leaves *out untouched on
// failure. Callers can therefore preset a default, as /capture does with its 180 seconds.
bool RequestNumber(Json::Value const& value, double* out) {
    if (value.isNumeric()) {
        *out = value.asDouble();
        return true;
    }
    if (!value.isString()) return false;
    std::string const s = value.asString();
    char* end = nullptr;
    double const d = std::strtod(s.c_str(), &end);
    // The end test refuses trailing characters such as "12abc", and the empty test is needed
    // because strtod stops at the terminator for an empty text too. NaN is refused because later
    // range comparisons with it would be meaningless; infinities pass and are left to the caller.
    if (s.empty() || *end != 0 || std::isnan(d)) return false;
    *out = d;
    return true;
}

// Checks the form only and decodes nothing. Surrounding blanks are trimmed first, and an empty
// text passes, as its length of zero is a multiple of four.
bool IsBase64Text(std::string const& text) {
    std::string const t = quarlo::trim(text);
    if (t.size() % 4 != 0) return false;
    size_t pad = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        unsigned char const c = static_cast<unsigned char>(t[i]);
        if (c == '=') {
            ++pad;
            continue;
        }
        if (pad > 0) return false;  // "=" only at the end
        if (!std::isalnum(c) && c != '+' && c != '/') return false;
    }
    // "QQ==" passes with two padding signs, while "Q===" has a valid length but is refused here
    // for having three.
    return pad <= 2;
}

bool IsSecretName(std::string const& name) { return quarlo::IsSecretName(name); }

void RemoveSecrets(Json::Value& value) { quarlo::RemoveSecrets(value); }

// ------------------------------------------------------------ the table

void WebComponent::FillRoutes() {
    // Handlers in this table see only the parameters and the result, and return the HTTP status. A
    // route that needs the port or the connection belongs in HandleBuiltinRoute, which gets the
    // whole request.
    routes["/replace_content"] = &WebComponent::WR_ReplaceContent;
    routes["/replace_pod"] = &WebComponent::WR_ReplacePod;
    routes["/pod_start"] = &WebComponent::WR_PodStart;
    routes["/pod_end"] = &WebComponent::WR_PodEnd;
    routes["/content_start"] = &WebComponent::WR_ContentStart;
    routes["/blackout"] = &WebComponent::WR_Blackout;
    routes["/restart_later"] = &WebComponent::WR_RestartLater;
    routes["/boundary"] = &WebComponent::WR_Boundary;
    routes["/add_meta"] = &WebComponent::WR_AddMeta;
    routes["/ignore_schedule"] = &WebComponent::WR_IgnoreSchedule;
    routes["/status"] = &WebComponent::WR_UnifiedStatus;
    routes["/state"] = &WebComponent::WR_State;
    routes["/timedmeta"] = &WebComponent::WR_TimedMeta;
    routes["/add_imagebug"] = &WebComponent::WR_AddBug;
    routes["/list_imagebug"] = &WebComponent::WR_ListBugs;
    routes["/remove_imagebug"] = &WebComponent::WR_RemoveBug;
    // "/dr" sends the live stream wherever it is told: it is answered with
    // the built-in routes, which see the port, and only on signed ports.
    routes["/benchmark_latency"] = &WebComponent::WR_BenchmarkLatency;
}

// ------------------------------------------------------------ break time

long long WebComponent::GetPtsFromTimecode(Json::Value const& params) {
    // Turns the request's timing parameters into a pts. The first that applies wins:
    // offset_time_ms, then offset_from_now_ms, then start_timecode, and otherwise the last
    // captured pts. A return of -1 tells the caller to schedule by the timecode itself. Both
    // offsets are skipped while the sample rate is not above zero.
    long long const rate = sampleRate.load();
    if (rate > 0 && wr_has(params, "offset_time_ms")) {
        // This offset counts from vuskStart, while offset_from_now_ms counts from the last
        // captured pts.
        return wr_offset(vuskStart.load(), params["offset_time_ms"], rate, "offset_time_ms");
    }
    // Without a graph the present position counts as 0, which is then also the answer for a
    // request that has no timing parameters.
    long long const now = graph != nullptr ? graph->QueryInt("lastCapturePTS", 0) : 0;
    if (rate > 0 && wr_has(params, "offset_from_now_ms")) {
        return wr_offset(now, params["offset_from_now_ms"], rate, "offset_from_now_ms");
    }
    bool const hasTimecode = wr_has(params, "start_timecode");
    TimecodeConverter* const converter = CurrentTimecodeConverter();
    // Stays -1 when start_timecode is not a text, so a wrong type and an unreadable text end in
    // the same error below. With neither a converter nor fudgeTimecodes the timecode is not parsed
    // at all, and the function falls through to now.
    long long tc = -1;
    if (hasTimecode && (converter != nullptr || fudgeTimecodes)) {
        if (params["start_timecode"].isString()) tc = ParseTimecode(params["start_timecode"].asString());
        if (tc < 0) throw new Error("Unable to convert timecode. Use hh:mm:ss:ff formatted string");
    }
    if (fudgeTimecodes && converter == nullptr && hasTimecode) {
        // With no converter the timecode is taken as a time of day and compared with the wall
        // clock. The current pts is then moved ahead by the distance between the two.
        long long const t = TimecodeToMS(static_cast<unsigned int>(tc));
        long long const n = Now();
        // Now() counts microseconds, while t and d are milliseconds. The middle term is the start
        // of the current day, so d is the wait from now until the timecode: at 10:00:00, a
        // timecode of 10:00:30 gives 30000, which is 1440000 ticks at 48000.
        long long d = t + (n / 86400000000LL) * 86400000LL - n / 1000;
        // A time that has already passed today means the same time tomorrow: one second ago gives
        // -1000, which becomes 86399000 ms.
        if (d < 0) d += 86400000LL;
        // The max keeps a negative rate from turning the offset backwards. With a rate of zero the
        // break lands on the current pts.
        long long const offset = d * std::max(rate, 0LL) / 1000;
        log("Current pts is %lld. Using start_timecode to set offset to %lld triggers at %lld (pts)", now, offset,
            now + offset);
        return now + offset;
    }
    if (converter == nullptr || !hasTimecode) return now;
    // This is the only deliberate source of -1. It requires a start_timecode that was a text and
    // parsed, which is why callers may read that parameter again without testing it.
    if (allowFutureTimecodes && !converter->CanConvert(tc)) return -1;
    long long const p = converter->ToPts(tc);
    // A timecode the converter cannot place applies at the current position instead of failing.
    return p >= 0 ? p : now;
}

// Queues a break at pts, or by its timecode when pts is -1 (with the
// duration in milliseconds, and the schedule id in the result).
namespace {
// Queuing by pts leaves no id in the result; only a break scheduled by timecode gets one, which
// /remove_break accepts later. Callers finish their own checks before calling, because the break
// is handed over here.
void wr_queue(WebComponent& breaks, Json::Value const& params, Json::Value& result, long long pts,
              BreakType type, long long ticks, Json::Value meta) {
    if (pts != -1) {
        breaks.AddTimedBreak(pts, type, ticks, std::move(meta));
    } else {
        long long const rate = breaks.SampleRate();
        // The schedule takes milliseconds: 7200000 ticks at 48000 become 150000. A negative tick
        // count means no duration was given and stays -1, and the rate test guards the division.
        long long const ms = ticks >= 0 && rate > 0 ? ticks * 1000 / rate : -1;
        result["id"] = static_cast<Json::Int64>(
            breaks.ScheduleTimedBreak(params["start_timecode"].asString(), type, ms, std::move(meta)));
    }
    result["error"] = 0;
}
// A break without duration or meta; what names it in the log.
uint16_t wr_plain_break(WebComponent& c, Json::Value& params, Json::Value& result, BreakType type, char const* what) {
    // May throw for an unreadable timecode, in which case nothing has been queued yet.
    long long const pts = c.GetPtsFromTimecode(params);
    log("%s %lld", what, pts);
    wr_queue(c, params, result, pts, type, -1, Json::Value());
    return 200;
}
}  // namespace

uint16_t WebComponent::WR_ReplaceContent(Json::Value& params, Json::Value& result) {
    long long const pts = GetPtsFromTimecode(params);
    long long ticks = 0;
    // Seconds become ticks here, so a duration of 300 at 48000 is queued as 14400000.
    if (!wr_has(params, "duration") || !wr_ticks(params["duration"], sampleRate.load(), &ticks)) {
        return Fail(result, 2, kReplaceContentDuration);
    }
    Json::Value list = wr_get(params, "replacements");
    if (list.isString()) {
        // The list may also arrive as JSON inside a text. If that does not parse, list remains a
        // text and the array test below refuses it.
        Json::Value parsed;
        if (quarlo::parse_json_text(list.asString(), parsed)) list = parsed;
    }
    if (!list.isArray() || list.empty()) return Fail(result, 3, kReplaceContentList);
    for (Json::Value const& item : list) {
        // The object test must come before the index, which jsoncpp does not allow on other types.
        // As item is const, looking up a missing external_id yields null and adds nothing to the
        // list.
        if (!item.isObject() || !item["external_id"].isString()) return Fail(result, 4, kReplaceContentId);
    }
    Json::Value meta(Json::objectValue);
    // The whole list travels in the break's meta, so fields of an item other than external_id are
    // passed along unchanged.
    meta["replacements"] = list;
    wr_queue(*this, params, result, pts, BT_REPLACE, ticks, meta);
    log("Replace content at pts %lld for duration %lld", pts, ticks);
    return 200;
}

uint16_t WebComponent::WR_ReplacePod(Json::Value& params, Json::Value& result) {
    // The duration is settled before the timing parameters are read, so a request with both wrong
    // is answered with the duration message.
    long long ticks = 0;
    // The duration travels as a 32-bit number in the break's meta.
    if (!wr_has(params, "duration") || !wr_ticks(params["duration"], sampleRate.load(), &ticks) ||
        ticks > INT32_MAX) {
        return Fail(result, 5, kReplacePodDuration);
    }
    long long const pts = GetPtsFromTimecode(params);
    Json::Value meta(Json::objectValue);
    // The cast loses nothing because larger values were refused above. At 48000 ticks a second the
    // limit is a little over 12 hours.
    meta["breakDuration"] = static_cast<Json::Int>(ticks);
    // The caller's "meta" is stored under "ad_meta". Anything but an object is dropped without
    // refusing the request, whereas WR_ContentStart refuses it.
    if (wr_get(params, "meta").isObject()) meta["ad_meta"] = params["meta"];
    log("Replace pod at pts %lld for duration %lld params: %s", pts, ticks, meta.toStyledString().c_str());
    wr_queue(*this, params, result, pts, BT_REPLACE_POD, ticks, meta);
    return 200;
}

uint16_t WebComponent::WR_PodStart(Json::Value& params, Json::Value& result) {
    long long const pts = GetPtsFromTimecode(params);
    Json::Value meta(Json::objectValue);
    if (wr_get(params, "meta").isObject()) meta["ad_meta"] = params["meta"];
    log("Pod start at pts %lld with params: %s", pts, meta.toStyledString().c_str());
    // The -1 marks a pod whose length is not given. The same value stands for no duration in the
    // other routes that queue through wr_queue.
    wr_queue(*this, params, result, pts, BT_POD_START, -1, meta);
    return 200;
}

uint16_t WebComponent::WR_PodEnd(Json::Value& params, Json::Value& result) {
    return wr_plain_break(*this, params, result, BT_POD_END, "Pod end at pts");
}

uint16_t WebComponent::WR_ContentStart(Json::Value& params, Json::Value& result) {
    long long const pts = GetPtsFromTimecode(params);
    Json::Value meta(Json::objectValue);
    // Uses isMember instead of wr_has, so an explicit null is not treated as missing but refused
    // with error 10 below.
    if (params.isObject() && params.isMember("meta")) {
        Json::Value const& given = params["meta"];
        if (given.isObject()) {
            meta["meta"] = given;
        } else if (given.isString()) {
            Json::Value parsed;
            // Error 9 stands for a text that does not hold a JSON object and error 10 for a value
            // of another type; the message is the same for both.
            if (!quarlo::parse_json_text(given.asString(), parsed) || !parsed.isObject()) return Fail(result, 9, kMetaNotObject);
            meta["meta"] = parsed;
        } else {
            return Fail(result, 10, kMetaNotObject);
        }
    }
    if (wr_has(params, "external_id")) meta["external_id"] = params["external_id"];
    // The request's "title" is stored under the name "desc". Both this and external_id are copied
    // with whatever JSON type they came in.
    if (wr_has(params, "title")) meta["desc"] = params["title"];
    log("Content start at pts %lld", pts);
    wr_queue(*this, params, result, pts, BT_CONTENT_START, -1, meta);
    return 200;
}

uint16_t WebComponent::WR_Blackout(Json::Value& params, Json::Value& result) {
    return wr_plain_break(*this, params, result, BT_BLACKOUT, "Blackout start at pts");
}

uint16_t WebComponent::WR_RestartLater(Json::Value& params, Json::Value& result) {
    return wr_plain_break(*this, params, result, BT_RESTART, "Will restart on next blackout/content start after pts");
}

uint16_t WebComponent::WR_Boundary(Json::Value& params, Json::Value& result) {
    long long const pts = GetPtsFromTimecode(params);
    Json::Value meta(Json::objectValue);
    if (wr_get(params, "type").isString()) meta["boundary_type"] = params["type"];
    // Without a numeric expected_duration the boundary is queued with -1, meaning no known length;
    // a text given there is ignored.
    long long ticks = -1;
    if (wr_get(params, "expected_duration").isNumeric()) {
        if (!wr_ticks(params["expected_duration"], sampleRate.load(), &ticks)) {
            throw new Error("\"expected_duration\" must be a number of seconds");
        }
        // The length goes out in two units: ticks to the scheduler and the caller's own seconds in
        // the meta. An expected_duration of 30 is 1440000 ticks at 48000, while the meta keeps 30.
        meta["expected_duration"] = params["expected_duration"];
    }
    if (wr_get(params, "meta").isObject()) meta["ad_meta"] = params["meta"];
    // Boundaries always go by pts: a timecode in the future applies now.
    AddTimedBreak(pts, BT_BOUNDARY, ticks, meta);
    result["error"] = 0;
    return 200;
}

uint16_t WebComponent::WR_AddMeta(Json::Value& params, Json::Value& result) {
    Json::Value const given = wr_get(params, "meta");
    if (!given.isObject() && !given.isString()) return Fail(result, 6, kAddMetaNeedsMeta);
    Json::Value object = given;
    // For a text, object is overwritten with the parsed value, and the second test refuses JSON
    // that is valid but not an object, such as "[1]".
    if (given.isString() && (!quarlo::parse_json_text(given.asString(), object) || !object.isObject())) {
        return Fail(result, 9, kMetaNotObject);
    }
    Json::Value meta(Json::objectValue);
    meta["meta"] = object;
    // The metadata is queued at pts 0 with no break type and no duration. The request's timing
    // parameters are not read on this route.
    AddTimedBreak(0, BT_NONE, -1, meta);
    log("Add metdata");
    result["error"] = 0;
    return 200;
}

uint16_t WebComponent::WR_IgnoreSchedule(Json::Value& params, Json::Value& result) {
    Json::Value const v = wr_get(params, "ignore");
    // A text such as "true" is refused. A number counts as true unless it is zero.
    if (!v.isBool() && !v.isNumeric()) return Fail(result, 7, "ignore (bool) parameter required.");
    ignoreSchedule = v.isBool() ? v.asBool() : v.asDouble() != 0;
    result["error"] = 0;
    return 200;
}

uint16_t WebComponent::WR_UnifiedStatus(Json::Value&, Json::Value& result) {
    try {
        // A missing graph raises the same exception as a failed query, so both end in the one
        // answer below.
        if (graph == nullptr) throw QueryFailed("unified_status");
        Json::Value status = graph->QueryJSON("unified_status");
        // The graph's answer is stripped before it enters the result, so the unstripped form never
        // gets there.
        RemoveSecrets(status);
        result["status"] = status;
        result["error"] = 0;
    } catch (QueryFailed const&) {
        // A failed query is reported by error 1 in the body, while the HTTP status stays 200.
        return Fail(result, 1, "Unable to query status", 200);
    }
    return 200;
}

uint16_t WebComponent::WR_State(Json::Value&, Json::Value& result) {
    // The component's thread moves these on while this runs. It sets a
    // break's end before its state and leaves the state before clearing the
    // end: an end read between two equal reads of the state belongs to it.
    int s = State();
    long long end = breakEnd.load();
    long long last = lastPts.load();
    // The bound on the tries makes the request end even if the state keeps changing. After the
    // last try the newest values are used as they are.
    for (int tries = 0; tries < 100; ++tries) {
        int const again = State();
        if (again == s) break;
        s = again;
        end = breakEnd.load();
        last = lastPts.load();
    }
    result["state"] = s;
    static char const* const names[] = {"Capture", "Ad", "Replace", "Blackout"};
    // The names are indexed by the state's number, so their order has to follow the numbering of
    // the states; the range test keeps other numbers off the array.
    result["state_name"] = s >= 0 && s <= 3 ? names[s] : "Unknown";
    long long const rate = sampleRate.load();
    // An end of -1 means the break has no known end, and "remaining" is then left out. Otherwise
    // it is in seconds: an end at 480000 with the last pts at 240000 gives 5.0 at 48000.
    if ((s == BS_AD_BREAK || s == BS_REPLACE) && end != -1 && rate > 0) {
        result["remaining"] = static_cast<double>(end - last) / static_cast<double>(rate);
    }
    result["error"] = 0;
    return 200;
}

uint16_t WebComponent::WR_TimedMeta(Json::Value& params, Json::Value& result) {
    Json::Value m(Json::objectValue);
    // TXXX, the ID3 frame for user-defined text, is the default type. It is replaced below for a
    // PRIV request or for a key that is itself a frame name.
    m["type"] = static_cast<Json::Int64>(wr_fourcc("TXXX"));
    if (wr_get(params, "type").isString() && params["type"].asString() == "PRIV") {
        if (!wr_get(params, "owner").isString()) return Fail(result, 15, "PRIV tags require an \"owner\" parameter");
        // Only the form of a value that is present is checked here; a missing one is caught
        // further down with error 8. Indexing params is allowed because a "type" text was just
        // found in it.
        if (params.isMember("value") && (!params["value"].isString() || !IsBase64Text(params["value"].asString()))) {
            return Fail(result, 16, "PRIV tags should use a base64 encoded value");
        }
        m["type"] = static_cast<Json::Int64>(wr_fourcc("PRIV"));
        m["key"] = params["owner"];
    } else if (wr_has(params, "key")) {
        std::string const key = params["key"].asString();
        // A four-character key starting with T, such as "TIT2", becomes the frame type, and no
        // "key" is then sent. Other keys keep the TXXX type and are passed as the key.
        if (key.size() == 4 && key[0] == 'T') {
            m["type"] = static_cast<Json::Int64>(wr_fourcc(key));
        } else {
            m["key"] = key;
        }
    }
    if (!params.isObject() || !params.isMember("value")) return Fail(result, 8, "Need value");
    // A caller gets here by giving "TAMF" as the key, which the branch above turned into the type.
    if (m["type"].asUInt() == wr_fourcc("TAMF")) {
        log("[AMF] Received AMF meta");
        // Sized by the value: no JSON token is shorter than a ninth of its
        // AMF form, so the conversion cannot run out of room; the result must
        // then fit the block the slice writer takes.
        Json::StreamWriterBuilder compact;
        compact["indentation"] = "";
        // The compact text is the shortest form of the value, so nine bytes for each of its
        // characters is an upper bound. The value 1 has one character and gets 9 + 16 = 25 bytes.
        size_t const room = Json::writeString(compact, params["value"]).size() * 9 + 16;
        auto block = std::make_shared<Buffer>(room);
        try {
            AMF::Convert(params["value"], block);
        } catch (Error* e) {
            // The error arrives as a heap pointer and is swallowed here, so it has to be deleted
            // here.
            delete e;
            return Fail(result, 1, "AMF value could not be converted");
        }
        if (block->size > kWebRoutesAmfBlock) return Fail(result, 1, "AMF value does not fit in 1000 bytes");
        // The AMF bytes are binary and JSON text cannot carry them directly, hence the base64.
        m["value"] = quarlo::b64encode(block->data, static_cast<unsigned long>(block->size));
    } else {
        m["value"] = params["value"];
    }
    // The time is worked out only after the value has passed its checks. This route does not use
    // wr_queue, because metadata with a known pts goes to the graph at once and only the timecode
    // case goes into the schedule.
    long long const pts = GetPtsFromTimecode(params);
    if (pts == -1) {
        result["id"] = static_cast<Json::Int64>(ScheduleTimedBreak(params["start_timecode"].asString(), BT_TIMED_META, -1, m));
    } else {
        m["ts"] = static_cast<Json::Int64>(pts);
        if (graph != nullptr) graph->SetJSON("timed_meta", m);
    }
    result["error"] = 0;
    return 200;
}

uint16_t WebComponent::WR_AddBug(Json::Value& params, Json::Value& result) {
    // The duration is in milliseconds, as the scale of 1000 in the AddImageBug call shows, while
    // the start is in ticks of the sample rate. Without the parameter it is 0.
    long long const duration = wr_has(params, "duration") ? wr_int64(params["duration"], "duration") : 0;
    if (!wr_get(params, "data").isString()) return Fail(result, 3, "Need value <data>");
    std::string const data = params["data"].asString();
    long long const pts = GetPtsFromTimecode(params);
    char* guid = GetGUID();
    // The text is copied before the buffer is released on the next line; id stays valid, guid does
    // not.
    std::string const id = guid != nullptr ? guid : "";
    QuarloFree(guid);
    result["id"] = id;
    // Image bugs are not put into the break schedule, so a timecode that cannot be converted yet
    // gives a start of 0.
    long long const start = pts == -1 ? 0 : pts;
    // A missing overlay counts as a failed load and gets the same refusal.
    bool const added = overlay != nullptr && overlay->AddImageBug(id.c_str(), quarlo::Time(start, sampleRate.load()),
                                                                  quarlo::Time(duration, 1000), data.c_str());
    if (!added) return Fail(result, 1, "Could no load image data");
    result["error"] = 0;
    return 200;
}

uint16_t WebComponent::WR_ListBugs(Json::Value&, Json::Value& result) {
    Json::Value bugs;
    try {
        if (graph != nullptr) bugs = graph->QueryJSON("listbugs");
    } catch (QueryFailed const&) {
        // A failed query and a missing graph both give a null "bugs" with error 0, so a caller
        // cannot tell them from each other.
        bugs = Json::Value();
    }
    result["bugs"] = bugs;
    result["error"] = 0;
    return 200;
}

uint16_t WebComponent::WR_RemoveBug(Json::Value& params, Json::Value& result) {
    if (!wr_get(params, "id").isString()) return Fail(result, 1, "Need value <id>");
    // The removal is only passed on to the graph. The answer does not say whether a bug with that
    // id existed.
    if (graph != nullptr) graph->SetStr("removebug", params["id"].asString().c_str());
    result["error"] = 0;
    return 200;
}

uint16_t WebComponent::WR_DRAltOutput(Json::Value& params, Json::Value& result) {
    Json::Value const modeValue = wr_get(params, "mode");
    Json::Value const urlValue = wr_get(params, "url");
    // A mode that is not a text is turned into its JSON text, which matches none of the known
    // modes and ends in error 21 unless the URL is empty.
    std::string mode = modeValue.isNull() ? "" : modeValue.isString() ? modeValue.asString() : modeValue.toStyledString();
    std::string const url = urlValue.isString() ? urlValue.asString() : "";
    if (mode.empty()) mode = "rtmp";
    // An empty or missing URL means off, whatever mode was asked for; this has to follow the rtmp
    // default above in order to override it.
    if (url.empty()) mode = "off";
    if (graph == nullptr) throw new Error("No graph to switch the failover output of");
    // The running output is switched off before its URL changes. SendFailoverMode then sets the
    // wanted mode once the new URL is in place.
    if (mode != "off") graph->SetStr("dr_mode", "off");
    if (mode == "rtmp") {
        graph->SetStr("dr_rtmp_output_url", url.c_str());
    } else if (mode == "pelx") {
        graph->SetStr("pelx_rtmp_output_url", url.c_str());
    } else if (mode != "off") {
        return Fail(result, 21, nullptr);
    }
    SendFailoverMode(graph, mode);
    result["error"] = 0;
    return 200;
}

// Sets the mode on the graph first and then sends a control message announcing the switch. The
// graph pointer is used unchecked, so callers must have tested it.
void SendFailoverMode(Graph* graph, std::string const& mode) {
    graph->SetInt("dr_rtmp_output_enable", mode == "rtmp" ? 1 : 0);
    graph->SetStr("dr_mode", mode.c_str());
    GraphMessage* control = ControlMessage();
    control->discont = 1;
    // Exactly one of the two flags is set: endVusk when failover is switched on, startVusk when it
    // is switched off.
    control->endVusk = mode != "off" ? 1 : 0;
    control->startVusk = mode == "off" ? 1 : 0;
    {
        // The message's meta is written under the message's own lock, and the scope releases that
        // lock before the message is handed on.
        ScopeLock g(control->lock);
        control->meta["dr_mode"] = mode;
    }
    // The message is not touched or released after this call.
    graph->SendControlMessage(control);
}

uint16_t WebComponent::WR_BenchmarkLatency(Json::Value& params, Json::Value& result) {
    // The test runs for 10 seconds when no length is given.
    long long const seconds = wr_has(params, "seconds") ? wr_int64(params["seconds"], "seconds") : 10;
    if (graph != nullptr) graph->SetInt("benchmark_latency", seconds);
    result["error"] = 0;
    return 200;
}

// ------------------------------------------------------------ built-in routes

namespace {

// The graph's answer to one question, refused for names that hold secrets.
void wr_query(Graph* graph, Json::Value const& params, Json::Value& result, char kind) {
    if (!wr_get(params, "name").isString()) throw new Error("A text \"name\" is required");
    std::string const name = params["name"].asString();
    // The name is checked before the graph is asked, so a refused question never reaches it.
    if (IsSecretName(name)) throw new Error("\"%s\" is not available through the control interface", name.c_str());
    if (graph == nullptr) throw QueryFailed(name);
    switch (kind) {
    case 'i':
        result[name] = static_cast<Json::Int64>(graph->QueryInt(name.c_str()));
        break;
    case 'd':
        result[name] = graph->QueryDouble(name.c_str());
        break;
    case 's': {
        // A text may hold JSON (storage settings), a stream's URL or query pairs:
        // each kind keeps its secrets in.
        Json::Value v = graph->QueryStr(name.c_str());
        Json::Value parsed;
        std::string const text = v.asString();
        // Only a text that starts like a JSON container is parsed, and it must turn out to be one.
        // Everything else, including broken JSON, is masked as plain text below.
        if ((text.rfind('{', 0) == 0 || text.rfind('[', 0) == 0) && quarlo::parse_json_text(text, parsed) &&
            (parsed.isObject() || parsed.isArray())) {
            RemoveSecrets(parsed);
            Json::StreamWriterBuilder compact;
            compact["indentation"] = "";
            // The stripped value is written back to a text, so the caller still gets a string,
            // though its spacing may differ from the stored one.
            v = Json::writeString(compact, parsed);
        } else {
            RemoveSecrets(v);
            v = quarlo::MaskSecretValues(v.asString());
        }
        result[name] = v;
        break;
    }
    default: {
        // The object query is also the branch for any kind letter not named above; its answer is
        // stripped as a JSON tree.
        Json::Value v = graph->QueryJSON(name.c_str());
        RemoveSecrets(v);
        result[name] = v;
    }
    }
    result["error"] = 0;
}

}  // namespace

// Returns true when the path was one of these routes, whether it was answered or refused, and
// false when it is unknown here. Refusals come back through status, except for bad parameters that
// raise an Error.
bool WebComponent::HandleBuiltinRoute(WebRequest& request, int& status) {
    std::string const& path = request.path;
    Json::Value& params = request.params;
    Json::Value& result = request.result;
    // Branches below assign status only when the answer is not a plain 200.
    status = 200;
    if (path == "/testpage") {
        // Not waiting on a FIFO planted at the name: the open does not block,
        // and only a plain file is read.
        int const page = open("testpage.html", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        struct stat st {};
        // The type is read from the open descriptor, not from the name, so it describes the very
        // file that is read below.
        if (page < 0 || fstat(page, &st) != 0 || !S_ISREG(st.st_mode)) {
            if (page >= 0) close(page);
            result["msg"] = "Not found";
            result["error"] = 404;
            status = 404;
            return true;
        }
        long long const size = static_cast<long long>(st.st_size);
        std::string style = "Connect-Page", type = "API Port";
        SignedPorts const ports = signed_ports();
        std::string const encoderId = dralox_id();
        // A TLS port is written with a trailing "s" in the request, as in "443s", so the
        // configured number is extended before comparing. The empty test keeps an unset port from
        // matching.
        if (!ports.ssl.empty() && request.port == ports.ssl + "s") {
            style = "SSL-Connect-Page";
            type = "SSL";
        } else if (!ports.auth.empty() && request.port == ports.auth && !Authenticate(request)) {
            type = "Auth Port";
        }
        // The file's size can be announced before any token is replaced, because wr_replace_token
        // never changes a block's length.
        mg_printf(request.connection, "HTTP/1.1 200 Ok\r\nConnection: close\r\nCache: no-cache\r\nContent-type: text/html\r\nContent-length: %lld\r\n\r\n",
                  size);
        std::vector<char> block(8192);
        long long sent = 0;
        while (sent < size) {
            // Reading stops at the announced size even if the file has grown meanwhile. A file of
            // 10000 bytes goes out as 8192 and then 1808.
            ssize_t const got = read(page, block.data(), static_cast<size_t>(std::min<long long>(8192, size - sent)));
            if (got <= 0) break;
            size_t const n = static_cast<size_t>(got);
            wr_replace_token(block.data(), n, "MAGIC_________________DRALOX_ID_________________MAGIC", encoderId);
            wr_replace_token(block.data(), n, "CONN_STYLE", style);
            wr_replace_token(block.data(), n, "CONN_TYPE", type);
            mg_write(request.connection, block.data(), n);
            sent += static_cast<long long>(n);
        }
        close(page);
        // The page has already been written to the connection, so the result is emptied.
        result = Json::Value();
        return true;
    }
    if (path == "/query_int" || path == "/query_double" || path == "/query_str" || path == "/query_obj") {
        // The eighth character, right after the underscore, tells the four paths apart; "o"
        // selects the default branch of wr_query.
        wr_query(graph, params, result, path[7] == 'i' ? 'i' : path[7] == 'd' ? 'd' : path[7] == 's' ? 's' : 'o');
        return true;
    }
    if (path == "/overlaymessage") {
        if (!wr_get(params, "message").isString()) throw new Error("A text \"message\" is required");
        // The message test above has proved params to be an object, so indexing is allowed. A
        // missing time becomes null and counts as untimed.
        bool const timed = params["time"].isNumeric();
        // Converted before anything is sent, so a time out of range is refused without the message
        // having been shown.
        long long const seconds = timed ? wr_int64(params["time"], "time") : 0;
        if (graph != nullptr) {
            graph->SetStr("overlaymessage", params["message"].asString().c_str());
            if (timed) graph->SetInt("overlaymessagetime", seconds);
        }
        result["error"] = 0;
        return true;
    }
    if (path == "/enableoverlay" || path == "/disableoverlay") {
        if (graph != nullptr) graph->SetInt("overlayenabled", path == "/enableoverlay" ? 1 : 0);
        result["error"] = 0;
        return true;
    }
    if (path == "/queues") {
        // The five arrays run in parallel: one index describes one queue in all of them, which is
        // why each call of add appends to every array.
        Json::Value sizes(Json::arrayValue), highs(Json::arrayValue), limits(Json::arrayValue),
            names(Json::arrayValue), waits(Json::arrayValue);
        auto add = [&](std::string const& name, QuarloComponent const* c) {
            Queue* q = c != nullptr ? c->inQ : nullptr;
            names.append(name);
            // A component without an input queue is reported with -1, which cannot be confused
            // with an empty queue's 0.
            sizes.append(q != nullptr ? q->Count() : -1);
            highs.append(q != nullptr ? q->GetHighCount() : -1);
            limits.append(q != nullptr ? q->Capacity() : -1);
            waits.append(c != nullptr ? static_cast<double>(c->waitTime.load()) / 1e6 : 0.0);
        };
        QuarloComponent* head = graph != nullptr ? graph->head() : nullptr;
        // The head is listed twice, first as "Input" and then under its own name in the loop.
        // Without a graph only the "Input" row remains, with -1 for its sizes.
        add("Input", head);
        for (QuarloComponent* c = head; c != nullptr; c = c->next) add(c->current_name(), c);
        result["sizes"] = sizes;
        result["highs"] = highs;
        result["limits"] = limits;
        result["names"] = names;
        result["wait_times"] = waits;
        result["error"] = 0;
        return true;
    }
    if (path == "/server_time") {
        // Both answers come from one clock reading, so they differ only by the adjustment.
        // Microseconds are divided down to milliseconds.
        long long const now = Now();
        result["time"] = static_cast<Json::Int64>((now - quarlo::logstate::clock_adjust()) / 1000);
        result["corrected"] = static_cast<Json::Int64>(now / 1000);
        result["error"] = 0;
        return true;
    }
    if (path == "/quality") {
        if (graph != nullptr) {
            // The new rate is set before the queries, which then report the state after the
            // change. Without "kbps" the route only reports.
            if (wr_has(params, "kbps")) graph->SetInt("video_kbps", wr_int64(params["kbps"], "kbps"));
            result["current_video_kbps"] = static_cast<Json::Int64>(graph->QueryInt("video_kbps", -1));
            result["original_video_kbps"] = static_cast<Json::Int64>(graph->QueryInt("original_video_kbps", -1));
            result["effective_total_kbps"] = static_cast<Json::Int64>(graph->QueryInt("avg_ul_kbps", -1));
        }
        result["error"] = 0;
        return true;
    }
    if (path == "/capture" || path == "/start_trailing" || path == "/end_trailing") {
        // The host's capture runs once the capture lock is free: it may
        // call back into the job, whose capture settings take that lock.
        std::function<void()> hostCapture;
        // The lambda's scope holds the capture lock, so every early return releases it, and its
        // return value becomes the HTTP status.
        status = [&]() -> uint16_t {
        ScopeLock hold(captureLock);
        // With a host callback installed, trailing captures belong to the host, and both trailing
        // routes are refused.
        if (path != "/capture" && captureCallback) return Fail(result, 2, kTrailingWithHost, 500);
        if (path == "/capture" && captureCallback) {
            hostCapture = captureCallback;
            result["error"] = 0;
            return 200;
        }
        // A triggered capture that has finished counts as none.
        if (capture != nullptr && capture->Type() == 1 && !capture->Running()) {
            delete capture;
            capture = nullptr;
        }
        // The mere presence of "cancel" counts; its value is not looked at.
        bool const cancel = params.isObject() && params.isMember("cancel");
        if (path == "/capture" && cancel) {
            // Only a triggered capture can be cancelled. A trailing one is ended through
            // /end_trailing.
            if (capture != nullptr && capture->Type() == 1) {
                capture->Stop();
                delete capture;
                capture = nullptr;
                result["error"] = 0;
                return 200;
            }
            return Fail(result, 2, "Failed to cancel capture.", 500);
        }
        if (path == "/end_trailing") {
            if (capture == nullptr) return Fail(result, 2, "No capture running", 500);
            if (capture->Type() == 1) {
                return Fail(result, 2, "Cannot explicitly end a Triggered Capture (wait for it to finish itself)", 500);
            }
            capture->Stop();
            delete capture;
            capture = nullptr;
            result["error"] = 0;
            return 200;
        }
        // "seconds" holds for this capture and the later ones: at least one
        // second, at most two hours.
        double asked = 180;
        // A value that cannot be read as a number falls back to 180 seconds instead of refusing
        // the request.
        if (params.isObject() && params.isMember("seconds") && !RequestNumber(params["seconds"], &asked)) asked = 180;
        // Clamping happens in double, before the conversion, so even an infinity ends at the
        // limit: 0 becomes 1, 99999 becomes 7200 and 2.9 becomes 2.
        captureSeconds = static_cast<int32_t>(std::clamp(asked, 1.0, static_cast<double>(kWebRoutesMaxCaptureSeconds)));
        if (path == "/start_trailing") {
            if (capture != nullptr) return Fail(result, 2, "A capture is already running", 500);
            // With "persist" given, the trailing capture goes on after /capture has written it;
            // without it, the first write also ends the capture.
            stopAfterWrite = !(params.isObject() && params.isMember("persist"));
            capture = new_capture(false);
            if (capture == nullptr) return Fail(result, 2, "Capture not supported in this mode.", 500);
            if (!capture->Start()) {
                delete capture;
                capture = nullptr;
            }
            result["error"] = 0;
            return 200;
        }
        if (capture != nullptr && capture->Type() == 1) return Fail(result, 2, "Triggered capture already running", 500);
        // A capture still present here is a trailing one, so /capture writes out what it holds
        // instead of starting a new capture.
        if (capture != nullptr) {
            capture->Write();
            if (stopAfterWrite) {
                capture->Stop();
                delete capture;
                capture = nullptr;
            }
            result["error"] = 0;
            return 200;
        }
        // Nothing is running at this point, so a triggered capture is created. A null means this
        // mode supports none, which is answered differently from a capture that fails to start.
        capture = new_capture(true);
        if (capture == nullptr) return Fail(result, 2, "Capture not supported in this mode.", 500);
        if (!capture->Start()) {
            delete capture;
            capture = nullptr;
            return Fail(result, 2, "Failed to start capture, see logs.", 500);
        }
        result["error"] = 0;
        return 200;
        }();
        // Empty unless /capture found a host callback above. By now the lambda has returned and
        // the lock is free.
        if (hostCapture) hostCapture();
        return true;
    }
    if (path == "/mem_mark") {
        result["closed"] = MemDebugStartGeneration();
        result["error"] = 0;
        return true;
    }
    if (path == "/mem_report") {
        // Without the parameter the report is asked for generation -1.
        int const generation = wr_has(params, "generation") ? static_cast<int>(wr_int64(params["generation"], "generation")) : -1;
        MemDebugReport(generation, result);
        result["error"] = 0;
        return true;
    }
    if (path == "/mem_traceback") {
        long long const address = wr_has(params, "p") ? wr_int64(params["p"], "p") : 0;
        Json::Value trace(Json::arrayValue);
        MemDebugTraceback(reinterpret_cast<void*>(static_cast<intptr_t>(address)), trace);
        result["traceback"] = trace;
        result["error"] = 0;
        return true;
    }
    if (path == "/remove_break") {
        // The id must be a JSON number, such as the one returned when the break was scheduled; the
        // text "12" is refused with error 17.
        if (!wr_get(params, "id").isNumeric()) {
            status = Fail(result, 17, "A numeric \"id\" is required");
        } else if (DeleteScheduledBreak(wr_int64(params["id"], "id"))) {
            result["error"] = 0;
        } else {
            status = Fail(result, 18, "No break with the specified ID found", 404);
        }
        return true;
    }
    if (path == "/list_breaks") {
        // Indexed by the break type's number, so the order must follow the first seven types; the
        // range test below sends other types to "none" or "unknown".
        static char const* const typeNames[] = {"ad",           "ad (duration unspecified)", "ad end", "replacement",
                                                "blackout",     "content start",             "timed metadata"};
        Json::Value list(Json::arrayValue);
        long long const now = Now();
        {
            // The lock is held for the whole walk because the list holds pointers to breaks. Every
            // entry is copied into JSON, so nothing refers to a break once it is released.
            ScopeLock g(scheduleLock);
            for (TimedBreakInfo const* r : futureBreaks) {
                Json::Value e(Json::objectValue);
                e["id"] = static_cast<Json::Int64>(r->id);
                char tc[32];
                // For a scheduled break, pts holds a packed timecode with one byte per field, not
                // ticks: 0x0A1E0F05 prints as 10:30:15;05. Even with 255 in every field the text
                // fits the buffer.
                std::snprintf(tc, sizeof(tc), "%02d:%02d:%02d;%02d", static_cast<int>((r->pts >> 24) & 0xff),
                              static_cast<int>((r->pts >> 16) & 0xff), static_cast<int>((r->pts >> 8) & 0xff),
                              static_cast<int>(r->pts & 0xff));
                e["timecode"] = tc;
                e["type"] = static_cast<int>(r->type);
                // The age is in whole seconds. A break added after the clock was read above still
                // shows 0, since the division cuts toward zero.
                e["age"] = static_cast<Json::Int64>((now - r->created) / 1000000);
                if (!r->meta.isNull()) e["meta"] = r->meta;
                int const t = static_cast<int>(r->type);
                e["type_str"] = t >= 0 && t <= 6 ? typeNames[t] : t == BT_NONE ? "none" : "unknown";
                // The routes that queue these two types refuse a request without a valid duration,
                // so a value is there to report.
                if (r->type == BT_REPLACE_POD || r->type == BT_REPLACE) e["duration"] = static_cast<Json::Int64>(r->duration);
                list.append(e);
            }
        }
        result["breaks"] = list;
        result["error"] = 0;
        return true;
    }
    if (path == "/add_cc608") {
        if (!wr_get(params, "data").isString()) {
            status = Fail(result, 19, "add_cc608 requires a 'data' parameter containing a base64 encoded string.");
            return true;
        }
        if (!IsBase64Text(params["data"].asString())) {
            status = Fail(result, 20, "data field should be base64 encoded");
            return true;
        }
        Json::Value meta(Json::objectValue);
        // The caption data stays base64 text in the meta; this route checks its form and does not
        // decode it.
        meta["data"] = params["data"];
        long long const pts = GetPtsFromTimecode(params);
        wr_queue(*this, params, result, pts, BT_CC, -1, meta);
        return true;
    }
    if (path == "/dr") {
        SignedPorts const ports = signed_ports();
        // Each configured port is tested for being empty first, so that a port that is not set up
        // cannot match. The SSL port again carries its "s".
        bool const signedPort = (!ports.auth.empty() && request.port == ports.auth) ||
                                (!ports.ssl.empty() && request.port == ports.ssl + "s");
        if (!signedPort) {
            log("Refused /dr on the unauthenticated port %s", request.port.c_str());
            status = Fail(result, 1, "/dr is only answered on the authenticated and SSL ports", 403);
            return true;
        }
        status = WR_DRAltOutput(params, result);
        return true;
    }
    if (path == "/grab_some_sdi_frames") {
        QZGrabSomeSDIFrames();
        result["error"] = 0;
        return true;
    }
    // Tells the caller that the path is none of the built-in routes; status is still the 200 set
    // at the top and says nothing in this case.
    return false;
}
