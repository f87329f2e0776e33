/*
 * Drives the leak checker through its static hooks with made-up addresses, then compares what it
 * recorded with the live lists, totals and report texts it hands back. Buffer hooks feed reference
 * histories, while surface and memory hooks feed live records plus running totals. Misuse is
 * observed in two ways, as a thrown error or as a captured log line, so tests clear the log before
 * a call whose message they look for. Pointers serve as identities here, which is why stack
 * variables and invented numbers can stand in for buffers, surfaces and blocks.
 */
#include "media/quarlo_leak_checker.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/hwcontext.h>
}

#include "support/test_support.h"

// A deallocator with a C name, so that the dynamic loader can name it.
extern "C" void leak_test_free(void*, uint8_t*) {}
// Static linkage keeps this out of the dynamic symbol table, so the loader cannot name it. It also
// gives the tests a second deallocator with an address of its own.
static void unnamed_free(void*, uint8_t*) {}

// Kept out of line and exported so that it shows by name as the innermost
// frame of the records it makes.
extern "C" __attribute__((noinline)) void create_from_known_site(void* opaque, AVBuffer* buf) {
    quarlo::LeakChecker::buffer_create_cb(opaque, leak_test_free, buf, 100);
    // Work after the call stops the compiler from turning it into a tail call, which would remove
    // this function's frame from the recorded backtrace.
    asm volatile("");
}

namespace {

using quarlo::LeakChecker;

using quarlo_test::LogCapture;

std::string joined_log() {
    std::string all;
    for (auto const& line : LogCapture::lines()) all += line;
    return all;
}

std::string ptr_text(void const* p) {
    std::ostringstream os;
    os << p;
    return os.str();
}

// Spreads the invented addresses 0x100 apart: fake_buffer(3) is 0x300. A larger n means a higher
// address, which the ordering test relies on. The result must not be dereferenced.
AVBuffer* fake_buffer(uintptr_t n) { return reinterpret_cast<AVBuffer*>(n * 0x100); }

// Each test gets a fresh fixture and thus an empty checker. The hooks are static and take their
// checker as an untyped pointer, which opaque() supplies.
class LeakCheckerTest : public quarlo_test::LogCaptureTest {
protected:
    // Reduces a live buffer's records to their reference counts, oldest first. An empty result
    // means that the buffer is not alive. The match is by address alone, whatever the deallocator.
    std::vector<int> history_of(AVBuffer* buf) const {
        std::list<LeakChecker::Alive> alive;
        checker.get_alive_buffers(alive);
        for (auto const& a : alive) {
            if (a.buf != buf) continue;
            std::vector<int> refs;
            for (auto const& r : a.history_) refs.push_back(r.refs);
            return refs;
        }
        return {};
    }

    LeakChecker checker;
    void* opaque() { return &checker; }
};

TEST_F(LeakCheckerTest, BufferHistoryFollowsReferencesUntilTheLastRelease) {
    AVBuffer* buf = fake_buffer(1);
    create_from_known_site(opaque(), buf);
    LeakChecker::buffer_incref_cb(opaque(), leak_test_free, buf);
    LeakChecker::buffer_incref_cb(opaque(), leak_test_free, buf);
    LeakChecker::buffer_decref_cb(opaque(), leak_test_free, buf);
    LeakChecker::buffer_decref_cb(opaque(), leak_test_free, buf);
    // Creation counts as the first reference, so two increments and two decrements give five
    // entries and leave the buffer alive with one reference.
    EXPECT_EQ(history_of(buf), (std::vector<int>{1, 2, 3, 2, 1}));

    std::list<LeakChecker::Alive> alive;
    checker.get_alive_buffers(alive);
    ASSERT_EQ(alive.size(), 1u);
    EXPECT_EQ(alive.front().dealloc, "leak_test_free");
    EXPECT_EQ(alive.front().size, 100);
    // The hook's own frames are left out: the record starts at its caller.
    ASSERT_FALSE(alive.front().history_.front().bt_.empty());
    EXPECT_NE(alive.front().history_.front().bt_.front().symbol.find("create_from_known_site"), std::string::npos)
        << quarlo::to_str(alive.front().history_.front().bt_, "\n");

    // Drops the count from 1 to 0; the buffer must then leave the live list without anything being
    // logged.
    LeakChecker::buffer_decref_cb(opaque(), leak_test_free, buf);
    alive.clear();
    checker.get_alive_buffers(alive);
    EXPECT_TRUE(alive.empty());
    EXPECT_TRUE(LogCapture::lines().empty()) << joined_log();
}

TEST_F(LeakCheckerTest, AliveBuffersAreGroupedByDeallocatorInAddressOrder) {
    LeakChecker::buffer_create_cb(opaque(), leak_test_free, fake_buffer(3), 30);
    LeakChecker::buffer_create_cb(opaque(), unnamed_free, fake_buffer(2), 20);
    LeakChecker::buffer_create_cb(opaque(), leak_test_free, fake_buffer(1), 10);

    std::list<LeakChecker::Alive> alive;
    checker.get_alive_buffers(alive);
    std::vector<std::pair<AVBuffer*, int>> got;
    for (auto const& a : alive) got.emplace_back(a.buf, a.size);
    // Where the linker places the two functions is not fixed, so the expected group order is taken
    // from std::less, which orders unrelated pointers too. Buffers are created as 3, 2, 1 so that
    // address order cannot be mistaken for creation order.
    bool named_first = std::less<LeakChecker::Dealloc>()(leak_test_free, unnamed_free);
    std::vector<std::pair<AVBuffer*, int>> named = {{fake_buffer(1), 10}, {fake_buffer(3), 30}};
    std::vector<std::pair<AVBuffer*, int>> expected;
    if (!named_first) expected.emplace_back(fake_buffer(2), 20);
    expected.insert(expected.end(), named.begin(), named.end());
    if (named_first) expected.emplace_back(fake_buffer(2), 20);
    EXPECT_EQ(got, expected);
}

TEST_F(LeakCheckerTest, CreatingALiveBufferAgainStartsAFreshRecord) {
    AVBuffer* buf = fake_buffer(1);
    LeakChecker::buffer_create_cb(opaque(), leak_test_free, buf, 10);
    LeakChecker::buffer_incref_cb(opaque(), leak_test_free, buf);
    // The repeated creation is logged rather than thrown, and it discards the old history: the
    // result is {1}, not {1, 2, 1}.
    LeakChecker::buffer_create_cb(opaque(), leak_test_free, buf, 20);
    EXPECT_NE(joined_log().find("QZ_ASSERT(!rec_ptr) failed"), std::string::npos) << joined_log();
    EXPECT_EQ(history_of(buf), (std::vector<int>{1}));
}

TEST_F(LeakCheckerTest, ReferenceChangesOfUnknownBuffersAreReported) {
    LeakChecker::buffer_create_cb(opaque(), leak_test_free, fake_buffer(1), 10);
    struct Case {
        bool incref;
        LeakChecker::Dealloc free;
        AVBuffer* buf;
        char const* thrown;  // null: logged and ignored
    };
    // The deallocator is looked up first, then the buffer under it. With an unknown deallocator an
    // increment throws but a decrement only logs; an unknown buffer under a known deallocator
    // throws either way.
    Case const cases[] = {
        {true, unnamed_free, fake_buffer(1), "found_dealloc == buffers_.end()"},
        {true, leak_test_free, fake_buffer(9), "found_rec == recs.end()"},
        {false, unnamed_free, fake_buffer(1), nullptr},
        {false, leak_test_free, fake_buffer(9), "found_rec == recs.end()"},
    };
    for (auto const& c : cases) {
        // Without this, a line left by an earlier case could satisfy the search below.
        LogCapture::clear();
        std::string message;
        try {
            if (c.incref) LeakChecker::buffer_incref_cb(opaque(), c.free, c.buf);
            else LeakChecker::buffer_decref_cb(opaque(), c.free, c.buf);
        } catch (Error* e) {
            // The error is thrown as a pointer and the catcher owns it, so the text is copied
            // before the delete.
            message = e->what();
            delete e;
        }
        if (c.thrown != nullptr) {
            // Searching backward from position 0 can match only at the start, which makes this a
            // prefix test.
            EXPECT_EQ(message.rfind("assertion failed: ", 0), 0u) << message;
            EXPECT_NE(message.find(c.thrown), std::string::npos) << message;
        } else {
            EXPECT_EQ(message, "");
            EXPECT_NE(joined_log().find("QZ_ASSERT(false) failed"), std::string::npos) << joined_log();
        }
    }
    // The checker's lock was released on every path: it still works.
    LeakChecker::buffer_incref_cb(opaque(), leak_test_free, fake_buffer(1));
    // Also shows that the four rejected calls left this buffer's history alone: only the last
    // increment follows the creation.
    EXPECT_EQ(history_of(fake_buffer(1)), (std::vector<int>{1, 2}));
}

TEST_F(LeakCheckerTest, SurfacesAndAllocationsKeepTotalsAndReportBadFrees) {
    AVHWFramesContext ctx{};
    AVHWFramesContext other{};
    uint8_t surfaces[2];
    LeakChecker::hwframes_alloc_cb(opaque(), &ctx, &surfaces[0], 4096);
    LeakChecker::hwframes_alloc_cb(opaque(), &ctx, &surfaces[1], 1024);
    LeakChecker::hwframes_free_cb(opaque(), &ctx, &surfaces[1]);

    LeakChecker::Summary allocated, freed;
    LeakChecker::HWFrames live;
    checker.get_hwframes(&live, &allocated, &freed);
    // Allocated totals are cumulative: 4096 + 1024 = 5120 stays after the second surface is freed,
    // and the 1024 is counted under freed instead.
    EXPECT_EQ(allocated.bytes, 5120);
    EXPECT_EQ(allocated.count, 2);
    EXPECT_EQ(freed.bytes, 1024);
    EXPECT_EQ(freed.count, 1);
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[&ctx].size(), 1u);
    EXPECT_EQ(live[&ctx][&surfaces[0]].size, 4096);
    EXPECT_TRUE(LogCapture::lines().empty()) << joined_log();

    struct BadFree {
        AVHWFramesContext* ctx;
        uint8_t* data;
        char const* line;
    };
    // First a context that never allocated, then a known context whose surface has already been
    // returned.
    BadFree const bad[] = {
        {&other, &surfaces[0], "QZ_EXPECT(recs_found != hwframes_.end()) failed"},
        {&ctx, &surfaces[1], "QZ_ASSERT(rec_found != recs.end()) failed"},
    };
    for (auto const& b : bad) {
        LogCapture::clear();
        LeakChecker::hwframes_free_cb(opaque(), b.ctx, b.data);
        EXPECT_NE(joined_log().find(b.line), std::string::npos) << joined_log();
        LeakChecker::Summary a2, f2;
        // A null map asks for the totals alone. They must match those from before the bad free, or
        // a rejected call has been counted.
        checker.get_hwframes(nullptr, &a2, &f2);
        EXPECT_EQ(a2.bytes, 5120);
        EXPECT_EQ(f2.bytes, 1024);
        EXPECT_EQ(f2.count, 1);
    }

    // A context whose last surface returns stays listed, empty.
    LeakChecker::hwframes_free_cb(opaque(), &ctx, &surfaces[0]);
    checker.get_hwframes(&live, nullptr, nullptr);
    // The size is checked first because operator[] inserts an empty entry for a missing key, and
    // the next check would then pass by itself.
    ASSERT_EQ(live.size(), 1u);
    EXPECT_TRUE(live[&ctx].empty());

    int block;
    LeakChecker::mem_alloc_cb(opaque(), &block, 64);
    LeakChecker::mem_free_cb(opaque(), &block);
    LogCapture::clear();
    LeakChecker::mem_free_cb(opaque(), &block);
    EXPECT_NE(joined_log().find("QZ_EXPECT(rec_found != mem_.end()) failed"), std::string::npos) << joined_log();
    LeakChecker::Records mem;
    checker.get_mem(&mem, &allocated, &freed);
    EXPECT_TRUE(mem.empty());
    EXPECT_EQ(allocated.bytes, 64);
    // Two frees were attempted, but the second found no record and does not count.
    EXPECT_EQ(freed.count, 1);
}

TEST_F(LeakCheckerTest, DumpOfAnEmptyCheckerHasOnlyItsHeadings) {
    std::ostringstream os;
    checker.dump(os, "nothing", true);
    EXPECT_EQ(os.str(), "LeakChecker::dump: nothing\nLeakChecker::dump_buffers: \n\n");
}

TEST_F(LeakCheckerTest, DumpSummarisesEveryKindOfLiveRecord) {
    AVHWFramesContext ctx{};
    ctx.format = AV_PIX_FMT_VAAPI;
    ctx.sw_format = AV_PIX_FMT_NV12;
    ctx.width = 1920;
    ctx.height = 1080;
    uint8_t surface;
    int block;
    AVBuffer* buf = fake_buffer(7);
    LeakChecker::buffer_create_cb(opaque(), leak_test_free, buf, 100);
    // Adds a second history entry without adding memory: the summary still shows 100 bytes in one
    // buffer, while the full dump prints a record for refs 1 and another for refs 2.
    LeakChecker::buffer_incref_cb(opaque(), leak_test_free, buf);
    LeakChecker::hwframes_alloc_cb(opaque(), &ctx, &surface, 4096);
    LeakChecker::mem_alloc_cb(opaque(), &block, 64);

    std::string ctx_text = "hwframes: " + ptr_text(&ctx) + " vaapi (nv12)   1920x1080";
    EXPECT_EQ(LeakChecker::to_str(&ctx), ctx_text);
    // A null context yields only the heading and the pointer. The stream's spelling of null varies
    // between libraries, so the expected text is made by the same kind of output.
    EXPECT_EQ(LeakChecker::to_str(nullptr), "hwframes: " + ptr_text(nullptr));

    std::ostringstream brief;
    // Without the records there are no backtraces in the text, so the whole report can be compared
    // exactly, including the padding that brings 4096 and 64 to the same width.
    checker.dump(brief, "T", false);
    EXPECT_EQ(brief.str(), "LeakChecker::dump: T\n"
                           "LeakChecker::dump_buffers: \n"
                           "deallocator: leak_test_free, allocated: 100, buffers: 1\n" +
                               ctx_text +
                               ", allocated:     4096, count: 1\n"
                               "\nhwframes: total allocated: 4096, count: 1\n\n"
                               "allocated:       64, count: 1\n"
                               "memleak: total allocated: 64, count: 1\n\n"
                               "\n");

    std::ostringstream full;
    checker.dump_buffers(full, "B", true);
    std::string text = full.str();
    std::string head = "  dealloc: leak_test_free, buf: " + ptr_text(buf) + ", size: 100, refs: ";
    size_t first = text.find(head + "1. bt:\n");
    size_t second = text.find(head + "2. bt:\n");
    EXPECT_EQ(text.rfind("LeakChecker::dump_buffers: B\n- - - - - - - - - - - - - - - - - - - - - - - - - - - - - - -\n", 0), 0u)
        << text;
    // Both positions must be valid before they are compared, since npos is the largest size_t and
    // would pass as a later position.
    ASSERT_NE(first, std::string::npos) << text;
    ASSERT_NE(second, std::string::npos) << text;
    EXPECT_LT(first, second);
    std::string dots = ". . . . . . . . . . . . . . . . . . . . . . . . . . . . . . .\n";
    // The deallocator's summary line comes after its last record, separated by the dotted rule and
    // blank lines.
    EXPECT_NE(text.find(dots + "\n\ndeallocator: leak_test_free, allocated: 100, buffers: 1\n"), std::string::npos)
        << text;

    std::ostringstream records;
    // A null title is accepted here, and the full form lists surfaces and memory blocks one by one
    // with their sizes.
    checker.dump(records, nullptr, true);
    EXPECT_NE(records.str().find("  " + ptr_text(&surface) + ", size: 4096. bt:\n"), std::string::npos)
        << records.str();
    EXPECT_NE(records.str().find("  " + ptr_text(&block) + ", size: 64. bt:\n"), std::string::npos) << records.str();
}

TEST_F(LeakCheckerTest, PoolExhaustionLogsTheReportAndTheBacktrace) {
    AVHWFramesContext ctx{};
    ctx.format = AV_PIX_FMT_VAAPI;
    ctx.sw_format = AV_PIX_FMT_NV12;
    ctx.width = 64;
    ctx.height = 32;
    uint8_t surface;
    // Leaves one surface alive, so the exhaustion report has a record to show for this context.
    LeakChecker::hwframes_alloc_cb(opaque(), &ctx, &surface, 512);
    LeakChecker::hwframes_oom_cb(opaque(), &ctx);
    // The report is one log line: its line breaks are written as "\n".
    std::string log = joined_log();
    EXPECT_NE(log.find("LeakChecker::dump: LeakChecker::hwframes_oom: " + LeakChecker::to_str(&ctx) + "\\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("  " + ptr_text(&surface) + ", size: 512. bt:\\n"), std::string::npos) << log;
    // Besides the backtraces of the live surfaces, the log holds one for the failed request
    // itself, under its own heading.
    EXPECT_NE(log.find("\\noom backtrace:\\n"), std::string::npos) << log;
}

}  // namespace
