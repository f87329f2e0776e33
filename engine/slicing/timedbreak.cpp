/*
 * Drives one stream's state (slicing, ad break, replacement, blackout) from breaks that arrive as
 * pts-timed requests, as entries of a dated schedule or set for a timecode.
 * SyncedGraphMessageReady handles each message: schedule_step moves due entries into the breaks
 * queue, and due queue records go through ConsumeBreak to the current state's handler, which
 * writes the message's flags, the new state and its end. A break end that has been reached enters
 * ConsumeBreak as a null record. scheduleLock covers both timecode lists, breaksLock the queue and
 * settingsLock the configured texts; host callbacks are held back until those locks are released.
 */
#include "slicing/timedbreak.h"

#include <json/value.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <utility>

#include "core/exception.h"
#include "core/monoclock.h"
#include "core/timecode.h"
#include "core/utils.h"
#include "media/aplofile.h"
#include "media/b64decode.h"
#include "media/quarlo_seconds.h"
#include "net/quarloapi.h"
#include "slicing/sticky.h"

namespace {

// Flag words: discont, blackout, endVusk, startVusk from the low byte up.
constexpr uint32_t kTbNone = 0x00000000;
// The letters name the bytes that are set: D discont, B blackout, E endVusk, S startVusk. For
// example kTbDES is 0x01010001: a discontinuity that ends one vusk and starts the next, with the
// blackout byte zero.
constexpr uint32_t kTbD = 0x00000001;
constexpr uint32_t kTbDB = 0x00000101;
constexpr uint32_t kTbDBE = 0x00010101;
constexpr uint32_t kTbDS = 0x01000001;
constexpr uint32_t kTbDES = 0x01010001;
constexpr uint32_t kTbDBES = 0x01010101;

// Break ends and times from the host's pts and durations: a sum or a
// millisecond figure beyond the 64-bit range stays at its end instead of
// wrapping (a pod of the longest duration lasts until a later break).
long long tb_clamp(__int128 v) {
    constexpr long long lo = std::numeric_limits<long long>::min();
    constexpr long long hi = std::numeric_limits<long long>::max();
    return v < lo ? lo : v > hi ? hi : static_cast<long long>(v);
}

long long tb_end(long long start, long long duration) {
    return tb_clamp(static_cast<__int128>(start) + duration);
}

// The product is formed in 128 bits, so a large pts cannot overflow before the division: 4800
// ticks at a rate of 48000 give 4800 * 1000 / 48000 = 100 ms. The rate must not be zero, which
// tb_rate makes sure of by raising.
long long tb_ticks_ms(__int128 ticks, long long rate) { return tb_clamp(ticks * 1000 / rate); }

long long tb_pts(GraphMessage const* m) {
    if (!m->frame) QZ_FAIL("A break cannot take effect on a message without a frame");
    return m->frame->pts;
}

long long tb_rate(GraphMessage const* m) {
    if (!m->ai || m->ai->sampleRate == 0) QZ_FAIL("A break cannot take effect on a message without an audio clock");
    return m->ai->sampleRate;
}

// Break meta is an object (or nothing); anything else cannot be merged.
void tb_check_meta(Json::Value const& meta) {
    // Later code indexes the meta by key. Null passes because jsoncpp turns a null value into an
    // object on the first such write, while a number, a text or a list would raise there.
    if (!meta.isNull() && !meta.isObject()) QZ_FAIL("Break meta must be a JSON object, not %s", meta.toStyledString().c_str());
}

// The text member key of an object; empty when absent. Raises Error for a
// member that is not text.
std::string tb_text(Json::Value const& meta, char const* key) {
    if (!meta.isObject() || !meta.isMember(key)) return std::string();
    Json::Value const& v = meta[key];
    if (!v.isString()) QZ_FAIL("Break meta \"%s\" must be text, not %s", key, v.toStyledString().c_str());
    return v.asString();
}

// A 64-bit integer member (whole numbers given as floating point accepted).
long long tb_int64(Json::Value const& v, char const* key) {
    if (v.isIntegral()) return v.asInt64();
    // The bound lies just under 2^63 (about 9.22e18), so the cast below stays in range. A fraction
    // is cut off, not rounded: 1234.9 gives 1234.
    if (v.isDouble() && std::isfinite(v.asDouble()) && std::fabs(v.asDouble()) < 9.2e18) {
        return static_cast<long long>(v.asDouble());
    }
    QZ_FAIL("Message meta \"%s\" must be a number, not %s", key, v.toStyledString().c_str());
}

// A copy of one member of the message's meta, read under its lock; null when absent.
Json::Value tb_member(GraphMessage* m, char const* key) {
    // The value is copied out while the lock is held, so callers can use it after the lock is gone
    // and may take the lock again themselves.
    ScopeLock guard(m->lock);
    if (!m->meta.isObject() || !m->meta.isMember(key)) return Json::Value();
    return m->meta[key];
}

void tb_set_member(GraphMessage* m, char const* key, Json::Value const& value) {
    ScopeLock guard(m->lock);
    m->meta[key] = value;
}

void tb_remove_member(GraphMessage* m, char const* key) {
    ScopeLock guard(m->lock);
    if (m->meta.isObject()) m->meta.removeMember(key);
}

// A JSON number as int, saturated; 0 for anything else.
int tb_as_int(Json::Value const& v) {
    if (!v.isNumeric()) return 0;
    double const d = v.asDouble();
    // NaN is the one value that differs from itself. It must be caught here because it would pass
    // both range tests below and reach a cast that has no defined result.
    if (!(d == d)) return 0;
    if (d >= 2147483647.0) return 2147483647;
    if (d <= -2147483648.0) return -2147483647 - 1;
    if (v.isIntegral()) return static_cast<int>(v.asInt64());
    return static_cast<int>(d);
}

// The wall-clock time of day of a UTC instant as a packed timecode.
long long tb_clock_timecode(long long seconds, long long frames) {
    time_t const s = static_cast<time_t>(seconds);
    struct tm t {};
    gmtime_r(&s, &t);
    // One byte each for hour, minute, second and frame, the hour highest. 3661 seconds with 5
    // frames is 01:01:01;05, packed as 0x01010105, so within one day a larger number is a later
    // time.
    return (static_cast<long long>(t.tm_hour) << 24) | (t.tm_min << 16) | (t.tm_sec << 8) | frames;
}

// Puts the date above the 32-bit timecode, so that two instants compare as plain integers even
// across midnight. The date has to use the same packing as AddDateToTimecode, since the two
// results are compared with each other.
long long tb_dated(TimedBreakInfo const* r) { return (r->date << 32) | (r->pts & 0xFFFFFFFFLL); }

std::string tb_tc_text(long long dated) { return quarlo::tc_to_string(dated, 0, ";"); }

int tb_tc_field(long long tc, int shift) { return static_cast<int>((tc >> shift) & 0xFF); }

// Seconds of an "adBreaks" bound: the whole text must be a number.
double tb_range_seconds(std::string const& text) {
    char* end = nullptr;
    double const v = std::strtod(text.c_str(), &end);
    // strtod stops at the first character it cannot use, so a rest after the number, as in "12x",
    // shows up as a non-zero *end and is refused. Infinity and NaN are texts that strtod does
    // accept, hence the extra test.
    if (text.empty() || end == nullptr || *end != '\0' || !std::isfinite(v)) {
        QZ_FAIL("floating point number required");
    }
    return v;
}

}  // namespace

// The inverse of SetBreakFlagWord: a message with discont 1 and blackout 1 and no vusk flags gives
// 0x00000101, which equals kTbDB.
uint32_t BreakFlagWord(GraphMessage const* m) {
    return static_cast<uint32_t>(m->discont) | static_cast<uint32_t>(m->blackout) << 8 |
           static_cast<uint32_t>(m->endVusk) << 16 | static_cast<uint32_t>(m->startVusk) << 24;
}

// Overwrites all four flags, including those the message arrived with. When two breaks act on the
// same message, the flags of the later one therefore stand.
void SetBreakFlagWord(GraphMessage* m, uint32_t word) {
    m->discont = word & 0xFF;
    m->blackout = (word >> 8) & 0xFF;
    m->endVusk = (word >> 16) & 0xFF;
    m->startVusk = (word >> 24) & 0xFF;
}

// A bare timecode has no date, so the day is chosen that puts it nearest to the local clock (UTC
// plus whole hours of utcOffset). With the clock at 23:59, timecode 00:00:05 is 23 hours apart and
// gets tomorrow's date; with the clock at 00:01, 23:59:50 gets yesterday's. A gap of exactly 12
// hours stays on today.
long long AddDateToTimecode(long long tc, int utcOffset, long long nowSeconds) {
    long long now = nowSeconds + static_cast<long long>(utcOffset) * 3600;
    int const h = tb_tc_field(tc, 24);
    time_t s = static_cast<time_t>(now);
    struct tm t {};
    gmtime_r(&s, &t);
    int const hour = t.tm_hour;
    if (h < hour && hour - h > 12) now += 86400;  // the timecode is tomorrow's
    if (h > hour && h - hour > 12) now -= 86400;  // yesterday's
    s = static_cast<time_t>(now);
    gmtime_r(&s, &t);
    // Year, month and day are packed as year << 16 | month << 8 | day, so later dates are larger
    // numbers. 2 March 2024 becomes 0x07E80302.
    long long const date = (static_cast<long long>(t.tm_year + 1900) << 16) | ((t.tm_mon + 1) << 8) | t.tm_mday;
    return (tc & 0xFFFFFFFFLL) | (date << 32);
}

long long AddDateToTimecode(long long tc, int utcOffset) { return AddDateToTimecode(tc, utcOffset, Now() / 1000000); }

// The wall clock counts microseconds. A replacement given to SetWallClock must do the same,
// because the code divides by 1000000 for seconds and by 1000 for milliseconds.
TimedBreak::TimedBreak(std::shared_ptr<QuarloAPI> const& a, char const* n)
    : TrackSync(n), api(a), wallClock([] { return static_cast<long long>(Now()); }) {}

TimedBreak::~TimedBreak() {
    // futureBreaks holds plain owning pointers, so records that never came due have to be freed by
    // hand.
    for (TimedBreakInfo* r : futureBreaks) delete r;
}

void TimedBreak::SetWallClock(std::function<long long()> clock) { wallClock = std::move(clock); }

long long TimedBreak::wall_now() const { return wallClock(); }

Graph& TimedBreak::owner() const {
    if (graph == nullptr) QZ_FAIL("The break scheduler %s is not part of a graph", name.c_str());
    return *graph;
}

// ------------------------------------------------------------ break requests

void TimedBreak::AddTimedBreak(long long pts, BreakType type, long long duration, Json::Value meta) {
    // Type and meta are checked before the record is allocated, so a refused request raises
    // without leaving anything behind or touching the queue.
    if (type < BT_REPLACE_POD || type > BT_ROLLOVER) QZ_FAIL("Unknown break type %d", static_cast<int>(type));
    tb_check_meta(meta);
    bool const ad = type == BT_REPLACE_POD || type == BT_POD_START;
    // In low latency mode both ad types are dropped with a log line and no error, so a caller
    // cannot tell from the return that nothing was queued. The other break types still pass.
    if (ad && lowLatency) {
        log("Ad event recieved, but being ignored while in Low Latency Mode..");
        return;
    }
    if (ad) meta["ad_start"] = 1;
    auto* record = new TimedBreakInfo(pts, type, duration, std::move(meta), true, -1);
    ScopeLock guard(breaksLock);
    breaks.Insert(record);
}

// Decides whether a break may act on the same message as the one before it. The type is remembered
// even when the answer is false, but SyncedGraphMessageReady resets lastType for each message, so
// a refused break stays at the head of the queue and is accepted on the next one. A pod start and
// a replacement due together thus act on two successive messages.
bool TimedBreak::CanFollow(BreakType type) {
    if (type == BT_NONE) return true;
    BreakType const last = lastType;
    lastType = type;
    if ((last == BT_POD_START || last == BT_BLACKOUT) && type == BT_REPLACE) return false;
    if (last == BT_POD_END && (type == BT_REPLACE || type == BT_BLACKOUT)) return false;
    if (last == BT_CONTENT_START && (type == BT_REPLACE_POD || type == BT_POD_START)) return false;
    if (last == BT_REPLACE_POD && type == BT_REPLACE_POD) return false;
    return true;
}

// ------------------------------------------------------------ the state machine

int TimedBreak::ConsumeBreak(TimedBreakInfo* taken, GraphMessage* message) {
    // Takes ownership at once, so the record is freed on every return and on every raise below. A
    // null record means that the end of the current state's break has been reached.
    std::unique_ptr<TimedBreakInfo> record(taken);
    long long const pts = tb_pts(message);
    if (record) {
        tb_check_meta(record->meta);
        if (record->meta.isObject() && record->meta.isMember("blackout_type")) {
            std::string const kind = tb_text(record->meta, "blackout_type");
            // The id sits one level down, under "meta" inside the record's meta, because that is
            // where UpdateScheduleFromJSON stores the schedule's conditional_blackout_id.
            std::string const id = tb_text(record->meta.get("meta", Json::Value()), "blackout_id");
            if (quarlo::starts_with(kind, "unsolicited")) {
                log("Starting unsolicited conditional blackout from schedule %s", id.c_str());
            } else if (quarlo::starts_with(kind, "solicited")) {
                // A solicited blackout only tells the host the id. It returns before the merge
                // below, so the message keeps its meta, its flags and the current state.
                log("Solicited blackout from schedule %s. Waiting for SCTE trigger.", id.c_str());
                if (scteCallback) call_host([cb = scteCallback, id] { cb(id.c_str()); });
                return 0;
            }
        }
        if (record->type == BT_REPLACE_POD) record->meta["breakDuration"] = Json::Int64(record->duration);
        // The lock is held for the merge alone and ends with this block, since the handlers below
        // take the same lock themselves through tb_set_member and tb_member.
        ScopeLock guard(message->lock);
        UpdateJSONDict(message->meta, record->meta);
    } else {
        BreakType ending;
        switch (state.load()) {
            // While slicing, an end can only belong to a boundary. The boundary record made for it
            // has null meta, which apply_boundary reads as a cancellation.
            case BS_SLICING: ending = BT_BOUNDARY; break;
            case BS_AD_BREAK: ending = BT_POD_END; break;
            case BS_REPLACE: ending = BT_CONTENT_START; break;
            case BS_BLACKOUT: return 0;  // nothing ends a blackout by time
            default: QZ_FAIL("Unknown state");
        }
        record.reset(new TimedBreakInfo(pts, ending, -1, Json::Value(), true, -1));
    }
    if (record->type == BT_NONE) return 0;

    int const old = state.load();
    switch (old) {
        case BS_SLICING: HandleBreakFromCaptureState(record.get(), message); break;
        case BS_AD_BREAK: HandleBreakFromAdState(record.get(), message); break;
        case BS_REPLACE: HandleBreakFromReplaceState(record.get(), message); break;
        case BS_BLACKOUT: HandleBreakFromBlackoutState(record.get(), message); break;
        default: QZ_FAIL("Unknown state");
    }
    // A new vusk or a blackout closes any open boundary, unless carry_boundary has just marked it
    // as going on across a rollover. The mark serves once. This must come after the handlers,
    // because go_content still needs the old inBoundary to know that the marker has to be removed.
    if (message->startVusk || message->endVusk || message->blackout) {
        inBoundary = boundaryCarried;
        boundaryCarried = false;
    }
    record.reset();
    int const now = state.load();
    log("State now %d", now);

    std::string id;
    {
        ScopeLock guard(settingsLock);
        id = draloxId;
    }
    if (old == BS_BLACKOUT && now == BS_SLICING) {
        // With broker_paused set, the first message after the blackout gives its meta to the graph
        // as resume_initial_meta and goes on with an empty object. The copy is taken under the
        // message's lock, but SetJSON is called without it.
        if (owner().QueryInt("broker_paused", 0) != 0) {
            Json::Value copy;
            {
                ScopeLock guard(message->lock);
                copy = message->meta;
            }
            owner().SetJSON("resume_initial_meta", copy);
            ScopeLock guard(message->lock);
            message->meta = Json::Value(Json::objectValue);
        }
        owner().SetInt("resume", 1);
        QZSetBlackoutSticky(false, id);
    } else if (old == BS_SLICING && now == BS_BLACKOUT) {
        QZSetBlackoutSticky(true, id);
    }
    if (old != now) {
        // wall_now() counts microseconds, so the change time is published in milliseconds. Both
        // values are written only when the state really changed, so a break that was ignored
        // leaves the old time in place.
        owner().SetJSON("status_state_change_time", Json::Int64(wall_now() / 1000));
        owner().SetInt("ustatus_state", now);
    }
    // This key is an instruction to the blackout handler and came into the message with the merge
    // above. It is taken out again so that it does not travel on with the message.
    tb_remove_member(message, "_if_not_blackout");
    return 0;
}

// The flags are left alone when the replacement begins inside a blackout, which
// HandleBreakFromBlackoutState asks for with false. The start of -1 tells SendReplacements to take
// the time from this message.
void TimedBreak::go_replace(TimedBreakInfo* record, GraphMessage* message, bool flags) {
    if (flags) SetBreakFlagWord(message, kTbDBE);
    // The end first: a reader that sees the break's state sees its end.
    breakEnd = tb_end(tb_pts(message), record->duration);
    state = BS_REPLACE;
    replacement_call(record, message, -1);
    boundarySegment = 0;
}

void TimedBreak::go_blackout(GraphMessage* message) {
    SetBreakFlagWord(message, kTbDBE);
    state = BS_BLACKOUT;
    // The value -1 means that there is no timed end. SyncedGraphMessageReady tests for it, so a
    // blackout lasts until another break changes the state.
    breakEnd = -1;
    boundarySegment = 0;
}

// The word differs by the state being left: slicing and ad breaks still have a vusk to end
// (kTbDES), while replacement and blackout only start a new one (kTbDS).
void TimedBreak::go_content(GraphMessage* message, uint32_t word, bool endsBoundary) {
    SetBreakFlagWord(message, word);
    state = BS_SLICING;
    breakEnd = -1;
    boundarySegment = 0;
    reset_dropped_frames();
    if (endsBoundary && inBoundary) close_boundary();
}

// Unlike go_content this leaves state and breakEnd as they are: a rollover changes the vusk, and a
// break in progress goes on to its planned end.
void TimedBreak::go_rollover(GraphMessage* message, uint32_t word) {
    SetBreakFlagWord(message, word);
    boundarySegment = 0;
    reset_dropped_frames();
}

void TimedBreak::HandleBreakFromCaptureState(TimedBreakInfo* record, GraphMessage* message) {
    long long const pts = tb_pts(message);
    switch (record->type) {
        case BT_REPLACE_POD:
        case BT_POD_START:
            SetBreakFlagWord(message, kTbDB);
            // A pod with a duration knows its end, while one opened by a pod start runs until a
            // pod end or a later duration. At pts 96000 with a duration of 480000 the end is
            // 576000.
            breakEnd = record->type == BT_REPLACE_POD ? tb_end(pts, record->duration) : -1;
            state = BS_AD_BREAK;
            // The start is kept because HandleBreakFromAdState measures the total breakDuration
            // from it when the end of the pod moves.
            adStart = pts;
            ++boundarySegment;
            break;
        case BT_POD_END: log("Ignoring ad end event from capture state"); break;
        case BT_REPLACE: go_replace(record, message, true); break;
        case BT_BLACKOUT:
            go_blackout(message);
            // A restart asked for while slicing, in an ad break or in a replacement is only noted,
            // and is carried out here, at a content start or at a rollover, where the vusk ends
            // anyway. In a blackout it happens at once.
            if (restartRequested) step_r();
            break;
        case BT_CONTENT_START:
            adStart = -1;
            go_content(message, kTbDES, true);
            if (restartRequested) step_r();
            break;
        case BT_TIMED_META:
            log("Inserting timed metadata at pts %lld", pts);
            record->meta["ts"] = Json::Int64(pts);
            owner().SetJSON("timed_meta", record->meta);
            break;
        case BT_BOUNDARY: apply_boundary(record, message, false); break;
        case BT_CC: inject_captions(record, message); break;
        case BT_RESTART: restartRequested = true; break;
        case BT_ROLLOVER:
            go_rollover(message, kTbDES);
            // Must follow go_rollover, which sets boundarySegment to 0: carry_boundary writes that
            // number into the message as the first segment of the new vusk.
            carry_boundary(message);
            if (restartRequested) step_r();
            break;
        default: QZ_FAIL("Unknown break type from capture state");
    }
}

void TimedBreak::HandleBreakFromAdState(TimedBreakInfo* record, GraphMessage* message) {
    long long const pts = tb_pts(message);
    switch (record->type) {
        case BT_REPLACE_POD: {
            // A known duration for the open pod, or a longer one: the end moves.
            SetBreakFlagWord(message, kTbNone);
            long long const old = breakEnd;
            // An open pod gets its end counted from this message, while a known end is moved on by
            // the duration. With the pod begun at 48000 and this pts 96000, a duration of 480000
            // gives an end of 576000 if the pod was open, or 780000 if the end was 300000.
            breakEnd = tb_end(old == -1 ? pts : old, record->duration);
            if (breakEnd != old) {
                dlog("Updating Break End %lld -> %lld\n", old, breakEnd.load());
                // The new total length goes out as a control message ahead of the current one. In
                // the open-pod example the breakDuration is 576000 - 48000 = 528000, counted from
                // the pod's start and not from this pts.
                GraphMessage* c = ControlMessage();
                tb_set_member(c, "breakDuration", Json::Int64(tb_clamp(static_cast<__int128>(breakEnd.load()) - adStart)));
                tb_set_member(c, "pts", Json::Int64(pts));
                Put(c);
            }
            break;
        }
        case BT_POD_START: log("Ignoring ad start command because we're already in ad state"); break;
        case BT_POD_END:
            SetBreakFlagWord(message, kTbD);
            state = BS_SLICING;
            breakEnd = -1;
            // A rollover inside the pod may have brought a description meant for the content after
            // it. It was kept in savedDesc and goes onto the message that ends the pod, then it is
            // cleared so that a later pod does not repeat it.
            if (!savedDesc.empty()) {
                tb_set_member(message, "desc", savedDesc);
                savedDesc.clear();
            }
            break;
        case BT_REPLACE: go_replace(record, message, true); break;
        case BT_BLACKOUT: go_blackout(message); break;
        case BT_CONTENT_START: go_content(message, kTbDES, true); break;
        case BT_TIMED_META: log("Ignoring timed meta in ad state"); break;
        case BT_BOUNDARY: apply_boundary(record, message, true); break;
        case BT_CC: log("Ignoring CC in ad state"); break;
        case BT_RESTART: restartRequested = true; break;
        case BT_ROLLOVER: {
            go_rollover(message, kTbDBES);
            // The pod goes on in the new vusk; its description returns at its end.
            Json::Value const desc = tb_member(message, "desc");
            if (!desc.isNull()) {
                if (!desc.isString()) QZ_FAIL("Message meta \"desc\" must be text, not %s", desc.toStyledString().c_str());
                savedDesc = desc.asString();
            }
            break;
        }
        default: QZ_FAIL("Unknown break type");
    }
}

void TimedBreak::HandleBreakFromReplaceState(TimedBreakInfo* record, GraphMessage* message) {
    long long const pts = tb_pts(message);
    switch (record->type) {
        case BT_REPLACE_POD:
        case BT_POD_START:
        case BT_POD_END: log("Ignoring ad break from replace state"); break;
        case BT_REPLACE: {
            // A chained replacement starts where the previous one ends.
            SetBreakFlagWord(message, kTbDBE);
            // The message usually comes a little before or after the planned end, so the chain is
            // built on the end itself. With an end of 960000, a pts of 955200 and a duration of
            // 480000, the new end is 1440000 and not 1435200, and no drift builds up over a chain.
            long long const end = breakEnd.load();
            long long const start = end == -1 ? pts : end;
            breakEnd = tb_end(start, record->duration);
            replacement_call(record, message, start);
            break;
        }
        case BT_BLACKOUT:
            // The vusk was already ended when the replacement began, so the change to a blackout
            // needs no flags on this message.
            SetBreakFlagWord(message, kTbNone);
            state = BS_BLACKOUT;
            breakEnd = -1;
            break;
        case BT_CONTENT_START: go_content(message, kTbDS, false); break;
        case BT_TIMED_META: log("Ignoring timed meta in replace state"); break;
        case BT_BOUNDARY: log("Ignoring boundary command because we're not in capture state"); break;
        case BT_CC: log("Ignoring CC in replace state"); break;
        case BT_RESTART: restartRequested = true; break;
        case BT_ROLLOVER: go_rollover(message, kTbDBE); break;
        default: QZ_FAIL("Unknown break type");
    }
}

void TimedBreak::HandleBreakFromBlackoutState(TimedBreakInfo* record, GraphMessage* message) {
    switch (record->type) {
        case BT_REPLACE_POD:
        case BT_POD_START:
        case BT_POD_END: log("Ignoring ad break from blackout state"); break;
        case BT_REPLACE: go_replace(record, message, false); break;
        case BT_BLACKOUT: log("Ignoring blackout from blackout state"); break;
        case BT_CONTENT_START:
            // The content start is conditional on there being no blackout. Since there is one, it
            // is skipped without a change of state or flags.
            if (record->meta.isObject() && record->meta.isMember("_if_not_blackout")) {
                tb_remove_member(message, "_if_not_blackout");  // and nothing else
                break;
            }
            go_content(message, kTbDS, false);
            break;
        case BT_TIMED_META: log("Ignoring timed meta in blackout state"); break;
        case BT_BOUNDARY: log("Ignoring boundary command because we're not in capture state"); break;
        case BT_CC: log("Ignoring CC in blackout state"); break;
        case BT_RESTART:
            restartRequested = true;
            // In a blackout nothing is being sliced, so there is no later vusk end to wait for and
            // the restart goes ahead at once.
            step_r();
            break;
        case BT_ROLLOVER: log("Ignoring rollover from blackout state"); break;
        default: QZ_FAIL("Unknown break type");
    }
}

// Meta with "boundary_type" opens a boundary or lengthens the current one; meta without it
// cancels. Called from the ad state, opening or cancelling also ends the pod and returns to
// slicing.
void TimedBreak::apply_boundary(TimedBreakInfo* record, GraphMessage* message, bool adState) {
    long long const pts = tb_pts(message);
    long long const dur = record->duration;
    std::string id;
    {
        ScopeLock guard(settingsLock);
        id = draloxId;
    }
    if (record->meta.isObject() && record->meta.isMember("boundary_type")) {
        std::string const type = tb_text(record->meta, "boundary_type");
        // The segment number is raised by one further down, so starting at -1 makes the initial
        // boundary segment 0. Other boundaries continue the count of the current vusk.
        if (!adState && record->meta.isMember("initial_boundary")) boundarySegment = -1;
        // A second boundary of the same type with a duration only moves the end on and returns
        // before the flags are set, so no new segment begins. A different type, or a duration of
        // -1, starts a new boundary.
        if (inBoundary && dur != -1 && type == boundaryType) {
            long long const end = breakEnd.load();
            breakEnd = tb_end(end == -1 ? pts : end, dur);
            log("Updated boundary duration.");
            return;
        }
        inBoundary = true;
        boundaryType = type;
        QZSetStickyBoundary(id, boundaryType);
    } else {
        boundaryCarried = false;
        if (!adState) boundaryType.clear();
        QZSetStickyBoundary(id, "");
        // With no boundary open the cancellation stops here, after the marker has been removed.
        // Flags and state stay untouched, so an ad break in progress is not ended by it.
        if (!inBoundary) {
            log("Cannot cancel boundary... No boundary is present.");
            return;
        }
        inBoundary = false;
        boundaryType.clear();
    }
    SetBreakFlagWord(message, kTbD);
    state = BS_SLICING;
    if (adState) {
        breakEnd = -1;  // the boundary ends the ad break
    } else {
        breakEnd = dur < 0 ? -1 : pts + dur;
        ++boundarySegment;
    }
    tb_set_member(message, "boundary_segment", boundarySegment);
}

void TimedBreak::close_boundary() {
    inBoundary = false;
    boundaryType.clear();
    std::string id;
    {
        ScopeLock guard(settingsLock);
        id = draloxId;
    }
    QZSetStickyBoundary(id, "");
}

// Hands an open boundary over to the new vusk. boundaryCarried makes ConsumeBreak keep inBoundary,
// which the rollover's vusk flags would otherwise clear. The type is also put on the graph and on
// the message, so that the new vusk begins inside the boundary.
void TimedBreak::carry_boundary(GraphMessage* message) {
    if (!inBoundary) return;
    if (boundaryType.empty()) {
        elog("Was in boundary on rollover, but no boundary type saved. Cannot continue the boundary.");
        return;
    }
    boundaryCarried = true;
    owner().SetStr("cms_initial_boundary_type", boundaryType.c_str());
    tb_set_member(message, "boundary_segment", boundarySegment);
    tb_set_member(message, "boundary_type", boundaryType);
    tb_set_member(message, "initial_boundary", 1);
}

void TimedBreak::inject_captions(TimedBreakInfo* record, GraphMessage* message) {
    long long const pts = tb_pts(message);
    // ccTrack is learned in SyncedGraphMessageReady from a caption message of subtype 1. Until one
    // has passed, caption data has no track to go to and is dropped with a log line.
    if (!ccTrack) {
        log("Unable to insert CC data; no CC track found");
        return;
    }
    log("Inserting CC data at pts %lld", pts);
    if (!record->meta.isObject() || !record->meta.isMember("data")) QZ_FAIL("A cc break needs its \"data\" as text");
    std::string const data = tb_text(record->meta, "data");
    auto frame = std::make_shared<APFrame>();
    // The caption frame takes the message's pts and no duration. It is put out before the message
    // itself, which SyncedGraphMessageReady passes on after all breaks have been handled.
    frame->pts = frame->dts = pts;
    frame->dur = 0;
    frame->mediaIndex = ccTrack->mediaIndex;
    frame->data = quarlo::b64decode(data.c_str(), data.size());
    auto* cc = new GraphMessage();
    cc->frame = frame;
    cc->ai = message->ai;
    cc->ci = ccTrack;
    Put(cc);
}

// Acts only while slicing and only for the two break types that open a pod. The caller runs it
// before consuming that break, because captions are ignored once the state is the ad break.
void TimedBreak::MaybeClearCaptions(GraphMessage* message, TimedBreakInfo const* record) {
    if (state.load() != BS_SLICING || record == nullptr) return;
    if (record->type != BT_REPLACE_POD && record->type != BT_POD_START) return;
    // Each of the low four bits stands for one channel that has carried captions. A value of 5 has
    // bits 1 and 4 set, so CC1 and CC3 are erased; with none of the four set nothing is sent.
    unsigned const seen = static_cast<unsigned>(owner().QueryInt("cc_chans_seen")) & 0xFF;
    // Erase displayed memory, sent twice per channel: CC1 and CC2 in field 1,
    // CC3 and CC4 in field 2.
    std::string text;
    if (seen & 1) text += "/JQs/JQs";
    if (seen & 2) text += "/Bws/Bws";
    if (seen & 4) text += "/RUs/RUs";
    if (seen & 8) text += "/Z0s/Z0s";
    if (text.empty()) return;
    Json::Value meta(Json::objectValue);
    meta["data"] = text;
    long long const pts = tb_pts(message);
    auto* erase = new TimedBreakInfo(pts, BT_CC, -1, meta, true, -1);
    log("Clearing Captions upon State Change at timestamp %f.\n",
        static_cast<double>(pts) / static_cast<double>(tb_rate(message)));
    ConsumeBreak(erase, message);
}

void TimedBreak::replacement_call(TimedBreakInfo* record, GraphMessage* message, long long start) {
    // A record without replacements passes null on. SendReplacements still announces its start
    // time and duration.
    Json::Value replacements = record->meta.isObject() ? record->meta.get("replacements", Json::Value()) : Json::Value();
    SendReplacements(replacements, message, record->duration, start);
}

// Works out the wall-clock time of the start in milliseconds and announces the replacement to the
// service. The message's captured time is preferred; without it the time is start_timestamp plus
// the pts converted to milliseconds. A start of -1 means this message, any other value is a pts.
void TimedBreak::SendReplacements(Json::Value& replacements, GraphMessage* message, long long duration,
                                  long long start) {
    log("sending replacements: %s", replacements.toStyledString().c_str());
    long long const startTimestamp = owner().QueryInt("start_timestamp");
    log("start timestamp: %lld", startTimestamp);
    long long const rate = tb_rate(message);
    long long const framePts = tb_pts(message);
    Json::Value const captured = tb_member(message, "captured");
    long long t;
    if (start == -1) {
        if (!captured.isNull()) {
            t = tb_int64(captured, "captured");
            log("captured is %lld", t);
        } else {
            t = tb_end(startTimestamp, tb_ticks_ms(framePts, rate));
            log("using old method, pts is %lld, startTimestamp is %lld", framePts, t);
        }
    } else if (!captured.isNull()) {
        // A chained start lies some ticks away from this frame, so the captured time is moved by
        // that distance. With start 960000, frame pts 955200 and a rate of 48000, the delta is
        // 4800 ticks or 100 ms; a start before the frame gives a negative delta.
        long long const delta = tb_ticks_ms(static_cast<__int128>(start) - framePts, rate);
        t = tb_end(tb_int64(captured, "captured"), delta);
        log("using timestamp %lld because delta is %lld", t, delta);
    } else {
        long long const offset = tb_ticks_ms(start, rate);
        t = tb_end(startTimestamp, offset);
        log("using timestamp %lld because offset is %lld", t, offset);
    }
    if (!api) {
        elog("No service client: the replacement at %lld is not announced", t);
        return;
    }
    std::string id;
    {
        ScopeLock guard(settingsLock);
        id = draloxId;
    }
    Json::Value params(Json::objectValue);
    params["dralox_id"] = id;
    params["start_time"] = Json::Int64(t);
    params["dur"] = Json::UInt(static_cast<uint32_t>(duration) / static_cast<uint32_t>(rate));
    params["replacements"] = replacements;
    QZAPICall* call = api->APICall("dralox/replacecontent");
    call->AddParams(params);
    call->AsyncCall(3, 4000);
}

void TimedBreak::step_r() {
    if (!stopCallback) {
        log("Cannot restart dralox, no handle to dralox stop method");
        return;
    }
    // The exchange lets the stop callback through once, however many breaks or DoRestart calls ask
    // for it. The test for a missing callback comes first, so that restarted is not set and the
    // stream is not cut off when nobody can be told to stop.
    if (restarted.exchange(true)) return;
    call_host(stopCallback);
}

// ConsumeBreak can run with breaksLock held. A host that answers a callback by adding a break
// would need that lock, so calls made while a message is being handled are queued and run by
// run_due_host_calls.
void TimedBreak::call_host(std::function<void()> call) {
    if (holdHostCalls_) {
        dueHostCalls_.push_back(std::move(call));
    } else {
        call();
    }
}

void TimedBreak::run_due_host_calls() {
    // The hold is lifted first, so a callback that leads to another host call has it run directly.
    // Swapping the list out keeps the loop valid whatever the callbacks do and keeps a call from
    // being run twice.
    holdHostCalls_ = false;
    std::vector<std::function<void()>> due;
    due.swap(dueHostCalls_);
    for (auto& call : due) call();
}

void TimedBreak::DoRestart() { step_r(); }

void TimedBreak::reset_dropped_frames() {
    owner().framedrops_.reset();
    owner().SetInt("reset_dropped_frames", 0);
}

// ------------------------------------------------------------ schedules

void TimedBreak::UpdateScheduleFromJSON(Json::Value const& v) {
    if (!v.isObject()) return;
    if (!v.isMember("entries") || !v["entries"].isArray()) {
        elog("Schedule must contain a list of entries");
        return;
    }
    ScopeLock guard(scheduleLock);
    // A revision that is not higher than the current one leaves the schedule as it is. A schedule
    // without a numeric "rev" is taken every time.
    if (v.isMember("rev") && v["rev"].isNumeric() && scheduleRev >= tb_as_int(v["rev"])) {
        log("No schedule updates.  Current state %s.  Last consumed %s.  Last frame %s.  Current schedule rev %i, %s.",
            BreakStateText(state.load()).c_str(), tb_tc_text(lastConsumed).c_str(), tb_tc_text(lastFrameTimecode).c_str(),
            scheduleRev, to_string(schedule).c_str());
        return;
    }
    scheduleRev = tb_as_int(v.get("rev", 0));
    utcOffset = tb_as_int(v.get("utc_offset", 0));
    schedule.Clear();
    for (Json::Value const& e : v["entries"]) {
        std::string const styled = e.toStyledString();
        // On a constant JSON object a missing key reads as null, so this one test covers absent
        // members as well as wrong types. A bad entry is skipped and the rest of the list is still
        // used.
        if (!e.isObject() || !e["date"].isString() || !e["timecode"].isString() || !e["break_type"].isString()) {
            log("Skipping invalid entry: %s", styled.c_str());
            continue;
        }
        std::string const dateText = e["date"].asString();
        std::string const tcText = e["timecode"].asString();
        std::string const typeText = e["break_type"].asString();
        long long const date = ParseTimecodeDate(dateText);
        if (date == -1) {
            log("Skipping entry with invalid date: %s. %s", dateText.c_str(), styled.c_str());
            continue;
        }
        long long const tc = ParseTimecode(tcText);
        if (tc == -1) {
            log("Skipping entry with invalid timecode: %s. %s", tcText.c_str(), styled.c_str());
            continue;
        }
        // The service may send entries again that have already been acted on. Anything dated at or
        // before the last consumed one is left out, so a new revision cannot replay a break.
        if (lastConsumed >= ((date << 32) | tc)) {
            log("Skipping entry that preceeds consumed time (%s): %s", tb_tc_text(lastConsumed).c_str(), styled.c_str());
            continue;
        }
        int const type = BreakTypeFromScheduleName(typeText);
        if (type < 0) {
            log("Skipping entry with invalid break type: %s. %s", typeText.c_str(), styled.c_str());
            continue;
        }
        Json::Value meta(Json::objectValue);
        if (e["title"].isString()) meta["desc"] = e["title"];
        if (e.isMember("external_id")) meta["external_id"] = e["external_id"];
        if (e.isMember("replacements")) meta["replacements"] = e["replacements"];
        if (e["meta"].isObject()) meta["meta"] = e["meta"];
        if (type == BT_CONTENT_START) {
            if (e["conditional_blackout_type"].isString()) meta["blackout_type"] = e["conditional_blackout_type"];
            // The first index creates the inner "meta" object when the entry had none.
            // ConsumeBreak looks for the blackout id in exactly this place.
            if (e["conditional_blackout_id"].isString()) meta["meta"]["blackout_id"] = e["conditional_blackout_id"];
            if (!meta.isMember("desc")) {
                log("Skipping content_start entry because it has no title:%s", styled.c_str());
                continue;
            }
        }
        if (type == BT_REPLACE) {
            Json::Value const& list = e["replacements"];
            bool ok = list.isArray() && !list.empty();
            // One replacement without a text external_id rejects the whole entry, as does a
            // missing or empty list.
            for (Json::Value const& r : list) ok = ok && r.isObject() && r["external_id"].isString();
            if (!ok) {
                log("Skipping content_replace entry because it specifies no replacements: %s", styled.c_str());
                continue;
            }
        }
        long long ms = -1;
        Json::Value const& d = e["duration"];
        bool const timed = type == BT_REPLACE_POD || type == BT_REPLACE;
        if (d.isNumeric() && std::isfinite(d.asDouble()) && std::fabs(d.asDouble()) < 1e12) {
            // Schedules give seconds and the records hold milliseconds, rounded to the nearest:
            // 29.97 becomes 29970. The conversion to ticks has to wait for ConsumeScheduleEntry,
            // because the rate comes from the message. Types that need no duration keep -1 when it
            // is missing or not a number.
            ms = static_cast<long long>(d.asDouble() * 1000 + 0.5);
        } else if (timed && e.isMember("duration")) {
            log("Skipping entry because duration is not numeric: %s", styled.c_str());
            continue;
        } else if (timed) {
            log("Skipping entry because it has no duration: %s", styled.c_str());
            continue;
        }
        log("adding schedule entry with timecode %s, breakType %s, dur %lld, and meta: %s", tcText.c_str(),
            typeText.c_str(), ms, meta.toStyledString().c_str());
        auto* record = new TimedBreakInfo(tc, static_cast<BreakType>(type), ms, meta, true, -1);
        record->date = date;
        schedule.Append(record);
    }
    log("Updated slicing schedule: rev %i, %s", scheduleRev, to_string(schedule).c_str());
}

// Sets a break for a timecode without a date and returns the id that DeleteScheduledBreak takes.
// The duration is in milliseconds and is turned into ticks only when the break is consumed.
long long TimedBreak::ScheduleTimedBreak(std::string const& timecode, BreakType type, long long duration_ms,
                                         Json::Value meta) {
    if (type < BT_REPLACE_POD || type > BT_ROLLOVER) QZ_FAIL("Unknown break type %d", static_cast<int>(type));
    tb_check_meta(meta);
    if (type == BT_REPLACE_POD || type == BT_POD_START) meta["ad_start"] = 1;
    long long const tc = ParseTimecode(timecode);
    ScopeLock guard(scheduleLock);
    long long const id = nextScheduleId++;
    auto* record = new TimedBreakInfo(tc, type, duration_ms, std::move(meta), false, id);
    // The creation time is kept in microseconds, because RemoveExpiredFutureBreaks judges a break
    // by how long it has waited and not by its timecode.
    record->created = wall_now();
    // The list stays in timecode order, since schedule_step looks only at its front. The new
    // record goes before the first entry that it precedes, and entries with pts -1 keep their
    // place ahead of it.
    auto at = futureBreaks.begin();
    while (at != futureBreaks.end() && ((*at)->pts == -1 || !TimecodeIsPast(tc, (*at)->pts))) ++at;
    futureBreaks.insert(at, record);
    log("Scheduled timed break %lld for future based on timecode %s", id, timecode.c_str());
    return id;
}

// Searches the breaks that are still waiting. Once schedule_step has taken a break it is no longer
// in this list, and the answer is false.
bool TimedBreak::DeleteScheduledBreak(long long id) {
    ScopeLock guard(scheduleLock);
    for (auto it = futureBreaks.begin(); it != futureBreaks.end(); ++it) {
        TimedBreakInfo* r = *it;
        if (r->id != id) continue;
        futureBreaks.erase(it);
        log("Removed timed break %lld with timecode %02d:%02d:%02d;%02d", id, tb_tc_field(r->pts, 24),
            tb_tc_field(r->pts, 16), tb_tc_field(r->pts, 8), tb_tc_field(r->pts, 0));
        delete r;
        return true;
    }
    return false;
}

// Called with scheduleLock held. An age of 0 turns expiry off; otherwise a break that has waited
// longer than the age is deleted, or is made due when dropExpiredBreaks is off.
void TimedBreak::RemoveExpiredFutureBreaks() {
    long long const age = futureBreakExpirationAge;
    if (age == 0) return;
    long long const now = wall_now();
    std::deque<TimedBreakInfo*> aside;
    for (auto it = futureBreaks.begin(); it != futureBreaks.end();) {
        TimedBreakInfo* r = *it;
        // A pts of -1 marks a break that has already been made due. Skipping it keeps it from
        // expiring a second time.
        if (r->pts == -1 || now - r->created <= age) {
            ++it;
            continue;
        }
        log("Break is expired.  Break timecode: %02d:%02d:%02d;%02d, age: %lld seconds", tb_tc_field(r->pts, 24),
            tb_tc_field(r->pts, 16), tb_tc_field(r->pts, 8), tb_tc_field(r->pts, 0), (now - r->created) / 1000000);
        it = futureBreaks.erase(it);
        if (dropExpiredBreaks) {
            log("Dropping expired break");
            delete r;
        } else {
            log("Executing expired break");
            r->pts = -1;
            aside.push_back(r);
        }
    }
    // The breaks made due go to the front in their old order. schedule_step takes one future break
    // per message, so several of them act on successive messages that have a timecode.
    futureBreaks.insert(futureBreaks.begin(), aside.begin(), aside.end());
}

void TimedBreak::ConsumeScheduleEntry(GraphMessage* message, TimedBreakInfo* taken) {
    std::unique_ptr<TimedBreakInfo> record(taken);
    // Must come before pts is overwritten below, because tb_dated reads the timecode from pts. It
    // is set even when the entry is then ignored, so an ignored entry does not come back with the
    // next schedule.
    lastConsumed = tb_dated(record.get());
    if (ignoreSchedule && record->ignorable) {
        log("Ignoring schedule entries.");
        return;
    }
    tb_check_meta(record->meta);
    // From here on pts is the message's position and no longer a timecode. The break is therefore
    // due at once, and SyncedGraphMessageReady takes it from the queue while handling this same
    // message.
    record->pts = tb_pts(message);
    if (record->duration != -1) {
        // Milliseconds become ticks of the audio clock: 30000 ms at 48000 is 1440000. A duration
        // of -1 means unknown and must not be scaled.
        record->duration = tb_clamp(static_cast<__int128>(record->duration) * tb_rate(message) / 1000);
        if (record->type == BT_REPLACE_POD) record->meta["breakDuration"] = Json::Int64(record->duration);
    }
    if (record->type == BT_REPLACE_POD || record->type == BT_POD_START) record->meta["ad_start"] = 1;
    ScopeLock guard(breaksLock);
    breaks.Insert(record.release());
}

// Run once, when the first timecode is known: removes the entries that are already past, except
// that the newest of them may still be in force. The callers test lastConsumed for 0, so the 1 set
// here keeps it from running again, while being lower than any dated entry.
void TimedBreak::DropPastScheduleEntries(long long t) {
    lastConsumed = 1;  // once per schedule lifetime
    long long const now = AddDateToTimecode(t, utcOffset, wall_now() / 1000000);
    TimedBreakInfo* newest = nullptr;
    while (!schedule.empty() && tb_dated(schedule.head) < now) {
        if (newest != nullptr) {
            log("dropping break because it is already past. Timecode: %X, break type: %d",
                static_cast<unsigned>(newest->pts), static_cast<int>(newest->type));
            delete newest;
        }
        newest = schedule.Pop();
    }
    if (newest == nullptr) return;
    unsigned const tc = static_cast<unsigned>(newest->pts);
    switch (newest->type) {
        case BT_POD_START:
        case BT_BLACKOUT:
        case BT_CONTENT_START:
            log("Consuming newest old entry. Timecode: %X, break type: %d", tc, static_cast<int>(newest->type));
            // These types set a state that lasts until another break, so the newest one still
            // describes the present. It goes back to the head for the caller to handle as a past
            // entry.
            schedule.Prepend(newest);
            break;
        case BT_REPLACE_POD:
        case BT_REPLACE: {
            // Keeps the part that is still to come: an entry at 10:00:00 of 30000 ms met at
            // 10:00:10 has 20000 ms left. Over midnight, 23:59:50 with 30000 ms met at 00:00:05
            // first gives 86415000, and taking one day off leaves 15000. With 99 ms or less the
            // entry is dropped.
            long long remaining = static_cast<long long>(TimecodeToMS(tc)) + newest->duration -
                                  static_cast<long long>(TimecodeToMS(static_cast<unsigned>(t)));
            if (t < newest->pts) remaining -= 86400000;  // it began the day before
            newest->duration = remaining;
            if (remaining <= 99) {
                log("dropping newest old entry because duration has already elapsed");
                delete newest;
            } else {
                log("Consuming newest old entry. Timecode: %X, break type: %d. Duration set to %lld", tc,
                    static_cast<int>(newest->type), remaining);
                schedule.Prepend(newest);
            }
            break;
        }
        default:
            log("dropping break because it is already past. Timecode: %X, break type: %d", tc,
                static_cast<int>(newest->type));
            delete newest;
            break;
    }
}

long long TimedBreak::frame_date_timecode(long long t) const {
    long long f = AddDateToTimecode(t, utcOffset, wall_now() / 1000000);
    // The offset collected by continuity_check is added only here, for the comparison with dated
    // entries. The timecode in the message and the exact match against an entry use the value as
    // it came.
    if (forceTimecodeContinuity && timecodeOffset != quarlo::Time()) {
        f = quarlo::shift_date_timecode(f, timecodeOffset, 0);
    }
    return f;
}

void TimedBreak::pre_consume(long long t) {
    long long frameTc;
    long long frameDated = 0;
    if (t == -1) {
        long long const us = wall_now();
        // Without a timecode the wall clock stands in. The frame number counts steps of 33 ms and
        // stays within 0 to 29.
        frameTc = tb_clock_timecode(us / 1000000, (us / 33000) % 30);
    } else {
        if (!schedule.empty() && lastConsumed == 0) DropPastScheduleEntries(t);
        frameDated = frame_date_timecode(t);
        lastFrameTimecode = frameDated;
        frameTc = t;
    }
    TimedBreakInfo* candidate = nullptr;
    while (!schedule.empty()) {
        TimedBreakInfo* head = schedule.head;
        if (head->pts == frameTc) {
            log("Pre-Consuming event because timecode matches exactly: (%d:%d:%d;%d)", tb_tc_field(frameTc, 24),
                tb_tc_field(frameTc, 16), tb_tc_field(frameTc, 8), tb_tc_field(frameTc, 0));
        } else if (t != -1 && tb_dated(head) < frameDated) {
            log("Pre-Consuming event because timecode appears to be in the past (timecode). Frame timecode: %08X, "
                "event timecode: %08X",
                static_cast<unsigned>(frameTc), static_cast<unsigned>(head->pts));
        } else if (t == -1 && tb_dated(head) < AddDateToTimecode(frameTc, utcOffset, wall_now() / 1000000)) {
            log("Pre-Consuming event because timecode appears to be in the past (time). Frame timecode: %08X, "
                "event timecode: %08X",
                static_cast<unsigned>(frameTc), static_cast<unsigned>(head->pts));
        } else {
            break;
        }
        TimedBreakInfo* r = schedule.Pop();
        if (r->type == BT_BLACKOUT || r->type == BT_CONTENT_START) {
            // Each later blackout or content start replaces the one before it, and other past
            // entries are deleted, so at most one record is left when the loop ends.
            delete candidate;
            candidate = r;
        } else {
            delete r;
        }
    }
    // The latest blackout or content start of the past is taken on the first
    // frame, so the job starts in the state the schedule says.
    if (candidate != nullptr) schedule.Insert(candidate);
}

void TimedBreak::continuity_check(GraphMessage* message) {
    Json::Value const tc = tb_member(message, "timecode");
    if (message->ai && !tc.isNull()) {
        quarlo::Time const media(tb_pts(message), tb_rate(message));
        long long const packed = tb_int64(tc, "timecode") & 0xFFFFFFFFLL;
        timecodeMonitor.push(media, packed);
        tcMediaOld = tcMediaNew;
        tcOld = tcNew;
        tcMediaNew = media;
        tcNew = packed;
        ++tcSeen;
    }
    double const r = timecodeMonitor.rate_of_change();
    // A negative rate means that the timecode ran backwards while media time went on. Passing
    // midnight looks the same but is no jump, and fewer than two timecodes leave nothing to
    // compare.
    if (r >= 0 || timecodeMonitor.straddling_24hr_mark(60) || tcSeen < 2) return;
    // The monitor keeps the last two frames: the timecode advanced r times
    // the media time, so the jump back is the media time minus that advance.
    double const elapsed = quarlo::seconds(tcMediaNew - tcMediaOld);
    // If media time moved on by 1 second and the timecode went back by 9, r is -9 and the jump is
    // 1 * (1 + 9) = 10 seconds. Adding 10 puts the timecode 1 second after the old one, where it
    // would have been without the jump. Jumps of up to one second are left alone.
    double const jump = elapsed * (1.0 - r);
    if (std::fabs(jump) <= 1.0) return;
    timecodeOffset += quarlo::Time(std::llround(jump * 1000.0), 1000);
    log("Adjusting offset because timecode has jumped back in time: tc(%s) = %s, tc(%s) = %s, rate of change: %f, "
        "cumulative timecode offset: %s",
        quarlo::to_hhmmss_ms(tcMediaOld.count(), tcMediaOld.base(), ":", ".").c_str(),
        quarlo::tc_to_string(tcOld, 2, ";").c_str(),
        quarlo::to_hhmmss_ms(tcMediaNew.count(), tcMediaNew.base(), ":", ".").c_str(),
        quarlo::tc_to_string(tcNew, 2, ";").c_str(), r,
        quarlo::to_hhmmss_ms(timecodeOffset.count(), timecodeOffset.base(), ":", ".").c_str());
}

long long TimedBreak::message_timecode(GraphMessage* message) {
    if (forceTimecodeContinuity) continuity_check(message);
    Json::Value const tc = tb_member(message, "timecode");
    if (!tc.isNull()) {
        hasTimecode = true;
        // The mask keeps a real timecode from ever being negative, so that -1 can stand for no
        // timecode.
        return tb_int64(tc, "timecode") & 0xFFFFFFFFLL;
    }
    // Once a real timecode has been seen, a message without one gets -1 and not a time made from
    // "captured". The two clocks may differ, and mixing them could make entries look past or not
    // yet due.
    if (hasTimecode) return -1;
    Json::Value const captured = tb_member(message, "captured");
    if (captured.isNull()) return -1;
    long long const ms = tb_int64(captured, "captured");
    return tb_clock_timecode(ms / 1000, (ms / 33) % 30);
}

// Takes at most one schedule entry and one future break per message. scheduleLock is held
// throughout, and ConsumeScheduleEntry takes breaksLock inside it.
void TimedBreak::schedule_step(GraphMessage* message, long long t) {
    ScopeLock guard(scheduleLock);
    if (t != -1) {
        if (!schedule.empty() && lastConsumed == 0) DropPastScheduleEntries(t);
        long long const f = frame_date_timecode(t);
        lastFrameTimecode = f;
        if (!schedule.empty()) {
            TimedBreakInfo* head = schedule.head;
            if (head->pts == t) {
                log("Consuming event because timecode matches exactly: (%d:%d:%d;%d)", tb_tc_field(t, 24),
                    tb_tc_field(t, 16), tb_tc_field(t, 8), tb_tc_field(t, 0));
                ConsumeScheduleEntry(message, schedule.Pop());
            } else if (tb_dated(head) < f) {
                log("Consuming event because timecode appears to be in the past. (Adjusted) frame timecode: %s, event "
                    "timecode: %s",
                    tb_tc_text(f).c_str(), tb_tc_text(tb_dated(head)).c_str());
                ConsumeScheduleEntry(message, schedule.Pop());
            }
        }
    }
    // Expiry goes by the wall clock, so it also runs for messages without a timecode. Taking a
    // break below does need one.
    RemoveExpiredFutureBreaks();
    if (t == -1 || futureBreaks.empty()) return;
    TimedBreakInfo* front = futureBreaks.front();
    if (front->pts != t && !TimecodeIsPast(front->pts, t)) return;
    futureBreaks.pop_front();
    log("Consuming break based on timecode. Break timecode: %02d:%02d:%02d;%02d frame timecode: %02d:%02d:%02d;%02d",
        tb_tc_field(front->pts, 24), tb_tc_field(front->pts, 16), tb_tc_field(front->pts, 8), tb_tc_field(front->pts, 0),
        tb_tc_field(t, 24), tb_tc_field(t, 16), tb_tc_field(t, 8), tb_tc_field(t, 0));
    ConsumeScheduleEntry(message, front);
}

// ------------------------------------------------------------ the component

void TimedBreak::InitialScheduleProcessing(long long t) {
    log("Initial Schedule Ingest");
    bool answered = true;
    Json::Value status;
    try {
        // When the graph cannot answer for its status, both the check-in and the schedule's start
        // state are left out. The ranges from adBreaks are still queued.
        status = owner().QueryJSON("unified_status");
    } catch (QueryFailed const&) {
        answered = false;
    }
    if (answered) {
        // Called before scheduleLock is taken, because the check-in waits for the service and
        // UpdateScheduleFromJSON takes that lock itself for the schedule in the reply.
        DoACheckIn();
        ScopeLock guard(scheduleLock);
        pre_consume(t);
    }
    std::string ranges;
    {
        ScopeLock guard(settingsLock);
        ranges = adBreaks;
    }
    if (ranges.empty()) return;
    size_t from = 0;
    for (;;) {
        size_t const comma = ranges.find(',', from);
        std::string const piece = ranges.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        // A trailing or doubled comma leaves an empty piece: no range.
        if (!piece.empty()) AddRange(piece);
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
}

void TimedBreak::DoACheckIn() {
    Graph& g = owner();
    long long const dropped = g.QueryInt("dropped", -1);
    long long const droppedSince = g.QueryInt("dropped_since_last", -1);
    long long const duration = g.QueryInt("duration", -1);
    g.SetInt("ustatus_dropped", dropped);
    g.SetInt("ustatus_dropped_since_last", droppedSince);
    g.SetInt("ustatus_duration", duration);
    if (!api) {
        log("No service client: no initial check-in");
        return;
    }
    Json::Value params(Json::objectValue);
    {
        ScopeLock guard(settingsLock);
        params["draloxID"] = draloxId;
    }
    params["status"] = g.QueryJSON("unified_status");
    Json::Value const reply = api->APICall("dralox/checkin", params, 4000);
    if (!reply.isObject()) return;
    if (!reply["schedule"].isNull()) UpdateScheduleFromJSON(reply["schedule"]);
    if (!reply["commands"].isNull()) g.SetJSON("commands", reply["commands"]);
}

// Reads one piece of the form "type:start-end" in seconds, where the type and the end may be
// missing. At a rate of 48000, "10-20" queues a pod at 480000 lasting 480000 ticks, and "10" a pod
// of length 0. A leading minus leaves an empty start text, which raises.
void TimedBreak::AddRange(std::string const& piece) {
    std::string type;
    std::string range = piece;
    size_t const colon = piece.find(':');
    if (colon != std::string::npos) {
        type = piece.substr(0, colon);
        range = piece.substr(colon + 1);
    }
    size_t const dash = range.find('-');
    double start = tb_range_seconds(dash == std::string::npos ? range : range.substr(0, dash));
    double end = dash == std::string::npos ? start : tb_range_seconds(range.substr(dash + 1));
    if (trimTimelineAdjust) {
        start -= static_cast<double>(trimStart.load()) / 1000.0;
        end -= static_cast<double>(trimStart.load()) / 1000.0;
    }
    // Ranges must come in ascending order without overlap, though one may start exactly where the
    // last one ended. The test uses the values after trimming, so a range that reaches back before
    // the trimmed start raises too.
    if (start < lastBreakEnd || end < start || start < 0 || end < 0) QZ_FAIL("Invalid break offset");
    long long const rate = owner().QueryInt("sampleRate");
    // Keeps the conversion to ticks below within the 64-bit range, as casting a larger double has
    // no defined result.
    if (end * static_cast<double>(rate) >= 9e18) QZ_FAIL("Invalid break offset");
    auto ticks = [rate](double seconds) { return static_cast<long long>(seconds * static_cast<double>(rate) + 0.5); };
    if (!type.empty() && start != 0) {
        Json::Value meta(Json::objectValue);
        meta["boundary_type"] = type;
        meta["expected_duration"] = end - start;
        AddTimedBreak(ticks(start), BT_BOUNDARY, ticks(end - start), meta);
    } else if (!type.empty()) {
        // A boundary open from the start: only its end is queued.
        AddTimedBreak(ticks(end), BT_BOUNDARY, -1, Json::Value());
        owner().SetStr("cms_initial_boundary_type", type.c_str());
        inBoundary = true;
    } else {
        AddTimedBreak(ticks(start), BT_REPLACE_POD, ticks(end - start), Json::Value());
    }
    lastBreakEnd = end;
}

void TimedBreak::AddOldRanges(Json::Value const& v) {
    // Whole numbers past the 64-bit range (also given as floating point) are no integers here.
    if (!v.isObject() || !v["full_slice_samples"].isInt64() || !v["ranges"].isArray()) {
        elog("Ignoring \"old_ranges\" without \"full_slice_samples\" and \"ranges\": %s", v.toStyledString().c_str());
        return;
    }
    Json::Value const& ranges = v["ranges"];
    for (Json::Value const& r : ranges) {
        // All ranges are checked before any is used, so a malformed list queues nothing at all.
        bool ok = r.isArray() && r.size() == 3;
        for (Json::ArrayIndex i = 0; ok && i < 3; ++i) ok = r[i].isInt64();
        if (!ok) {
            elog("Ignoring \"old_ranges\" with a range that is not three integers: %s", v.toStyledString().c_str());
            return;
        }
    }
    // Each range is a + b full slices + c samples, in the 32-bit arithmetic
    // that the ranges were recorded with.
    auto const n = static_cast<uint32_t>(v["full_slice_samples"].asLargestInt());
    long long total = 0;
    for (Json::ArrayIndex i = 0; i < ranges.size(); ++i) {
        Json::Value const& r = ranges[i];
        auto const a = static_cast<uint32_t>(r[0u].asLargestInt());
        long long const b = r[1u].asLargestInt();
        auto const c = static_cast<uint32_t>(r[2u].asLargestInt());
        // With 1000 samples per slice, the range [500, 2, 10] adds 500 + 2 * 1000 + 10 = 2510. A
        // negative second number leaves just the 500.
        uint32_t e = a;
        if (b >= 0) e += static_cast<uint32_t>(b) * n + c;
        total += static_cast<int32_t>(e);
        // The running total is the place where one range meets the next, so no break is queued
        // after the last range.
        if (i + 1 < ranges.size()) AddTimedBreak(total, BT_REPLACE_POD, -1, Json::Value());
    }
}

bool TimedBreak::QueryInt(char const* key, long long& out) {
    std::string const k = key != nullptr ? key : "";
    if (k == "state") {
        out = state.load();
        return true;
    }
    if (k == "dropped_frames_usec") {
        out = owner().framedrops_.calc_duration().get(1000000);
        return true;
    }
    return false;
}

void TimedBreak::SetInt(char const* key, long long value) {
    std::string const k = key != nullptr ? key : "";
    if (k == "discont") {
        // A pod of length 0 works as a plain discontinuity when it arrives while slicing. The
        // pod's end equals its start, so SyncedGraphMessageReady ends it on the same message, and
        // the pod end's kTbD replaces the flags of the pod start.
        AddTimedBreak(value, BT_REPLACE_POD, 0, Json::Value());
    } else if (k == "start_pause") {
        state = BS_BLACKOUT;
    } else if (k == "trimStart") {
        trimStart = value;
    } else if (k == "trimTimelineAdjust") {
        trimTimelineAdjust = value != 0;
    } else if (k == "force_timecode_continuity") {
        forceTimecodeContinuity = value != 0;
    } else if (k == "futureBreakExpirationAge") {
        // The value is given in minutes and kept in microseconds like wall_now(): 5 becomes
        // 300000000. A value of 0 turns expiry off.
        futureBreakExpirationAge = value * 60000000LL;
    } else if (k == "dropExpiredBreaks") {
        dropExpiredBreaks = value != 0;
    } else if (k == "lowLatency") {
        lowLatency = value != 0;
    }
}

void TimedBreak::SetStr(char const* key, char const* value) {
    std::string const k = key != nullptr ? key : "";
    if (k != "adBreaks" && k != "cms_dralox_id") return;
    ScopeLock guard(settingsLock);
    (k == "adBreaks" ? adBreaks : draloxId) = value != nullptr ? value : "";
}

void TimedBreak::SetJSON(char const* key, Json::Value const& value) {
    std::string const k = key != nullptr ? key : "";
    if (k == "schedule") {
        UpdateScheduleFromJSON(value);
    } else if (k == "old_ranges") {
        AddOldRanges(value);
    } else if (k == "permanent_meta") {
        ScopeLock guard(settingsLock);
        // New members are merged into the permanent meta and do not replace it as a whole. The
        // result goes to the graph as cms_meta each time a message starts a vusk.
        if (value.isObject()) UpdateJSONDict(permanentMeta, value);
        else elog("Ignoring \"permanent_meta\" that is not an object");
    }
    // The base class receives every key, including those handled above.
    TrackSync::SetJSON(key, value);
}

void TimedBreak::SetTime(char const* key, quarlo::Time const& value) {
    std::string const k = key != nullptr ? key : "";
    if (k == "dropped_frames_start") SetDroppedFramesStart(value);
    if (k == "dropped_frames_still") SetDroppedFramesStill(value);
    if (k == "dropped_frames_until") SetDroppedFramesUntil(value);
}

void TimedBreak::SetDroppedFramesStart(quarlo::Time const& t) {
    // Drops are counted only while slicing, since media missing during a break is not missing from
    // any slice.
    if (state.load() == BS_SLICING) owner().framedrops_.started_dropping_frames(t);
}

void TimedBreak::SetDroppedFramesStill(quarlo::Time const& t) {
    if (state.load() == BS_SLICING) owner().framedrops_.still_dropping_frames(t);
}

void TimedBreak::SetDroppedFramesUntil(quarlo::Time const& t) { SetDroppedFramesStill(t); }

void TimedBreak::SyncCleanup() {}

void TimedBreak::SyncedGraphMessageReady(GraphMessage* message) {
    // The message that caused the restart has already passed this test and still goes out. Later
    // ones are released here, except halting messages, which are let through.
    if (restarted && !message->halting) {
        quarlo::census_left_out(graph, message, "came after the stream was restarted");
        message->Decref();  // after a restart nothing more is passed on
        return;
    }
    try {
        // From here until run_due_host_calls, callbacks to the host are queued, because the steps
        // below hold locks that a host's answer may need.
        holdHostCalls_ = true;
        if (message->frame) lastPts = message->frame->pts;
        // Inside a break nothing is sliced, and only the break's own end may
        // end it: a discontinuity from upstream (the input resynchronising
        // after frames it refused, a gap in a pushed stream) would end it
        // early. There it is only a gap in media nobody slices.
        if ((state == BS_AD_BREAK || state == BS_BLACKOUT) && message->discont && !message->blackout &&
            !message->startVusk && !message->endVusk) {
            dlog("discontinuity inside the break kept as a gap: %s", to_str(message).c_str());
            message->discont = 0;
        }
        long long t = -1;
        if (message->IsVideo()) {
            t = message_timecode(message);
        } else if (!ccTrack && message->IsCaption() && message->ci->subtype == 1) {
            ccTrack = message->ci;
        }
        bool const captured = !tb_member(message, "captured").isNull();
        if (captured && !initialProcessingDone) {
            // Set before the call, so that a raise from the first processing does not make the
            // next message repeat the check-in and queue the ranges again.
            initialProcessingDone = true;
            InitialScheduleProcessing(t);
        }
        bool const dolby = message->IsAudio() && (message->frame->flags & AP_FRAME_DOLBY) != 0;
        // Breaks act only on messages that have a frame and a captured time; audio frames with the
        // Dolby flag are passed on without being looked at.
        if (!dolby && captured && message->frame) {
            long long const pts = message->frame->pts;
            // Must run before the queue loop: an entry that is due now is put into the queue with
            // this message's pts and is then applied to this very message.
            schedule_step(message, t);
            {
                ScopeLock guard(breaksLock);
                // The rules of CanFollow concern breaks on one message, so each message starts
                // with no previous type. This is also what lets a break through that was refused
                // on the message before.
                lastType = BT_NONE;
                while (breaks.head != nullptr && breaks.head->pts <= pts && CanFollow(breaks.head->type)) {
                    std::unique_ptr<TimedBreakInfo> head(breaks.Pop());
                    MaybeClearCaptions(message, head.get());
                    log("timed break: pts %lld inserting at %lld type:%d dur:%lld meta:%s", head->pts, pts,
                        static_cast<int>(head->type), head->duration, head->meta.toStyledString().c_str());
                    ConsumeBreak(head.release(), message);
                }
            }
            // Tested after the queue, so that a longer pod or a chained replacement due on this
            // message can move the end first. Otherwise the break would be closed and reopened.
            if (breakEnd != -1 && pts >= breakEnd) ConsumeBreak(nullptr, message);
            if (message->startVusk) {
                owner().SetInt("vuskStart", pts);
                Json::Value meta;
                {
                    ScopeLock guard(settingsLock);
                    meta = permanentMeta;
                }
                owner().SetJSON("cms_meta", meta);
            }
        }
        run_due_host_calls();
    } catch (...) {
        // Queued calls run on failure as well. If a restart was already marked, the host must
        // still be told to stop, because later messages are no longer passed on. The message is
        // then released here, as it will not reach Put.
        run_due_host_calls();
        message->Decref();
        throw;
    }
    Put(message);
}
