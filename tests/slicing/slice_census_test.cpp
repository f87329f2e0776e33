// Frames counted in and out of the slicing component and the slice writer:
// across window edges, cuts, blackouts, ad pods, restarts of the vusk,
// clock jumps and the end of the stream, every frame of every track that
// is not inside a break is written in exactly one slice as a member of its
// window (audio repeated as padding outside its window aside), and the last
// slice says it is the last.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "slicing/dralox2.h"
#include "support/test_support.h"
#include "sswriter_test_support.h"

using namespace sstest;

namespace {

struct CensusSlice {
    int64_t number = 0;
    int64_t start = 0;
    int64_t end = 0;
    int endVusk = 0;
    std::map<int, std::vector<int64_t>> frames;  // by track: pts on the clock that came in
};

// One stretch of media on one clock: audio frames of audioDur, 30 fps video
// and CEA-608, a one-second text cue every second.
struct CensusSegment {
    int64_t from;
    int64_t to;
};

struct CensusCase {
    char const* name;
    std::vector<CensusSegment> segments;
    std::map<int64_t, std::string> flagsAt;  // on the first message at or after the time
    std::vector<std::pair<int64_t, int64_t>> breaks;  // [from, to): nothing of it is written
    int64_t audioDur = 1024;
};

std::string census_text(std::vector<CensusSlice> const& ss) {
    std::string r;
    for (auto const& s : ss) {
        r += "#" + std::to_string(s.number) + " [" + std::to_string(s.start) + "," + std::to_string(s.end) + ")" +
             (s.endVusk ? " E" : "");
        for (auto const& [track, pts] : s.frames) r += " t" + std::to_string(track) + ":" + std::to_string(pts.size());
        r += "\n";
    }
    return r;
}

// Checks the census and returns the slices written, in order.
std::vector<CensusSlice> census_check(CensusCase const& c) {
    SCOPED_TRACE(c.name);
    Tracks t;
    std::map<int, std::vector<int64_t>> in;
    std::vector<CensusSlice> out;
    {
        WriterProbe writer;
        {
            IntoWriter slicer(writer);
            auto flagsAt = c.flagsAt;
            for (auto const& seg : c.segments) {
                std::vector<std::pair<int64_t, int>> ms;
                for (int64_t a = seg.from; a < seg.to; a += c.audioDur) ms.emplace_back(a, kAudio);
                for (int64_t v = seg.from; v < seg.to; v += 1600) {
                    ms.emplace_back(v, kVideo);
                    ms.emplace_back(v, kCc);
                }
                for (int64_t x = seg.from + 100; x < seg.to; x += 48000) ms.emplace_back(x, kText);
                // In time order; at equal times captions, then audio, then video.
                std::sort(ms.begin(), ms.end(), [](auto const& a, auto const& b) {
                    return a.first != b.first ? a.first < b.first : a.second > b.second;
                });
                for (auto const& [pts, track] : ms) {
                    int64_t const dur = track == kAudio ? c.audioDur : track == kText ? 24000 : 1600;
                    GraphMessage* m =
                        msg(t, track, pts, dur, nullptr, track == kCc ? std::string("\xfc\x94\x20", 3) : "payload!");
                    auto const due = flagsAt.begin();
                    if (due != flagsAt.end() && due->first <= pts) {
                        slicetest::set_flags(m, due->second);
                        flagsAt.erase(due);
                    }
                    in[track].push_back(pts);
                    slicer.SyncedGraphMessageReady(m);
                }
            }
            slicer.SyncCleanup();
            writer.Cleanup();
        }
        for (GraphMessage* s : writer.slices()) {
            CensusSlice cs{s->tm->sliceNumber, s->tm->start, s->tm->end, s->endVusk, {}};
            for (auto const& r : records_of(bytes_of(s))) {
                if (auto* f = dynamic_cast<APFrame*>(r.get())) cs.frames[f->mediaIndex].push_back(f->pts + s->tm->offset);
            }
            out.push_back(cs);
        }
    }
    std::string const text = census_text(out);
    if (out.empty()) {
        ADD_FAILURE() << "no slice written";
        return out;
    }
    EXPECT_EQ(1, out.back().endVusk) << text;

    // Without a new vusk the slices go out in the order of their windows,
    // numbered from 0 without a gap.
    bool const oneVusk =
        std::none_of(c.flagsAt.begin(), c.flagsAt.end(), [](auto const& f) { return f.second.find('S') != std::string::npos; });
    for (size_t i = 0; oneVusk && i < out.size(); ++i) EXPECT_EQ(static_cast<int64_t>(i), out[i].number) << text;

    for (auto const& [track, sent] : in) {
        std::map<int64_t, int> seen;
        for (auto const& s : out) {
            // A window has members of its own, not only padding.
            auto it = s.frames.find(track);
            if (it == s.frames.end()) continue;
            for (int64_t p : it->second) {
                if (track == kAudio && (p < s.start || p >= s.end)) continue;  // padding
                if (track == kText && p < s.start) continue;  // a cue carried over from the window before
                ++seen[p];
            }
        }
        std::string wrong;
        for (int64_t p : sent) {
            bool const inBreak = std::any_of(c.breaks.begin(), c.breaks.end(),
                                             [p](auto const& b) { return p >= b.first && p < b.second; });
            int const n = seen.count(p) != 0 ? seen[p] : 0;
            if (n != (inBreak ? 0 : 1) && wrong.size() < 300) {
                wrong += " " + std::to_string(p) + " x" + std::to_string(n);
            }
        }
        EXPECT_EQ("", wrong) << "track " << track << "\n" << text;
    }
    for (auto const& s : out) {
        bool member = false;
        for (auto const& [track, pts] : s.frames) {
            for (int64_t p : pts) member = member || (p >= s.start && p < s.end);
        }
        EXPECT_TRUE(member) << "a slice of padding alone\n" << text;
    }
    return out;
}

TEST(SliceCensus, EveryFrameOutsideTheBreaksIsWrittenOnce) {
    quarlo_test::LogCapture quiet(3);
    int64_t const days = 48000LL * 86400 * 3;
    CensusCase const cases[] = {
        {"windows back to back", {{0, 1000000}}, {}, {}},
        {"audio frames that do not divide the window", {{0, 1000000}}, {}, {}, 960},
        {"audio frames of 1152", {{0, 1000000}, }, {{500000, "D"}}, {}, 1152},
        {"one message past a window", {{0, 196609}}, {}, {}},
        {"ends on a window edge", {{0, 196608}}, {}, {}},
        {"shorter than a window", {{0, 1000}}, {}, {}},
        {"three days in", {{days, days + 1000000}}, {}, {}},
        {"discontinuity", {{0, 1000000}}, {{500000, "D"}}, {}},
        {"discontinuity on a window edge", {{0, 1000000}}, {{196608, "D"}}, {}},
        {"discontinuity on the first message", {{0, 1000000}}, {{0, "D"}}, {}},
        {"two discontinuities close together", {{0, 1000000}}, {{500000, "D"}, {500100, "D"}}, {}},
        {"discontinuity near the end", {{0, 1000000}}, {{990000, "D"}}, {}},
        {"new vusk", {{0, 1000000}}, {{500000, "DES"}}, {}},
        {"new vusk in the first window", {{0, 1000000}}, {{1024, "DES"}}, {}},
        {"new vusk near the end", {{0, 1000000}}, {{990000, "DES"}}, {}},
        {"blackout", {{0, 1000000}}, {{300000, "DBE"}, {600000, "DS"}}, {{300000, 600000}}},
        {"blackout on window edges", {{0, 1000000}}, {{196608, "DBE"}, {393216, "DS"}}, {{196608, 393216}}},
        {"blackout from the first message", {{0, 1000000}}, {{0, "DBE"}, {393216, "DS"}}, {{0, 393216}}},
        {"blackout to the end", {{0, 1000000}}, {{990000, "DBE"}}, {{990000, 1000000}}},
        {"blackouts in a row",
         {{0, 1000000}},
         {{500000, "DBE"}, {520000, "DS"}, {530000, "DBE"}, {600000, "DS"}},
         {{500000, 520000}, {530000, 600000}}},
        {"ad pod", {{0, 1000000}}, {{300000, "DB"}, {500000, "D"}}, {{300000, 500000}}},
        {"ad pod from the first message", {{0, 1000000}}, {{0, "DB"}, {500000, "D"}}, {{0, 500000}}},
        {"ad pod on window edges", {{0, 1000000}}, {{196608, "DB"}, {393216, "D"}}, {{196608, 393216}}},
        {"blackout inside an ad pod",
         {{0, 1000000}},
         {{300000, "DB"}, {310000, "DBE"}, {500000, "DS"}},
         {{300000, 500000}}},
        {"clock back", {{0, 500000}, {37, 600037}}, {}, {}},
        {"clock back on a window edge", {{0, 393216}, {37, 600037}}, {}, {}},
        {"clock back just after a window began", {{0, 196700}, {37, 600037}}, {}, {}},
        {"clock back less than the delay", {{0, 393216}, {392037, 600037}}, {}, {}},
        {"clock forward by windows", {{0, 500000}, {1500000, 2000000}}, {}, {}},
        // The last audio reaches the window's end; nothing comes for exactly
        // one window after it.
        {"clock forward by one window at a window edge", {{0, 393216}, {589824, 1000000}}, {}, {}},
        {"clock forward in the first window", {{0, 10000}, {5000000, 5500000}}, {}, {}},
    };
    for (auto const& c : cases) census_check(c);
    EXPECT_EQ(0u, slicetest::live_frames());
}

// A cut at a picture's time, between two audio blocks: the windows after it
// follow one another without a gap (each begins where the one before ended)
// up to the next cut or break, and still hold every frame once.
TEST(SliceCensus, WindowsAfterACutBetweenAudioBlocksFollowWithoutAGap) {
    quarlo_test::LogCapture quiet(3);
    // Pictures at 500800 and 601600; audio blocks at 500736 and 601088.
    CensusCase const cases[] = {
        {"discontinuity at a picture", {{0, 1400000}}, {{500737, "D"}}, {}},
        {"ad pod from a picture to a picture", {{0, 1400000}}, {{500737, "DB"}, {601089, "D"}}, {{500800, 601600}}},
        {"blackout ending at a picture", {{0, 1400000}}, {{300000, "DBE"}, {601089, "DS"}}, {{300000, 601600}}},
        {"audio frames of 960", {{0, 1400000}}, {}, {}, 960},
    };
    for (auto const& c : cases) {
        auto const out = census_check(c);
        SCOPED_TRACE(c.name);
        std::string const text = census_text(out);
        // The gap that a break leaves aside, the windows meet.
        for (size_t i = 1; i < out.size(); ++i) {
            bool const acrossBreak = std::any_of(c.breaks.begin(), c.breaks.end(), [&](auto const& b) {
                return out[i - 1].end < b.second && out[i].start > b.first;
            });
            if (!acrossBreak) {
                EXPECT_EQ(out[i - 1].end, out[i].start) << text;
            }
        }
    }
    EXPECT_EQ(0u, slicetest::live_frames());
}

}  // namespace

namespace {

// A stop of the vusk (a control message with discont and endVusk, as a
// change of the failover mode sends) right after a window began: the last
// window holds audio alone, so no video of a later window finishes the one
// before it. Every window of the vusk goes out at the stop, the last one
// flagged as the end.
TEST(SliceCensus, AStopWritesEveryWindowOfTheVuskAndFlagsTheLast) {
    quarlo_test::LogCapture quiet(3);
    struct Case {
        char const* name;
        int64_t end;       // the stream stops here
        int64_t audioDur;  // audio frame length
    };
    Case const cases[] = {
        {"the last window begins with audio", 196609, 1024},
        {"the last audio runs past the window", 196400, 960},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Tracks t;
        WriterProbe writer;
        {
            IntoWriter slicer(writer);
            std::vector<std::pair<int64_t, int>> ms;
            for (int64_t a = 0; a < c.end; a += c.audioDur) ms.emplace_back(a, kAudio);
            for (int64_t v = 0; v < c.end; v += 1600) ms.emplace_back(v, kVideo);
            std::sort(ms.begin(), ms.end(), [](auto const& a, auto const& b) {
                return a.first != b.first ? a.first < b.first : a.second > b.second;
            });
            for (auto const& [pts, track] : ms) {
                slicer.SyncedGraphMessageReady(msg(t, track, pts, track == kAudio ? c.audioDur : 1600, nullptr));
            }
            GraphMessage* stop = ControlMessage();
            stop->discont = 1;
            stop->endVusk = 1;
            slicer.Control(stop);

            auto slices = writer.slices();
            EXPECT_EQ(2u, slices.size());
            if (slices.size() == 2) {
                EXPECT_EQ(0, slices[0]->tm->sliceNumber);
                EXPECT_EQ(1, slices[1]->tm->sliceNumber);
                EXPECT_EQ(0, slices[0]->endVusk);
                EXPECT_EQ(1, slices[1]->endVusk);
            }
            // The stop came after the slices.
            EXPECT_TRUE(writer.out.back()->control);
        }
    }
    EXPECT_EQ(0u, slicetest::live_frames());
}

}  // namespace

#include "timedbreak_test_support.h"

namespace {

// Ad pods asked for by pts between frames, through the break scheduler,
// the slicing component and the writer: the slice before a pod ends at the
// first message at or after the asked start, the one after it begins at the
// first message at or after the asked end, no frame in between is written
// and every frame outside is written once, whole, inside its window.
TEST(SliceCensus, AnAdPodCutsAtTheFirstFrameOfItsAskedTimes) {
    quarlo_test::LogCapture quiet(3);
    struct Case {
        char const* name;
        int64_t start;         // asked pod start
        int64_t end;           // asked pod end
        int64_t cut;           // the first message at or after start
        int64_t resume;        // the first message at or after end
        int64_t duration;      // a pod of known length (ticks), or -1: ended by a pod end
    };
    Case const cases[] = {
        {"pod start and end between frames", 300000, 500000, 300032, 500736, -1},
        {"pod on frame times", 299008, 499200, 299008, 499200, -1},
        {"pod of known length", 300000, 500000, 300032, 500736, 200000},
        // Pictures between two audio blocks: the windows after the pod
        // still follow one another without a gap.
        {"pod on picture times", 300800, 500800, 300800, 500800, -1},
        {"pod of known length from a picture", 300800, 500800, 300800, 500800, 200000},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        tbtest::Rig rig(Json::Value::null);
        if (c.duration < 0) {
            rig.tb->AddTimedBreak(c.start, BT_POD_START, -1, Json::Value());
            rig.tb->AddTimedBreak(c.end, BT_POD_END, -1, Json::Value());
        } else {
            rig.tb->AddTimedBreak(c.start, BT_REPLACE_POD, c.duration, Json::Value());
        }
        std::vector<std::pair<int64_t, int>> ms;
        for (int64_t a = 0; a < 800000; a += 1024) ms.emplace_back(a, kAudio);
        for (int64_t v = 0; v < 800000; v += 1600) ms.emplace_back(v, kVideo);
        std::sort(ms.begin(), ms.end(), [](auto const& a, auto const& b) {
            return a.first != b.first ? a.first < b.first : a.second > b.second;
        });
        Tracks t;
        for (auto const& [pts, track] : ms) {
            GraphMessage* m = tbtest::Rig::message(track, pts);
            if (track == kVideo) {
                m->vi = t.vi;  // encoded, as the writer takes it
                m->frame->flags = AP_FRAME_KEY;
            }
            rig.feed(m);
        }

        std::vector<GraphMessage*> slices;
        WriterProbe writer;
        {
            IntoWriter slicer(writer);
            for (GraphMessage* m : rig.tb->out) {
                m->Incref();
                if (m->control) {
                    writer.Control(m);
                } else {
                    slicer.SyncedGraphMessageReady(m);
                }
            }
            slicer.SyncCleanup();
            writer.Cleanup();
        }
        std::string text;
        std::map<int, std::map<int64_t, int>> seen;
        for (GraphMessage* s : writer.slices()) {
            text += "[" + std::to_string(s->tm->start) + "," + std::to_string(s->tm->end) + ")" + (s->discont ? " D" : "") + "\n";
            for (auto const& r : records_of(bytes_of(s))) {
                auto* f = dynamic_cast<APFrame*>(r.get());
                if (f == nullptr) continue;
                int64_t const p = f->pts + s->tm->offset;
                if (p < s->tm->start || p >= s->tm->end) continue;  // padding
                ++seen[f->mediaIndex][p];
            }
        }
        bool endsAtCut = false;
        bool beginsAtResume = false;
        for (GraphMessage* s : writer.slices()) {
            endsAtCut = endsAtCut || (s->tm->end == c.cut && s->discont);
            beginsAtResume = beginsAtResume || s->tm->start == c.resume;
        }
        EXPECT_TRUE(endsAtCut) << text;
        EXPECT_TRUE(beginsAtResume) << text;
        auto const written = writer.slices();
        for (size_t i = 1; i < written.size(); ++i) {
            if (written[i]->tm->start > c.resume) {
                EXPECT_EQ(written[i - 1]->tm->end, written[i]->tm->start) << text;
            }
        }
        std::string wrong;
        for (auto const& [pts, track] : ms) {
            int const expected = pts >= c.cut && pts < c.resume ? 0 : 1;
            int const n = seen[track].count(pts) != 0 ? seen[track][pts] : 0;
            if (n != expected && wrong.size() < 300) wrong += " " + std::to_string(track) + "@" + std::to_string(pts);
        }
        EXPECT_EQ("", wrong) << text;
    }
    EXPECT_EQ(0u, slicetest::live_frames());
}

}  // namespace

namespace {

// The writer drops a malformed slice (audio with a gap) when asked to; when
// that slice is the last of its vusk, the end of the vusk still reaches the
// delivery before anything of the next vusk, or the delivery would put the
// next vusk's slices into the one that ended and never end it.
TEST(SliceCensus, ADroppedMalformedSliceStillEndsItsVusk) {
    quarlo_test::LogCapture quiet(3);
    struct Case {
        char const* name;
        int64_t flagsAt;    // "DES" on the first message at or after it, or -1
        int64_t end;        // the stream ends here
        bool stop;          // the stream ends with a stop (discont and endVusk)
        int64_t gapFrom;    // no audio in [gapFrom, gapFrom + 20000)
    };
    Case const cases[] = {
        {"a new vusk after a malformed slice", 500000, 1000000, false, 420000},
        {"a stop after a malformed slice", -1, 500000, true, 420000},
        {"the end of the stream after a malformed slice", -1, 500000, false, 420000},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Tracks t;
        WriterProbe writer;
        writer.SetInt("DropMalformedSlices", 1);
        {
            IntoWriter slicer(writer);
            std::vector<std::pair<int64_t, int>> ms;
            for (int64_t a = 0; a < c.end; a += 1024) {
                if (a < c.gapFrom || a >= c.gapFrom + 20000) ms.emplace_back(a, kAudio);
            }
            for (int64_t v = 0; v < c.end; v += 1600) ms.emplace_back(v, kVideo);
            std::sort(ms.begin(), ms.end(), [](auto const& a, auto const& b) {
                return a.first != b.first ? a.first < b.first : a.second > b.second;
            });
            bool flagged = c.flagsAt < 0;
            for (auto const& [pts, track] : ms) {
                GraphMessage* m = msg(t, track, pts, track == kAudio ? 1024 : 1600, nullptr);
                if (!flagged && pts >= c.flagsAt) {
                    slicetest::set_flags(m, "DES");
                    flagged = true;
                }
                slicer.SyncedGraphMessageReady(m);
            }
            if (c.stop) {
                GraphMessage* stop = ControlMessage();
                stop->discont = 1;
                stop->endVusk = 1;
                slicer.Control(stop);
            } else {
                slicer.SyncCleanup();
                writer.Cleanup();
            }
        }
        // What the delivery is given, in order: slices with their window and
        // end flag, flushes with theirs.
        std::string text;
        bool endSeen = false;
        bool gapWritten = false;
        for (GraphMessage* m : writer.out) {
            if (m->slice) {
                text += "[" + std::to_string(m->tm->start) + "," + std::to_string(m->tm->end) + ")" +
                        (m->endVusk ? " E" : "") + (m->startVusk ? " S" : "") + "\n";
                gapWritten = gapWritten || (m->tm->start <= c.gapFrom && c.gapFrom < m->tm->end);
                // A slice of the next vusk comes only after the end of the last one.
                if (c.flagsAt >= 0 && m->tm->start >= c.flagsAt) {
                    EXPECT_TRUE(endSeen) << text;
                }
                endSeen = endSeen || m->endVusk;
            } else if (m->flush) {
                text += std::string("flush") + (m->endVusk ? " E" : "") + "\n";
                endSeen = endSeen || m->endVusk;
            } else if (m->control) {
                text += "control\n";
            }
        }
        EXPECT_FALSE(gapWritten) << text;
        EXPECT_TRUE(endSeen) << text;
    }
    EXPECT_EQ(0u, slicetest::live_frames());
}

}  // namespace
