// Counts every measured frame rate and answers the most frequent one.
#pragma once

namespace quarlo {

// Safe to push and read from several threads. Rates are counted by the key
// (int)(fps * 1001 + 0.5), so 29.97 and 30000/1001 count as one rate.
class FramerateHistory {
public:
    FramerateHistory();
    ~FramerateHistory();

    void push(double fps);
    // The most counted key / 1001.0; on equal counts the smaller key; 0 when
    // nothing was pushed.
    double most_frequent() const;

    FramerateHistory(FramerateHistory const&) = delete;
    FramerateHistory& operator=(FramerateHistory const&) = delete;

private:
    struct Private;
    Private* p_;
};

}  // namespace quarlo
