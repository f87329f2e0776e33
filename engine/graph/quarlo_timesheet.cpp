/*
 * Sums work and wait durations per group and entry name and renders them as a text report with
 * averages and rates. Samples come in through record, to_str reads them, and clear starts over.
 * The three take the same lock, so a report cannot show a half-added sample. The elapsed time in
 * the report runs from start_, which the constructor and clear take from the monotonic clock.
 */
#include "graph/quarlo_timesheet.h"

#include <iomanip>
#include <sstream>

#include "core/monoclock.h"
#include "core/timecode.h"

namespace quarlo {

namespace {

Time monotonic_now() { return Time(MonotonicTime(), 1000000); }

// Tick count divided as unsigned, base kept.
Time divide(Time const& t, uint64_t n) {
    // A zero divisor gives 0 in the same base; to_str relies on this for the average wait of a
    // single sample.
    if (n == 0) return Time(0, t.base());
    return Time(static_cast<long long>(static_cast<unsigned long long>(t.count()) / n), t.base());
}

double timesheet_seconds(Time const& t) { return static_cast<double>(t.count()) / static_cast<double>(t.base()); }

}  // namespace

Timesheet::Timesheet() : start_(monotonic_now()) {}

Timesheet::~Timesheet() = default;

void Timesheet::record(std::string const& group, std::string const& name, Time const& work, Time const& wait) {
    ScopeLock guard(lock_);
    // The first sample of a group or name creates its entry with zero sums.
    Log& log = groups_[group][name];
    log.work += work;
    log.wait += wait;
    ++log.count;
}

void Timesheet::clear() {
    ScopeLock guard(lock_);
    groups_.clear();
    start_ = monotonic_now();
}

std::string Timesheet::to_str() const {
    ScopeLock guard(lock_);
    Time elapsed = monotonic_now() - start_;
    std::ostringstream os;
    os << "timesheet log, elapsed time: " << to_hhmmss_ms(elapsed.count(), elapsed.base(), ":", ".") << "\n";
    for (auto const& [group, entries] : groups_) {
        os << "  " << group << "\n";
        for (auto const& [name, log] : entries) {
            if (name == "message") continue;
            // The small constant keeps the rate finite without work time: 100 samples in 2 s give
            // about 50, 5 samples in 0 s give 5000001.
            double const work_rate = (static_cast<double>(log.count) + 0.000001) / (timesheet_seconds(log.work) + 0.000001);
            os << "    " << name << ", count: " << std::left << std::setw(8) << log.count
               << " avg work: " << std::setw(8) << divide(log.work, log.count).sec_msec()
               << " sum work: " << std::setw(10) << log.work.sec_msec();
            if (log.wait.count() != 0) {
                double const total_rate = (static_cast<double>(log.count) + 0.000001) /
                                          (timesheet_seconds(log.work) + timesheet_seconds(log.wait) + 0.000001);
                // The average wait counts the gaps between samples: 5 samples with 8 s of waiting
                // average 2 s.
                os << " fps: " << std::setw(10) << work_rate
                   << " avg wait: " << std::setw(8) << divide(log.wait, log.count < 2 ? 0 : log.count - 1).sec_msec()
                   << " sum wait: " << std::setw(10) << log.wait.sec_msec() << " fps: " << total_rate;
            } else {
                os << " fps: " << work_rate;
            }
            os << "\n";
        }
        os << "\n";
    }
    os << "\n";
    return os.str();
}

}  // namespace quarlo
