#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <stdexcept>

#include "core/exception.h"
#include "core/threadbase.h"

namespace {

struct timespec deadline_after(long ms, clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    long long nsec = ts.tv_nsec + (static_cast<long long>(ms) % 1000) * 1000000LL;
    ts.tv_sec += static_cast<time_t>(ms / 1000 + nsec / 1000000000LL);
    ts.tv_nsec = static_cast<long>(nsec % 1000000000LL);
    return ts;
}

}  // namespace

// ---------------------------------------------------------------- Semaphore

Semaphore::Semaphore(long initial, long) : initial_(initial) {
    valid_ = initial >= 0 && initial <= SEM_VALUE_MAX && sem_init(&m_sem, 0, static_cast<unsigned>(initial)) == 0;
    QZ_ASSERT(valid_);
}

Semaphore::~Semaphore() {
    if (!valid_) return;
    // Leave the handle with exactly its initial count before releasing it.
    while (sem_trywait(&m_sem) == 0) {
    }
    for (long i = 0; i < initial_; ++i) sem_post(&m_sem);
    sem_destroy(&m_sem);
}

bool Semaphore::Inc(unsigned long count) {
    if (!valid_) return false;
    for (unsigned long i = 0; i < count; ++i) sem_post(&m_sem);
    return true;
}

bool Semaphore::Dec(long ms) {
    if (!valid_) return false;
    if (ms < 0) {
        while (sem_trywait(&m_sem) != 0) {
            if (errno != EINTR) return false;
        }
        return true;
    }
    if (ms == 0) {
        while (sem_wait(&m_sem) != 0) {
            if (errno != EINTR) return false;
        }
        return true;
    }
#if defined(VUSK_SANITIZE_THREAD)
    // ThreadSanitizer does not model sem_clockwait; its instrumented build
    // waits on the calendar clock so that wake-ups order memory as they should.
    struct timespec deadline = deadline_after(ms, CLOCK_REALTIME);
    while (sem_timedwait(&m_sem, &deadline) != 0) {
        if (errno != EINTR) return false;
    }
#else
    struct timespec deadline = deadline_after(ms, CLOCK_MONOTONIC);
    while (sem_clockwait(&m_sem, CLOCK_MONOTONIC, &deadline) != 0) {
        if (errno != EINTR) return false;
    }
#endif
    return true;
}

// ---------------------------------------------------------------- Lock, RLock

Lock::Lock() : sem_(new Semaphore(1, 2147483647)) {}
Lock::~Lock() { delete sem_; }
bool Lock::Acquire(long ms) { return sem_->Dec(ms); }
bool Lock::Release() { return sem_->Inc(1); }

RLock::RLock() : sem_(new Semaphore(1, 2147483647)) {}
RLock::~RLock() { delete sem_; }

bool RLock::Acquire(long ms) {
    pthread_t self = pthread_self();
    if (owned_.load() && pthread_equal(owner_.load(), self)) {
        inner_.Acquire(0);
        ++depth_;
        inner_.Release();
        return true;
    }
    if (!sem_->Dec(ms)) return false;
    inner_.Acquire(0);
    ++depth_;
    inner_.Release();
    owner_.store(self);
    owned_.store(true);
    return true;
}

bool RLock::Release() {
    if (!owned_.load() || !pthread_equal(owner_.load(), pthread_self()))
        throw std::invalid_argument("RLock unlocked from wrong thread");
    inner_.Acquire(0);
    int before = depth_--;
    if (before <= 0) {
        depth_ = 0;
        inner_.Release();
        throw std::invalid_argument("RLock overfreed");
    }
    if (before == 1) {
        owned_.store(false);
        owner_.store(pthread_t{});
        inner_.Release();
        sem_->Inc(1);
        return true;
    }
    inner_.Release();
    return true;
}

// ---------------------------------------------------------------- Condition

Condition::Condition() = default;

Condition::~Condition() {
    for (int i = 0; i < pool_count_; ++i) delete pool_[i];
}

bool Condition::Wait(long ms) {
    if (waiter_count_ > kMaxWaiters - 1) return false;
    Lock* mine;
    if (pool_count_ == waiter_count_) {
        mine = new Lock();
        pool_[pool_count_++] = mine;
    } else {
        mine = pool_[waiter_count_];
    }
    waiters_[waiter_count_++] = mine;
    mine->Acquire(0);
    lock_.Release();
    bool woken = mine->Acquire(ms);
    if (woken) mine->Release();
    lock_.Acquire(0);
    return woken;
}

void Condition::Notify() {
    for (int i = 0; i < waiter_count_; ++i) waiters_[i]->Release();
    waiter_count_ = 0;
}

// ---------------------------------------------------------------- Queue

Queue::Queue(int capacity)
    : capacity_(capacity), space_(new Semaphore(capacity < 0 ? 0 : capacity)), items_(new Semaphore(0)) {}

Queue::~Queue() {
    Node* n = head_;
    while (n != nullptr) {
        Node* next = n->next;
        delete n;
        n = next;
    }
    delete items_;
    delete space_;
}

bool Queue::Put(void* item, long ms) {
    if (capacity_.load(std::memory_order_acquire) >= 0 && !space_->Dec(ms)) return false;
    Node* node = new Node{nullptr, item};
    lock_.Acquire(0);
    if (tail_ != nullptr) {
        tail_->next = node;
    } else {
        head_ = node;
    }
    tail_ = node;
    ++count_;
    if (high_count_ < count_) high_count_ = count_;
    items_->Inc(1);
    lock_.Release();
    return true;
}

void* Queue::Get(long ms) {
    for (;;) {
        if (!items_->Dec(ms)) return nullptr;
        lock_.Acquire(0);
        if (head_ != nullptr) {
            Node* node = head_;
            head_ = node->next;
            if (head_ == nullptr) tail_ = nullptr;
            --count_;
            void* item = node->item;
            delete node;
            release_space_locked();
            lock_.Release();
            return item;
        }
        // Only after Clear: absorb the counts of the items it removed.
        lock_.Release();
    }
}

void Queue::release_space_locked() {
    if (capacity_ < 0) return;
    if (space_debt_ > 0) {
        --space_debt_;
        return;
    }
    space_->Inc(1);
}

int Queue::GetHighCount() {
    lock_.Acquire(0);
    int high = high_count_;
    high_count_ = count_;
    lock_.Release();
    return high;
}

void* Queue::Peek() const {
    lock_.Acquire(0);
    void* item = head_ != nullptr ? head_->item : nullptr;
    lock_.Release();
    return item;
}

int Queue::CountIf(bool (*match)(void const* item)) const {
    lock_.Acquire(0);
    int n = 0;
    for (Node const* node = head_; node != nullptr; node = node->next) n += match(node->item) ? 1 : 0;
    lock_.Release();
    return n;
}

std::vector<void*> Queue::TakeIf(bool (*drop)(void const* item)) {
    std::vector<void*> taken;
    lock_.Acquire(0);
    Node* prev = nullptr;
    for (Node* n = head_; n != nullptr;) {
        Node* next = n->next;
        if (drop(n->item)) {
            taken.push_back(n->item);
            (prev != nullptr ? prev->next : head_) = next;
            if (tail_ == n) tail_ = prev;
            delete n;
            --count_;
            release_space_locked();
        } else {
            prev = n;
        }
        n = next;
    }
    // One count less for Get per item taken; a count that a waiting Get
    // already holds makes it find the queue shorter and wait again.
    for (size_t i = 0; i < taken.size() && items_->Dec(-1); ++i) {
    }
    lock_.Release();
    return taken;
}

int Queue::Count() const {
    lock_.Acquire(0);
    int c = count_;
    lock_.Release();
    return c;
}

int Queue::Capacity() const { return capacity_.load(); }

void Queue::Clear() {
    lock_.Acquire(0);
    int removed = count_;
    Node* n = head_;
    while (n != nullptr) {
        Node* next = n->next;
        delete n;
        n = next;
    }
    head_ = tail_ = nullptr;
    count_ = 0;
    for (int i = 0; i < removed; ++i) release_space_locked();
    lock_.Release();
}

int Queue::SetMaxSize(int capacity) {
    lock_.Acquire(0);
    int old = capacity_.load();
    // Current free places: capacity - count - debt (bounded), none when unbounded.
    long target = capacity < 0 ? 0 : static_cast<long>(capacity) - count_;
    if (old < 0) {
        // Unbounded before: the space semaphore holds only what was left of
        // the counts that woke the producers when the bound was lifted.
        while (space_->Dec(-1)) {
        }
        space_debt_ = 0;
        if (target > 0) space_->Inc(static_cast<unsigned long>(target));
        else space_debt_ = static_cast<int>(-target);
    } else if (capacity < 0) {
        // Becoming unbounded: wake every producer that waits for a place.
        space_debt_ = 0;
        space_->Inc(1024);
    } else {
        long current = static_cast<long>(old) - count_ - space_debt_;
        long delta = target - current;
        if (delta > 0) {
            long pay = delta < space_debt_ ? delta : space_debt_;
            space_debt_ -= static_cast<int>(pay);
            delta -= pay;
            if (delta > 0) space_->Inc(static_cast<unsigned long>(delta));
        } else {
            while (delta < 0 && space_->Dec(-1)) ++delta;
            space_debt_ += static_cast<int>(-delta);
        }
    }
    capacity_.store(capacity, std::memory_order_release);
    lock_.Release();
    return old;
}

// ---------------------------------------------------------------- threads

ThreadBase::~ThreadBase() = default;

void ThreadBase::SetName(char const* name) { name_ = name != nullptr ? name : ""; }

void ThreadBase::Init(void* (*function)(void*), void* data) {
    QZ_ASSERT(!m_running);
    function_ = function;
    data_ = data;
}

Thread::Thread(void* (*function)(void*), void* data) {
    function_ = function;
    data_ = data;
}

Thread::~Thread() { Join(0); }

std::string Thread::os_name(std::string const& name) {
    constexpr size_t kMax = 15;
    if (name.size() <= kMax) return name;
    // Keep a pool index such as "[3]" visible: it tells pool members apart.
    size_t open = name.rfind('[');
    if (name.back() == ']' && open != std::string::npos && name.size() - open < kMax) {
        std::string suffix = name.substr(open);
        return name.substr(0, kMax - suffix.size()) + suffix;
    }
    return name.substr(0, kMax);
}

void Thread::Start() {
    done_.Acquire(0);
    finished_.store(false);
    pthread_t handle;
    int err = pthread_create(&handle, nullptr, &Thread::ThreadRun, this);
    if (err != 0) {
        std::printf("ERROR: pthread_create returned non zero: %d\n", err);
        std::fflush(stdout);
        // The function never runs: leave the object finished so that Join
        // and the destructor return.
        finished_.store(true);
        done_.Release();
        return;
    }
    pthread_detach(handle);
}

void* Thread::ThreadRun(void* arg) {
    auto* self = static_cast<Thread*>(arg);
    self->handle_ = pthread_self();
    self->has_handle_.store(true);
    if (!self->name_.empty()) pthread_setname_np(pthread_self(), os_name(self->name_).c_str());
    self->m_running.store(true);
    void* result = nullptr;
    try {
        result = self->function_(self->data_);
    } catch (std::exception const& e) {
        std::fprintf(stderr, "Unhandled thread exception\n");
        std::fprintf(stderr, "exception (std): %s\n", e.what());
        std::exit(kExitStdException);
    } catch (Error const* e) {
        std::fprintf(stderr, "Unhandled thread exception\n");
        std::fprintf(stderr, "exception (err): %s\n", e->what());
        std::exit(kExitError);
    } catch (...) {
        std::fprintf(stderr, "Unhandled thread exception\n");
        std::exit(kExitOther);
    }
    // The thread is detached and its joiner returns at the release below:
    // OpenSSL's per-thread state (the error queue any hash, cipher or TLS
    // call on this thread made) would otherwise be freed only as the thread
    // goes away, possibly after the process checked for leaks on its way
    // out.
    OPENSSL_thread_stop();
    self->has_handle_.store(false);
    self->m_running.store(false);
    self->finished_.store(true);
    // After this release the object may be destroyed by a joiner.
    self->done_.Release();
    return result;
}

bool Thread::Join(long ms) {
    // Always pass through the done lock, even when the finished mark is set:
    // the mark is stored before the lock is released, and a joiner that
    // returned on the mark alone could destroy this object while its thread
    // is still inside that release. Once the lock has been taken here the
    // thread's last touch of the object is behind it.
    // Once the mark is set the lock is held only for a moment (the thread's
    // own last release, or another joiner passing through), so a poll waits
    // for it then instead of answering "still running" for an ended thread.
    long const wait = finished_.load() ? 0 : ms;
    if (!done_.Acquire(wait)) return false;
    done_.Release();
    return finished_.load();
}

void Thread::Stop() {
    has_handle_.store(false);
    m_running.store(false);
    finished_.store(true);
    done_.Release();
}
