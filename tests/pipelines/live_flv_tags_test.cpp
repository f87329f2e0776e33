// The tag check of a pushed FLV stream on streams built here: clean ones
// pass whole in any pieces, damaged bytes cost only the tags they touch
// (and the pictures that need a lost one), and what is no FLV stream fails
// at once.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "pipelines/live_flv_tags.h"

namespace {

using FlvBytes = std::vector<uint8_t>;

// One tag of a stream built here: where it starts and what it is.
struct FlvTagInfo {
    size_t at = 0;
    size_t size = 0;  // header, body and trailer
    int type = 0;
    bool key = false;  // a video key frame
};

void flvtags_put_be(FlvBytes& out, uint32_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// An FLV header, then 40 ms steps of an AAC tag and an H.264 tag (a key
// frame every 25th), bodies of varied sizes; trailer is what each tag's
// trailing size holds given its body size.
FlvBytes flvtags_stream(int steps, std::vector<FlvTagInfo>* tags, uint32_t (*trailer)(uint32_t) = nullptr) {
    FlvBytes out = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9};
    flvtags_put_be(out, 0, 4);
    std::mt19937 random(7);
    auto tag = [&](int type, uint32_t ms, FlvBytes const& body, bool key) {
        if (tags != nullptr) tags->push_back({out.size(), 11 + body.size() + 4, type, key});
        out.push_back(static_cast<uint8_t>(type));
        flvtags_put_be(out, static_cast<uint32_t>(body.size()), 3);
        flvtags_put_be(out, ms & 0xFFFFFF, 3);
        out.push_back(static_cast<uint8_t>(ms >> 24));
        flvtags_put_be(out, 0, 3);
        out.insert(out.end(), body.begin(), body.end());
        uint32_t const size = static_cast<uint32_t>(body.size());
        flvtags_put_be(out, trailer != nullptr ? trailer(size) : size + 11, 4);
    };
    for (int i = 0; i < steps; ++i) {
        FlvBytes audio = {0xAF, 0x01};
        audio.resize(2 + 100 + random() % 300, 0x21);
        tag(8, static_cast<uint32_t>(i * 40), audio, false);
        bool const key = i % 25 == 0;
        FlvBytes video = {static_cast<uint8_t>(key ? 0x17 : 0x27), 0x01, 0, 0, 0};
        video.resize(5 + (key ? 4000 : 300 + random() % 1500));
        for (size_t k = 5; k < video.size(); ++k) video[k] = static_cast<uint8_t>(random());
        tag(9, static_cast<uint32_t>(i * 40), video, key);
    }
    return out;
}

// Everything the checker lets out, the input given in pieces of the sizes
// drawn from 1 to most.
FlvBytes flvtags_run(quarlo::FLVTagChecker& checker, FlvBytes const& in, size_t most) {
    std::mt19937 random(11);
    FlvBytes out;
    uint8_t buf[5000];
    auto drain = [&] {
        while (size_t const n = checker.take(buf, 1 + random() % sizeof buf)) out.insert(out.end(), buf, buf + n);
    };
    for (size_t at = 0; at < in.size();) {
        size_t const n = std::min(in.size() - at, 1 + random() % most);
        checker.push(in.data() + at, n);
        at += n;
        drain();
    }
    checker.end();
    drain();
    return out;
}

FlvBytes flvtags_cut(FlvBytes const& in, size_t from, size_t to) { return FlvBytes(in.begin() + from, in.begin() + to); }

FlvBytes flvtags_random(size_t n) {
    std::mt19937 random(96);
    FlvBytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(random());
    return out;
}

TEST(FLVTagChecker, CleanStreamsPassWholeInAnyPieces) {
    std::vector<FlvTagInfo> tags;
    FlvBytes const stream = flvtags_stream(100, &tags);
    // Writers differ in the trailing size; FFmpeg takes these as well.
    FlvBytes const plus10 = flvtags_stream(10, nullptr, [](uint32_t s) { return s + 10; });
    FlvBytes const bare = flvtags_stream(10, nullptr, [](uint32_t s) { return s; });
    for (FlvBytes const* in : {&stream, &plus10, &bare}) {
        for (size_t most : {size_t{1}, size_t{7}, size_t{32768}}) {
            SCOPED_TRACE(most);
            quarlo::FLVTagChecker checker;
            EXPECT_TRUE(flvtags_run(checker, *in, most) == *in);
            EXPECT_FALSE(checker.failed());
            EXPECT_TRUE(checker.gaps().empty());
        }
    }
}

// Damaged bytes: what comes out is the stream without the damage and the
// tag it hit (the pictures after it go to their decoder, which names those
// it cannot decode); one gap says where and how much was left out.
TEST(FLVTagChecker, DamageCostsTheTagsItTouches) {
    std::vector<FlvTagInfo> tags;
    FlvBytes const stream = flvtags_stream(100, &tags);
    FlvBytes const garbage = flvtags_random(50 * 1024);
    // Tag 61 is the video of step 30; the next key frame is step 50's
    // (tag 101).
    FlvTagInfo const& hit = tags[61];
    struct Case {
        char const* name;
        size_t at;          // where the garbage goes in
        bool replaces;      // the garbage takes the place of as many bytes
        size_t firstLost;   // tags lost: from this one ...
        size_t lastLost;    // ... to this one (inclusive)
    };
    std::vector<Case> const cases = {
        {"inside a video tag", hit.at + hit.size / 2, false, 61, 61},
        {"between two tags", hit.at, false, 0, 0},
        {"in place of the bytes", hit.at + 100, true, 0, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        FlvBytes in = flvtags_cut(stream, 0, c.at);
        in.insert(in.end(), garbage.begin(), garbage.end());
        size_t const resume = c.replaces ? c.at + garbage.size() : c.at;
        in.insert(in.end(), stream.begin() + static_cast<std::ptrdiff_t>(resume), stream.end());
        // The tags the garbage hit or replaced.
        std::vector<bool> lost(tags.size(), false);
        for (size_t i = 0; i < tags.size(); ++i) {
            bool const overlaps = tags[i].at < resume && tags[i].at + tags[i].size > c.at;
            lost[i] = (c.replaces && overlaps) || (c.firstLost != 0 && i >= c.firstLost && i <= c.lastLost);
        }
        FlvBytes expected = flvtags_cut(stream, 0, tags[0].at);
        for (size_t i = 0; i < tags.size(); ++i) {
            if (!lost[i]) {
                FlvBytes const t = flvtags_cut(stream, tags[i].at, tags[i].at + tags[i].size);
                expected.insert(expected.end(), t.begin(), t.end());
            }
        }
        quarlo::FLVTagChecker checker;
        FlvBytes const out = flvtags_run(checker, in, 32768);
        EXPECT_EQ(expected.size(), out.size());
        EXPECT_TRUE(expected == out);
        ASSERT_EQ(1u, checker.gaps().size());
        // The gap starts where the first tag after the damage came out.
        size_t firstAfter = 0;
        for (size_t i = 0; i < tags.size(); ++i) {
            if (tags[i].at >= c.at && !lost[i]) {
                firstAfter = i;
                break;
            }
        }
        size_t outBefore = tags[0].at;
        for (size_t i = 0; i < firstAfter; ++i) {
            if (!lost[i]) outBefore += tags[i].size;
        }
        EXPECT_EQ(static_cast<int64_t>(outBefore), checker.gaps().front().at);
        EXPECT_FALSE(checker.failed());
    }
}

// A tag whose trailing size alone is wrong, a valid tag after it, costs
// nothing: it comes out as it was, and no gap is said.
TEST(FLVTagChecker, AWrongTrailingSizeAloneCostsNothing) {
    std::vector<FlvTagInfo> tags;
    FlvBytes const stream = flvtags_stream(40, &tags);
    FlvBytes in = stream;
    FlvTagInfo const& hit = tags[31];
    // The four bytes after the tag say its size.
    in[hit.at + hit.size - 1] ^= 0x5A;
    quarlo::FLVTagChecker checker;
    FlvBytes const out = flvtags_run(checker, in, 32768);
    EXPECT_TRUE(out == in);
    EXPECT_TRUE(checker.gaps().empty());
    EXPECT_FALSE(checker.failed());
}

// A tag whose time is far from both its neighbours' carries a damaged time:
// it alone is left out, with a gap where it was. A jump the stream's next
// tags follow is the stream's own clock, forward or back, and passes whole.
TEST(FLVTagChecker, ALoneTagAtAWrongTimeCostsOnlyThatTag) {
    std::vector<FlvTagInfo> tags;
    FlvBytes const stream = flvtags_stream(60, &tags);
    auto set_time = [](FlvBytes& in, FlvTagInfo const& tag, uint32_t ms) {
        in[tag.at + 4] = static_cast<uint8_t>(ms >> 16);
        in[tag.at + 5] = static_cast<uint8_t>(ms >> 8);
        in[tag.at + 6] = static_cast<uint8_t>(ms);
        in[tag.at + 7] = static_cast<uint8_t>(ms >> 24);
    };
    struct Case {
        char const* name;
        std::vector<std::pair<size_t, uint32_t>> times;  // tag, its new time
        int lost;                                         // the tag left out, or -1
    };
    std::vector<Case> const cases = {
        {"a picture 100 s ahead", {{41, 100000}}, 41},
        {"a sound at 0 among tags at 1.2 s", {{60, 0}}, 60},
        {"the last tag far ahead", {{119, 90000}}, -1},
        {"every tag from step 30 on 50 s later", {}, -1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        FlvBytes in = stream;
        for (auto const& [tag, ms] : c.times) set_time(in, tags[tag], ms);
        if (c.times.empty()) {
            for (size_t i = 60; i < tags.size(); ++i) set_time(in, tags[i], static_cast<uint32_t>(50000 + (i / 2) * 40));
        }
        FlvBytes expected = in;
        if (c.lost >= 0) {
            FlvTagInfo const& gone = tags[static_cast<size_t>(c.lost)];
            expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(gone.at),
                           expected.begin() + static_cast<std::ptrdiff_t>(gone.at + gone.size));
        }
        for (size_t most : {size_t{1}, size_t{32768}}) {
            quarlo::FLVTagChecker checker;
            FlvBytes const out = flvtags_run(checker, in, most);
            EXPECT_TRUE(out == expected) << most;
            ASSERT_EQ(c.lost >= 0 ? 1u : 0u, checker.gaps().size()) << most;
            if (c.lost >= 0) {
                EXPECT_EQ(static_cast<int64_t>(tags[static_cast<size_t>(c.lost)].at), checker.gaps().front().at);
                EXPECT_EQ(1, checker.outliers());
            }
        }
    }
}

TEST(FLVTagChecker, WhatIsNoFLVStreamFailsAtOnceAndOtherEndsLoseOnlyTheCutTag) {
    std::vector<FlvTagInfo> tags;
    FlvBytes const stream = flvtags_stream(20, &tags);
    FlvBytes const noise = flvtags_random(1 << 20);
    FlvBytes headerThenNoise = flvtags_cut(stream, 0, tags[0].at);
    headerThenNoise.insert(headerThenNoise.end(), noise.begin(), noise.end());
    struct Case {
        char const* name;
        FlvBytes in;
        char const* reason;  // null: no failure
        FlvBytes out;
    };
    std::vector<Case> const cases = {
        {"random bytes", noise, "it does not begin with an FLV header", {}},
        {"a header cut short", flvtags_cut(stream, 0, 6), "it ends inside its FLV header", {}},
        {"nothing", {}, nullptr, {}},
        // Nothing in 1 MiB of noise passes for a tag.
        {"a header, then noise", headerThenNoise, nullptr, flvtags_cut(stream, 0, tags[0].at)},
        {"the last tag cut short", flvtags_cut(stream, 0, tags[10].at + 20), nullptr, flvtags_cut(stream, 0, tags[10].at)},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        quarlo::FLVTagChecker checker;
        FlvBytes const out = flvtags_run(checker, c.in, 32768);
        EXPECT_EQ(c.reason != nullptr, checker.failed());
        EXPECT_EQ(c.reason != nullptr ? c.reason : "", checker.reason());
        EXPECT_TRUE(c.out == out) << out.size() << " bytes out";
        EXPECT_EQ(static_cast<int64_t>(c.in.size()), checker.pushed());
    }
}

}  // namespace
