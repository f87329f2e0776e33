/*
 * Runs queued jobs on a single thread that the first Enqueue starts. The lock and the queue are
 * never destroyed, so the loop can still use them while the process exits.
 */
#include "core/async.h"

#include "core/exception.h"
#include "core/threadbase.h"

namespace {

Lock& static_async_lock() {
    static Lock* lock = new Lock();
    return *lock;
}

Queue& static_async_queue() {
    static Queue* queue = new Queue(-1);
    return *queue;
}

Thread* asyncThread = nullptr;  // guarded by static_async_lock; lives for the process

void* async_loop(void*) {
    for (;;) {
        auto* job = static_cast<Async*>(static_async_queue().Get(0));
        if (job == nullptr) continue;
        // An Error ends only its own job: it is logged and freed, then the loop goes on.
        try {
            job->Run();
        } catch (Error* e) {
            log("Async error: %s", e->what());
            delete e;
        }
        delete job;
    }
    return nullptr;
}

}  // namespace

void Async::Enqueue() {
    {
        ScopeLock guard(static_async_lock());
        if (asyncThread == nullptr) {
            asyncThread = new Thread(&async_loop, nullptr);
            asyncThread->SetName("Async::asyncThread");
            asyncThread->Start();
        }
    }
    // The job may already be deleted when Put returns, so nothing touches it afterwards.
    static_async_queue().Put(this, 0);
}
