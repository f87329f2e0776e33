// Frame rate measured from the last n presentation times.
#pragma once

namespace quarlo {

// Safe to push and read from several threads.
class FramerateEstimator {
public:
    explicit FramerateEstimator(unsigned long n);
    ~FramerateEstimator();

    // pts in units of 1/48000 s; only the last n are kept.
    void push(long long pts);
    // (count - 1) * 48000 / (newest - oldest); 0 (no rate yet) with fewer
    // than two times or when the newest equals the oldest.
    double estimate_fps() const;

    FramerateEstimator(FramerateEstimator const&) = delete;
    FramerateEstimator& operator=(FramerateEstimator const&) = delete;

private:
    struct Private;
    Private* p_;
};

}  // namespace quarlo
