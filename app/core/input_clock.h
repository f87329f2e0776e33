// When an input event was made, on the program's monotonic clock. The window
// system stamps each input event with its own clock (X11: milliseconds of
// the server); a click that waited in the window's queue while the main
// thread was busy is older than its handling, and only its stamp says by how
// much. The two clocks run at the same rate; their offset is learned from
// the window system's own events: the smallest difference seen between an
// event's handling and its stamp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace camdralox {

// Beyond this age an event's stamp is not believed (a stamp of another
// clock, or a window system's clock that wrapped): such an event counts as
// made when it is handled.
inline constexpr int64_t kInputStampReachMs = 60 * 1000;

class InputClock {
public:
    // An event of the window system with its stamp, handled at nowMs (main
    // thread); press is true for a button or a key, which may click.
    void sawWindowSystemEvent(uint32_t stamp, int64_t nowMs, bool press);
    // When the event stamped stamp was made, on nowMs's clock. nowMs for a
    // stamp the window system did not give lately (an event the program or
    // a test made itself), before any offset is known, and for a result in
    // the future or older than kInputStampReachMs.
    int64_t madeAt(uint64_t stamp, int64_t nowMs) const;

private:
    std::optional<int64_t> offset_;  // the smallest (handled - stamp) seen
    std::array<uint32_t, 16> recent_{};  // the last presses' stamps
    size_t recentCount_ = 0, next_ = 0;
};

}  // namespace camdralox
