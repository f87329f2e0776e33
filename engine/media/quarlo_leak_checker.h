// Bookkeeping for leak hunts in the media libraries: live reference-counted
// buffers with the history of their references, hardware pool surfaces and
// raw allocations, each with the backtrace that made it. Fed through the
// static callbacks, whose shape fits allocation hooks; idle until something
// registers them.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "core/exception.h"
#include "core/threadbase.h"

struct AVBuffer;
struct AVHWFramesContext;

namespace quarlo {

class LeakChecker {
public:
    using Dealloc = void (*)(void*, uint8_t*);

    struct Summary {
        int64_t bytes = 0;
        int64_t count = 0;
    };
    // A pool surface or raw allocation.
    struct Record {
        std::list<StackFrame> bt_;
        int32_t size = 0;
    };
    // One reference change of a buffer; refs is the count after the change.
    struct RefRec {
        std::list<StackFrame> bt_;
        int32_t refs = 0;
    };
    struct BufRec {
        Lock lock_;
        std::list<RefRec> history_;  // oldest first
        int32_t size = 0;
    };
    struct Alive {
        std::string dealloc;
        AVBuffer* buf = nullptr;
        int32_t size = 0;
        std::list<RefRec> history_;
    };

    using Records = std::map<uint8_t*, Record>;
    using HWFrames = std::map<AVHWFramesContext*, Records>;
    using Buffers = std::map<AVBuffer*, std::shared_ptr<BufRec>>;

    LeakChecker() = default;
    LeakChecker(LeakChecker const&) = delete;
    LeakChecker& operator=(LeakChecker const&) = delete;

    // The process-wide checker, never destroyed.
    static LeakChecker& singleton();

    // Hooks; opaque is the checker.
    static void buffer_create_cb(void* opaque, Dealloc free, AVBuffer* buf, int size);
    static void buffer_incref_cb(void* opaque, Dealloc free, AVBuffer* buf);
    static void buffer_decref_cb(void* opaque, Dealloc free, AVBuffer* buf);
    static void hwframes_alloc_cb(void* opaque, AVHWFramesContext* ctx, uint8_t* data, int size);
    static void hwframes_free_cb(void* opaque, AVHWFramesContext* ctx, uint8_t* data);
    static void hwframes_oom_cb(void* opaque, AVHWFramesContext* ctx);
    static void mem_alloc_cb(void* opaque, void* address, int size);
    static void mem_free_cb(void* opaque, void* address);

    void buffer_create(Dealloc free, AVBuffer* buf, int size);
    // Both throw Error* for a buffer that was never created.
    void buffer_incref(Dealloc free, AVBuffer* buf);
    void buffer_decref(Dealloc free, AVBuffer* buf);
    void hwframes_alloc(AVHWFramesContext* ctx, uint8_t* data, int size);
    void hwframes_free(AVHWFramesContext* ctx, uint8_t* data);
    void hwframes_oom(AVHWFramesContext* ctx);
    void mem_alloc(void* address, int size);
    void mem_free(void* address);

    // Grouped by deallocator, then by buffer, both in address order.
    void get_alive_buffers(std::list<Alive>& out) const;
    // Any pointer may be null.
    void get_hwframes(HWFrames* out, Summary* allocated, Summary* freed) const;
    void get_mem(Records* out, Summary* allocated, Summary* freed) const;

    void dump(std::ostream& os, char const* title, bool details) const;
    void dump_buffers(std::ostream& os, char const* title, bool details) const;

    // "hwframes: <address>[ <hw format> (<sw format>) <width>x<height>]"
    static std::string to_str(AVHWFramesContext const* ctx);

private:
    static Summary dump_recs(std::ostream& os, AVHWFramesContext const* ctx, Records const& recs, bool details);

    mutable Lock lock_;
    std::map<Dealloc, Buffers> buffers_;
    std::map<Dealloc, std::string> dealloc_names_;
    HWFrames hwframes_;
    Summary hwframes_allocated_;
    Summary hwframes_freed_;
    Records mem_;
    Summary mem_allocated_;
    Summary mem_freed_;
};

}  // namespace quarlo
