// A bounded first-in first-out history: the newest items, oldest first.
#pragma once

#include <cstdint>
#include <list>

namespace quarlo {

template <class T>
class FixedSizeFifo {
public:
    explicit FixedSizeFifo(uint64_t capacity = 0) : capacity_(capacity) {}

    // Appends v; when the history is full the oldest item goes first. A
    // history of capacity 0 keeps nothing.
    void push(T const& v) {
        if (capacity_ == 0) return;
        while (count_ >= capacity_) {
            items_.pop_front();
            --count_;
        }
        items_.push_back(v);
        ++count_;
    }

    void clear() {
        items_.clear();
        count_ = 0;
    }

    // Empties the history and gives it a new capacity.
    void reset(uint64_t capacity) {
        clear();
        capacity_ = capacity;
    }

    // Oldest and newest items; the history must not be empty.
    T const& front() const { return items_.front(); }
    T const& back() const { return items_.back(); }
    T& back() { return items_.back(); }

    uint64_t count() const { return count_; }
    uint64_t capacity() const { return capacity_; }
    bool empty() const { return count_ == 0; }

    typename std::list<T>::const_iterator begin() const { return items_.begin(); }
    typename std::list<T>::const_iterator end() const { return items_.end(); }

private:
    std::list<T> items_;
    uint64_t capacity_;
    uint64_t count_ = 0;
};

}  // namespace quarlo
