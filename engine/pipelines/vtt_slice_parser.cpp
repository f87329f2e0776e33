#include "pipelines/vtt_slice_parser.h"

#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "core/exception.h"
#include "core/quarlo_time.h"
#include "core/threadbase.h"
#include "core/utils.h"
#include "graph/graphmessage.h"
#include "media/aplofile.h"

namespace {

constexpr char kVttTimestampMap[] = "X-TIMESTAMP-MAP=LOCAL:00:00:00.000,MPEGTS:";
// Cue settings the segment writers read back from the frame's first line.
constexpr char kVttCuePrefix[] = "-->line:67% align:middle\n";
constexpr int kVttTimingIndex = 255;

// The entities the segment writers escape, and the carriage returns of
// documents written with CRLF cue lines. Built once, read-only afterwards.
std::map<char const*, char const*> const& vtt_unescape_table() {
    static std::map<char const*, char const*> const table = {{"&lt;", "<"}, {"&gt;", ">"}, {"\r", ""}};
    return table;
}

// "hh:mm:ss.mmm" of a time in milliseconds (a minus sign before negative ones).
std::string vtt_clock_text(long long ms) {
    bool const negative = ms < 0;
    unsigned long long const u = negative ? 0ULL - static_cast<unsigned long long>(ms) : static_cast<unsigned long long>(ms);
    return qz_strfmt("%s%02llu:%02llu:%02llu.%03llu", negative ? "-" : "", u / 3600000, u / 60000 % 60, u / 1000 % 60,
                     u % 1000);
}

std::string vtt_escaped_text(std::string const& text) {
    std::string out;
    for (char c : text) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

bool vtt_parse_time(std::string const& text, quarlo::Time& out) {
    return !text.empty() && out.parse(text.c_str(), 1000, 30.0);
}

}  // namespace

std::string str_replace(std::string const& text, std::map<char const*, char const*> const& patterns) {
    if (text.empty()) return text;
    std::string out;
    size_t pos = 0;
    // Each pattern's next occurrence, searched again only once the text
    // before it has been consumed: a long text with many hits of one pattern
    // is not rescanned to its end for the others at every hit.
    std::vector<size_t> next;
    next.reserve(patterns.size());
    for (auto const& p : patterns) {
        next.push_back(p.first == nullptr || p.first[0] == '\0' ? std::string::npos : text.find(p.first));
    }
    while (true) {
        size_t best = std::string::npos;
        std::pair<char const* const, char const*> const* hit = nullptr;
        size_t k = 0;
        for (auto const& p : patterns) {
            size_t& at = next[k++];
            if (at != std::string::npos && at < pos) at = text.find(p.first, pos);
            if (at < best) {
                best = at;
                hit = &p;
            }
        }
        if (hit == nullptr) break;
        out.append(text, pos, best - pos);
        if (hit->second != nullptr) out += hit->second;
        pos = best + std::strlen(hit->first);
    }
    out.append(text, pos, std::string::npos);
    return out;
}

bool parse_vtt(std::string const& document, int mediaIndex, Queue& queue) {
    // The index travels in one byte and 255 is the timing track's.
    if (mediaIndex < 0 || mediaIndex >= kVttTimingIndex) return false;
    std::istringstream in(document);
    std::string line;
    if (!std::getline(in, line) || line != "WEBVTT") return false;
    if (!std::getline(in, line) || !line.starts_with(kVttTimestampMap)) return false;
    std::string const baseText = line.substr(sizeof kVttTimestampMap - 1);
    quarlo::Time const base(quarlo::to_scalar<long long>(baseText.c_str()), 90000);
    if (!std::getline(in, line) || !line.empty()) return false;

    auto ci = std::make_shared<APCaptionInfo>();
    ci->subtype = 2;
    ci->mediaIndex = static_cast<uint8_t>(mediaIndex);
    auto ai = std::make_shared<APAudioCodecInfo>();
    ai->mediaIndex = kVttTimingIndex;
    ai->sampleRate = 1000;

    std::string timing;
    while (std::getline(in, timing)) {
        std::string text;
        bool first = true;
        while (std::getline(in, line) && !line.empty()) {
            if (!first) text += '\n';
            text += str_replace(line, vtt_unescape_table());
            first = false;
        }

        std::istringstream words(timing);
        std::string startText, arrow, endText;
        words >> startText >> arrow >> endText;
        quarlo::Time start, end;
        bool m = arrow == "-->" && vtt_parse_time(startText, start) && vtt_parse_time(endText, end);
        long long const startMs = m ? start.get(1000) : 0;
        long long const endMs = m ? end.get(1000) : 0;
        long long durMs = 0;
        // A cue that ends before it starts, or whose length does not fit,
        // has no duration to give.
        m = m && !__builtin_sub_overflow(endMs, startMs, &durMs) && durMs >= 0;
        QZ_ASSERT(m);
        if (!m) return false;

        auto* msg = new GraphMessage();
        msg->ci = ci;
        msg->ai = ai;
        msg->frame = std::make_shared<APFrame>();
        msg->frame->mediaIndex = static_cast<uint8_t>(mediaIndex);
        msg->frame->pts = (base + start).get(1000);
        msg->frame->dts = msg->frame->pts;
        msg->frame->dur = static_cast<uint64_t>(durMs);
        if (!text.empty()) {
            std::string const data = kVttCuePrefix + text;
            msg->frame->data.assign(data.data(), data.size());
        }
        if (!queue.Put(msg, 0)) {
            msg->Decref();
            return false;
        }
        dlog("parse_vtt [slice %s]: %s --> %s, %s", baseText.c_str(), vtt_clock_text(startMs).c_str(),
             vtt_clock_text(endMs).c_str(), vtt_escaped_text(text).c_str());
    }
    return true;
}
