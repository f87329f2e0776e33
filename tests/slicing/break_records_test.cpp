// Break records, their list and names, and the blackout and boundary marker files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "slicing/sticky.h"
#include "slicing/timedbreakinfo.h"
#include "support/test_support.h"

namespace {

// Walks the list from head through next and renders each record as "pts:n", such as "10:a", so one
// vector comparison checks both order and identity. A record without "n" shows as "10:".
std::vector<std::string> break_records_order(TimedBreakList const& list) {
    std::vector<std::string> r;
    for (TimedBreakInfo const* b = list.head; b != nullptr; b = b->next) {
        r.push_back(std::to_string(b->pts) + ":" + b->meta.get("n", "").asString());
    }
    return r;
}

// Allocates a record with duration -1 and its label in meta "n". Once it is handed to a list, a
// test deletes it only after taking it back with Pop.
TimedBreakInfo* break_records_make(long long pts, char const* n, BreakType type = BT_REPLACE_POD) {
    Json::Value meta;
    meta["n"] = n;
    return new TimedBreakInfo(pts, type, -1, meta);
}

}  // namespace

// Insert puts a record behind those of equal pts. Here "c" at 10 arrives after "a" at 10 and lands
// behind it, while "d" at 7 slips between 5 and 10.
TEST(TimedBreakListTest, InsertKeepsPtsOrderAndArrivalOrderOfTies) {
    TimedBreakList list;
    list.Insert(break_records_make(10, "a"));
    list.Insert(break_records_make(5, "b"));
    list.Insert(break_records_make(10, "c"));
    list.Insert(break_records_make(7, "d"));
    EXPECT_EQ(break_records_order(list), (std::vector<std::string>{"5:b", "7:d", "10:a", "10:c"}));
    // The tie went in at the very end, so Insert has to move tail as well as link the record.
    EXPECT_EQ(list.tail->meta["n"].asString(), "c");
    EXPECT_EQ(list.tail->next, nullptr);
}

// Append and Prepend go by position and ignore pts, which is why the expected order 9, 3, 1 is not
// sorted.
TEST(TimedBreakListTest, AppendPrependPopAndClearKeepHeadAndTail) {
    TimedBreakList list;
    list.Prepend(break_records_make(3, "p"));
    EXPECT_EQ(list.head, list.tail);
    list.Append(break_records_make(1, "a"));
    list.Prepend(break_records_make(9, "q"));
    EXPECT_EQ(break_records_order(list), (std::vector<std::string>{"9:q", "3:p", "1:a"}));
    EXPECT_EQ(list.tail->meta["n"].asString(), "a");

    for (char const* expected : {"q", "p", "a"}) {
        TimedBreakInfo* r = list.Pop();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->meta["n"].asString(), expected);
        // Pop unlinks the record and passes ownership to the caller, who can delete it without
        // touching the rest of the list.
        EXPECT_EQ(r->next, nullptr);
        delete r;
    }
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list.tail, nullptr);
    EXPECT_EQ(list.Pop(), nullptr);

    // The list was just emptied by Pop and its records deleted. An Append that still saw the old
    // tail would write into freed memory.
    list.Append(break_records_make(1, "x"));
    list.Insert(break_records_make(0, "y"));
    list.Clear();
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.tail, nullptr);
    list.Insert(break_records_make(4, "z"));  // usable again after Clear
    EXPECT_EQ(list.head, list.tail);
}

// The list against a plain model of its rules, over random inserts, pops,
// appends and prepends (in pts order or not), moves and swaps: the same
// records in the same order, the same size.
TEST(TimedBreakListTest, RandomChangesKeepTheOrderOfTheWalk) {
    // The fixed seed gives the same sequence of changes on each run, so a reported step number can
    // be reproduced.
    std::mt19937 random(5);
    TimedBreakList list;
    std::vector<std::pair<long long, int>> model;  // pts, serial
    int serial = 0;
    // Stores a rising serial in the duration field. It tells records of equal pts apart, which the
    // pts alone could not.
    auto record = [&](long long pts) { return new TimedBreakInfo(pts, BT_NONE, serial++, Json::Value()); };
    for (int step = 0; step < 1500; ++step) {
        // Just 40 different times over 1500 steps make ties frequent.
        long long const pts = static_cast<long long>(random() % 40);
        switch (random() % 6) {
        case 0:
        case 1: {
            TimedBreakInfo* r = record(pts);
            // The rule for Insert is to go before the first record with a greater pts, even when
            // the list is out of order. With pts 5, 9, 3 in the list, a new 4 goes in front of the
            // 5, not behind the 3.
            auto at = std::find_if(model.begin(), model.end(), [&](auto const& m) { return m.first > pts; });
            model.insert(at, {pts, static_cast<int>(r->duration)});
            list.Insert(r);
            break;
        }
        case 2:
            // Pop on an empty list returns null, which delete accepts. The model needs its own
            // check because erasing begin() of an empty vector is undefined.
            delete list.Pop();
            if (!model.empty()) model.erase(model.begin());
            break;
        case 3: {
            // Mostly in order, sometimes not.
            long long const at = model.empty() || random() % 4 == 0 ? pts : model.back().first + pts % 3;
            // With a last pts of 12 and a drawn pts of 7, the in-order case appends 12 + 7 % 3 =
            // 13. The other case uses 7 itself and may break the order that later inserts meet.
            TimedBreakInfo* r = record(at);
            model.push_back({at, static_cast<int>(r->duration)});
            list.Append(r);
            break;
        }
        case 4: {
            // Usually repeats the pts of the first record. A prepended tie goes in front of its
            // equals, the opposite of Insert.
            long long const at = model.empty() || random() % 4 == 0 ? pts : model.front().first;
            TimedBreakInfo* r = record(at);
            model.insert(model.begin(), {at, static_cast<int>(r->duration)});
            list.Prepend(r);
            break;
        }
        default: {
            // Through another list and back: swapped, then moved in front.
            TimedBreakList other;
            // After the swap, list is empty and other holds the records. The new record is
            // appended to the empty list and AppendAll puts the old ones behind it, so the model
            // gains it at the front whatever its pts.
            other.Swap(list);
            TimedBreakInfo* r = record(pts);
            model.insert(model.begin(), {pts, static_cast<int>(r->duration)});
            list.Append(r);
            list.AppendAll(other);
            if (!model.empty() && random() % 2 == 0) {
                TimedBreakList front;
                // Takes the head off and puts it back through a second list. The order does not
                // change, so the model is left as it is.
                front.Append(list.Pop());
                list.PrependAll(front);
                EXPECT_TRUE(front.empty());
            }
            break;
        }
        }
        // Compared after each step with ASSERT, because once list and model differ the later steps
        // would report nothing but follow-on errors.
        ASSERT_EQ(list.size(), model.size()) << step;
        std::vector<std::pair<long long, int>> got;
        for (TimedBreakInfo const* b = list.head; b != nullptr; b = b->next) {
            got.push_back({b->pts, static_cast<int>(b->duration)});
        }
        ASSERT_EQ(got, model) << step;
        if (got.empty()) {
            ASSERT_EQ(list.tail, nullptr);
        } else {
            ASSERT_EQ(list.tail->next, nullptr);
            // Compares the serial, since a tail that points to another record of the same pts
            // would pass a check on pts.
            ASSERT_EQ(list.tail->duration, model.back().second);
        }
    }
}

// A list in pts order takes each insert in O(log n): 200,000 requests of
// one time, or in falling times, each went through the whole list before
// (a host's 20,000 queued ad calls held its next frame call for 11 s).
TEST(TimedBreakListTest, InsertsIntoALongOrderedListStayFast) {
    // The two orders aim at opposite ends: falling times put each new record at the head, and one
    // shared time puts it behind all the earlier ties.
    for (bool const falling : {false, true}) {
        SCOPED_TRACE(falling ? "falling times" : "one time");
        TimedBreakList list;
        int const n = 200000;
        auto const started = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) {
            // Falling times run from 200000 down to 1, so the last record inserted becomes the
            // head. The duration holds the arrival number for the tie check below.
            list.Insert(new TimedBreakInfo(falling ? n - i : 7, BT_POD_START, i, Json::Value()));
        }
        // Taken before Clear, so the limit covers the inserts and not the freeing of the records.
        double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // The walk took hours; the map takes well under a second even
        // under the sanitizers on a loaded machine.
        EXPECT_LT(seconds, 30.0);
        EXPECT_EQ(list.size(), static_cast<size_t>(n));
        if (falling) {
            EXPECT_EQ(list.head->pts, 1);
        } else {
            EXPECT_EQ(list.head->duration, 0) << "ties keep their arrival order";
            EXPECT_EQ(list.tail->duration, n - 1);
        }
        list.Clear();
        EXPECT_EQ(list.size(), 0u);
    }
}

// The first record lives on the stack and is never given to a list; the ones made below are heap
// records for the list.
TEST(TimedBreakListTest, RecordDefaultsAndTextForm) {
    TimedBreakInfo r(1, BT_BLACKOUT, 2, Json::Value());
    EXPECT_EQ(r.next, nullptr);
    EXPECT_EQ(r.date, 0);
    EXPECT_TRUE(r.ignorable);
    EXPECT_EQ(r.id, -1);
    EXPECT_GT(r.created, 0);

    TimedBreakList list;
    EXPECT_EQ(to_string(list), "");
    auto* entry = break_records_make(0x0A000000, "s", BT_REPLACE_POD);  // 10:00:00;00
    // The date packs the year above bit 16, the month in bits 8 to 15 and the day in the low byte,
    // which the text form prints as 2026-12-14.
    entry->date = (2026 << 16) | (12 << 8) | 14;
    list.Append(entry);
    // The pts holds one byte each for hours, minutes, seconds and frames, so 0x01020304 prints as
    // 01:02:03;04. This type has no name, so the text falls back to its number and a soft
    // assertion is logged.
    list.Append(break_records_make(0x01020304, "r", BT_ROLLOVER));
    quarlo_test::LogCapture capture;
    std::string const text = to_string(list);
    EXPECT_NE(text.find("10:00:00;00 replace_pod(0), "), std::string::npos) << text;
    EXPECT_NE(text.find("2026-12-14"), std::string::npos) << text;
    EXPECT_NE(text.find("01:02:03;04 invalid(11)"), std::string::npos) << text;
    EXPECT_TRUE(capture.logged("QZ_ASSERT(false) failed"));
}

TEST(TimedBreakListTest, NamesOfTypesAndStates) {
    char const* const types[] = {"replace_pod", "pod_start", "pod_end", "replace", "blackout", "content_start",
                                 "timed_meta",  "boundary",  "cc",      "none",    "restart"};
    // The position in the table is the numeric value of the type, so reordering the enum or
    // inserting a value in the middle fails here.
    for (int i = 0; i <= 10; ++i) EXPECT_STREQ(BreakTypeName(i), types[i]) << i;
    char const* const states[] = {"slicing", "ad_break", "replace", "blackout"};
    for (int i = 0; i <= 3; ++i) EXPECT_STREQ(BreakStateName(i), states[i]) << i;
    quarlo_test::LogCapture capture;
    EXPECT_EQ(BreakTypeText(11), "invalid(11)");
    EXPECT_EQ(BreakTypeText(-1), "invalid(-1)");
    EXPECT_EQ(BreakStateText(4), "invalid(4)");
    // Schedule names are a vocabulary of their own, not the reverse of BreakTypeName:
    // "replace_content" gives BT_REPLACE, while "replace", the name of that type, is refused with
    // -1.
    EXPECT_EQ(BreakTypeFromScheduleName("replace_content"), BT_REPLACE);
    EXPECT_EQ(BreakTypeFromScheduleName("content_start"), BT_CONTENT_START);
    EXPECT_EQ(BreakTypeFromScheduleName("replace"), -1);
    EXPECT_EQ(BreakTypeFromScheduleName("boundary"), -1);
}

// ---------------------------------------------------------------- markers

namespace {

// The process id keeps test runs side by side from sharing markers in the common folder. The space
// and the dots also make the id one that must be rewritten.
std::string sticky_test_id(char const* tag) { return std::string("stk ") + tag + "." + std::to_string(getpid()); }

// Uses the same rewriting as the code under test, so it cannot notice a change in it. The literal
// paths in the next test do that.
std::string sticky_test_file(std::string const& id, char const* suffix) {
    return std::string(quarlo::kStickyFolder) + "/" + quarlo::sticky_marker_name(id) + suffix;
}

// Uses lstat so that a symlink counts as present itself, even if its target is gone. The symlink
// test relies on this to see that the link was removed.
bool sticky_test_exists(std::string const& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::string sticky_test_read(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Boundary stickiness is process-wide: every test that turns it on turns it off.
struct StickyBoundaryOn {
    // The destructor switches it off even when a failed ASSERT leaves the test early.
    StickyBoundaryOn() { QZSetBoundaryStickiness(true); }
    ~StickyBoundaryOn() { QZSetBoundaryStickiness(false); }
};

}  // namespace

TEST(StickyMarkerTest, BlackoutMarkerNameIsTheRewrittenId) {
    std::string const id = "ab.c/d e*";
    QZSetBlackoutSticky(true, id);
    // Spelled out in full: "." becomes "_period_", "/" becomes "_slash_", the space "_" and "*"
    // "_star_". The suffix "_blackout2" follows, hence the double underscore.
    std::string const path = "/tmp/livedralox/ab_period_c_slash_d_e_star__blackout2";
    EXPECT_TRUE(sticky_test_exists(path));
    EXPECT_TRUE(QZBlackoutSticky(id));
    QZSetBlackoutSticky(false, id);
    EXPECT_FALSE(sticky_test_exists(path));
    EXPECT_FALSE(QZBlackoutSticky(id));
    QZSetBlackoutSticky(false, id);  // removing a missing marker is silent

    EXPECT_EQ(quarlo::sticky_marker_name("~\\<>"), "_tilde__backslash__lessthan__greaterthan_");
    // Neither dots nor slashes survive the rewriting, so an id cannot name a path outside the
    // marker folder.
    EXPECT_EQ(quarlo::sticky_marker_name("../x"), "_period__period__slash_x");
    EXPECT_EQ(quarlo::stickyFilePath(id), path);
    EXPECT_EQ(quarlo::stickyBoundaryFilePath(id), "/tmp/livedralox/ab_period_c_slash_d_e_star__boundary");

    struct stat st {};
    ASSERT_EQ(lstat(quarlo::kStickyFolder, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask 0077 covers the permissions of group and others, so nobody but the owner may have
    // access to the folder.
    EXPECT_EQ(st.st_mode & 0077, 0u) << "folder mode " << std::oct << (st.st_mode & 07777);
}

TEST(StickyMarkerTest, BoundaryMarkerIsRewrittenWrittenAndReadBack) {
    StickyBoundaryOn on;
    std::string const id = "ab.c/d e*" + std::to_string(getpid());
    std::string const path = sticky_test_file(id, "_boundary");
    std::string type = "untouched";
    EXPECT_TRUE(QZBoundarySticky(id, type));  // no marker yet: true, type kept
    EXPECT_EQ(type, "untouched");

    QZSetStickyBoundary(id, "movie");
    EXPECT_EQ(sticky_test_read(path), "movie");
    EXPECT_TRUE(QZBoundarySticky(id, type));
    EXPECT_EQ(type, "movie");

    std::string const longType(1500, 'x');
    QZSetStickyBoundary(id, longType);
    EXPECT_EQ(sticky_test_read(path).size(), 1500u);  // written whole
    EXPECT_TRUE(QZBoundarySticky(id, type));
    // Reading returns at most 1023 characters, so longer types that differ only after that point
    // read back the same.
    EXPECT_EQ(type, std::string(1023, 'x'));  // read back cut

    // Setting an empty type is how a boundary marker is removed.
    QZSetStickyBoundary(id, "");
    EXPECT_FALSE(sticky_test_exists(path));

    // "../x" stays inside the folder.
    std::string const escape = "../tb_escape" + std::to_string(getpid());
    QZSetStickyBoundary(escape, "movie");
    // Unrewritten, the "../" would lead from /tmp/livedralox up to /tmp, and the marker would
    // appear there.
    EXPECT_FALSE(sticky_test_exists("/tmp/tb_escape" + std::to_string(getpid()) + "_boundary"));
    EXPECT_TRUE(sticky_test_exists(sticky_test_file(escape, "_boundary")));
    QZSetStickyBoundary(escape, "");
}

TEST(StickyMarkerTest, BoundaryMarkersNeedStickiness) {
    std::string const id = sticky_test_id("off");
    std::string const path = sticky_test_file(id, "_boundary");
    {
        // The inner scope turns stickiness off again at its end while the marker file stays on
        // disk, which is the state the rest of the test needs.
        StickyBoundaryOn on;
        QZSetStickyBoundary(id, "movie");
        ASSERT_TRUE(sticky_test_exists(path));
    }
    std::string type = "kept";
    // The result tells whether stickiness is on, not whether a marker exists: here a marker exists
    // and the answer is false, while with stickiness on a missing marker gives true.
    EXPECT_FALSE(QZBoundarySticky(id, type));
    EXPECT_EQ(type, "kept");
    QZSetStickyBoundary(id, "movie");  // stickiness off: removes instead of writing
    EXPECT_FALSE(sticky_test_exists(path));
}

TEST(StickyMarkerTest, LegacyMarkerReadsFalseOnce) {
    std::string const id = sticky_test_id("legacy");
    QZSetBlackoutSticky(true, id);
    std::string const legacy = sticky_test_file(id, "_blackout");
    { std::ofstream(legacy).put('x'); }
    // A file with the older suffix "_blackout" makes this query answer false and is deleted by it.
    // The "_blackout2" marker is not touched, so the next query answers true.
    EXPECT_FALSE(QZBlackoutSticky(id));
    EXPECT_FALSE(sticky_test_exists(legacy));
    EXPECT_TRUE(QZBlackoutSticky(id));
    QZSetBlackoutSticky(false, id);
}

TEST(StickyMarkerTest, TwoIdsKeepSeparateMarkers) {
    StickyBoundaryOn on;
    std::string const first = sticky_test_id("first");
    std::string const second = sticky_test_id("second");
    QZSetBlackoutSticky(true, first);
    QZSetStickyBoundary(first, "movie");
    QZSetBlackoutSticky(true, second);
    QZSetStickyBoundary(second, "show");
    // Clears just the second id; the first must keep both its markers.
    QZSetBlackoutSticky(false, second);
    QZSetStickyBoundary(second, "");
    EXPECT_TRUE(QZBlackoutSticky(first));
    EXPECT_FALSE(QZBlackoutSticky(second));
    std::string type;
    EXPECT_TRUE(QZBoundarySticky(first, type));
    EXPECT_EQ(type, "movie");
    QZSetBlackoutSticky(false, first);
    QZSetStickyBoundary(first, "");
}

TEST(StickyMarkerTest, PlantedSymlinkIsNotFollowed) {
    StickyBoundaryOn on;
    std::string const id = sticky_test_id("link");
    std::string const target = "/tmp/stk_target_" + std::to_string(getpid());
    { std::ofstream(target) << "precious"; }
    std::string const blackout = sticky_test_file(id, "_blackout2");
    std::string const boundary = sticky_test_file(id, "_boundary");
    QZSetBlackoutSticky(false, id);  // makes sure the folder exists
    ASSERT_EQ(symlink(target.c_str(), blackout.c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), boundary.c_str()), 0);

    quarlo_test::LogCapture capture;
    QZSetBlackoutSticky(true, id);
    QZSetStickyBoundary(id, "movie");
    // Reading the target shows that neither call wrote "movie" through the link or truncated the
    // file.
    EXPECT_EQ(sticky_test_read(target), "precious");
    EXPECT_TRUE(capture.logged("Failed to touch blackout sticky file"));
    EXPECT_TRUE(capture.logged("Failed to touch boundary sticky file"));
    EXPECT_FALSE(QZBlackoutSticky(id));  // a link is no marker
    std::string type = "none";
    // As with a missing marker, the call returns true and leaves type alone.
    EXPECT_TRUE(QZBoundarySticky(id, type));
    EXPECT_EQ(type, "none");

    QZSetBlackoutSticky(false, id);  // removes the links, not their target
    QZSetStickyBoundary(id, "");
    EXPECT_FALSE(sticky_test_exists(blackout));
    EXPECT_FALSE(sticky_test_exists(boundary));
    EXPECT_EQ(sticky_test_read(target), "precious");
    unlink(target.c_str());
}

// A FIFO planted in a marker's place would block an open for ever: the
// marker calls return at once, leave it alone and treat it as no marker.
TEST(StickyMarkerTest, PlantedFifoDoesNotBlock) {
    StickyBoundaryOn on;
    std::string const id = sticky_test_id("fifo");
    std::string const blackout = sticky_test_file(id, "_blackout2");
    std::string const boundary = sticky_test_file(id, "_boundary");
    QZSetBlackoutSticky(false, id);  // makes sure the folder exists
    ASSERT_EQ(mkfifo(blackout.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(boundary.c_str(), 0600), 0);

    quarlo_test::LogCapture capture;
    // Shared with the thread making the calls: a blocked call is left
    // behind, detached, and cannot outlive what it writes to.
    struct Answers {
        // The flags start as the opposite of the expected answers, so a query that never stored
        // its result fails the checks.
        std::string type = "none";
        bool blackoutOn = true;
        bool boundaryOn = false;
        std::promise<void> done;
    };
    auto answers = std::make_shared<Answers>();
    std::future<void> done = answers->done.get_future();
    // Detached because joining a blocked thread would hang the test. The lambda copies the shared
    // pointer and the id, so both stay valid after the test returns.
    std::thread([answers, id] {
        QZSetBlackoutSticky(true, id);
        answers->blackoutOn = QZBlackoutSticky(id);
        answers->boundaryOn = QZBoundarySticky(id, answers->type);
        QZSetStickyBoundary(id, "movie");
        // Comes last, so that the answers are complete and visible to the test thread once the
        // future is ready.
        answers->done.set_value();
    }).detach();
    // On a timeout the test returns without reading the answers, since the thread may still write
    // to them.
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "a marker call blocks on the FIFO";
        unlink(blackout.c_str());
        unlink(boundary.c_str());
        return;
    }
    bool const blackoutOn = answers->blackoutOn;
    bool const boundaryOn = answers->boundaryOn;
    std::string const type = answers->type;
    EXPECT_FALSE(blackoutOn);
    EXPECT_TRUE(boundaryOn);
    EXPECT_EQ(type, "none");
    EXPECT_TRUE(capture.logged("Failed to touch blackout sticky file"));
    EXPECT_TRUE(capture.logged("Failed to touch boundary sticky file"));
    EXPECT_TRUE(capture.logged("is not a regular file"));
    // The setters must leave the FIFO in place, neither replacing it with a file nor deleting it.
    struct stat st {};
    ASSERT_EQ(lstat(boundary.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    // Clearing does remove it, so a planted FIFO does not outlast the next reset of its marker.
    QZSetBlackoutSticky(false, id);
    QZSetStickyBoundary(id, "");
    EXPECT_FALSE(sticky_test_exists(blackout));
    EXPECT_FALSE(sticky_test_exists(boundary));
}

TEST(StickyMarkerTest, UnsetIdIsAnError) {
    quarlo_test::LogCapture capture;
    // Each pass makes one call. Reaching the ADD_FAILURE after it means that the call did not
    // throw.
    for (int which = 0; which < 3; ++which) {
        try {
            if (which == 0) QZSetBlackoutSticky(true, "__unset__");
            if (which == 1) QZBlackoutSticky("__unset__");
            if (which == 2) QZSetStickyBoundary("__unset__", "movie");
            ADD_FAILURE() << "no error from call " << which;
        } catch (Error* e) {
            // All three calls give the same text, including the boundary one, although it speaks
            // of blackout methods.
            EXPECT_STREQ(e->what(), "'draloxID' must be set before start_blackout* methods");
            // The error is thrown as a pointer, so whoever catches it has to delete it.
            delete e;
        }
    }
}
