#include "graph/media_census.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "graph/graph.h"
#include "graph/graphmessage.h"
#include "media/audio_trim.h"

namespace {

using quarlo::MediaCensus;
using quarlo::Time;

Time census_s(double seconds) { return Time(static_cast<long long>(seconds * 48000), 48000); }

}  // namespace

TEST(MediaCensusTest, BalancedTracksSayNothing) {
    MediaCensus c;
    c.declare(0, MediaCensus::Kind::Video, "video");
    c.declare(1, MediaCensus::Kind::Audio, "audio", MediaCensus::audio_units(1024, 48000));
    c.add_in(0, 300);
    c.add_left_out(0, 2, "trimmed");
    c.add_out(0, 298);
    c.add_in(1, MediaCensus::audio_units(480000, 48000));
    c.add_out(1, MediaCensus::audio_units(480000 - 500, 48000));  // a resampler's tail within tolerance
    EXPECT_EQ("", c.shortfall());
    EXPECT_EQ(0, c.pictures_missing());
    EXPECT_EQ("video 300 in, 2 left out, 298 out; audio 10.000 s in, 0.000 s left out, 9.990 s out", c.summary());
}

TEST(MediaCensusTest, ShortfallNamesTrackCountReasonAndSpan) {
    struct Case {
        char const* name;
        long long in, out;
        bool lost;  // a stage said what it lost
        char const* want;
    } const cases[] = {
        {"unexplained", 300, 271, false, "video: 29 of 300 pictures were lost"},
        {"explained", 300, 271, true, "video: 29 of 300 pictures could not be decoded (4.0\xE2\x80\x93" "4.9 s)"},
        {"more written", 10, 12, false, "video: 2 pictures more written than read"},
    };
    for (auto const& k : cases) {
        SCOPED_TRACE(k.name);
        MediaCensus c;
        c.declare(0, MediaCensus::Kind::Video, "video");
        c.add_in(0, k.in);
        c.add_out(0, k.out);
        if (k.lost) c.add_lost(0, k.in - k.out, "could not be decoded", census_s(4.0), census_s(4.9));
        EXPECT_EQ(k.want, c.shortfall());
    }
}

TEST(MediaCensusTest, AudioLossIsInSecondsAndTracksJoin) {
    MediaCensus c;
    c.declare(0, MediaCensus::Kind::Video, "video");
    c.declare(1, MediaCensus::Kind::Audio, "audio");
    c.add_in(0, 10);
    c.add_out(0, 10);
    c.add_in(1, 12000000);
    c.add_out(1, 11400000);
    c.add_lost(1, 600000, "fell in a gap", census_s(10.5), census_s(11.1));
    c.add_in(5, 3);  // an undeclared track gets a name of its own
    EXPECT_EQ("audio: 0.6 s of 12.0 s fell in a gap (10.5\xE2\x80\x93" "11.1 s); track 5: 3 of 3 pictures were lost", c.shortfall());
}

// Audio given frame by frame as samples balances exactly however its frames
// and windows cut the time: 10 minutes of 1024-sample frames at 44.1 kHz in,
// out in windows of another length and frames of another size. Each frame
// rounded to microseconds on its own would be 1.2 ms off by then.
TEST(MediaCensusTest, AudioInSamplesBalancesOverLongRuns) {
    struct Case {
        char const* name;
        long long rate, frame, window;
        long long lost;  // samples of one window lost, 0 for none
    } const cases[] = {
        {"44.1 kHz", 44100, 1024, 4608 * 39, 0},
        {"48 kHz", 48000, 1024, 196608, 0},
        {"8 kHz", 8000, 160, 36864, 0},
        {"44.1 kHz, a window lost", 44100, 1024, 4608 * 39, 4608 * 39},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        MediaCensus census;
        census.declare(1, MediaCensus::Kind::Audio, "audio", MediaCensus::audio_units(1, c.rate) + 1);
        long long const total = 600 * c.rate / c.frame * c.frame;
        for (long long at = 0; at < total; at += c.frame) census.add_audio_in(1, c.frame, c.rate);
        for (long long at = 0; at < total; at += c.window) {
            long long const n = std::min(c.window, total - at);
            if (c.lost != 0 && at == c.window) {
                census.add_audio_lost(1, n, c.rate, "were dropped", Time(at, c.rate), Time(at + n, c.rate));
            } else {
                census.add_audio_out(1, n, c.rate);
            }
        }
        auto const t = census.tracks().at(1);
        EXPECT_EQ(MediaCensus::audio_units(total, c.rate), t.in);
        EXPECT_LE(std::llabs(t.missing() - t.lost()), 1) << census.summary();
        if (c.lost == 0) {
            EXPECT_EQ("", census.shortfall());
        } else {
            EXPECT_EQ("audio: 4.1 s of 600.0 s were dropped (4.1\xE2\x80\x93" "8.2 s)", census.shortfall());
        }
    }
}

// The samples an audio frame's container marks to drop at its start were
// counted left out where the frame was read: a stage that later leaves the
// frame out, loses it or writes it counts the rest of it only, so the
// priming is not counted twice.
TEST(MediaCensusTest, AnAudioFrameCountsWithoutItsPriming) {
    quarlo::GenericGraph g("census units");
    g.census_.declare(1, MediaCensus::Kind::Audio, "audio");
    auto* m = new GraphMessage();
    m->ai = std::make_shared<APAudioCodecInfo>();
    m->ai->mediaIndex = 1;
    m->ai->sampleRate = 48000;
    m->frame = std::make_shared<APFrame>();
    m->frame->mediaIndex = 1;
    m->frame->pts = -1024;
    m->frame->dur = 1024;
    struct Case {
        int64_t skip;
        long long units;
    } const cases[] = {{0, 21333}, {512, 10667}, {1024, 0}, {4096, 0}};
    for (auto const& c : cases) {
        quarlo::AudioTrim trim;
        trim.skipSamples = c.skip;
        trim.skipTicks = c.skip;
        quarlo::set_audio_trim(*m->frame, trim);
        EXPECT_EQ(c.units, quarlo::census_units(&g, m)) << c.skip;
    }
    // Wholly priming: the stage that drops it adds nothing.
    quarlo::census_left_out(&g, m, "trimmed");
    EXPECT_EQ(0, g.census_.tracks().at(1).leftOut);
    m->Decref();
}

// A picture made where the source showed none is no media the source gave:
// the stages count none of it, and the census shows it made, outside the
// balance.
TEST(MediaCensusTest, MadePicturesStandApartFromTheBalance) {
    quarlo::GenericGraph g("census made");
    g.census_.declare(0, MediaCensus::Kind::Video, "video");
    auto* m = new GraphMessage();
    m->ai = std::make_shared<APAudioCodecInfo>();
    m->ai->sampleRate = 48000;
    m->vi = std::make_shared<APVideoCodecInfo>();
    m->frame = std::make_shared<APFrame>();
    m->frame->pts = 196608;
    EXPECT_EQ(1, quarlo::census_units(&g, m));
    EXPECT_FALSE(quarlo::census_made(&g, m));
    m->made = true;
    GraphMessage* copy = m->CopyWithFrame(nullptr);
    copy->frame = m->frame;
    for (GraphMessage const* made : {m, copy}) {
        EXPECT_EQ(0, quarlo::census_units(&g, made));
        EXPECT_TRUE(quarlo::census_made(&g, made));
    }
    quarlo::census_left_out(&g, m, "reduced");
    quarlo::census_lost(&g, m, "dropped");
    g.census_.add_in(0, 30, MediaCensus::span(census_s(0), census_s(1)));
    g.census_.add_out(0, 30, MediaCensus::span(census_s(0), census_s(1)));
    g.census_.add_made(0, 2);
    EXPECT_EQ("", g.census_.shortfall());
    EXPECT_EQ(0, g.census_.pictures_missing());
    EXPECT_EQ("video 30 in, 0 left out, 30 out, 2 made", g.census_.summary());
    copy->Decref();
    m->Decref();
}

// Counts that say when their media lies are checked by time too: media
// written where it was read (within a frame) balances; media written
// elsewhere does not, even where the amounts agree, and the text names
// what moved and where.
TEST(MediaCensusTest, MediaWrittenAtAnotherTimeThanReadDoesNotBalance) {
    auto const us = [](double s) { return Time(static_cast<long long>(s * 1e6), 1000000); };
    struct Case {
        char const* name;
        double videoShift;   // seconds the pictures from 2 s on are written later
        double audioShift;   // seconds the sound from 2 s on is written later
        double leftOutAt;    // a picture left out at this time, written nowhere (-1: none)
        char const* want;
    } const cases[] = {
        {"in place", 0, 0, -1, ""},
        {"within a frame", 0.03, 0.02, -1, ""},
        {"a picture left out where it was read", 0, 0, 1.0, ""},
        {"pictures a second late", 1.0, 0, -1,
         "video: 29 of 120 pictures were written at other times than they were read (2.0\xE2\x80\x93" "5.0 s)"},
        {"sound half a second early", 0, -0.5, -1,
         "audio: 0.5 s of 4.0 s were written at other times than they were read (3.5\xE2\x80\x93" "4.0 s)"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        MediaCensus census;
        census.declare(0, MediaCensus::Kind::Video, "video");
        census.declare(1, MediaCensus::Kind::Audio, "audio", MediaCensus::audio_units(1024, 48000));
        for (int i = 0; i < 120; ++i) {
            double const t = i / 30.0;
            census.add_in(0, 1, MediaCensus::at(us(t)));
            if (c.leftOutAt >= 0 && std::abs(t - c.leftOutAt) < 1e-6) {
                census.add_left_out(0, 1, "reduced", MediaCensus::at(us(t)));
                continue;
            }
            census.add_out(0, 1, MediaCensus::at(us(t >= 2 ? t + c.videoShift : t)));
        }
        for (long long at = 0; at < 4 * 48000; at += 1024) {
            census.add_audio_in(1, 1024, 48000, Time(at, 48000));
            double const shift = at >= 2 * 48000 ? c.audioShift : 0;
            census.add_audio_out(1, 1024, 48000, Time(at + static_cast<long long>(shift * 48000), 48000));
        }
        EXPECT_EQ(c.want, census.shortfall());
    }
}

// A live job runs for days: the times of pictures read and accounted where
// they were read are taken out once settled, so that the ledger stays small,
// while pictures written at other times are still named at the end as in a
// short run.
TEST(MediaCensusTest, ALongRunKeepsTheLedgerSmallAndStillSeesMovedPictures) {
    auto const us = [](long long i) { return Time(i * 1000000 / 30, 1000000); };
    // Pictures 300 to 329 are written a second late; the rest where they
    // were read, two seconds after it (a slice window and its broker).
    auto const run = [&](long long pictures, size_t* largest) {
        MediaCensus census;
        census.declare(0, MediaCensus::Kind::Video, "video");
        for (long long i = 0; i < pictures; ++i) {
            census.add_in(0, 1, MediaCensus::at(us(i)));
            long long const w = i - 60;
            if (w >= 0) census.add_out(0, 1, MediaCensus::at(us(w >= 300 && w < 330 ? w + 30 : w)));
            if (largest != nullptr && i % 10000 == 0) {
                *largest = std::max(*largest, census.tracks().at(0).picturesIn.size());
            }
        }
        for (long long w = std::max(pictures - 60, 0LL); w < pictures; ++w) census.add_out(0, 1, MediaCensus::at(us(w)));
        MediaCensus::Track const t = census.tracks().at(0);
        EXPECT_EQ(pictures, t.in);
        EXPECT_EQ(pictures, t.out);
        if (largest != nullptr) *largest = std::max(*largest, t.picturesAccounted.size());
        return census.shortfall();
    };
    std::string want = run(1200, nullptr);
    ASSERT_NE(std::string::npos, want.find(" of 1200 pictures were written at other times")) << want;
    want.replace(want.find(" of 1200 "), 9, " of 324000 ");
    // The span the greedy matching names ends with the run.
    ASSERT_NE(std::string::npos, want.find("40.0 s)")) << want;
    want.replace(want.find("40.0 s)"), 7, "10800.0 s)");
    size_t largest = 0;
    EXPECT_EQ(want, run(30LL * 3600 * 3, &largest));  // three hours at 30 a second
    EXPECT_LT(largest, 40000u) << "pictures in the ledger";
}

// Output counted against a slice is in flight until its taker took it, and
// lost with its span when it never will be; a count without times leaves the
// track to amounts alone.
TEST(MediaCensusTest, OutputInFlightUntilItsSliceIsTaken) {
    MediaCensus c;
    c.declare(0, MediaCensus::Kind::Video, "video");
    c.out_when_taken();
    for (int i = 0; i < 60; ++i) {
        Time const t(i * 1600, 48000);
        c.add_in(0, 1, MediaCensus::at(t));
        c.add_out(0, 1, MediaCensus::at(t), i / 30);
    }
    EXPECT_EQ("", c.shortfall());
    EXPECT_EQ(0, c.pictures_missing());
    EXPECT_EQ("video 60 in, 0 left out, 0 out, 60 in flight", c.summary());
    c.slice_taken(0);
    c.slice_lost(1, "were never taken by a broker");
    EXPECT_EQ("video: 30 of 60 pictures were never taken by a broker (1.0\xE2\x80\x93" "2.0 s)", c.shortfall());
    EXPECT_EQ(30, c.pictures_missing());
    EXPECT_EQ("video 60 in, 0 left out, 30 out", c.summary());

    MediaCensus untimed;
    untimed.add_in(0, 2, MediaCensus::at(Time(0, 48000)));
    untimed.add_out(0, 2);
    EXPECT_EQ("", untimed.shortfall());
}

// While the job runs, media the chain holds (read, not yet written, left out
// or named lost) is in flight; at the end it is lost. Once the job stops
// taking slices (a cancel), what the stopping chain writes is left out, and
// the slices still in flight at the end are lost, each with its span.
TEST(MediaCensusTest, RunningChainsAndACancelsEnd) {
    MediaCensus c;
    c.declare(0, MediaCensus::Kind::Video, "video");
    c.out_when_taken();
    for (int i = 0; i < 90; ++i) {
        Time const t(i * 1600, 48000);
        c.add_in(0, 1, MediaCensus::at(t));
        if (i < 60) c.add_out(0, 1, MediaCensus::at(t), i / 30);
    }
    c.add_lost(0, 5, "could not be decoded", Time(60 * 1600, 48000), Time(64 * 1600, 48000));
    c.slice_taken(0);
    EXPECT_EQ("video 90 in, 0 left out, 30 out, 55 in flight", c.summary(true));
    EXPECT_EQ("video: 5 of 90 pictures could not be decoded (2.0\xE2\x80\x93" "2.1 s)", c.shortfall(true));
    EXPECT_EQ(5, c.pictures_missing(true));
    EXPECT_EQ("video 90 in, 0 left out, 30 out, 30 in flight", c.summary());
    EXPECT_EQ(30, c.pictures_missing());

    c.stop_taking("written as the job was cancelled");
    for (int i = 65; i < 90; ++i) c.add_out(0, 1, MediaCensus::at(Time(i * 1600, 48000)), 2);
    c.lose_in_flight(MediaCensus::kNotTaken);
    EXPECT_EQ("video 90 in, 25 left out, 30 out", c.summary());
    EXPECT_EQ("video: 30 of 90 pictures were in windows no broker took (1.0\xE2\x80\x93" "2.0 s)",
              c.lost_text(MediaCensus::kNotTaken));
    EXPECT_EQ(35, c.pictures_missing());
    EXPECT_EQ("", c.lost_text("never said"));
}
