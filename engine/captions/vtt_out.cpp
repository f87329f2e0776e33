/*
 * Gathers subtitle messages into WebVTT documents. Consume passes everything on except captions of
 * subtype 2, which collect turns into cues appended to the docs_ entry of their media index.
 * Cleanup copies the documents into the request and marks the filled slots, so request must be set
 * by then.
 */
#include "captions/vtt_out.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "captions/transcode_command.h"
#include "captions/vtt_text.h"
#include "core/exception.h"
#include "core/utils.h"
#include "media/aplofile.h"

namespace {

// One slot for each bit of the 64-bit vttMask that Cleanup fills.
constexpr int kVttSlots = 64;

// Hours are not wrapped and grow past two digits when needed. 3723004 gives 01:02:03.004.
std::string MakeTimestamp(long long milliseconds) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", static_cast<int>(milliseconds / 3600000),
                  static_cast<int>(milliseconds / 60000 % 60), static_cast<int>(milliseconds / 1000 % 60),
                  static_cast<int>(milliseconds % 1000));
    return buf;
}

// t × by / r; times come from the slice, so one beyond the clock's range is
// an error rather than an overflow.
long long vtt_out_scaled(long long t, long long by, long long r) {
    long long product = 0;
    if (__builtin_mul_overflow(t, by, &product)) throw new Error("VttOut: a time beyond the clock's range");
    return product / r;
}

}  // namespace

VttOut::VttOut(TranscodeCommand* request) : QuarloComponent("VttOut"), request(request) {}

void VttOut::Consume(GraphMessage* m) {
    if (!m->IsCaption() || m->ci->subtype != 2) {
        Put(m);
        return;
    }
    quarlo::AutoRef<GraphMessage> held;
    // m ends here: the holder drops the reference whether collect returns or throws.
    held.adopt(m);
    collect(m);
}

void VttOut::collect(GraphMessage const* m) {
    long long const r = m->GetPts().base();  // throws without a sample clock
    int const index = m->frame->mediaIndex;
    if (index >= kVttSlots) {
        elog("VttOut: no WebVTT slot for media index %d, text dropped", index);
        return;
    }
    long long const pts = m->frame->pts;
    // r ticks make one second, so a frame without a duration is shown for one second.
    long long const d = m->frame->dur != 0 ? static_cast<long long>(m->frame->dur) : r;
    long long end = 0;
    // dur is unsigned, and a value above INT64_MAX would have become a negative d; that test comes
    // first, then the sum is checked for overflow.
    if (m->frame->dur > static_cast<uint64_t>(INT64_MAX) || __builtin_add_overflow(pts, d, &end)) {
        throw new Error("VttOut: a time beyond the clock's range");
    }
    std::string timing = MakeTimestamp(vtt_out_scaled(pts, 1000, r)) + " --> " + MakeTimestamp(vtt_out_scaled(end, 1000, r));
    // Every time is known good before a document is started.
    auto const known = docs_.find(index);
    std::string header;
    if (known == docs_.end() || known->second.empty()) {
        // INT64_MAX counts as no start time and gives 0, as a missing tm does. A start of 96000 at
        // 48000 is written as 180000.
        long long const start = m->tm && m->tm->start != INT64_MAX ? m->tm->start : 0;
        header = qz_strfmt("WEBVTT\nX-TIMESTAMP-MAP=LOCAL:00:00:00.000,MPEGTS:%lld\n", vtt_out_scaled(start, 90000, r));
    }
    std::string& doc = docs_[index];
    if (doc.empty()) doc = header;
    std::string text(reinterpret_cast<char const*>(m->frame->data.bytes()), m->frame->data.size());
    size_t const lf = text.find('\n');
    // A first line beginning with "-->" carries cue settings: "-->align:left\nHi" adds align:left
    // to the timing line and leaves "Hi". It has to be cut off before vtt_cue_text, which would
    // escape its ">" and show it as text.
    if (quarlo::starts_with(text, "-->") && lf != std::string::npos) {
        timing += " " + text.substr(3, lf - 3);
        text.erase(0, lf + 1);
    }
    // Text from any source becomes one cue: escaped, without blank lines.
    doc += "\n" + timing + "\n" + quarlo::vtt_cue_text(text) + "\n";
}

void VttOut::Cleanup() {
    if (request == nullptr) {
        if (!docs_.empty()) elog("VttOut: no transcode request for %zu WebVTT documents", docs_.size());
        return;
    }
    // The mask is rebuilt from zero, so its bits name just the slots filled below.
    request->vttMask = 0;
    for (auto const& [index, doc] : docs_) {
        QZ_ASSERT(request->vtt[index] == nullptr);
        request->vtt[index] = cstrdup(doc.c_str());
        request->vttMask |= 1ULL << index;
    }
}
