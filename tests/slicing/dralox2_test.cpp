#include "slicing/dralox2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "dralox2_test_support.h"
#include "support/test_support.h"

using namespace slicetest;

namespace {

constexpr int64_t kWindow = 196608;  // 4 s at 48 kHz in 6144-tick blocks

// Keeps everything the component passes on.
class Probe : public Dralox2 {
public:
    ~Probe() override {
        for (GraphMessage* m : out) m->Decref();
    }
    void Put(GraphMessage* m) override { out.push_back(m); }
    std::vector<GraphMessage*> out;
};

struct Window {
    APTimeMarker const* marker = nullptr;
    std::vector<GraphMessage*> members;  // messages that came in (they have an id)
    std::vector<GraphMessage*> padding;  // copies made for the window
};

std::string id_of(GraphMessage const* m) { return m->GetMeta().get("id", "").asString(); }

// The windows in the order their first message was passed on.
std::vector<Window> windows_of(std::vector<GraphMessage*> const& out) {
    std::vector<Window> ws;
    for (GraphMessage* m : out) {
        if (!m->tm) continue;
        auto it = std::find_if(ws.begin(), ws.end(), [&](Window const& w) { return w.marker == m->tm.get(); });
        if (it == ws.end()) it = ws.insert(ws.end(), Window{m->tm.get(), {}, {}});
        (id_of(m).empty() ? it->padding : it->members).push_back(m);
    }
    return ws;
}

std::vector<int64_t> pts_list(std::vector<GraphMessage*> const& ms) {
    std::vector<int64_t> r;
    for (GraphMessage* m : ms) r.push_back(m->frame->pts);
    return r;
}

std::vector<int64_t> audio_range(int64_t from, int64_t to) {
    std::vector<int64_t> r;
    for (int64_t p = from; p < to; p += 1024) r.push_back(p);
    return r;
}

std::string describe(Window const& w) {
    return "[" + std::to_string(w.marker->start) + "," + std::to_string(w.marker->end) + ") #" +
           std::to_string(w.marker->sliceNumber) + " vusk " + std::to_string(w.marker->offset);
}

std::vector<std::string> describe(std::vector<Window> const& ws) {
    std::vector<std::string> r;
    for (auto const& w : ws) r.push_back(describe(w));
    return r;
}

GraphMessage const* find_id(std::vector<GraphMessage*> const& out, std::string const& id) {
    for (GraphMessage* m : out) {
        if (id_of(m) == id) return m;
    }
    return nullptr;
}

std::vector<GraphMessage*> flushes_of(std::vector<GraphMessage*> const& out) {
    std::vector<GraphMessage*> r;
    for (GraphMessage* m : out) {
        if (m->flush) r.push_back(m);
    }
    return r;
}

class Dralox2Test : public quarlo_test::LogCaptureTest {
public:
    // The message passed on right after the last one of window w.
    GraphMessage* message_after(Window const& w) const {
        auto const& out = probe->out;
        auto last = std::find_if(out.rbegin(), out.rend(), [&](GraphMessage* m) { return m->tm.get() == w.marker; });
        if (last == out.rend() || last == out.rbegin()) return nullptr;
        return *(last - 1);
    }

protected:
    Dralox2Test() : LogCaptureTest(1) {}
    void TearDown() override {
        delete probe;
        probe = nullptr;
        __sliceDurApprox__ = 4;
        // Every message, copies included, is released once the component is gone.
        EXPECT_EQ(0u, live_frames());
        LogCaptureTest::TearDown();
    }

    void feed(GraphMessage* m) { probe->SyncedGraphMessageReady(m); }
    GraphMessage* feed(GraphMessage* m, std::string const& flags) {
        set_flags(m, flags);
        feed(m);
        return m;
    }
    // Audio frames of 1024 ticks from `from` up to `to`.
    void feed_audio(int64_t from, int64_t to) {
        for (int64_t p = from; p < to; p += 1024) feed(audio(p));
    }
    // Audio and 30 fps video from `from` up to `to`, in time order (audio
    // first at equal times). As the break scheduler does, the flags of
    // flagsAt go on the first message at or after their time.
    void feed_av(int64_t from, int64_t to, std::map<int64_t, std::string> flagsAt = {}) {
        std::vector<std::pair<int64_t, int>> ms;
        for (int64_t a = from; a < to; a += 1024) ms.emplace_back(a, 0);
        for (int64_t v = (from + 1599) / 1600 * 1600; v < to; v += 1600) ms.emplace_back(v, 1);
        std::sort(ms.begin(), ms.end());
        for (auto const& [pts, kind] : ms) {
            GraphMessage* m = kind == 0 ? audio(pts) : video(pts);
            auto const due = flagsAt.begin();
            if (due != flagsAt.end() && due->first <= pts) {
                set_flags(m, due->second);
                flagsAt.erase(due);
            }
            feed(m);
        }
    }
    void end() { probe->Cleanup(); }

    // Checks that hold for every run: padding is flagless audio without
    // meta, members lie inside their window (captions carried over from the
    // window before may start earlier), every id came once per window.
    void check_windows(std::vector<Window> const& ws) {
        for (auto const& w : ws) {
            for (GraphMessage* p : w.padding) {
                // A picture made for a window without one: at its start.
                if (p->made) {
                    EXPECT_TRUE(p->IsVideo()) << describe(w);
                    EXPECT_EQ(w.marker->start, p->frame->pts) << describe(w);
                    continue;
                }
                EXPECT_TRUE(p->IsAudio()) << describe(w);
                EXPECT_EQ("----", flags_of(p)) << describe(w) << " padding at " << p->frame->pts;
                Json::Value meta = p->GetMeta();
                EXPECT_TRUE(meta.empty()) << describe(w) << " padding at " << p->frame->pts;
            }
            for (GraphMessage* m : w.members) {
                bool const carried = m->IsCaption() && m->frame->pts < w.marker->start;
                EXPECT_TRUE(carried || (m->frame->pts >= w.marker->start && m->frame->pts < w.marker->end))
                    << describe(w) << " member " << id_of(m);
            }
        }
    }

    Probe* probe = new Probe();
};

}  // namespace

TEST(Dralox2SliceLength, WholeBlocksOfTheNominalDuration) {
    struct Case {
        int seconds;
        int rate;
        int64_t samples;
    };
    Case const cases[] = {{4, 48000, 196608}, {4, 44100, 178176}, {4, 32000, 129024}, {6, 48000, 288768},
                          {1, 8000, 12288},   {4, 96000, 387072}};
    for (auto const& c : cases) {
        __sliceDurApprox__ = c.seconds;
        EXPECT_EQ(c.samples, SamplesPerFullSlice(c.rate)) << c.seconds << " s at " << c.rate;
        EXPECT_EQ(0, SamplesPerFullSlice(c.rate) % 6144);
    }
    __sliceDurApprox__ = 4;
}

TEST_F(Dralox2Test, BadSliceDurationsAreRefused) {
    for (long long bad : {0LL, -4LL, 1LL << 40}) {
        probe->SetInt("slice_dur_approx", bad);
        EXPECT_EQ(4, __sliceDurApprox__.load()) << bad;
    }
    EXPECT_TRUE(logged("ignoring slice_dur_approx 0"));
    probe->SetInt("slice_dur_approx", 2);
    EXPECT_EQ(2, __sliceDurApprox__.load());
}

TEST_F(Dralox2Test, BackToBackWindowsWithPaddingFromPtsZero) {
    feed_av(0, 61440);
    // The first audio has been processed: the window length is fixed now.
    probe->SetInt("slice_dur_approx", 6);
    feed_av(61440, 614400);
    end();

    auto ws = windows_of(probe->out);
    EXPECT_EQ((std::vector<std::string>{"[0,196608) #0 vusk 0", "[196608,393216) #1 vusk 0",
                                        "[393216,589824) #2 vusk 0", "[589824,614400) #3 vusk 0"}),
              describe(ws));
    check_windows(ws);
    EXPECT_EQ(288768, SamplesPerFullSlice(48000));

    // Every message came out once, in time order, in the window that holds it.
    std::vector<int64_t> all;
    for (auto const& w : ws) {
        auto p = pts_list(w.members);
        EXPECT_TRUE(std::is_sorted(p.begin(), p.end())) << describe(w);
        all.insert(all.end(), p.begin(), p.end());
    }
    EXPECT_EQ(600u + 384u, all.size());

    // Audio within 0x6000 ticks of a window's bounds is repeated in it.
    for (size_t i = 0; i < ws.size(); ++i) {
        int64_t const start = ws[i].marker->start;
        int64_t const stop = ws[i].marker->end;
        std::vector<int64_t> expected;
        if (i > 0) expected = audio_range(start - 25600, start);
        if (i + 1 < ws.size()) {
            auto post = audio_range(stop, stop + 24576);
            expected.insert(expected.end(), post.begin(), post.end());
        }
        EXPECT_EQ(expected, pts_list(ws[i].padding)) << describe(ws[i]);
    }
    // Nothing but media messages.
    EXPECT_TRUE(flushes_of(probe->out).empty());
}

TEST_F(Dralox2Test, AGapOfWholeWindowsForcesADiscontinuity) {
    feed_audio(0, 100000);
    GraphMessage* jump = feed(audio(700000), "");
    feed_audio(701024, 800000);
    end();

    EXPECT_TRUE(logged("empty slice(s), forcing discontinuity instead"));
    auto ws = windows_of(probe->out);
    ASSERT_EQ(2u, ws.size());
    EXPECT_EQ("[0,196608) #0 vusk 0", describe(ws[0]));
    EXPECT_EQ(700000, ws[1].marker->start);
    EXPECT_EQ(1, ws[1].marker->sliceNumber);
    EXPECT_EQ(jump, ws[1].members.front());
    EXPECT_EQ("D---", flags_of(jump));
    EXPECT_EQ("----", flags_of(ws[0].members.back()));
    check_windows(ws);
}

TEST_F(Dralox2Test, AGapShorterThanAWindowJustStartsTheNextOne) {
    feed_audio(0, 100000);
    GraphMessage* next = feed(audio(300000), "");
    feed_audio(301024, 400000);
    end();

    EXPECT_FALSE(logged("empty slice(s)"));
    auto ws = windows_of(probe->out);
    ASSERT_EQ(2u, ws.size());
    EXPECT_EQ("[300000,400352) #1 vusk 0", describe(ws[1]));
    EXPECT_EQ("----", flags_of(next));
}

// Media lost before a discontinuity (damaged input left out, frames dropped
// for a full queue): the window ends on its last whole frames (here the
// last picture's, 249600 + 1600), the next one
// starts at the discontinuity, and no padding crosses the gap. The window
// used to run on to the discontinuity, holding the hole (and padding from
// after it), so that the slice writer dropped it whole.
TEST_F(Dralox2Test, ADiscontinuityAfterLostMediaEndsTheWindowOnItsLastFrames) {
    feed_av(0, 250000);
    feed_av(270336, 600000, {{270336, "D"}});
    end();

    EXPECT_TRUE(logged("a gap in the media from 251200 to 270336"));
    auto ws = windows_of(probe->out);
    EXPECT_EQ((std::vector<std::string>{"[0,196608) #0 vusk 0", "[196608,251200) #1 vusk 0",
                                        "[270336,466944) #2 vusk 0", "[466944,600064) #3 vusk 0"}),
              describe(ws));
    ASSERT_EQ(4u, ws.size());
    EXPECT_EQ("D---", flags_of(ws[1].members.back()));
    for (GraphMessage* p : ws[1].padding) EXPECT_LT(p->frame->pts, 196608) << "padding from after the gap";
    EXPECT_TRUE(ws[2].padding.empty() || pts_list(ws[2].padding).front() >= 270336) << "padding from before the gap";
    size_t members = 0;
    for (auto const& w : ws) members += w.members.size();
    EXPECT_EQ(245u + 157u + (600000 - 270336 + 1023) / 1024 + (600000 - 270400 + 1599) / 1600, members)
        << "every message came out once";
    check_windows(ws);
}

// A cut moves its flags onto the last message of the window it ends.
TEST_F(Dralox2Test, CutsEndTheWindowAtTheFlaggedMessage) {
    struct Case {
        char const* name;
        char const* flags;       // on the audio message at 300032, in window #1
        char const* last;        // flags of the last member of window #1
        char const* next;        // the window that starts at 300032
        char const* cutMessage;  // flags left on the cutting message
        bool flush;
    };
    Case const cases[] = {
        {"discont", "D", "D---", "[300032,496640) #2 vusk 0", "----", false},
        {"end and start of vusk inside a running vusk", "DES", "D-E-", "[300032,496640) #0 vusk 300032", "----", false},
        {"start of vusk alone", "S", "----", "[300032,496640) #0 vusk 300032", "---S", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        delete probe;
        probe = new Probe();
        feed_audio(0, 300032);
        GraphMessage* cut = feed(audio(300032), c.flags);
        feed_audio(301056, 560000);
        long long vusk = -1;
        ASSERT_TRUE(probe->QueryInt("vuskStart", vusk));
        end();

        auto ws = windows_of(probe->out);
        ASSERT_GE(ws.size(), 3u);
        EXPECT_EQ("[196608,300032) #1 vusk 0", describe(ws[1]));
        EXPECT_EQ(c.last, flags_of(ws[1].members.back()));
        EXPECT_EQ(c.next, describe(ws[2]));
        EXPECT_EQ(ws[2].marker->offset, vusk);
        EXPECT_EQ(cut, ws[2].members.front());
        EXPECT_EQ(c.cutMessage, flags_of(cut));
        EXPECT_EQ(c.flush, !flushes_of(probe->out).empty());
        for (GraphMessage* m : probe->out) {
            if (m == cut) continue;
            EXPECT_EQ('-', flags_of(m)[3]) << "startVusk on " << id_of(m);
        }
        check_windows(ws);
    }
}

// Blackout start (discont, blackout, endVusk) and, later, the content start
// (discont, startVusk); a discontinuity shortly after the content start
// shows that padding copies of the content start lose its flags and meta.
TEST_F(Dralox2Test, BlackoutLeavesAGapAndReportsItsLength) {
    struct Case {
        char const* name;
        int64_t blackout;
        int64_t content;
        bool flushEndsVusk;  // only in the vusk's first window
        char const* before;  // the window that the blackout ends
        char const* first;   // the window that the content start opens
        char const* second;
    };
    Case const cases[] = {
        {"in a later window", 300032, 499712, false, "[196608,300032) #1 vusk 0", "[499712,509952) #2 vusk 499712",
         "[509952,706560) #0 vusk 499712"},
        {"in the vusk's first window", 100352, 300032, true, "[0,100352) #0 vusk 0", "[300032,310272) #1 vusk 300032",
         "[310272,506880) #0 vusk 300032"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        delete probe;
        probe = new Probe();
        feed_audio(0, c.blackout);
        GraphMessage* b = audio(c.blackout);
        b->meta["ad_meta"] = "break one";
        feed(b, "DBE");
        feed_audio(c.blackout + 1024, c.content);
        GraphMessage* start = feed(audio(c.content), "DS");
        feed_audio(c.content + 1024, c.content + 10240);
        feed(audio(c.content + 10240), "D");
        feed_audio(c.content + 11264, c.content + 300000);
        end();

        auto ws = windows_of(probe->out);
        check_windows(ws);
        auto names = describe(ws);
        auto at = std::find(names.begin(), names.end(), c.before);
        ASSERT_NE(names.end(), at) << ::testing::PrintToString(names);
        size_t const i = static_cast<size_t>(at - names.begin());
        ASSERT_LT(i + 2, ws.size());
        EXPECT_EQ(c.first, names[i + 1]);
        EXPECT_EQ(c.second, names[i + 2]);

        // The slice before the blackout ends with the cut and the break's meta.
        GraphMessage* last = ws[i].members.back();
        EXPECT_EQ("D-E-", flags_of(last));
        EXPECT_EQ("break one", last->GetMeta()["ad_meta"].asString());

        // One flush, between the two slices.
        auto fl = flushes_of(probe->out);
        ASSERT_EQ(1u, fl.size());
        EXPECT_EQ(fl[0], message_after(ws[i]));
        EXPECT_EQ(c.flushEndsVusk, fl[0]->endVusk != 0);
        EXPECT_EQ(0, fl[0]->GetMeta()["actualBreakDuration"].asInt64());

        // Nothing of the blackout itself is passed on.
        for (GraphMessage* m : probe->out) {
            if (!m->frame || id_of(m).empty()) continue;
            EXPECT_FALSE(m->frame->pts > c.blackout && m->frame->pts < c.content) << id_of(m);
        }
        EXPECT_EQ(start, ws[i + 1].members.front());
        EXPECT_EQ("---S", flags_of(start));
        EXPECT_EQ(c.content - c.blackout, start->GetMeta()["actualBreakDuration"].asInt64());
    }
}

// An ad break is discont with blackout at its start and discont alone at its
// end: its own span is left out of every slice on every track, and nothing
// else is. The windows around it do not meet; their numbers do.
TEST_F(Dralox2Test, AnAdBreakLeavesOutItsOwnSpanAndNothingElse) {
    struct Case {
        char const* name;
        int64_t start;  // the break's time: the first message at or after it is flagged
        int64_t end;
        int64_t cut;     // the flagged messages' pts
        int64_t resume;
        int64_t next;  // the window after the one at resume
    };
    Case const cases[] = {
        {"flags on audio", 318464, 641024, 318464, 641024, 641024 + kWindow},
        // Off the sound's grid the window after ends between two messages
        // (the next picture is 192 ticks after that end): the next one still
        // opens where it ended, without a gap.
        {"flags on video", 319600, 633000, 320000, 633600, 633600 + kWindow},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        delete probe;
        probe = new Probe();
        feed_av(0, 1000000, {{c.start, "DB"}, {c.end, "D"}});
        end();

        auto ws = windows_of(probe->out);
        check_windows(ws);
        auto names = describe(ws);
        ASSERT_GE(ws.size(), 4u) << ::testing::PrintToString(names);
        EXPECT_EQ("[196608," + std::to_string(c.cut) + ") #1 vusk 0", names[1]);
        EXPECT_EQ("[" + std::to_string(c.resume) + "," + std::to_string(c.resume + kWindow) + ") #2 vusk 0", names[2]);
        EXPECT_EQ("D---", flags_of(ws[1].members.back()));
        EXPECT_EQ(c.resume - c.cut, ws[2].members.front()->GetMeta()["actualBreakDuration"].asInt64());
        EXPECT_EQ(c.resume, ws[2].members.front()->frame->pts);
        EXPECT_EQ(c.next, ws[3].marker->start);

        // Every audio and video message outside the break is in exactly one
        // window; none inside it is in any. (Named by track and pts: the
        // message that ends the slice before the break takes on the break's
        // meta, its id included.)
        std::map<std::string, int> placed;
        for (auto const& w : ws) {
            for (GraphMessage* m : w.members) ++placed[(m->IsAudio() ? "a" : "v") + std::to_string(m->frame->pts)];
        }
        for (int track : {kAudio, kVideo}) {
            int64_t const step = track == kAudio ? 1024 : 1600;
            for (int64_t p = 0; p < 1000000; p += step) {
                std::string const id = std::string(1, track == kAudio ? 'a' : 'v') + std::to_string(p);
                EXPECT_EQ(p >= c.cut && p < c.resume ? 0 : 1, placed[id]) << id;
            }
        }
    }
}

TEST_F(Dralox2Test, ABreakBeyond31BitsReportsItsTrueLength) {
    int64_t const blackout = 50176;
    int64_t const content = blackout + 3000000000LL;
    feed_audio(0, blackout);
    feed(audio(blackout), "DBE");
    feed_audio(blackout + 1024, blackout + 60000);
    GraphMessage* start = feed(audio(content), "DS");
    feed_audio(content + 1024, content + 60000);
    end();
    EXPECT_EQ(3000000000LL, start->GetMeta()["actualBreakDuration"].asInt64());
    auto ws = windows_of(probe->out);
    ASSERT_EQ(2u, ws.size());
    EXPECT_EQ(content, ws[1].marker->start);
    EXPECT_EQ(content, ws[1].marker->offset);
}

TEST_F(Dralox2Test, EndAndStartOfVuskInItsFirstWindowFlushes) {
    feed_audio(0, 100352);
    GraphMessage* cut = feed(audio(100352), "DES");
    feed_audio(101376, 400000);
    end();

    EXPECT_TRUE(logged("flushing dralox"));
    auto ws = windows_of(probe->out);
    check_windows(ws);
    ASSERT_GE(ws.size(), 2u);
    EXPECT_EQ("[0,100352) #0 vusk 0", describe(ws[0]));
    EXPECT_EQ("[100352,296960) #0 vusk 100352", describe(ws[1]));
    GraphMessage* last = ws[0].members.back();
    EXPECT_EQ("D-E-", flags_of(last));
    EXPECT_EQ("----", flags_of(cut));
    auto fl = flushes_of(probe->out);
    ASSERT_EQ(1u, fl.size());
    EXPECT_TRUE(fl[0]->endVusk);
    EXPECT_EQ(fl[0], message_after(ws[0]));
}

TEST_F(Dralox2Test, StartPausedUntilADiscontinuity) {
    probe->SetInt("start_pause", 1);
    feed_audio(0, 100352);
    GraphMessage* go = feed(audio(100352), "D");
    feed_audio(101376, 400000);
    end();

    auto ws = windows_of(probe->out);
    check_windows(ws);
    ASSERT_EQ(2u, ws.size());
    EXPECT_EQ("[100352,296960) #0 vusk 0", describe(ws[0]));
    EXPECT_EQ(go, ws[0].members.front());
    EXPECT_EQ("----", flags_of(go));
    EXPECT_EQ(100352, go->GetMeta()["actualBreakDuration"].asInt64());
    EXPECT_TRUE(flushes_of(probe->out).empty());
}

// A cut on the first message of the stream (an initial boundary, a blackout
// from the start) finds the first window open with nothing in it yet: no
// window may go out made of padding alone, and numbering starts at 0.
TEST_F(Dralox2Test, ACutBeforeTheFirstWindowHasAMessageLeavesNoSliceOfPadding) {
    struct Case {
        char const* name;
        int64_t first;  // pts of the first message
        std::map<int64_t, std::string> flagsAt;
        char const* window;  // the first window passed on
    };
    Case const cases[] = {
        {"discontinuity at the window start", 0, {{0, "D"}}, "[0,196608) #0 vusk 0"},
        {"discontinuity after the window start", 1024, {{1024, "D"}}, "[1024,197632) #0 vusk 0"},
        {"blackout from the start", 0, {{0, "DBE"}, {300032, "DS"}}, "[300032,496640) #0 vusk 300032"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        delete probe;
        probe = new Probe();
        feed_av(c.first, 700000, c.flagsAt);
        end();

        auto ws = windows_of(probe->out);
        check_windows(ws);
        ASSERT_FALSE(ws.empty());
        EXPECT_EQ(c.window, describe(ws[0]));
        for (auto const& w : ws) EXPECT_FALSE(w.members.empty()) << describe(w);
    }
}

TEST_F(Dralox2Test, TextCaptionsAreClippedAndCarriedOver) {
    probe->SetInt("pts_limit_start", 96000);
    std::vector<GraphMessage*> in;
    for (int64_t p = 0; p < 500000; p += 1024) in.push_back(audio(p));
    GraphMessage* early = make(kText, 90000, 20000);
    GraphMessage* cc = make(kCc, 90000, 1600);
    GraphMessage* across = make(kText, 290000, 10000);
    in.insert(in.end(), {early, cc, across});
    std::stable_sort(in.begin(), in.end(),
                     [](GraphMessage const* a, GraphMessage const* b) { return a->frame->pts < b->frame->pts; });
    for (GraphMessage* m : in) feed(m);
    end();

    EXPECT_TRUE(logged("dropping late message: a:1:0, pts(0)"));
    EXPECT_TRUE(logged("dropping late message: c:3:0, pts(90000)"));
    auto ws = windows_of(probe->out);
    check_windows(ws);
    ASSERT_GE(ws.size(), 2u);
    EXPECT_EQ("[96000,292608) #0 vusk 0", describe(ws[0]));
    // Clipped to the window start; it still ends at 110000.
    EXPECT_EQ(nullptr, find_id(probe->out, "c90000"));
    EXPECT_EQ(early, ws[0].members.front());
    EXPECT_EQ(96000, early->frame->pts);
    EXPECT_EQ(96000, early->frame->dts);
    EXPECT_EQ(14000, early->frame->dur);
    // Repeated, as a copy, at the start of the next window.
    EXPECT_NE(ws[0].members.end(), std::find(ws[0].members.begin(), ws[0].members.end(), across));
    GraphMessage* copy = ws[1].members.front();
    EXPECT_NE(across, copy);
    EXPECT_EQ("t290000", id_of(copy));
    EXPECT_EQ(290000, copy->frame->pts);
    EXPECT_EQ(10000, copy->frame->dur);
}

TEST_F(Dralox2Test, RestartResumesAtTheNextAudio) {
    feed_audio(0, 250000);
    GraphMessage* stop = ControlMessage();
    stop->endVusk = 1;
    probe->Control(stop);
    auto ws = windows_of(probe->out);
    ASSERT_EQ(2u, ws.size());
    EXPECT_EQ("[196608,250880) #1 vusk 0", describe(ws[1]));
    long long vusk = 0;
    EXPECT_FALSE(probe->QueryInt("vuskStart", vusk));
    EXPECT_EQ(stop, probe->out.back());

    GraphMessage* go = ControlMessage();
    go->startVusk = 1;
    probe->Control(go);
    feed(video(400000));
    GraphMessage* dolby = audio(400000);
    dolby->frame->flags |= AP_FRAME_DOLBY;
    feed(dolby);
    GraphMessage* first = audio(401408);
    feed(first);
    feed_audio(402432, 700000);
    ASSERT_TRUE(probe->QueryInt("vuskStart", vusk));
    EXPECT_EQ(401408, vusk);
    end();

    EXPECT_TRUE(logged("Dralox: (re)starting vusk: a:1:0, pts(401408)"));
    ws = windows_of(probe->out);
    check_windows(ws);
    ASSERT_EQ(4u, ws.size());
    EXPECT_EQ("[401408,598016) #3 vusk 401408", describe(ws[2]));
    EXPECT_EQ(first, ws[2].members.front());
    EXPECT_EQ(nullptr, find_id(probe->out, "v400000"));
}

TEST_F(Dralox2Test, AMessageWithoutAudioDescriptionFails) {
    feed_audio(0, 10240);
    GraphMessage* bad = audio(10240);
    bad->ai.reset();
    try {
        feed(bad);
        ADD_FAILURE() << "no error";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ("Invalid call to GraphMessage::GetPts", e.what());
    }
    // The destructor releases it with everything else held.
}

// Audio that runs past the end of the last window is repeated in one more
// window, which ends with it.
TEST_F(Dralox2Test, LastAudioRunningPastTheWindowOpensOneMore) {
    for (int64_t p = 0; p <= 196000; p += 1000) feed(make(kAudio, p, 1000));
    end();
    auto ws = windows_of(probe->out);
    EXPECT_EQ((std::vector<std::string>{"[0,196608) #0 vusk 0", "[196608,197000) #1 vusk 0"}), describe(ws));
    ASSERT_EQ(2u, ws.size());
    ASSERT_EQ(1u, ws[1].members.size());
    EXPECT_EQ("a196000", id_of(ws[1].members[0]));
    EXPECT_EQ("a196000", id_of(ws[0].members.back()));
    EXPECT_NE(ws[0].members.back(), ws[1].members[0]);
}

// A source that restarts its clock (an encoder restart, a looping file, a
// reconnecting camera) jumps back: every message after the jump still goes
// out, in consecutive windows, and the first one after it is a discontinuity.
TEST_F(Dralox2Test, ABackwardJumpStartsANewWindowAndLosesNothing) {
    struct Case {
        char const* name;
        int64_t before;  // old clock runs from 0 up to here
        int64_t after;   // new clock runs from 0 up to here
        bool videoFirst;
    };
    Case const cases[] = {
        {"20 s back, audio first", 1000000, 960000, false},
        {"20 s back, video first", 1000000, 960000, true},
        {"2 s back", 300000, 200000, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        delete probe;
        probe = new Probe();
        feed_av(0, c.before);
        size_t const jumpAt = probe->out.size();
        // The new clock's messages get ids of their own.
        std::vector<std::string> ids;
        std::vector<std::pair<int64_t, int>> ms;
        for (int64_t a = 0; a < c.after; a += 1024) ms.emplace_back(a, c.videoFirst ? 1 : 0);
        for (int64_t v = 0; v < c.after; v += 1600) ms.emplace_back(v, c.videoFirst ? 0 : 1);
        std::sort(ms.begin(), ms.end());
        for (auto const& [pts, kind] : ms) {
            bool const isAudio = kind == (c.videoFirst ? 1 : 0);
            GraphMessage* m = isAudio ? audio(pts) : video(pts);
            m->meta["id"] = "new " + id_of(m);
            ids.push_back(id_of(m));
            feed(m);
        }
        end();

        EXPECT_TRUE(logged("timestamps jumped back"));
        EXPECT_FALSE(logged("dropping late message"));
        auto ws = windows_of(probe->out);
        check_windows(ws);
        // Windows are numbered without a gap.
        for (size_t i = 0; i < ws.size(); ++i) EXPECT_EQ(static_cast<int64_t>(i), ws[i].marker->sliceNumber) << i;
        // Every message of the new clock came out once, in a window of its own clock.
        std::vector<std::string> seen;
        std::vector<GraphMessage*> after(probe->out.begin() + static_cast<long>(jumpAt), probe->out.end());
        for (auto const& w : windows_of(after)) {
            for (GraphMessage* m : w.members) {
                if (id_of(m).rfind("new ", 0) == 0) {
                    seen.push_back(id_of(m));
                    EXPECT_LT(w.marker->start, c.after) << describe(w);
                }
            }
        }
        std::sort(seen.begin(), seen.end());
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, seen);
        // The first window of the new clock starts at its first message,
        // which carries the discontinuity; the old clock's last window ends
        // with its last audio.
        auto first = std::find_if(ws.begin(), ws.end(), [](Window const& w) { return w.marker->start == 0 && w.marker->sliceNumber > 0; });
        ASSERT_NE(ws.end(), first);
        EXPECT_EQ('D', flags_of(first->members.front())[0]) << id_of(first->members.front());
        EXPECT_EQ(0, first->members.front()->frame->pts);
        Window const& last = *(first - 1);
        EXPECT_LE(last.marker->end, c.before + 1024) << describe(last);
        for (GraphMessage* m : last.members) EXPECT_NE(0u, id_of(m).rfind("new ", 0)) << describe(last);
        // Time since the vusk started goes on across the jump.
        EXPECT_EQ(last.marker->end - last.marker->offset, first->marker->start - first->marker->offset)
            << describe(last) << " then " << describe(*first);
    }
}

// The clock goes back during a blackout: the blackout goes on (no window
// until the content starts) and its length counts both clocks' parts.
TEST_F(Dralox2Test, ABackwardJumpInABlackoutKeepsTheBreak) {
    feed_audio(0, 300032);
    feed(audio(300032), "DBE");
    feed_audio(301056, 500000);  // the old clock's last audio ends at 500736
    feed_audio(0, 100352);
    GraphMessage* start = feed(audio(100352), "DS");
    feed_audio(101376, 400000);
    end();

    EXPECT_TRUE(logged("timestamps jumped back"));
    EXPECT_FALSE(logged("dropping late message"));
    auto ws = windows_of(probe->out);
    check_windows(ws);
    ASSERT_EQ(4u, ws.size());
    EXPECT_EQ("[196608,300032) #1 vusk 0", describe(ws[1]));
    EXPECT_EQ("[100352,296960) #2 vusk 100352", describe(ws[2]));
    EXPECT_EQ(start, ws[2].members.front());
    EXPECT_EQ("---S", flags_of(start));
    EXPECT_EQ(500736 - 300032 + 100352, start->GetMeta()["actualBreakDuration"].asInt64());
    // Nothing of the blackout is passed on, of either clock.
    for (GraphMessage* m : probe->out) {
        if (m->tm || !m->frame) continue;
        ADD_FAILURE() << "passed on outside a window: " << id_of(m);
    }
}

// A stream restarted after its end may start its clock anew: no jump.
TEST_F(Dralox2Test, ARestartWithAnEarlierClockIsNoJump) {
    feed_audio(0, 250000);
    GraphMessage* stop = ControlMessage();
    stop->endVusk = 1;
    probe->Control(stop);
    GraphMessage* go = ControlMessage();
    go->startVusk = 1;
    probe->Control(go);
    feed_audio(0, 300000);
    end();

    EXPECT_FALSE(logged("timestamps jumped back"));
    auto ws = windows_of(probe->out);
    check_windows(ws);
    ASSERT_EQ(4u, ws.size());
    EXPECT_EQ("[0,196608) #3 vusk 0", describe(ws[2]));
    EXPECT_EQ("----", flags_of(ws[2].members.front()));
}

// Audio that ends before the video: the windows after it are the pictures'
// alone, and each starts where the one before ended (the picture across the
// edge belongs to the window it starts in), so no hole is left between them
// and none is announced.
TEST_F(Dralox2Test, PicturesAfterTheAudioEndsFollowWithoutAGap) {
    feed_av(0, 300000);
    for (int64_t v = 300800; v < 500000; v += 1600) feed(video(v));
    end();

    EXPECT_FALSE(logged("empty slice(s)"));
    auto ws = windows_of(probe->out);
    ASSERT_EQ(3u, ws.size());
    EXPECT_EQ(196608, ws[1].marker->start);
    EXPECT_EQ(ws[1].marker->end, ws[2].marker->start);
    EXPECT_EQ(499200 + 1600, ws[2].marker->end);
    for (auto const& w : ws) {
        for (GraphMessage* m : w.members) EXPECT_EQ("----", flags_of(m)) << describe(w) << " " << id_of(m);
    }
    check_windows(ws);
}

// A window in which the source shows no picture (pictures that end or pause
// a window or more before the sound, or begin late) carries one made of the
// picture before it (of the first after it where none came before) at its
// start; the source's pictures keep their times and no window holds a made
// picture beside one of the source's. Pictures still encoded are not made.
TEST_F(Dralox2Test, AWindowWithoutPicturesCarriesOneMadeOfTheNearest) {
    struct Case {
        char const* what;
        std::vector<std::pair<int64_t, int64_t>> pictures;  // spans of audio with pictures; audio elsewhere
        int64_t end;                                        // of the audio
        std::vector<int64_t> made;                          // windows (by start) with a made picture
        std::vector<int64_t> from;                          // the picture each copies
        bool encoded = false;
    };
    Case const cases[] = {
        {"pictures ending early", {{0, 48000}}, 600000, {196608, 393216, 589824}, {46400, 46400, 46400}},
        {"pictures pausing for a window", {{0, 40000}, {400000, 500000}}, 500000, {196608}, {38400}},
        // The picture after the first window arrives before the window closes.
        {"pictures beginning late", {{230000, 300000}}, 300000, {0}, {230400}},
        {"encoded pictures ending early", {{0, 48000}}, 600000, {}, {}, true},
        {"pictures to the end", {{0, 600000}}, 600000, {}, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        delete probe;
        probe = new Probe();
        std::vector<std::pair<int64_t, int>> ms;
        for (int64_t a = 0; a < c.end; a += 1024) ms.emplace_back(a, 0);
        for (auto const& [from, to] : c.pictures) {
            for (int64_t v = (from + 1599) / 1600 * 1600; v < to; v += 1600) ms.emplace_back(v, 1);
        }
        std::sort(ms.begin(), ms.end());
        for (auto const& [pts, kind] : ms) {
            GraphMessage* m = kind == 0 ? audio(pts) : video(pts);
            if (kind == 1 && c.encoded) {
                m->vi = std::make_shared<APVideoCodecInfo>(*m->vi);
                m->vi->codecID = 27;
            }
            feed(m);
        }
        end();

        auto ws = windows_of(probe->out);
        check_windows(ws);
        std::vector<int64_t> made;
        std::vector<int64_t> from;
        size_t given = 0;
        for (auto const& w : ws) {
            int pictures = 0;
            for (GraphMessage* m : w.members) pictures += m->IsVideo() ? 1 : 0;
            given += static_cast<size_t>(pictures);
            for (GraphMessage* p : w.padding) {
                if (!p->made) continue;
                made.push_back(w.marker->start);
                EXPECT_EQ(0, pictures) << describe(w) << ": a made picture beside the source's";
                EXPECT_EQ("----", flags_of(p));
                EXPECT_NE(0, p->frame->flags & AP_FRAME_KEY);
                EXPECT_LE(p->frame->pts + static_cast<int64_t>(p->frame->dur), w.marker->end);
                // Its own pixels and payload: a copy, not the source's frame.
                EXPECT_EQ(std::string("payload!"), std::string(reinterpret_cast<char const*>(p->frame->data.bytes()),
                                                               p->frame->data.size()));
                auto const same = std::find_if(probe->out.begin(), probe->out.end(), [&](GraphMessage* m) {
                    return !m->made && m->IsVideo() && m->frame == p->frame;
                });
                EXPECT_EQ(same, probe->out.end());
            }
        }
        EXPECT_EQ(c.made, made);
        // Which picture each copies: the log names it.
        for (size_t i = 0; i < c.from.size() && i < made.size(); ++i) {
            if (i > 0 && c.from[i] == c.from[i - 1] && made[i] == made[i - 1] + kWindow) continue;
            EXPECT_TRUE(logged("its windows carry one made of the picture at " + std::to_string(c.from[i])))
                << made[i];
        }
        // Every picture the source gave came out once, at its own time.
        size_t want = 0;
        for (auto const& [pts, kind] : ms) want += static_cast<size_t>(kind);
        EXPECT_EQ(want, given);
    }
}
