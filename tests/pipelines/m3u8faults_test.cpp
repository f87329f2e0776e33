// The HLS source over presentations with one fault each (hls_faults_test_support.h),
// against ffprobe reading the same playlist: a presentation it holds whole
// gives every picture at its source time (on the clock of its segment, a
// clock that starts again going on after what came before) and sound without
// a hole or an overlap; one that lacks media keeps the gap where it lies,
// counts it lost and names the segment and the span; a playlist it refuses
// names the line.
#include <cmath>

#include "graph/graph.h"
#include "graph/graphmessage.h"
#include "graph/media_census.h"
#include "hls_faults_test_support.h"
#include "media/aplofile.h"
#include "media/audio_trim.h"
#include "pipelines/m3u8demux.h"

namespace {

using hlsfaults::Fault;
using hlsfaults::Holds;

struct FaultRun : hlstest::Received {
    FaultRun(std::string const& url, bool fatal) : graph("m3u8faults_test") {
        demux = new M3u8Demux(url.c_str(), "", fatal);
        graph.AddComponent(demux, -1);
    }
    std::string play() {
        std::string const err = hlstest::error_of([&] {
            demux->Init();
            for (auto& slice : demux->sliceLists[demux->selectedVariant]) slice->retryPauseMs = 1;
            demux->Main();
        });
        collect(demux->outQ);
        if (demux->held != nullptr) out.push_back(demux->held);
        demux->held = nullptr;
        return err;
    }
    quarlo::GenericGraph graph;
    M3u8Demux* demux = nullptr;
};

}  // namespace

TEST(M3u8Faults, EveryFrameKeepsItsTimeAndWhatIsMissingIsNamed) {
    hlsfaults::Faults& faults = hlsfaults::Faults::get();
    ASSERT_TRUE(faults.ready());
    hlstest::HlsSite& site = hlstest::HlsSite::bare();
    double const origin = static_cast<double>(faults.origin()) / 90000.0;
    for (Fault const& f : faults.all()) {
        SCOPED_TRACE(f.name);
        quarlo_test::LogCapture quiet(4);
        FaultRun run(site.url(f.playlist), false);
        std::string const err = run.play();
        if (f.holds == Holds::Refused) {
            EXPECT_NE(err.find(f.text), std::string::npos) << err;
            EXPECT_NE(err.find(site.url(f.playlist)), std::string::npos) << err;
            continue;
        }
        auto const video = run.of(true);
        auto const audio = run.of(false);
        ASSERT_FALSE(video.empty());
        ASSERT_FALSE(audio.empty());
        // Sound follows on without a hole or an overlap but where the
        // presentation lacks it.
        std::vector<std::pair<int64_t, int64_t>> spans;
        for (GraphMessage* m : audio) spans.emplace_back(m->frame->pts, m->frame->pts + static_cast<int64_t>(m->frame->dur));
        std::sort(spans.begin(), spans.end());
        std::vector<std::pair<double, double>> gaps;
        for (size_t k = 1; k < spans.size(); ++k) {
            int64_t const d = spans[k].first - spans[k - 1].second;
            EXPECT_GT(d, f.overlaps ? -1200 : -48) << "audio overlaps at " << spans[k].first / 48000.0;
            // A clock that starts again may leave less than a picture of
            // silence, so that its pictures follow the ones before.
            if (d > (f.seconds.empty() ? 480 : 4800)) {
                gaps.emplace_back(spans[k - 1].second / 48000.0, spans[k].first / 48000.0);
            }
        }
        hlsfaults::Probed const probed = hlsfaults::probe(site.file(f.playlist));
        if (f.holds == Holds::Lacks) {
            std::string const url = site.url(f.segment);
            EXPECT_NE(err.find(url), std::string::npos) << err;
            // Where ffprobe finds the presentation lacking media.
            auto const videoHoles = hlsfaults::holes(probed.video, 0.1, origin);
            auto const audioHoles = hlsfaults::holes(probed.audio, 1024.0 / 48000, origin);
            ASSERT_FALSE(audioHoles.empty());
            if (f.name == "gone") {
                EXPECT_EQ(err.rfind("1 of 3 slices are missing: " + url, 0), 0u) << err;
            } else {
                EXPECT_NE(err.find("the presentation lacks media: " + url + ": no "), std::string::npos) << err;
                // The span counted lost is where the media is missing.
                for (auto const& [index, track] : run.graph.census_.tracks()) {
                    auto const& expected = track.kind == quarlo::MediaCensus::Kind::Video ? videoHoles : audioHoles;
                    auto const lost = track.lostBy.find("were missing from " + url);
                    ASSERT_EQ(lost != track.lostBy.end(), !expected.empty()) << run.graph.census_.summary();
                    if (expected.empty()) continue;
                    EXPECT_NEAR(lost->second.start.get(1000) / 1000.0, expected.front().first, 0.05) << track.name;
                    // Pictures are counted at their own times: the last one missing.
                    double const end = track.kind == quarlo::MediaCensus::Kind::Video ? expected.front().second - 0.1
                                                                                       : expected.front().second;
                    EXPECT_NEAR(lost->second.end.get(1000) / 1000.0, end, 0.05) << track.name;
                }
            }
            // The media after the gap keeps its time.
            ASSERT_FALSE(gaps.empty());
            EXPECT_NEAR(gaps.front().first, audioHoles.front().first, 0.03);
            EXPECT_NEAR(gaps.front().second, audioHoles.front().second, 0.03);
            continue;
        }
        EXPECT_EQ(err, "");
        EXPECT_TRUE(gaps.empty()) << gaps.front().first << "-" << gaps.front().second;
        // Every picture at its source time (on its clock), as ffprobe reads
        // the playlist, in the same order.
        ASSERT_EQ(video.size(), probed.video.size());
        for (size_t k = 0; k < video.size(); ++k) {
            double const out = video[k]->frame->pts / 48000.0;
            double const src = probed.video[k] - origin;
            double const shift = std::round(out - src);
            ASSERT_NEAR(out - src, shift, 0.03) << "picture " << k << " at " << out << " read at " << src;
            if (f.seconds.empty()) {
                ASSERT_EQ(shift, 0) << "picture " << k;
            } else {
                auto const second = static_cast<size_t>(out + 0.03);
                ASSERT_LT(second, f.seconds.size());
                ASSERT_EQ(f.seconds[second], static_cast<int>(src + 0.03)) << "picture " << k << " at " << out;
            }
            EXPECT_EQ(video[k]->vi->width, 64);
        }
        // The sound lasts as long as the pictures.
        EXPECT_NEAR(spans.back().second / 48000.0, video.back()->frame->pts / 48000.0, 0.15);
    }
}

// A range that ends before a segment starts does not fetch it (a manifest
// entry trimmed to the first segment of a presentation whose second is
// gone): every picture before the end, as ffprobe reads them, and nothing
// asked of the segment after it.
TEST(M3u8Faults, RangeEndsBeforeASegmentItDoesNotNeed) {
    hlsfaults::Faults& faults = hlsfaults::Faults::get();
    ASSERT_TRUE(faults.ready());
    hlstest::HlsSite& site = hlstest::HlsSite::bare();
    hlsfaults::Fault const& gone = faults.named("gone");
    hlsfaults::Probed const probed = hlsfaults::probe(site.file("faults/whole.m3u8"));
    double const origin = static_cast<double>(faults.origin()) / 90000.0;
    for (int end : {4000, 3000}) {
        SCOPED_TRACE(end);
        site.reset();
        FaultRun run(site.url(gone.playlist), true);
        run.graph.SetInt("trimDur", end);
        EXPECT_EQ(run.play(), "");
        EXPECT_EQ(site.count("/" + gone.segment), 0u);
        size_t inRange = 0;
        for (double t : probed.video) inRange += t - origin < end / 1000.0 - 1e-6;
        size_t shown = 0;
        for (GraphMessage* m : run.of(true)) {
            if (quarlo::edit_cut(*m->frame)) continue;
            EXPECT_LT(m->frame->pts, end * 48);
            ++shown;
        }
        EXPECT_EQ(shown, inRange);
        ASSERT_FALSE(run.out.empty());
        EXPECT_TRUE(run.out.back()->halting);
    }
}
