// Exact rational media time, time texts, packed date timecodes and an
// optional-value holder.
#pragma once

#include <climits>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <utility>

namespace quarlo {

// A printable split of a time: whole seconds and the fraction num/den.
struct subsec_t {
    long long sec = 0;
    long long num = 0;
    long long den = 1;
};

// count / base seconds. The base is kept positive by the numeric
// constructors; every operation divides by it, so a base of 0 is only a
// placeholder that must not take part in arithmetic.
//
// Two times with different bases are combined in the larger base (or the
// smaller one when the whole seconds would not fit in it) without forming a
// common multiple; fractions finer than one tick of that base are dropped.
// So Time(1, 3) == Time(333, 1000).
class Time {
public:
    constexpr Time() = default;
    constexpr explicit Time(long long count) : count_(count) {}
    constexpr Time(long long count, long long base)
        : count_(base < 0 ? -count : count), base_(base < 0 ? -base : base) {}
    // Parses a time text (see parse); throws std::runtime_error when it does not parse.
    Time(char const* text, long long base, double fps);

    // Parses "[-][[hh:]mm:]ss[.fraction]", "hh:mm:ss;ff" or "hh:mm:ss:ff" into this
    // time with the given base. Frame counts are in units of 1/ceil(fps) s.
    // Returns false and leaves the time unchanged when the text does not parse.
    bool parse(char const* text, long long base, double fps);

    constexpr long long count() const { return count_; }
    constexpr long long base() const { return base_; }

    // The time in ticks of 1/base s, rounded toward minus infinity.
    long long get(long long base) const;
    // A time in the given base holding get(base).
    Time rebased(long long base) const;

    bool operator==(Time const& o) const;
    bool operator!=(Time const& o) const { return !(*this == o); }
    bool operator<(Time const& o) const;
    bool operator>(Time const& o) const { return o < *this; }
    bool operator<=(Time const& o) const { return !(o < *this); }
    bool operator>=(Time const& o) const { return !(*this < o); }

    Time operator+(Time const& o) const;
    Time operator-(Time const& o) const;
    // Remainder with the sign of the dividend; a zero divisor is not allowed.
    Time operator%(Time const& o) const;
    Time& operator+=(Time const& o) { return *this = *this + o; }
    Time& operator-=(Time const& o) { return *this = *this - o; }
    Time& operator%=(Time const& o) { return *this = *this % o; }

    // Moved to whole seconds, base unchanged (round: halves up).
    Time ceil() const;
    Time floor() const;
    Time round() const;

    // Seconds with three decimals of milliseconds, e.g. "-0.334" for -1/3 s.
    std::string sec_msec() const;

    // The largest time at 705,600,000 ticks per second, a start value for minimums.
    static Time const MaxFlicks;
    // The smallest time at 705,600,000 ticks per second, a start value for maximums.
    static Time const MinFlicks;

private:
    long long count_ = 0;
    long long base_ = 1;
};

inline constexpr Time Time::MaxFlicks{LLONG_MAX, 705600000};
inline constexpr Time Time::MinFlicks{LLONG_MIN, 705600000};

// Writes count "/" base.
std::ostream& operator<<(std::ostream& os, Time const& t);
// Writes sec ".(" num "/" den ")".
std::ostream& operator<<(std::ostream& os, subsec_t const& s);

// Packed date timecodes (year << 48 | month << 40 | day << 32 | hh << 24 |
// mm << 16 | ss << 8 | ff, UTC). With fps 0 the frame number is not a time.
Time date_timecode_to_time(long long timecode, double fps);
long long time_to_date_timecode(Time const& time, double fps, long long frame);
long long shift_date_timecode(long long timecode, Time const& delta, double fps);

// A value that may not be set yet; get() on an unset one throws
// std::runtime_error("optional value is not ready").
template <class T>
class Optional {
public:
    Optional() = default;
    Optional(T value) : value_(std::move(value)), set_(true) {}
    Optional& operator=(T value) {
        value_ = std::move(value);
        set_ = true;
        return *this;
    }

    T const& get() const {
        if (!set_) throw std::runtime_error("optional value is not ready");
        return value_;
    }
    bool empty() const { return !set_; }
    void reset() {
        value_ = T();
        set_ = false;
    }

private:
    T value_{};
    bool set_ = false;
};

}  // namespace quarlo
