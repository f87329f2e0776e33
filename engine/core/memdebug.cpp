/*
 * Tracks live objects by location and how long they stay at each one. A Ref joins its Population
 * when constructed, reports each finished stay when its location changes or it is destroyed, and
 * then leaves. Two process-wide populations, for hardware and software frames, are turned into
 * text by the census functions. Locks are taken in one order, the population's before a member's,
 * so a Ref releases its own lock before calling its population. The memory debugging calls at the
 * end only answer that the feature is not enabled.
 */
#include "core/memdebug.h"

#include <json/value.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <limits>

#include "core/monoclock.h"

namespace {

std::atomic<int64_t (*)()> g_clock{&MonotonicTime};

quarlo::Time census_now() { return quarlo::Time(g_clock.load()(), 1000000); }

constexpr char kNotEnabled[] = "Memory debugging is not enabled";

}  // namespace

namespace quarlo {

// Passing null restores MonotonicTime. Stays already begun keep their old start time, so switch
// clocks while no Ref is alive.
void detail::set_census_clock(int64_t (*clock)()) { g_clock.store(clock != nullptr ? clock : &MonotonicTime); }

// ---------------------------------------------------------------- Population

Population::Population(unsigned long long max) : max_(max) {}

// A no_wait caller is admitted even when the population is full, so count_ can exceed max_. With a
// maximum of 2 and 3 members, a blocking caller waits until two of them have left.
void Population::increase(Ref* r, bool no_wait) {
    unique_lock<Lock> guard(lock_);
    if (!no_wait) {
        while (count_ >= max_) cond_.wait(guard, 0);
    }
    members_.insert(r);
    ++count_;
}

void Population::decrease(Ref* r) {
    unique_lock<Lock> guard(lock_);
    // The count drops only if r was really a member, so a repeated call cannot push it below the
    // true number.
    if (members_.erase(r) != 0) --count_;
    cond_.notify_all();
}

void Population::add_time_spent(std::string const& location, Time const& stay) {
    unique_lock<Lock> guard(lock_);
    Timesheet& sheet = time_spent_[location];
    sheet.total += stay;
    ++sheet.count;
}

void Population::summarize(std::map<std::string, unsigned long long>& out) const {
    unique_lock<Lock> guard(lock_);
    // location() takes the member's lock while this population's lock is held, which fixes the
    // lock order for the whole class. Counts are added to whatever out already holds.
    for (Ref const* member : members_) ++out[member->location()];
}

void Population::get_time_spent(std::map<std::string, Timesheet>& out) const {
    unique_lock<Lock> guard(lock_);
    out = time_spent_;
}

// ---------------------------------------------------------------- Ref

Population::Ref::Ref(Population& p, char const* location, bool block)
    : population_(p), since_(census_now()), location_(location) {
    // Joining comes last, because summarize may read the location as soon as the Ref is a member.
    // Since the start time is taken earlier, any wait for a free place counts toward the first
    // stay.
    population_.increase(this, !block);
}

Population::Ref::~Ref() {
    Time now = census_now();
    std::string where;
    Time since;
    {
        // The location is copied, not moved: the Ref remains a member until decrease, and a census
        // running meanwhile still reads it.
        unique_lock<Lock> guard(lock_);
        where = location_;
        since = since_;
    }
    // The member's lock is not held here: the population's lock comes first.
    if (!where.empty()) population_.add_time_spent(where, now - since);
    population_.decrease(this);
}

void Population::Ref::set_location(char const* location) {
    Time now = census_now();
    std::string old;
    Time old_since;
    {
        unique_lock<Lock> guard(lock_);
        // Old location and start time are swapped for the new ones under one lock, so each stay is
        // reported once. Moving from "a" to "b" after 5 ms adds 5 ms and one stay to the sheet of
        // "a". An empty old location is not recorded.
        old = std::move(location_);
        old_since = since_;
        location_ = location;
        since_ = now;
    }
    if (!old.empty()) population_.add_time_spent(old, now - old_since);
}

std::string Population::Ref::location() const {
    unique_lock<Lock> guard(lock_);
    return location_;
}

// ---------------------------------------------------------------- censuses

Population* hwframes() {
    // Allocated once and never deleted, so a Ref released during exit still finds its population.
    // With the largest possible maximum, joining does not block in practice.
    static Population* const census = new Population(std::numeric_limits<unsigned long long>::max());
    return census;
}

Population* swframes() {
    static Population* const census = new Population(std::numeric_limits<unsigned long long>::max());
    return census;
}

namespace {

// "name: { entries }" of one census's live members; nothing when none lives.
void append_census(std::string& text, char const* name, Population const* census) {
    std::map<std::string, unsigned long long> counts;
    census->summarize(counts);
    if (counts.empty()) return;
    if (!text.empty()) text += ", ";
    text += name;
    text += ": { ";
    bool first = true;
    // The map is ordered, so locations appear sorted by name, as in "hwframes: { a: 2, b: 1 }".
    for (auto const& [location, n] : counts) {
        if (!first) text += ", ";
        first = false;
        text += location + ": " + std::to_string(n);
    }
    text += " }";
}

// "name: { entries }" of one census's timesheets, leaving out averages below
// 1 ms; the result tells whether an entry was written.
bool append_time_spent(std::string& text, char const* name, std::map<std::string, Population::Timesheet> const& sheets,
                       bool separate) {
    if (sheets.empty()) return false;
    if (separate) text += ", ";
    text += name;
    text += ": { ";
    bool written = false;
    for (auto const& [location, sheet] : sheets) {
        // Average rounded up, in the base of the total.
        uint64_t ticks = (static_cast<uint64_t>(sheet.total.count()) + sheet.count - 1) / sheet.count;
        long long ms = Time(static_cast<long long>(ticks), sheet.total.base()).get(1000);
        if (ms == 0) continue;
        if (written) text += ", ";
        written = true;
        char avg[64];
        // Prints milliseconds as seconds with three decimals: 1234 becomes "1.234".
        std::snprintf(avg, sizeof avg, "%lld.%03lld", ms / 1000, ms % 1000);
        text += location + ": { n: " + std::to_string(sheet.count) + ", avg: " + avg + " }";
    }
    text += " }";
    return written;
}

}  // namespace

std::string video_frames_census() {
    std::string text;
    append_census(text, "hwframes", hwframes());
    append_census(text, "swframes", swframes());
    return text;
}

std::string video_frames_time_spent() {
    std::string text;
    std::map<std::string, Population::Timesheet> sheets;
    hwframes()->get_time_spent(sheets);
    // The separator follows only a hardware part that has an entry.
    bool separate = append_time_spent(text, "hwframes", sheets, false);
    // get_time_spent assigns the whole map, so no hardware entries remain in the reused variable.
    swframes()->get_time_spent(sheets);
    append_time_spent(text, "swframes", sheets, separate);
    return text;
}

}  // namespace quarlo

// ---------------------------------------------------------------- memory debugging

int MemDebugStartGeneration() { return -1; }

void MemDebugReport(int, Json::Value& out) { out["allocations"] = kNotEnabled; }

// append needs out to be an array or null; a null value becomes an array.
void MemDebugTraceback(void*, Json::Value& out) { out.append(kNotEnabled); }
