#include "core/quarlo_time.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <ostream>
#include <vector>

#include "core/utils.h"

namespace quarlo {

namespace {

// Products of counts and bases are formed in 128 bits so that the integer
// divisions below see exact values; results are narrowed back to 64 bits.
using wide = __int128;

long long narrow(wide v) { return static_cast<long long>(v); }

// The whole seconds (rounded toward minus infinity) and the fraction
// 0 <= frac < base of a time.
struct Parts {
    long long whole;
    long long frac;
};

Parts parts(Time const& t) {
    long long w = t.count() / t.base();
    long long f = t.count() % t.base();
    if (f < 0) {
        f += t.base();
        --w;
    }
    return {w, f};
}

// The size of a whole part as far as the base choice goes: |w|, or |w| - 1 when negative.
unsigned long long whole_size(long long w) {
    return w >= 0 ? static_cast<unsigned long long>(w) : static_cast<unsigned long long>(-(w + 1));
}

// Two operands in a common base F: the larger base, or the smaller one when
// either whole part would not fit in it.
struct Operands {
    long long base;
    Parts a;
    Parts b;
    long long fa;  // a's fraction in ticks of F, rounded down
    long long fb;
};

Operands operands(Time const& x, Time const& y) {
    Operands o{};
    o.a = parts(x);
    o.b = parts(y);
    long long limit = LLONG_MAX / std::max(x.base(), y.base());
    bool fits = whole_size(o.a.whole) <= static_cast<unsigned long long>(limit) &&
                whole_size(o.b.whole) <= static_cast<unsigned long long>(limit);
    o.base = fits ? std::max(x.base(), y.base()) : std::min(x.base(), y.base());
    o.fa = narrow(wide(o.a.frac) * o.base / x.base());
    o.fb = narrow(wide(o.b.frac) * o.base / y.base());
    return o;
}

// x minus its remainder in steps of base, the remainder taken toward minus
// infinity, so negative times move the same way as positive ones.
long long floor_to(wide x, long long base) {
    wide r = x % base;
    if (r < 0) r += base;
    return narrow(x - r);
}

// ceil(fps) as a whole frame rate; 0 when there is none.
long long whole_rate(double fps) { return fps > 0 ? static_cast<long long>(std::ceil(fps)) : 0; }

}  // namespace

Time::Time(char const* text, long long base, double fps) {
    if (!parse(text, base, fps))
        throw std::runtime_error(std::string("unable to parse timecode \"") + (text != nullptr ? text : "") + "\"");
}

bool Time::parse(char const* text, long long base, double fps) {
    if (text == nullptr) return false;
    std::vector<std::string> fields;
    std::string current;
    std::string tail;  // the text after '.' or ';'
    bool negative = false;
    bool fraction = false;
    bool frames = false;
    for (char const* p = text; *p != '\0'; ++p) {
        char c = *p;
        if (c >= '0' && c <= '9') {
            current += c;
        } else if (c == ':') {
            fields.push_back(current);
            current.clear();
        } else if (c == '-') {
            negative = !negative;
        } else if (c == '.' || c == ';') {
            fields.push_back(current);
            current.clear();
            (c == '.' ? fraction : frames) = true;
            tail = p + 1;
            break;
        } else {
            return false;
        }
    }
    if (!current.empty()) fields.push_back(current);

    if (fields.size() > 4) return false;
    if (!fraction && !frames && fields.size() == 4) {
        frames = true;  // hh:mm:ss:ff
        tail = fields.back();
        fields.pop_back();
    } else if (fields.size() > 3) {
        return false;
    }

    // Fields hold digits only; each is read exactly, so that a value too
    // large for the time fails instead of being clamped.
    wide seconds = 0;
    for (auto const& f : fields) {
        wide value = 0;
        for (char c : f) {
            value = value * 10 + (c - '0');
            if (value > LLONG_MAX) return false;
        }
        seconds = seconds * 60 + value;
        if (seconds > LLONG_MAX) return false;
    }
    wide ticks = seconds * base;

    if (frames) {
        // Frames are counted at the rounded-up rate: at 29.97 a frame is 1/30 s.
        long long rate = whole_rate(fps);
        double n = to_scalar<double>(tail.c_str());
        if (n > static_cast<double>(rate)) return false;
        if (rate > 0) {
            double const part = n / static_cast<double>(rate) * static_cast<double>(base);
            // A frame count (such as "-1e300") whose ticks have no 64-bit value fails.
            if (!(part >= -0x1p63 && part < 0x1p63)) return false;
            ticks += static_cast<long long>(part);
        }
    } else if (fraction) {
        // At most 18 digits, so that the value and its scale fit in 64 bits.
        if (tail.size() > 18) return false;
        wide value = 0;
        wide scale = 1;
        for (char c : tail) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
            scale *= 10;
        }
        ticks += value * base / scale;
    }
    if (negative) ticks = -ticks;
    if (ticks > LLONG_MAX || ticks < LLONG_MIN) return false;
    count_ = narrow(ticks);
    base_ = base;
    return true;
}

long long Time::get(long long base) const {
    Parts p = parts(*this);
    return narrow(wide(p.whole) * base + wide(p.frac) * base / base_);
}

Time Time::rebased(long long base) const { return Time(get(base), base); }

bool Time::operator==(Time const& o) const {
    Operands x = operands(*this, o);
    return x.a.whole == x.b.whole && x.fa == x.fb;
}

bool Time::operator<(Time const& o) const {
    Operands x = operands(*this, o);
    if (x.a.whole != x.b.whole) return x.a.whole < x.b.whole;
    return x.fa < x.fb;
}

Time Time::operator+(Time const& o) const {
    Operands x = operands(*this, o);
    return Time(narrow(wide(x.base) * (wide(x.a.whole) + x.b.whole) + x.fa + x.fb), x.base);
}

Time Time::operator-(Time const& o) const {
    Operands x = operands(*this, o);
    return Time(narrow(wide(x.base) * (wide(x.a.whole) - x.b.whole) + x.fa - x.fb), x.base);
}

Time Time::operator%(Time const& o) const {
    Operands x = operands(*this, o);
    wide a = wide(x.base) * x.a.whole + x.fa;
    wide b = wide(x.base) * x.b.whole + x.fb;
    wide divisor = o.count_ < 0 ? -wide(o.count_) : wide(o.count_);
    if (o.count_ != 0 && divisor * x.base < o.base_) {
        // The divisor is below one tick of the common base (the fallback
        // base, as the dividend's whole part did not fit in the divisor's
        // finer one), where it would read as 0 or a whole tick. Take the
        // remainder exactly over the product of the two bases; it is smaller
        // than the divisor, so it fits in the divisor's base.
        wide n = wide(count_) * o.base_;
        wide d = wide(o.count_) * base_;
        if (d < 0) {
            n = -n;
            d = -d;
        }
        return Time(narrow(n % d / base_), o.base_);
    }
    if (b < 0) {
        a = -a;
        b = -b;
    }
    return Time(narrow(a % b), x.base);
}

Time Time::ceil() const { return Time(floor_to(wide(count_) + base_ - 1, base_), base_); }

Time Time::floor() const { return Time(floor_to(count_, base_), base_); }

Time Time::round() const { return Time(floor_to(wide(count_) + base_ / 2, base_), base_); }

std::string Time::sec_msec() const {
    Parts p = parts(*this);
    wide ms = wide(p.whole) * 1000 + wide(p.frac) * 1000 / base_;
    wide a = ms < 0 ? -ms : ms;
    char buf[64];
    snprintf(buf, sizeof buf, "%s%llu.%03u", ms < 0 ? "-" : "", static_cast<unsigned long long>(a / 1000),
             static_cast<unsigned>(a % 1000));
    return buf;
}

std::ostream& operator<<(std::ostream& os, Time const& t) { return os << t.count() << "/" << t.base(); }

std::ostream& operator<<(std::ostream& os, subsec_t const& s) {
    return os << s.sec << ".(" << s.num << "/" << s.den << ")";
}

Time date_timecode_to_time(long long timecode, double fps) {
    struct tm tm {};
    tm.tm_year = static_cast<int>((timecode >> 48) & 0xffff) - 1900;
    tm.tm_mon = static_cast<int>((timecode >> 40) & 0xff) - 1;
    tm.tm_mday = static_cast<int>((timecode >> 32) & 0xff);
    tm.tm_hour = static_cast<int>((timecode >> 24) & 0xff);
    tm.tm_min = static_cast<int>((timecode >> 16) & 0xff);
    tm.tm_sec = static_cast<int>((timecode >> 8) & 0xff);
    Time t(static_cast<long long>(timegm(&tm)), 1);
    long long rate = whole_rate(fps);
    if (rate == 0) return t;
    return t + Time(timecode & 0xff, rate);
}

long long time_to_date_timecode(Time const& time, double fps, long long frame) {
    Parts p = parts(time);
    time_t seconds = static_cast<time_t>(p.whole);
    struct tm tm {};
    gmtime_r(&seconds, &tm);
    long long rate = whole_rate(fps);
    long long ff = rate != 0 ? narrow(wide(p.frac) * rate / time.base()) : frame;
    using u64 = unsigned long long;
    u64 packed = static_cast<u64>(static_cast<long long>(tm.tm_year) + 1900) << 48 |
                 static_cast<u64>(tm.tm_mon + 1) << 40 | static_cast<u64>(tm.tm_mday) << 32 |
                 static_cast<u64>(tm.tm_hour) << 24 | static_cast<u64>(tm.tm_min) << 16 |
                 static_cast<u64>(tm.tm_sec) << 8;
    return static_cast<long long>(packed | static_cast<u64>(ff));
}

long long shift_date_timecode(long long timecode, Time const& delta, double fps) {
    Time t = date_timecode_to_time(timecode, fps);
    bool rated = whole_rate(fps) != 0;
    // Without a frame rate only whole seconds move and the frame number is kept.
    t += rated ? delta : Time(parts(delta).whole, 1);
    return time_to_date_timecode(t, fps, rated ? 0 : (timecode & 0xff));
}

}  // namespace quarlo
