// Semaphores, locks, the untyped blocking queue and named threads.
//
// The wait convention: every operation that can wait takes milliseconds as a
// signed 64-bit value: > 0 waits at most that long, 0 waits without limit,
// < 0 does not wait. The result tells whether the operation succeeded.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <string>
#include <vector>

class SemaphoreBase {
public:
    virtual bool Inc(unsigned long count) = 0;
    virtual bool Dec(long ms) = 0;
    virtual ~SemaphoreBase() = default;
};

// Counting semaphore. The maximum is accepted but not enforced.
class Semaphore : public SemaphoreBase {
public:
    Semaphore(long initial, long maximum = 2147483647);
    ~Semaphore() override;
    bool Inc(unsigned long count) override;
    bool Dec(long ms) override;

    Semaphore(Semaphore const&) = delete;
    Semaphore& operator=(Semaphore const&) = delete;

private:
    sem_t m_sem;
    bool valid_ = false;
    long initial_;
};

// A counting semaphore of 1. It records no owner: one thread may acquire it
// and another release it.
class Lock {
public:
    Lock();
    ~Lock();
    bool Acquire(long ms = 0);
    bool Release();

    Lock(Lock const&) = delete;
    Lock& operator=(Lock const&) = delete;

private:
    SemaphoreBase* sem_;
};

class ScopeLock {
public:
    explicit ScopeLock(Lock* lock) : lock_(lock) {
        if (lock_ != nullptr) lock_->Acquire(0);
    }
    explicit ScopeLock(Lock& lock) : ScopeLock(&lock) {}
    ~ScopeLock() {
        if (lock_ != nullptr) lock_->Release();
    }
    ScopeLock(ScopeLock const&) = delete;
    ScopeLock& operator=(ScopeLock const&) = delete;

private:
    Lock* lock_;
};

class RLock {
public:
    RLock();
    ~RLock();
    bool Acquire(long ms = 0);
    bool Release();  // throws std::invalid_argument on misuse

    RLock(RLock const&) = delete;
    RLock& operator=(RLock const&) = delete;

private:
    SemaphoreBase* sem_;
    std::atomic<pthread_t> owner_{};
    std::atomic<bool> owned_{false};
    int depth_ = 0;
    Lock inner_;
};

// Notify-all condition over private locks; callers hold Mutex() around Wait
// and Notify.
class Condition {
public:
    Condition();
    ~Condition();
    bool Wait(long ms);
    void Notify();
    Lock& Mutex() { return lock_; }

private:
    static constexpr int kMaxWaiters = 1024;
    Lock* pool_[kMaxWaiters] = {};
    Lock* waiters_[kMaxWaiters] = {};
    int pool_count_ = 0;
    int waiter_count_ = 0;
    Lock lock_;
};

// Blocking FIFO of untyped pointers; it never frees what the items point to.
class Queue {
public:
    explicit Queue(int capacity);
    virtual ~Queue();
    virtual bool Put(void* item, long ms);
    virtual void* Get(long ms);

    int GetHighCount();
    void* Peek() const;
    // Takes out, in one step, every item for which drop answers true and
    // answers them oldest first; the others keep their places and order.
    // Never waits: nothing leaves the queue only to need room again.
    std::vector<void*> TakeIf(bool (*drop)(void const* item));
    // How many items match answers true for, looked at in one step.
    int CountIf(bool (*match)(void const* item)) const;
    void Clear();
    int SetMaxSize(int capacity);
    int Count() const;
    int Capacity() const;

    Queue(Queue const&) = delete;
    Queue& operator=(Queue const&) = delete;

private:
    struct Node {
        Node* next;
        void* item;
    };
    void release_space_locked();

    Node* head_ = nullptr;
    Node* tail_ = nullptr;
    std::atomic<int> capacity_;  // read without the lock by Put
    int count_ = 0;
    int high_count_ = 0;
    // Kept for the queue's whole life so that producers waiting in Put are
    // never left on a released semaphore; a change of capacity adjusts counts.
    SemaphoreBase* space_;
    mutable Lock lock_;
    SemaphoreBase* items_;
    // Free places owed after a capacity cut below the present count: paid off
    // by later Gets before they free a place.
    int space_debt_ = 0;
};

class ThreadBase {
public:
    ThreadBase() = default;
    virtual ~ThreadBase();
    virtual void Start() = 0;
    virtual bool Join(long ms) = 0;
    virtual void SetName(char const* name);

    void Init(void* (*function)(void*), void* data);
    bool IsAlive() const { return m_running.load(); }
    // The full name; the OS gets a copy cut to its 15-byte limit.
    std::string const& Name() const { return name_; }

    ThreadBase(ThreadBase const&) = delete;
    ThreadBase& operator=(ThreadBase const&) = delete;

protected:
    std::string name_;
    void* data_ = nullptr;
    void* (*function_)(void*) = nullptr;
    std::atomic<bool> m_running{false};
    std::atomic<bool> finished_{true};
};

class Thread : public ThreadBase {
public:
    Thread(void* (*function)(void*) = nullptr, void* data = nullptr);
    ~Thread() override;
    void Start() override;
    // True once the thread function has returned (or when none was started);
    // from then on the object may be destroyed at once.
    bool Join(long ms) override;
    void Stop();

    // The name this thread would give the OS (at most 15 bytes).
    static std::string os_name(std::string const& name);

private:
    static void* ThreadRun(void* self);

    std::atomic<bool> has_handle_{false};
    pthread_t handle_{};
    Lock done_;
};

// Exit codes for exceptions that escape a thread function.
enum ThreadExitCode { kExitStdException = 111, kExitError = 112, kExitOther = 113 };
