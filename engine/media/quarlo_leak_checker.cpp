/*
 * Records live media allocations with the backtraces that made them and prints what is still held.
 * The static callbacks turn opaque back into the checker and call the matching operation, which
 * updates maps keyed by address; the getters copy these maps and the dumps print them. One checker
 * lock guards the maps and totals. Each buffer record also has its own lock, taken only while the
 * checker's is held. A create or alloc has to come before the incref, decref or free of the same
 * address.
 */
#include "media/quarlo_leak_checker.h"

#include <dlfcn.h>

#include <iomanip>
#include <ostream>
#include <sstream>

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

#include "core/utils.h"

namespace quarlo {

namespace {

// A held Lock that can be let go before the end of its scope; whatever is
// still held is released on the way out, also when an assertion throws.
class Held {
public:
    explicit Held(Lock& lock) : lock_(lock) { lock_.Acquire(0); }
    ~Held() { release(); }
    // held_ makes the destructor's call do nothing after an early release, so the lock is released
    // exactly once.
    void release() {
        if (held_) lock_.Release();
        held_ = false;
    }
    Held(Held const&) = delete;
    Held& operator=(Held const&) = delete;

private:
    Lock& lock_;
    bool held_ = true;
};

// dladdr finds only symbols the dynamic linker can see, so a static function may have no name and
// is shown by its address.
std::string dealloc_name(LeakChecker::Dealloc free) {
    Dl_info info{};
    void* address = reinterpret_cast<void*>(free);
    if (dladdr(address, &info) != 0 && info.dli_sname != nullptr) return info.dli_sname;
    return quarlo::to_string(address);
}

// A uint8_t* sent to a stream prints as a C string, reading memory up to a zero byte; a void
// const* prints as an address.
void const* as_ptr(void const* p) { return p; }

char const* leak_pix_fmt_name(int format) {
    char const* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(format));
    return name != nullptr ? name : "none";
}

LeakChecker* checker_of(void* opaque) { return static_cast<LeakChecker*>(opaque); }

// Emits no instruction, but has to stay after the call before it, so that call cannot become a
// jump that drops the hook's frame.
inline void stay_in_frame() { asm volatile("" ::: "memory"); }

}  // namespace

LeakChecker& LeakChecker::singleton() {
    static LeakChecker* checker = new LeakChecker();  // outlives every late callback
    return *checker;
}

// The buffer operations hold the record's lock before they let go of the
// checker's, so that backtraces are taken without holding up other buffers.
__attribute__((noinline)) void LeakChecker::buffer_create(Dealloc free, AVBuffer* buf, int size) {
    Held checker(lock_);
    // operator[] makes a null entry for a new address, so a non-null one means the buffer is
    // already tracked.
    std::shared_ptr<BufRec>& rec_ptr = buffers_[free][buf];
    QZ_ASSERT(!rec_ptr);
    rec_ptr = std::make_shared<BufRec>();
    // This copy keeps the record's lock alive until it has been released: a waiting decref may
    // erase the map entry as soon as it gets that lock.
    std::shared_ptr<BufRec> rec = rec_ptr;
    if (dealloc_names_.find(free) == dealloc_names_.end()) dealloc_names_[free] = dealloc_name(free);
    // Locked while no other thread can reach the record yet, so readers wait until the size and
    // first history entry are filled in.
    Held record(rec->lock_);
    checker.release();

    rec->size = size;
    RefRec first;
    first.refs = 1;
    capture_backtrace(first.bt_, 3);
    rec->history_.push_back(std::move(first));
}

// Appends the last count plus one: a create and two increfs leave the history 1, 2, 3. A failed
// lookup throws before the history changes.
__attribute__((noinline)) void LeakChecker::buffer_incref(Dealloc free, AVBuffer* buf) {
    Held checker(lock_);
    auto found_dealloc = buffers_.find(free);
    QZ_THROW_IF(found_dealloc == buffers_.end());
    Buffers& recs = found_dealloc->second;
    auto found_rec = recs.find(buf);
    QZ_THROW_IF(found_rec == recs.end());
    std::shared_ptr<BufRec> rec_ptr = found_rec->second;
    QZ_THROW_IF(!rec_ptr);
    Held record(rec_ptr->lock_);
    checker.release();

    // The last count is read and the new one appended under the record's lock, so two threads
    // cannot both start from the same count.
    RefRec change;
    change.refs = (rec_ptr->history_.empty() ? 0 : rec_ptr->history_.back().refs) + 1;
    capture_backtrace(change.bt_, 3);
    rec_ptr->history_.push_back(std::move(change));
}

// A count of 3 appends 2, while a count of 1 removes the record with its whole history instead of
// appending 0. An empty history is treated like a count of 1.
__attribute__((noinline)) void LeakChecker::buffer_decref(Dealloc free, AVBuffer* buf) {
    Held checker(lock_);
    auto found_dealloc = buffers_.find(free);
    if (found_dealloc == buffers_.end()) {
        QZ_ASSERT(false);
        return;
    }
    Buffers& recs = found_dealloc->second;
    auto found_rec = recs.find(buf);
    QZ_THROW_IF(found_rec == recs.end());
    // This copy keeps the record, and the lock inside it, alive until the
    // lock has been released, also when the map lets go of it below.
    std::shared_ptr<BufRec> rec_ptr = found_rec->second;
    QZ_THROW_IF(!rec_ptr);
    Held record(rec_ptr->lock_);
    int32_t refs = rec_ptr->history_.empty() ? 1 : rec_ptr->history_.back().refs;
    if (refs <= 1) {
        // Erasing changes the map, so the checker's lock is still held here; only the path that
        // appends lets it go early.
        recs.erase(found_rec);
        return;
    }
    checker.release();

    RefRec change;
    change.refs = refs - 1;
    capture_backtrace(change.bt_, 3);
    rec_ptr->history_.push_back(std::move(change));
}

// The totals only grow: after surfaces of 100 and 200 bytes and a free of the first, allocated is
// 300 in 2 and freed 100 in 1, and the difference is what is live.
__attribute__((noinline)) void LeakChecker::hwframes_alloc(AVHWFramesContext* ctx, uint8_t* data, int size) {
    ScopeLock guard(lock_);
    Record& rec = hwframes_[ctx][data];
    // A backtrace already present means the address was recorded and not freed since. Clearing it
    // keeps old frames out of the new trace if execution goes on.
    QZ_ASSERT(rec.bt_.empty());
    rec.bt_.clear();
    capture_backtrace(rec.bt_, 3);
    rec.size = size;
    hwframes_allocated_.bytes += size;
    hwframes_allocated_.count += 1;
}

__attribute__((noinline)) void LeakChecker::hwframes_free(AVHWFramesContext* ctx, uint8_t* data) {
    ScopeLock guard(lock_);
    auto recs_found = hwframes_.find(ctx);
    QZ_EXPECT(recs_found != hwframes_.end());
    if (recs_found == hwframes_.end()) return;
    Records& recs = recs_found->second;
    auto rec_found = recs.find(data);
    QZ_ASSERT(rec_found != recs.end());
    if (rec_found == recs.end()) return;
    hwframes_freed_.bytes += rec_found->second.size;
    hwframes_freed_.count += 1;
    recs.erase(rec_found);
}

// Holds no lock here, because dump takes the checker's lock itself for each section.
void LeakChecker::hwframes_oom(AVHWFramesContext* ctx) {
    std::string title = qz_strfmt("LeakChecker::hwframes_oom: %s", to_str(ctx).c_str());
    std::ostringstream report;
    dump(report, title.c_str(), true);
    dlog("%s\noom backtrace:\n%s", report.str().c_str(), get_stacktrace_str("\n").c_str());
}

// Works like hwframes_alloc with one flat map. The cast only lets both share Records; the address
// is not read through.
__attribute__((noinline)) void LeakChecker::mem_alloc(void* address, int size) {
    ScopeLock guard(lock_);
    Record& rec = mem_[static_cast<uint8_t*>(address)];
    QZ_ASSERT(rec.bt_.empty());
    rec.bt_.clear();
    capture_backtrace(rec.bt_, 3);
    rec.size = size;
    mem_allocated_.bytes += size;
    mem_allocated_.count += 1;
}

__attribute__((noinline)) void LeakChecker::mem_free(void* address) {
    ScopeLock guard(lock_);
    auto rec_found = mem_.find(static_cast<uint8_t*>(address));
    QZ_EXPECT(rec_found != mem_.end());
    if (rec_found == mem_.end()) return;
    mem_freed_.bytes += rec_found->second.size;
    mem_freed_.count += 1;
    mem_.erase(rec_found);
}

// Appends to out without clearing it. Record locks are taken inside the checker's, the same order
// as in the buffer operations, so the two cannot deadlock. The copied histories outlive their
// buffers' records.
void LeakChecker::get_alive_buffers(std::list<Alive>& out) const {
    ScopeLock guard(lock_);
    for (auto const& [free, recs] : buffers_) {
        auto name = dealloc_names_.find(free);
        for (auto const& [buf, rec_ptr] : recs) {
            if (!rec_ptr) continue;
            ScopeLock record(rec_ptr->lock_);
            Alive alive;
            alive.dealloc = name != dealloc_names_.end() ? name->second : std::string();
            alive.buf = buf;
            alive.size = rec_ptr->size;
            alive.history_ = rec_ptr->history_;
            out.push_back(std::move(alive));
        }
    }
}

// Map and totals asked for in one call agree, since they are copied under one lock. The ctx keys
// in the copy are bare pointers that keep no context alive.
void LeakChecker::get_hwframes(HWFrames* out, Summary* allocated, Summary* freed) const {
    ScopeLock guard(lock_);
    if (out != nullptr) *out = hwframes_;
    if (allocated != nullptr) *allocated = hwframes_allocated_;
    if (freed != nullptr) *freed = hwframes_freed_;
}

void LeakChecker::get_mem(Records* out, Summary* allocated, Summary* freed) const {
    ScopeLock guard(lock_);
    if (out != nullptr) *out = mem_;
    if (allocated != nullptr) *allocated = mem_allocated_;
    if (freed != nullptr) *freed = mem_freed_;
}

std::string LeakChecker::to_str(AVHWFramesContext const* ctx) {
    std::ostringstream os;
    os << "hwframes: " << as_ptr(ctx);
    if (ctx != nullptr) {
        // Joined into one string because setw pads only the next item: 1920x1080 has 9 characters
        // and gets two spaces in front.
        std::string size = quarlo::to_string(ctx->width) + "x" + quarlo::to_string(ctx->height);
        os << " " << leak_pix_fmt_name(ctx->format) << " (" << leak_pix_fmt_name(ctx->sw_format) << ") " << std::setw(11)
           << std::right << size;
    }
    return os.str();
}

// Sums the records it is given, so the result is what is live, not the running totals. A null ctx,
// used for raw allocations, leaves out the context prefix.
LeakChecker::Summary LeakChecker::dump_recs(std::ostream& os, AVHWFramesContext const* ctx, Records const& recs,
                                            bool details) {
    Summary total;
    for (auto const& [address, rec] : recs) {
        if (details) os << "  " << as_ptr(address) << ", size: " << rec.size << ". bt:\n" << quarlo::to_str(rec.bt_, "\n") << "\n";
        total.bytes += rec.size;
        total.count += 1;
    }
    if (ctx != nullptr) os << to_str(ctx) << ", ";
    os << "allocated: " << std::setw(8) << std::right << total.bytes << ", count: " << total.count << std::endl;
    return total;
}

void LeakChecker::dump(std::ostream& os, char const* title, bool details) const {
    // Copied first so that printing them needs no lock. Each section locks separately, so they may
    // show slightly different moments.
    HWFrames hwframes;
    Records mem;
    get_hwframes(&hwframes, nullptr, nullptr);
    get_mem(&mem, nullptr, nullptr);

    os << "LeakChecker::dump: " << (title != nullptr ? title : "") << "\n";
    dump_buffers(os, nullptr, details);

    Summary hw_total;
    for (auto const& [ctx, recs] : hwframes) {
        // A context whose surfaces are all freed keeps an empty map; skipping it also keeps to_str
        // from reading through that pointer.
        if (recs.empty()) continue;
        Summary part = dump_recs(os, ctx, recs, details);
        hw_total.bytes += part.bytes;
        hw_total.count += part.count;
    }
    if (hw_total.count != 0) {
        os << "\nhwframes: total allocated: " << hw_total.bytes << ", count: " << hw_total.count << "\n\n";
    }
    if (!mem.empty()) {
        Summary total = dump_recs(os, nullptr, mem, details);
        os << "memleak: total allocated: " << total.bytes << ", count: " << total.count << "\n\n";
    }
    os << std::endl;
}

// Holds the checker's lock while printing, so hooks on other threads wait until it ends.
void LeakChecker::dump_buffers(std::ostream& os, char const* title, bool details) const {
    ScopeLock guard(lock_);
    auto name_of = [this](Dealloc free) {
        auto found = dealloc_names_.find(free);
        return found != dealloc_names_.end() ? found->second : std::string();
    };
    os << "LeakChecker::dump_buffers: " << (title != nullptr ? title : "") << "\n";
    if (details) {
        for (auto const& [free, recs] : buffers_) {
            if (recs.empty()) continue;
            std::string name = name_of(free);
            os << "- - - - - - - - - - - - - - - - - - - - - - - - - - - - - - -\n";
            for (auto const& [buf, rec_ptr] : recs) {
                QZ_ASSERT(rec_ptr);
                if (!rec_ptr) continue;
                ScopeLock record(rec_ptr->lock_);
                for (RefRec const& change : rec_ptr->history_) {
                    os << "  dealloc: " << name << ", buf: " << as_ptr(buf) << ", size: " << rec_ptr->size
                       << ", refs: " << change.refs << ". bt:\n"
                       << quarlo::to_str(change.bt_, "\n") << "\n"
                       << ". . . . . . . . . . . . . . . . . . . . . . . . . . . . . . .\n";
                }
                os << "\n";
            }
            os << "\n";
        }
    }
    // Deallocators whose buffers are all gone still print, with 0 bytes and 0 buffers, because
    // decref leaves their empty map in place.
    for (auto const& [free, recs] : buffers_) {
        int64_t bytes = 0;
        int64_t count = 0;
        for (auto const& [buf, rec_ptr] : recs) {
            if (!rec_ptr) continue;
            ScopeLock record(rec_ptr->lock_);
            bytes += rec_ptr->size;
            count += 1;
        }
        os << "deallocator: " << name_of(free) << ", allocated: " << bytes << ", buffers: " << count << std::endl;
    }
}

// The hooks keep frames of their own (no tail calls, and the operations are
// not inlined into them), so that skipping the checker's frames in a
// backtrace lands exactly on the hook's caller.
void LeakChecker::buffer_create_cb(void* opaque, Dealloc free, AVBuffer* buf, int size) {
    checker_of(opaque)->buffer_create(free, buf, size);
    stay_in_frame();
}
void LeakChecker::buffer_incref_cb(void* opaque, Dealloc free, AVBuffer* buf) {
    checker_of(opaque)->buffer_incref(free, buf);
    stay_in_frame();
}
void LeakChecker::buffer_decref_cb(void* opaque, Dealloc free, AVBuffer* buf) {
    checker_of(opaque)->buffer_decref(free, buf);
    stay_in_frame();
}
void LeakChecker::hwframes_alloc_cb(void* opaque, AVHWFramesContext* ctx, uint8_t* data, int size) {
    checker_of(opaque)->hwframes_alloc(ctx, data, size);
    stay_in_frame();
}
void LeakChecker::hwframes_free_cb(void* opaque, AVHWFramesContext* ctx, uint8_t* data) {
    checker_of(opaque)->hwframes_free(ctx, data);
    stay_in_frame();
}
void LeakChecker::hwframes_oom_cb(void* opaque, AVHWFramesContext* ctx) {
    checker_of(opaque)->hwframes_oom(ctx);
    stay_in_frame();
}
void LeakChecker::mem_alloc_cb(void* opaque, void* address, int size) {
    checker_of(opaque)->mem_alloc(address, size);
    stay_in_frame();
}
void LeakChecker::mem_free_cb(void* opaque, void* address) {
    checker_of(opaque)->mem_free(address);
    stay_in_frame();
}

}  // namespace quarlo
