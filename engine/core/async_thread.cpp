#include "core/async_thread.h"

#include <algorithm>
#include <mutex>

#include "core/mem.h"
#include "core/monoclock.h"

namespace {

// The registry of AsyncThreads and its reaper.
struct ThreadPool {
    Lock lock;                           // QZ_ThreadPoolLock
    std::vector<AsyncThread*> threads;   // QZ_ThreadPool
    Thread* manager = nullptr;           // QZ_ThreadPoolManager, started with the first AsyncThread
    std::once_flag manager_once;
};

ThreadPool& pool() {
    static ThreadPool* p = new ThreadPool();  // lives for the process, like its reaper
    return *p;
}

void* threadPoolManager(void*) {
    ThreadPool& p = pool();
    for (;;) {
        Sleep(250);
        std::vector<AsyncThread*> ended;
        ScopeLock guard(p.lock);
        auto keep_end = std::stable_partition(p.threads.begin(), p.threads.end(), [](AsyncThread* t) {
            return !(t->WasStarted() && !t->IsAlive() && t->Join(-1));
        });
        ended.assign(keep_end, p.threads.end());
        p.threads.erase(keep_end, p.threads.end());
        for (AsyncThread* t : ended) delete t;
    }
    return nullptr;
}

}  // namespace

AsyncThread::AsyncThread(void* (*function)(void*), void* data) : Thread(function, data) {
    ThreadPool& p = pool();
    std::call_once(p.manager_once, [&p] {
        p.manager = new Thread(&threadPoolManager, nullptr);
        p.manager->Start();
    });
    ScopeLock guard(p.lock);
    p.threads.push_back(this);
}

AsyncThread::~AsyncThread() {
    ScopeLock guard(blocks_lock_);
    for (void* block : blocks_) QuarloFree(block);
    blocks_.clear();
}

void AsyncThread::Start() {
    // Marked only once the thread holds its done lock: before that the
    // object reads as ended, and the reaper would delete it under our feet.
    // The reaper may delete it as soon as the mark is set, so nothing here
    // touches the object afterwards.
    Thread::Start();
    started_.store(true);
}

void AsyncThread::addQuarloFree(void* block) {
    ScopeLock guard(blocks_lock_);
    blocks_.push_back(block);
}

int AsyncThread::runningThreads() {
    ThreadPool& p = pool();
    ScopeLock guard(p.lock);
    return static_cast<int>(p.threads.size());
}
