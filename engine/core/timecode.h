// Packed video timecodes and the engine's time texts.
//
// A packed timecode is hours << 24 | minutes << 16 | seconds << 8 | frames,
// optionally with a date above bit 31 (year << 48 | month << 40 | day << 32);
// -1 means none. Drop-frame shows only in texts (";" before the frames).
#pragma once

#include <string>

struct AVRational;

// hh:mm:ss;ff or hh:mm:ss:ff; -1 when the text is neither. Fields are not
// range-checked.
long long ParseTimecode(std::string const& text);
// yyyy-mm-dd as year << 16 | month << 8 | day; -1 when the text is not a date.
long long ParseTimecodeDate(std::string const& text);

extern "C" {
// Whether a lies before b on the 24-hour circle (b follows a by less than
// twelve hours); true when a is -1.
bool TimecodeIsPast(long long a, long long b);
// Milliseconds of a packed time, counting 33 ms per frame.
unsigned int TimecodeToMS(unsigned int tc);
}

namespace quarlo {

// type 1: "YYYY-MM-DD"; type 2: "HH:MM:SS" frameSeparator "FF"; any other:
// both, separated by a blank.
std::string tc_to_string(long long tc, unsigned char type, char const* frameSeparator);
std::string tc_to_hhmmss_vf(long long tc, char const* frameSeparator);

// Packed time-of-day timecode of value/timescale s at fps (frames counted at
// ceil(fps) per second).
long long to_timecode(long long value, long long timescale, double fps);
std::string to_hhmmss_vf(long long value, long long timescale, double fps, char const* frameSeparator);
// value in units of 1/timescale s of a packed time at fps; frame numbers
// above the rate count as the rate.
long long tc_to_time(long long tc, long long timescale, double fps);

// [-]HH sep MM sep SS of value/timescale s; hours are not wrapped at 24.
std::string to_hhmmss(long long value, long long timescale, char const* separator);
// [-]HH sep MM sep SS msSeparator mmm.
std::string to_hhmmss_ms(long long value, long long timescale, char const* separator, char const* msSeparator);
// [-]HH:MM:SS.mmm of a time stamp in an FFmpeg time base, to the nearest millisecond.
std::string hhmmss_ms(long long value, AVRational const& timeBase);

}  // namespace quarlo
