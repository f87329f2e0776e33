/*
 * Runs queued tasks one at a time on a dedicated thread, in the order they were added. Callers
 * append to a list and the loop takes from its front; one mutex guards the list, its count, the
 * limit and the stop flag, and one condition variable wakes waiters of all kinds. Construction
 * starts the thread and destruction joins it, leaving tasks that had not begun unexecuted.
 */
#include "core/quarlo_worker.h"

#include "core/exception.h"

namespace quarlo {

Worker::Worker(unsigned index, unsigned pool_size, char const* name)
    : index_(index), pool_size_(pool_size), name_(name != nullptr ? name : "") {
    start();
}

Worker::~Worker() { stop(); }

void Worker::start() {
    unique_lock<Lock> guard(mutex_);
    // A stop under way keeps its thread listed until that thread has ended:
    // wait for it, so that never two threads take tasks from the list.
    while (thread_ && stop_) condition_.wait(guard, 0);
    QZ_ASSERT(!thread_);
    if (thread_) return;
    stop_ = false;
    thread_ = std::make_shared<Thread>(&Worker::thread_cb, this);
    thread_->SetName(name_.c_str());
    thread_->Start();
}

void* Worker::thread_cb(void* self) {
    static_cast<Worker*>(self)->thread_loop();
    return nullptr;
}

void Worker::thread_loop() {
    unique_lock<Lock> guard(mutex_);
    for (;;) {
        while (tasks_.empty()) {
            if (stop_) return;
            condition_.wait(guard, 0);
        }
        if (stop_) return;
        std::shared_ptr<Task> task = tasks_.front();
        // Without the lock, other threads can add tasks or ask for a stop meanwhile. The task
        // stays at the front until it ends, so wait_until_finished and is_busy cover the running
        // one too.
        guard.release_for_wait();
        task->execute(*this);
        guard.reacquire_after_wait();
        tasks_.pop_front();
        QZ_ASSERT(count_ > 0);
        if (count_ > 0) --count_;
        condition_.notify_all();
    }
}

void Worker::add(std::shared_ptr<Task> const& task) {
    unique_lock<Lock> guard(mutex_);
    while (queue_size_limit_ != 0 && count_ >= queue_size_limit_) condition_.wait(guard, 0);
    tasks_.push_back(task);
    ++count_;
    condition_.notify_all();
}

void Worker::set_queue_size_limit(unsigned long limit) {
    unique_lock<Lock> guard(mutex_);
    queue_size_limit_ = limit;
    condition_.notify_all();
}

void Worker::wait_until_finished() {
    unique_lock<Lock> guard(mutex_);
    while (!tasks_.empty()) condition_.wait(guard, 0);
}

bool Worker::is_busy() const {
    unique_lock<Lock> guard(mutex_);
    return count_ != 0;
}

bool Worker::stopping() const {
    unique_lock<Lock> guard(mutex_);
    return stop_ && thread_ != nullptr;
}

void Worker::stop() {
    std::shared_ptr<Thread> thread;
    {
        unique_lock<Lock> guard(mutex_);
        if (!thread_) return;
        stop_ = true;
        condition_.notify_all();
        thread = thread_;
    }
    // Joined without the lock, because the loop needs it to see stop_ and return.
    thread->Join(0);
    unique_lock<Lock> guard(mutex_);
    // A concurrent stop may have cleared this thread and a start installed a new one, which must
    // stay.
    if (thread_ == thread) thread_.reset();
    condition_.notify_all();
}

}  // namespace quarlo
