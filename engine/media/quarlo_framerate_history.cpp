#include "media/quarlo_framerate_history.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <map>

#include "core/threadbase.h"

namespace quarlo {

struct FramerateHistory::Private {
    mutable Lock lock_;
    std::map<int, int64_t> counts_;
};

FramerateHistory::FramerateHistory() : p_(new Private) {}

FramerateHistory::~FramerateHistory() { delete p_; }

void FramerateHistory::push(double fps) {
    double key = fps * 1001.0 + 0.5;
    // A rate whose key is no int (not a number, or absurdly large from two
    // nearly equal times) has no place among the keys.
    if (!(key > static_cast<double>(INT_MIN) - 1.0 && key < static_cast<double>(INT_MAX) + 1.0)) return;
    ScopeLock guard(p_->lock_);
    ++p_->counts_[static_cast<int>(key)];
}

double FramerateHistory::most_frequent() const {
    ScopeLock guard(p_->lock_);
    int best_key = 0;
    int64_t best_count = 0;
    for (auto const& [key, count] : p_->counts_) {
        if (count > best_count) {
            best_key = key;
            best_count = count;
        }
    }
    return best_key / 1001.0;
}

}  // namespace quarlo
