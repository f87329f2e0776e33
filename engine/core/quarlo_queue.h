// Typed blocking queue, notify-all condition variable and lock-guarded
// containers, all on the engine's Lock and its millisecond wait convention.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/monoclock.h"
#include "core/threadbase.h"

namespace quarlo {

// Scope guard that can also give the lock up and take it back in between. owns_ follows the
// results of Acquire and Release, so the destructor releases only what is still held here.
template <class L>
class unique_lock {
public:
    explicit unique_lock(L& lock) : lock_(&lock), owns_(lock.Acquire(0)) {}
    ~unique_lock() {
        if (owns_ && lock_->Release()) owns_ = false;
    }
    bool owns_lock() const { return owns_; }
    L* mutex() const { return lock_; }

    // Used by condition_variable while it waits.
    void release_for_wait() {
        if (owns_ && lock_->Release()) owns_ = false;
    }
    void reacquire_after_wait() {
        if (!owns_) owns_ = lock_->Acquire(0);
    }

    unique_lock(unique_lock const&) = delete;
    unique_lock& operator=(unique_lock const&) = delete;

private:
    L* lock_;
    bool owns_;
};

// Each wait blocks on a Lock of its own that it already holds, and notify_all wakes it by
// releasing that Lock. This needs a Lock that blocks a second Acquire by the same thread and that
// another thread may release. The caller holds the lock it passes in and tests its condition again
// afterwards.
class condition_variable {
public:
    // Releases the caller's lock while waiting; true when woken by notify_all.
    bool wait(unique_lock<Lock>& lock, long ms) {
        auto mine = std::make_shared<Lock>();
        mine->Acquire(0);
        {
            // The waiter is listed before the caller's lock is released; the other way round, a
            // notify_all in between would miss it.
            ScopeLock guard(internal_);
            waiters_.push_back(mine);
        }
        lock.release_for_wait();
        bool woken = mine->Acquire(ms);
        lock.reacquire_after_wait();
        if (!woken) {
            // After a timeout the entry is normally still listed and is removed here. If a
            // notify_all has popped it meanwhile, the search finds nothing and wait still returns
            // false.
            ScopeLock guard(internal_);
            for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
                if (*it == mine) {
                    waiters_.erase(it);
                    break;
                }
            }
        }
        mine->Release();
        return woken;
    }

    // Releases each waiter outside internal_; the shared_ptr keeps its Lock alive even if the
    // waiter has timed out and returned. The loop runs until the list is empty, so a thread that
    // starts waiting meanwhile may be woken too.
    void notify_all() {
        for (;;) {
            std::shared_ptr<Lock> first;
            {
                ScopeLock guard(internal_);
                if (waiters_.empty()) return;
                first = waiters_.front();
                waiters_.pop_front();
            }
            first->Release();
        }
    }

private:
    Lock internal_;
    std::list<std::shared_ptr<Lock>> waiters_;
};

// Bounded first-in, first-out queue. In push and wait, a negative ms tries once, 0 waits without
// limit, and a positive ms limits the wait for room or an item. Producers and consumers share
// condition_, so a change wakes them all and each tests count_ again.
template <class T>
class queue {
public:
    explicit queue(unsigned long capacity) : capacity_(capacity) {}

    bool push(T const& item, long ms) {
        // Taken before the mutex, so time spent getting the mutex counts against ms.
        int64_t start = MonotonicTime();
        unique_lock<Lock> guard(mutex_);
        while (count_ >= capacity_) {
            if (!wait_turn(guard, start, ms)) return false;
        }
        items_.push_back(item);
        ++count_;
        if (count_ > highest_) highest_ = count_;
        condition_.notify_all();
        return true;
    }

    // Moves the oldest item out, which makes room for a waiting push; on false, item is left
    // untouched.
    bool wait(T& item, long ms) {
        int64_t start = MonotonicTime();
        unique_lock<Lock> guard(mutex_);
        while (count_ == 0) {
            if (!wait_turn(guard, start, ms)) return false;
        }
        item = std::move(items_.front());
        items_.pop_front();
        --count_;
        condition_.notify_all();
        return true;
    }

    bool peek(T& item) const {
        unique_lock<Lock> guard(mutex_);
        if (count_ == 0) return false;
        item = items_.front();
        return true;
    }

    uint64_t size() const {
        unique_lock<Lock> guard(mutex_);
        return count_;
    }
    uint64_t highest() const {
        unique_lock<Lock> guard(mutex_);
        return highest_;
    }

private:
    // One round of waiting under the convention; false when the wait is over.
    bool wait_turn(unique_lock<Lock>& guard, int64_t start, long ms) {
        if (ms < 0) return false;
        long elapsed = static_cast<long>((MonotonicTime() - start) / 1000);
        if (ms > 0 && elapsed >= ms) return false;
        // The remainder is at least 1 here, which matters because 0 would mean no limit: with ms
        // 100 and 30 elapsed it waits up to 70. The result can be ignored, since the caller's loop
        // tests count_ before it asks for another turn.
        condition_.wait(guard, ms == 0 ? 0 : ms - elapsed);
        return true;
    }

    mutable Lock mutex_;
    condition_variable condition_;
    std::list<T> items_;
    uint64_t capacity_;
    uint64_t count_ = 0;
    uint64_t highest_ = 0;
};

namespace detail {
// Types with a get() that takes no arguments, such as smart pointers, are compared by what it
// returns: two shared_ptr match when they hold the same address, not when their objects are equal.
template <class T>
bool same_target(T const& a, T const& b) {
    if constexpr (requires { a.get(); }) {
        return a.get() == b.get();
    } else {
        return a == b;
    }
}
}  // namespace detail

}  // namespace quarlo

// To make several steps atomic, hold lock() and call only the _nolock methods; the others would
// take lock_ again.
template <class T>
class ThreadSafeDeque {
public:
    void push_back(T const& x) {
        ScopeLock guard(lock_);
        items_.push_back(x);
    }
    T pop_front() {
        ScopeLock guard(lock_);
        return pop_front_nolock();
    }
    void clear() {
        ScopeLock guard(lock_);
        items_.clear();
    }
    std::vector<T> to_vector() const {
        ScopeLock guard(lock_);
        return std::vector<T>(items_.begin(), items_.end());
    }
    bool contains(T const& x) const {
        ScopeLock guard(lock_);
        return find_first_nolock(x) >= 0;
    }
    void erase_first(T const& x) {
        ScopeLock guard(lock_);
        long i = find_first_nolock(x);
        if (i >= 0) erase_nolock(static_cast<size_t>(i));
    }
    void erase_all(T const& x) {
        ScopeLock guard(lock_);
        // Searches from the front again after each erase because the indexes shift: erasing A from
        // A, B, A removes index 0, then index 1, and leaves B.
        for (long i; (i = find_first_nolock(x)) >= 0;) erase_nolock(static_cast<size_t>(i));
    }
    size_t size() const {
        ScopeLock guard(lock_);
        return items_.size();
    }

    // The caller holds lock().
    long find_first_nolock(T const& x) const {
        for (size_t i = 0; i < items_.size(); ++i) {
            if (quarlo::detail::same_target(items_[i], x)) return static_cast<long>(i);
        }
        return -1;
    }
    void erase_nolock(size_t index) {
        if (index < items_.size()) items_.erase(items_.begin() + static_cast<long>(index));
    }
    T pop_front_nolock() {
        if (items_.empty()) throw std::out_of_range("pop_front on empty ThreadSafeDeque");
        T x = items_.front();
        items_.pop_front();
        return x;
    }
    Lock& lock() const { return lock_; }

private:
    std::deque<T> items_;
    mutable Lock lock_;
};

// Lookups hand out copies, because a reference into map_ could dangle once lock_ is dropped and
// another thread erases the entry.
template <class K, class V>
class ThreadSafeMap {
public:
    bool get(K const& key, V& out) const {
        ScopeLock guard(lock_);
        auto it = map_.find(key);
        if (it == map_.end()) return false;
        out = it->second;
        return true;
    }
    bool insert(K const& key, V const& value) {
        ScopeLock guard(lock_);
        return map_.emplace(key, value).second;
    }
    void always_insert(K const& key, V const& value) {
        ScopeLock guard(lock_);
        // emplace leaves an existing key's value alone, so the old entry has to go first.
        map_.erase(key);
        map_.emplace(key, value);
    }
    V at(K const& key) const {
        ScopeLock guard(lock_);
        auto it = map_.find(key);
        if (it == map_.end()) throw std::out_of_range("key not found");
        return it->second;
    }
    size_t erase(K const& key) {
        ScopeLock guard(lock_);
        return map_.erase(key);
    }
    void clear() {
        ScopeLock guard(lock_);
        map_.clear();
    }
    size_t size() const {
        ScopeLock guard(lock_);
        return map_.size();
    }
    // Appends in key order without clearing out first.
    void keys(std::vector<K>& out) const {
        ScopeLock guard(lock_);
        for (auto const& kv : map_) out.push_back(kv.first);
    }
    // Puts every value into a queue with Put(value, 0), in key order.
    template <class Q>
    void keysAndValues(std::vector<K>& keys_out, Q& values) const {
        ScopeLock guard(lock_);
        for (auto const& kv : map_) {
            keys_out.push_back(kv.first);
            values.Put(kv.second, 0);
        }
    }
    std::map<K, V> map() const {
        ScopeLock guard(lock_);
        return map_;
    }

private:
    std::map<K, V> map_;
    mutable Lock lock_;
};
