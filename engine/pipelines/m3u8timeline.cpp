// Where the frames of an HLS presentation's segments lie on the job's
// timeline: one offset per clock, holes where the presentation lacks media.
#include <algorithm>
#include <climits>

#include "core/exception.h"
#include "pipelines/m3u8demux.h"

namespace {

constexpr int64_t kHlsTl90k = 90000;
// A step of a track's clock forward by this much or more inside a segment
// is a restart (a transport stream's clock that jumped), as FFmpeg takes it.
constexpr int64_t kHlsTlLeap = 10 * kHlsTl90k;
// A segment whose clock runs on more than this (s) after where the playlist
// puts it has a clock of its own; EXTINF values rounded to whole seconds
// are off by half a second at most.
constexpr double kHlsTlAhead = 1.0;
// Segments whose media end more than this (s) before their EXTINF says are
// short: what follows them starts where the playlist puts it.
constexpr double kHlsTlShort = 0.5;
// Audio that starts more than this (s) after the track's last frame ended
// lacks what lies between (no frame is this short, and the rounding of a
// clock is far less).
constexpr double kHlsTlAudioHole = 0.01;

int64_t hls_tl_floor_div(__int128 a, int64_t b) {
    __int128 q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    if (q > INT64_MAX) return INT64_MAX;
    if (q < INT64_MIN + 1) return INT64_MIN + 1;
    return static_cast<int64_t>(q);
}

}  // namespace

HlsTimeline::HlsTimeline(long long rate) : rate_(rate > 0 ? rate : 48000) {}

int64_t HlsTimeline::map(Clock const& c, int64_t t90) const {
    // Rounded to the nearest tick: times the transport stream rounded to its
    // 90 kHz clock land on the sample they began as.
    __int128 const d = (static_cast<__int128>(t90) - c.src) * rate_;
    return c.tick + hls_tl_floor_div(d + kHlsTl90k / 2, kHlsTl90k);
}

int64_t HlsTimeline::place_time(int64_t t90) const {
    if (runs_.empty()) return map(clock_, t90);
    // The run whose pictures span t, else the one of the nearest picture.
    Run const* best = &runs_.front();
    int64_t bestDistance = INT64_MAX;
    for (Run const& r : runs_) {
        if (r.from == kNone) continue;
        int64_t const d = t90 < r.from ? r.from - t90 : (t90 > r.to ? t90 - r.to : 0);
        if (d < bestDistance) {
            bestDistance = d;
            best = &r;
        }
    }
    return map(best->clock, t90);
}

void HlsTimeline::check_video(Frame const& f, std::vector<Hole>& holes) {
    if (checkVideo_ && videoDts_ != kNone) {
        int64_t const step = f.atDts - videoDts_;
        // A step of two pictures or more (an eighth of a picture short of it
        // for a clock that rounds) left pictures out.
        if (videoStep_ > 0 && step >= 2 * videoStep_ - videoStep_ / 8) {
            Hole h;
            h.video = true;
            h.pictures = (step + videoStep_ / 2) / videoStep_ - 1;
            // They would have followed the pictures shown so far, a step apart.
            h.from = videoEnd_ != kNone ? videoEnd_ : videoDts_ + videoStep_;
            h.to = h.from + h.pictures * videoStep_;
            holes.push_back(h);
        } else if (step > 0) {
            videoStep_ = step;
        }
    } else if (videoDts_ != kNone && f.atDts > videoDts_ && videoStep_ == 0) {
        videoStep_ = f.atDts - videoDts_;
    }
    checkVideo_ = true;
    videoDts_ = f.atDts;
    int64_t const end = f.at + videoStep_;
    videoEnd_ = videoEnd_ == kNone ? end : std::max(videoEnd_, end);
}

void HlsTimeline::check_audio(Frame const& f, std::vector<Hole>& holes) {
    if (checkAudio_ && audioEnd_ != kNone && f.at - audioEnd_ > ticks(kHlsTlAudioHole)) {
        Hole h;
        h.from = audioEnd_;
        h.to = f.at;
        holes.push_back(h);
    }
    checkAudio_ = true;
    int64_t const end = f.at + f.dur;
    audioEnd_ = audioEnd_ == kNone ? end : std::max(audioEnd_, end);
}

void HlsTimeline::name(std::vector<Hole>& holes) const {
    // The segment that holds the middle of the hole.
    for (Hole& h : holes) {
        int64_t const mid = h.from + (h.to - h.from) / 2;
        size_t found = 0;
        for (size_t i = 0; i < segments_.size(); ++i) {
            if (segments_[i].start <= mid) found = i;
        }
        h.segment = found;
    }
}

std::vector<HlsTimeline::Hole> HlsTimeline::place(std::vector<Frame>& frames, std::string const& url, int64_t length,
                                                  bool discontinuity, int64_t origin) {
    std::vector<Hole> holes;
    // Each track's frames split where its clock steps back or leaps ahead:
    // each part (a run) has a clock of its own.
    std::vector<size_t> runOf(frames.size(), 0);
    size_t runs = 0;
    for (bool video : {true, false}) {
        size_t run = 0;
        int64_t previous = kNone;
        bool any = false;
        for (size_t i = 0; i < frames.size(); ++i) {
            Frame const& f = frames[i];
            if (f.video != video) continue;
            int64_t const t = video ? f.dts : f.pts;
            if (previous != kNone && (t < previous || t - previous >= kHlsTlLeap)) ++run;
            previous = t;
            runOf[i] = run;
            any = true;
        }
        if (any) runs = std::max(runs, run + 1);
    }
    runs_.clear();
    int64_t segmentStart = kNone;
    for (size_t r = 0; r < runs; ++r) {
        int64_t firstVideoDts = kNone;
        int64_t firstAudio = kNone;
        int64_t lastVideoDts = kNone;
        int64_t lastAudio = kNone;
        Run run;
        for (size_t i = 0; i < frames.size(); ++i) {
            if (runOf[i] != r) continue;
            Frame const& f = frames[i];
            if (f.video) {
                if (firstVideoDts == kNone) firstVideoDts = f.dts;
                lastVideoDts = f.dts;
                run.from = run.from == kNone ? f.pts : std::min(run.from, f.pts);
                run.to = run.to == kNone ? f.pts : std::max(run.to, f.pts);
            } else {
                if (firstAudio == kNone) firstAudio = f.pts;
                lastAudio = f.pts;
            }
        }
        int64_t earliest = run.from;
        if (firstAudio != kNone && (earliest == kNone || firstAudio < earliest)) earliest = firstAudio;
        if (earliest == kNone) continue;

        bool across = false;  // holes are looked for across the change of clock
        if (!started_) {
            clock_ = {origin != kNone ? origin : earliest, 0};
            started_ = true;
        } else {
            bool goesOn = r == 0 && !discontinuity;
            if (goesOn && firstVideoDts != kNone && lastVideoDts_ != kNone &&
                (firstVideoDts < lastVideoDts_ || firstVideoDts - lastVideoDts_ >= kHlsTlLeap)) {
                goesOn = false;
            }
            if (goesOn && firstAudio != kNone && lastAudioPts_ != kNone &&
                (firstAudio < lastAudioPts_ || firstAudio - lastAudioPts_ >= kHlsTlLeap)) {
                goesOn = false;
            }
            if (goesOn && expectedNext_ != kNone && map(clock_, earliest) > expectedNext_ + ticks(kHlsTlAhead)) {
                goesOn = false;
            }
            if (!goesOn) {
                // A new clock goes on from where the media before it ended:
                // as early as no track of it starts before that track's end.
                Clock const none{earliest, 0};
                int64_t tick = HlsTimeline::kNone;
                if (audioEnd_ != kNone && firstAudio != kNone) tick = audioEnd_ - map(none, firstAudio);
                if (videoEnd_ != kNone && run.from != kNone) tick = std::max(tick, videoEnd_ - map(none, run.from));
                if (tick == kNone) tick = std::max(audioEnd_, videoEnd_);
                if (tick == kNone) tick = expectedNext_ != kNone ? expectedNext_ : 0;
                int64_t const end = std::max(audioEnd_, videoEnd_);
                if (r == 0 && expectedNext_ != kNone && end != kNone && expectedNext_ - end > ticks(kHlsTlShort)) {
                    // The segments before fell short of their EXTINF: the
                    // shortfall stays a gap, lacking from each track.
                    tick = std::max(tick, expectedNext_);
                    across = true;
                }
                clock_ = {earliest, tick};
                ++clocks_;
                lastVideoDts_ = kNone;
                lastAudioPts_ = kNone;
            }
            if (!goesOn && !across) {
                checkVideo_ = false;
                checkAudio_ = false;
            }
        }
        run.clock = clock_;
        runs_.push_back(run);
        if (r == 0) segmentStart = map(clock_, earliest);
        for (size_t i = 0; i < frames.size(); ++i) {
            if (runOf[i] != r) continue;
            Frame& f = frames[i];
            f.at = map(clock_, f.pts);
            f.atDts = f.video ? map(clock_, f.dts) : f.at;
        }
        // Each track in its own order.
        for (size_t i = 0; i < frames.size(); ++i) {
            if (runOf[i] == r && frames[i].video) check_video(frames[i], holes);
        }
        for (size_t i = 0; i < frames.size(); ++i) {
            if (runOf[i] == r && !frames[i].video) check_audio(frames[i], holes);
        }
        if (lastVideoDts != kNone) lastVideoDts_ = lastVideoDts;
        if (lastAudio != kNone) lastAudioPts_ = lastAudio;
    }
    if (segmentStart == kNone) segmentStart = expectedNext_ != kNone ? expectedNext_ : 0;
    segments_.push_back({url, segmentStart, length});
    expectedNext_ = segmentStart + length;
    placedEnd_ = expectedNext_;
    name(holes);
    return holes;
}

void HlsTimeline::skip(std::string const& url, int64_t length) {
    int64_t const start = expectedNext_ != kNone ? expectedNext_ : 0;
    segments_.push_back({url, start, length});
    expectedNext_ = start + length;
    checkVideo_ = false;
    checkAudio_ = false;
}

std::vector<HlsTimeline::Hole> HlsTimeline::finish() {
    std::vector<Hole> holes;
    // Segments skipped at the end are named on their own.
    int64_t const expected = placedEnd_;
    int64_t const end = std::max(audioEnd_, videoEnd_);
    if (expected == kNone || end == kNone || expected - end <= ticks(kHlsTlShort)) return holes;
    // The presentation stops short of its last segments' EXTINF.
    if (videoEnd_ != kNone && expected > videoEnd_) {
        Hole h;
        h.video = true;
        h.from = videoEnd_;
        h.to = expected;
        h.pictures = videoStep_ > 0 ? (expected - videoEnd_ + videoStep_ / 2) / videoStep_ : 0;
        if (h.pictures > 0) holes.push_back(h);
    }
    if (audioEnd_ != kNone && expected - audioEnd_ > ticks(kHlsTlAudioHole)) {
        Hole h;
        h.from = audioEnd_;
        h.to = expected;
        holes.push_back(h);
    }
    name(holes);
    return holes;
}
