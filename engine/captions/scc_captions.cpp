/*
 * Reads a whole caption file at start-up and feeds its byte pairs into the message stream when
 * their time comes. Init opens the path given to SetStr, and Read tells the kind of file from its
 * header and extension. estimate_rate then scans the lines for a frame rate and rewinds, and
 * read_lines turns the words into frames_, timed in milliseconds with that rate. Consume looks
 * only at the front of frames_, so the queue relies on rising times. SetStr has to come before
 * Init, and Init before the first message.
 */
#include "captions/scc_captions.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include "captions/caption_message.h"
#include "captions/captionparser.h"
#include "core/exception.h"
#include "core/timecode.h"
#include "core/utils.h"
#include "graph/mediaindexprovider.h"
#include "media/aplofile.h"

namespace {

constexpr size_t kSccLineMax = 2048;
// A damaged file would otherwise log a warning for every line and every
// character of it: the first ones are shown, quoting at most the start of
// the line, and the rest are counted.
constexpr int kSccWarningsShown = 10;
constexpr char kSccBom[] = "\xEF\xBB\xBF";

int scc_hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool scc_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The next line, whole however long, stripped; false at the end of the file.
bool scc_line(FILE* f, std::string& out) {
    char buf[kSccLineMax];
    std::string line;
    // fgets hands over at most 2047 characters at a time, so a longer line is joined from several
    // reads until its newline. A blank line gives true with an empty out; false means that nothing
    // was left to read.
    while (std::fgets(buf, sizeof buf, f) != nullptr) {
        line += buf;
        if (!line.empty() && line.back() == '\n') break;
    }
    if (line.empty()) return false;
    out = Strip(line.data());
    return true;
}

// One field of a timecode: decimal digits that an int holds, no sign.
bool scc_field(char const*& p, int& value) {
    long long v = 0;
    char const* const start = p;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        // Tested after each digit, so v cannot overflow: it is at most 2147483647 before the next
        // multiplication by ten.
        if (v > 2147483647LL) return false;
    }
    value = static_cast<int>(v);
    return p != start;
}

// hh:mm:ss:ff or hh:mm:ss;ff at the start of the line.
bool scc_timecode(std::string const& line, int& hh, int& mm, int& ss, int& ff) {
    char const* p = line.c_str();
    if (!scc_field(p, hh) || *p++ != ':' || !scc_field(p, mm) || *p++ != ':' || !scc_field(p, ss)) return false;
    if (*p != ':' && *p != ';') return false;
    ++p;
    return scc_field(p, ff);
}

std::vector<std::string> scc_words(char const* text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

}  // namespace

SCCCaptions::SCCCaptions() : QuarloComponent("SCCCaptions") {}

void SCCCaptions::SetStr(char const* key, char const* value) {
    if (std::strcmp(key, "scc_file") != 0) return;
    ScopeLock guard(lock);
    path_ = value != nullptr ? value : "";
}

void SCCCaptions::Init() {
    std::string path;
    {
        ScopeLock guard(lock);
        path = path_;
    }
    if (path.empty()) throw new Error("No SCC filename specified");
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) throw new Error("Unable to read SCC Captions file");
    // Closes the file on every way out, including the exceptions Read throws.
    struct Closer {
        FILE* f;
        ~Closer() { std::fclose(f); }
    } closer{f};
    Read(f, path);
}

void SCCCaptions::Read(FILE* f, std::string const& path) {
    name_ = path;
    std::string first;
    if (!scc_line(f, first)) throw new Error("Premature EOF reading SCC file");
    // Editors may save the file with a UTF-8 byte order mark.
    if (quarlo::starts_with(first, kSccBom)) first = Strip(first.data() + 3);
    size_t const dot = path.rfind('.');
    std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    Kind kind;
    // ext is in capitals by now, so ccp and CCP are alike. Triplets needs both the extension and
    // its header; with the other header, every extension but SC2 means Field1.
    if (ext == "CCP" && first == "quarlo cc_data_pkts") {
        kind = Kind::Triplets;
    } else if (first == "Scenarist_SCC V1.0") {
        kind = ext == "SC2" ? Kind::Field2 : Kind::Field1;
    } else {
        throw new Error("Unknown SCC version: %.64s", first.c_str());
    }
    estimate_rate(f);
    warnings_ = 0;
    read_lines(f, kind);
    // warnings_ goes on counting past the ones shown: 13 problems give 10 messages and a 3 here.
    if (warnings_ > kSccWarningsShown) {
        elog("Warning: %d more problems in SCC file %s not shown", warnings_ - kSccWarningsShown, name_.c_str());
    }
    if (!frames_.empty()) {
        int const index = graph->tracks_.reserve(MediaIndexProvider::E_CAPTION_TRACK);
        if (index < 0) throw new Error("Mediaindexprovider exhausted");
        ci_ = std::make_shared<APCaptionInfo>();
        // Cea608ToSubs and PelxVttUploader decode subtype 1, so captions from a file can feed them
        // too.
        ci_->subtype = 1;
        ci_->mediaIndex = static_cast<uint8_t>(index);
    }
}

void SCCCaptions::estimate_rate(FILE* f) {
    long const start = std::ftell(f);
    if (start < 0) {
        elog("ERROR at %s:%d - %s\n", __FILE__, __LINE__, std::strerror(errno));
        return;
    }
    double rate = 29.97;
    bool havePrev = false;
    long long prevTc = 0, prevEnd = 0;
    size_t prevWords = 0;
    for (std::string l; scc_line(f, l);) {
        size_t const tab = l.find('\t');
        if (tab == std::string::npos) continue;
        long long const tc = ParseTimecode(l.substr(0, tab));
        size_t const words = scc_words(l.c_str() + tab + 1).size();
        if (tc < 0 || words == 0) continue;
        // The low byte of tc is taken as the frame number, and the rate must exceed it: frame 29
        // raises 29.97 to 30.
        rate = std::max(rate, static_cast<double>((tc & 0xFF) + 1));
        long long const begin = quarlo::tc_to_time(tc, 48000, rate);
        long long const end = begin + static_cast<long long>(std::floor(48000.0 / rate * static_cast<double>(words) + 0.5));
        // Each word takes one frame, so 40 words at 29.97 last about 1.33 s. If the next line
        // begins 1 s after the first, needed becomes 40 and the rate rises to it.
        if (havePrev && begin < prevEnd) {
            // The rate that fits the previous line's words before this one.
            double const span = static_cast<double>(begin - quarlo::tc_to_time(prevTc, 48000, rate)) / 48000.0;
            // Two lines with the same timecode make span zero and the quotient infinite, which the
            // cap turns into 60. A line that steps back gives a negative quotient, which never
            // raises the rate.
            double const needed = static_cast<double>(prevWords) / span;
            rate = std::min(std::max(needed, rate), 60.0);
        }
        havePrev = true;
        prevWords = words;
        prevEnd = end;
        prevTc = tc;
    }
    if (std::fseek(f, start, SEEK_SET) != 0) {
        elog("ERROR at %s:%d - %s\n", __FILE__, __LINE__, std::strerror(errno));
        return;
    }
    if (rate > 60) log("%s, unexpected estimated fps: %f", name_.c_str(), rate);
    fps_ = rate;
}

void SCCCaptions::read_lines(FILE* f, Kind kind) {
    bool havePrev = false;
    long long prev_pts = 0;
    for (std::string l; scc_line(f, l);) {
        if (l.empty()) continue;
        size_t const tab = l.find('\t');
        if (tab == std::string::npos) {
            if (shows_warning()) elog("Warning: Unable to parse line in SCC file: %.80s", l.c_str());
            continue;
        }
        int hh = 0, mm = 0, ss = 0, ff = 0;
        if (!scc_timecode(l, hh, mm, ss, ff)) {
            if (shows_warning()) elog("Warning: Unable to parse timecode in SCC file: %.80s", l.c_str());
            continue;
        }
        long long const base = (static_cast<long long>(hh) * 3600 + static_cast<long long>(mm) * 60 + ss) * 1000;
        auto time_of = [&](size_t k) {
            // Word k comes k frames after the line's timecode. At 30 frames per second, frame 10
            // puts the first three words 333, 367 and 400 ms past base.
            return base + static_cast<long long>(std::floor((static_cast<double>(k) + ff) * 1000.0 / fps_ + 0.5));
        };
        auto check_order = [&](long long pts) {
            // prev_pts carries over between lines, so a line that starts no later than the last
            // word of the one before counts as overlapping.
            if (havePrev && pts <= prev_pts) {
                if (shows_warning()) {
                    log("%s, overlapping captions, prev code pair at %s, next code pair at %s, fps: %f",
                        name_.c_str(), quarlo::to_hhmmss_vf(prev_pts, 1000, fps_, ":").c_str(),
                        quarlo::to_hhmmss_vf(pts, 1000, fps_, ":").c_str(), fps_);
                }
                return false;
            }
            return true;
        };
        std::vector<std::pair<long long, std::shared_ptr<APFrame>>> made;
        if (kind == Kind::Triplets) {
            std::vector<std::string> const words = scc_words(l.c_str() + tab + 1);
            for (size_t k = 0; k < words.size(); ++k) {
                std::string const& tmp = words[k];
                QZ_ASSERT(tmp.size() == 6);
                unsigned char triplet[3] = {0, 0, 0};
                quarlo::load_from_hex(triplet, 3, tmp.c_str());
                long long const pts = time_of(k);
                if (!check_order(pts)) QZ_ASSERT(prev_pts < pts);
                std::shared_ptr<APFrame> frame(quarlo::make_cc_frame(APFrame(), pts, triplet, 1));
                frames_.push_back(frame);
                havePrev = true;
                prev_pts = pts;
            }
            continue;
        }
        for (size_t i = tab + 1; i < l.size(); ++i) Parse(l[i]);
        // l was stripped, so this newline ends the last word; without it the digits would run on
        // into the first word of the next line.
        Parse('\n');
        for (size_t k = 0; !words_.empty(); ++k) {
            uint16_t const w = words_.front();
            words_.pop_front();
            auto cc = std::make_shared<APFrame>();
            unsigned char* p = cc->data.alloc(12);
            // The third byte equals the payload's size. The last three carry one pair: a marker
            // byte that depends on the kind, then the word with its high byte first, so 9420
            // becomes 0x94, 0x20.
            unsigned char const payload[12] = {0x96, 0x69, 12, 0, 0, 0, 0, 0x72, 1,
                                               static_cast<unsigned char>(kind == Kind::Field2 ? 0xFD : 0xFC),
                                               static_cast<unsigned char>(w >> 8), static_cast<unsigned char>(w)};
            std::memcpy(p, payload, sizeof payload);
            cc->pts = cc->dts = time_of(k);
            if (!check_order(cc->pts)) QZ_ASSERT(prev_pts < cc->pts);
            frames_.push_back(cc);
            havePrev = true;
            prev_pts = cc->pts;
        }
    }
}

// Counts on every call, so it must be called once per problem and only after the problem is
// certain, as the order of the test in ShiftWord ensures.
bool SCCCaptions::shows_warning() { return ++warnings_ <= kSccWarningsShown; }

// State 0 is between words, state 1 inside one, whose digits gather in word_. State 0 skips
// further spaces, so a run of them produces no empty words.
void SCCCaptions::Parse(char c) {
    switch (state_) {
        case 0:
            if (scc_space(c)) return;
            state_ = 1;
            ShiftWord(c);
            return;
        case 1:
            if (scc_space(c)) {
                // A word of more than four digits keeps its last four: 19420 gives 0x9420.
                words_.push_back(static_cast<uint16_t>(word_ & 0xFFFF));
                word_ = 0;
                state_ = 0;
                return;
            }
            ShiftWord(c);
            return;
        default:
            throw new Error("Invalid state: %d", state_);
    }
}

void SCCCaptions::ShiftWord(char c) {
    int const digit = scc_hex_digit(c);
    if (digit < 0 && shows_warning()) log("Unknown character in data word: %c", c);
    // A character that is no hex digit counts as 0, so the other digits keep their places: 94g0
    // becomes 0x9400.
    word_ = word_ * 16 + static_cast<uint32_t>(digit < 0 ? 0 : digit);
}

void SCCCaptions::Consume(GraphMessage* m) {
    if (!frames_.empty() && ci_ && m->frame && m->ai && m->ai->sampleRate != 0) {
        // Wide: a timecode far out must not overflow on the way to the clock.
        __int128 const due = static_cast<__int128>(frames_.front()->pts) * m->ai->sampleRate / 1000;
        // due is in sample ticks: 1001 ms at 48000 is 48048. At most one frame goes out ahead of
        // each message, so a backlog drains one pair per message.
        if (m->frame->pts >= due) {
            std::shared_ptr<APFrame> frame = frames_.front();
            frames_.pop_front();
            Put(quarlo::caption_message_from_ms(frame, m->ai, ci_));
        }
    }
    Put(m);
}
