#include "core/timecode.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

extern "C" {
#include <libavutil/mathematics.h>
}

namespace {

long long pack_time(int hours, int minutes, int seconds, int frames) {
    // Each field keeps its sign when widened, so out-of-range fields spill over.
    auto widen = [](int v) { return static_cast<unsigned long long>(static_cast<long long>(v)); };
    return static_cast<long long>(widen(hours) << 24 | widen(minutes) << 16 | widen(seconds) << 8 | widen(frames));
}

int field(long long tc, int shift) { return static_cast<int>((tc >> shift) & 0xff); }

unsigned long long magnitude(long long v) {
    return v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
}

// [-]HH:MM:SS of a magnitude in seconds; hours keep all their digits.
std::string hhmmss(bool negative, unsigned long long seconds, char const* separator) {
    char buf[96];
    snprintf(buf, sizeof buf, "%s%02llu%s%02llu%s%02llu", negative ? "-" : "", seconds / 3600, separator,
             seconds / 60 % 60, separator, seconds % 60);
    return buf;
}

// [-]HH:MM:SS<msSeparator>mmm of a signed count of milliseconds (wide, so
// that any 64-bit time at any timescale has its count).
std::string hhmmss_msec(__int128 ms, char const* separator, char const* msSeparator) {
    unsigned __int128 a = ms < 0 ? -static_cast<unsigned __int128>(ms) : static_cast<unsigned __int128>(ms);
    char frac[8];
    snprintf(frac, sizeof frac, "%03u", static_cast<unsigned>(a % 1000));
    // Whole seconds are at most |value| / timescale, so they fit in 64 bits.
    return hhmmss(ms < 0, static_cast<unsigned long long>(a / 1000), separator) + msSeparator + frac;
}

}  // namespace

long long ParseTimecode(std::string const& text) {
    int h = 0, m = 0, s = 0, f = 0;
    if (sscanf(text.c_str(), "%d:%d:%d;%d", &h, &m, &s, &f) == 4 ||
        sscanf(text.c_str(), "%d:%d:%d:%d", &h, &m, &s, &f) == 4)
        return pack_time(h, m, s, f);
    return -1;
}

long long ParseTimecodeDate(std::string const& text) {
    int y = 0, mo = 0, d = 0;
    if (sscanf(text.c_str(), "%d-%d-%d", &y, &mo, &d) != 3) return -1;
    // Formed in 32 bits and widened with its sign.
    auto u = [](int v) { return static_cast<unsigned>(v); };
    return static_cast<int>(u(y) << 16 | u(mo) << 8 | u(d));
}

bool TimecodeIsPast(long long a, long long b) {
    if (a == -1) return true;
    // Wide arithmetic: hosts may pass any two values.
    __int128 diff = static_cast<__int128>(b) - a;
    if (diff > 0) return diff < 0x0C000000;
    if (diff < 0) return diff + 0x18000000 < 0x0C000000;
    return false;
}

unsigned int TimecodeToMS(unsigned int tc) {
    unsigned int h = (tc >> 24) & 0xff, m = (tc >> 16) & 0xff, s = (tc >> 8) & 0xff, f = tc & 0xff;
    return ((h * 60 + m) * 60 + s) * 1000 + f * 33;
}

namespace quarlo {

std::string tc_to_string(long long tc, unsigned char type, char const* frameSeparator) {
    char date[32];
    snprintf(date, sizeof date, "%04d-%02d-%02d", static_cast<int>((tc >> 48) & 0xffff), field(tc, 40), field(tc, 32));
    if (type == 1) return date;
    char time[64];
    snprintf(time, sizeof time, "%02d:%02d:%02d%s%02d", field(tc, 24), field(tc, 16), field(tc, 8),
             frameSeparator != nullptr ? frameSeparator : "", field(tc, 0));
    if (type == 2) return time;
    return std::string(date) + " " + time;
}

std::string tc_to_hhmmss_vf(long long tc, char const* frameSeparator) { return tc_to_string(tc, 2, frameSeparator); }

long long to_timecode(long long value, long long timescale, double fps) {
    // Whole seconds rounded down, so that a time before zero lands on the
    // previous day's clock instead of producing negative fields.
    long long s = value / timescale;
    long long r = value % timescale;
    if (r < 0) {
        r += timescale;
        --s;
    }
    long long day = s % 86400;
    if (day < 0) day += 86400;
    long long hours = day / 3600, minutes = day / 60 % 60, seconds = day % 60;
    auto frames = static_cast<long long>(static_cast<double>(r) * std::ceil(fps) / static_cast<double>(timescale));
    return hours << 24 | minutes << 16 | seconds << 8 | frames;
}

std::string to_hhmmss_vf(long long value, long long timescale, double fps, char const* frameSeparator) {
    return tc_to_string(to_timecode(value, timescale, fps), 2, frameSeparator);
}

long long tc_to_time(long long tc, long long timescale, double fps) {
    long long whole = (field(tc, 24) * 3600LL + field(tc, 16) * 60LL + field(tc, 8)) * timescale;
    if (!(fps > 0)) return whole;  // no rate: frames carry no time
    double frames = std::min(static_cast<double>(field(tc, 0)), fps);
    return whole + static_cast<long long>(frames * static_cast<double>(timescale) / fps);
}

std::string to_hhmmss(long long value, long long timescale, char const* separator) {
    long long s = value / timescale;
    return hhmmss(s < 0, magnitude(s), separator);
}

std::string to_hhmmss_ms(long long value, long long timescale, char const* separator, char const* msSeparator) {
    return hhmmss_msec(static_cast<__int128>(value) * 1000 / timescale, separator, msSeparator);
}

std::string hhmmss_ms(long long value, AVRational const& timeBase) {
    return hhmmss_msec(av_rescale_q(value, timeBase, AVRational{1, 1000}), ":", ".");
}

}  // namespace quarlo
