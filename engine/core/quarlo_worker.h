// A named thread that executes queued tasks in order.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "core/quarlo_queue.h"
#include "core/threadbase.h"

namespace quarlo {

class Worker {
public:
    class Task {
    public:
        virtual ~Task() = default;
        virtual void execute(Worker const& worker) = 0;
    };

    // Starts the worker thread at once.
    Worker(unsigned index, unsigned pool_size, char const* name);
    ~Worker();

    // Starts the worker thread, after a stop under way has ended; logs an
    // assertion and does nothing when a thread runs already.
    void start();
    // Appends a task; waits while a limit is set and that many tasks are pending.
    void add(std::shared_ptr<Task> const& task);
    // 0 means no limit.
    void set_queue_size_limit(unsigned long limit);
    void wait_until_finished();
    bool is_busy() const;
    // Ends the thread after its current task; tasks still listed stay listed.
    // Must not be called from a task of this worker.
    void stop();
    // A stop was asked for and its thread has not ended yet.
    bool stopping() const;

    unsigned index() const { return index_; }
    unsigned pool_size() const { return pool_size_; }
    std::string const& name() const { return name_; }

    Worker(Worker const&) = delete;
    Worker& operator=(Worker const&) = delete;

private:
    static void* thread_cb(void* self);
    void thread_loop();

    unsigned index_;
    unsigned pool_size_;
    std::string name_;
    mutable Lock mutex_;
    mutable condition_variable condition_;
    uint64_t queue_size_limit_ = 0;
    uint64_t count_ = 0;
    std::list<std::shared_ptr<Task>> tasks_;
    std::shared_ptr<Thread> thread_;
    bool stop_ = false;
};

}  // namespace quarlo
