// A thread that deletes itself: a reaper thread deletes every registered
// AsyncThread within about 250 ms after its function has returned.
#pragma once

#include <vector>

#include "core/threadbase.h"

class AsyncThread : public Thread {
public:
    // Registers the thread; create it with new, start it, never delete it.
    AsyncThread(void* (*function)(void*), void* data);
    ~AsyncThread() override;

    void Start() override;
    // Releases block with QuarloFree when the thread object is destroyed.
    void addQuarloFree(void* block);
    static int runningThreads();

    // True once Start has been called: an unstarted thread reads as finished,
    // which the reaper must not take for an ended one.
    bool WasStarted() const { return started_.load(); }

private:
    std::vector<void*> blocks_;
    Lock blocks_lock_;
    std::atomic<bool> started_{false};
};
