/*
 * Turns the caption screens of two fields into timed cues. Cea608Renderer::push feeds each byte
 * pair to its field's processor, whose callbacks hand the displayed screen to one of four
 * scrapers. A scraper closes a cue when the screen changes and queues it. The pull methods consume
 * that queue, while the transcript methods read it and leave it as it is. Pairs should be pushed
 * in time order, since cues are queued as they end and a windowed pull stops at the first one
 * still running.
 */
#include "captions/cea608_renderer.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <stdexcept>

#include "core/exception.h"
#include "core/timecode.h"
#include "core/utils.h"

using quarlo::Caption;
using quarlo::Time;

namespace {

Time const one_sec(1, 1);
char const* punctuations[] = {".", "!", "?", nullptr};

std::string time_text(Time const& t) {
    return t.base() == 0 ? quarlo::to_hhmmss_ms(0, 1, ":", ".") : quarlo::to_hhmmss_ms(t.count(), t.base(), ":", ".");
}

bool screen_used(CaptionScreen const& s) {
    for (auto const& row : s.rows()) {
        for (auto const& cell : row.cells()) {
            if (cell.is_used()) return true;
        }
    }
    return false;
}

bool row_used(Row const& row) {
    return std::any_of(row.cells().begin(), row.cells().end(), [](Utf8Char const& c) { return c.is_used(); });
}

// Lines followed from cue to cue, then merged into reading-sized cues.
void make_transcript(std::list<Caption> const& cues, std::list<Caption>& out, unsigned long max_lines,
                     bool no_overlap_fix) {
    // 1. A line still on screen in the next cue extends the transcript cue it started.
    std::list<Caption> work;
    // The pointers stay valid while work grows, because a std::list does not move its elements.
    std::map<std::string, Caption*> by_text;
    Caption const* prev = nullptr;
    for (auto const& cue : cues) {
        for (auto const& line : cue.lines) {
            std::string const t = quarlo::trim(line.to_text());
            auto const known = by_text.find(t);
            // Both tests are needed: a line that left the screen and came back is still in the map
            // but must start a new cue. With A in cue 0-2 s and A, B in cue 2-4 s, the result is A
            // 0-4 s and B 2-4 s.
            if (prev != nullptr && prev->has_line(t) && known != by_text.end()) {
                known->second->end = cue.end;
            } else {
                work.emplace_back(cue.start, cue.end);
                work.back().lines.push_back(line);
                by_text[t] = &work.back();
            }
        }
        prev = &cue;
    }

    // 2. Close, unfinished lines join the pending cue.
    auto const emit = [&](Caption& p) {
        if (!out.empty() && !no_overlap_fix) quarlo::fix_caption_overlap(out.back(), p);
        out.push_back(p);
    };
    Caption* pending = nullptr;
    for (auto& c : work) {
        // A pause of up to half a second joins, and so does an overlap, where the difference is
        // negative. Each work cue has one line, so a join cannot pass max_lines.
        if (pending != nullptr && (c.start - pending->end) <= Time(1, 2) && pending->lines.size() < max_lines &&
            !pending->ends_with_one_of(punctuations)) {
            pending->end = c.end;
            pending->lines.insert(pending->lines.end(), c.lines.begin(), c.lines.end());
        } else {
            if (pending != nullptr) emit(*pending);
            pending = &c;
        }
    }
    if (pending != nullptr) emit(*pending);
}

}  // namespace

// ---- Screen scraper --------------------------------------------------------------

void ScreenScraper::update(CaptionScreen const& displayed) {
    if (screen_.empty()) {
        screen_ = displayed;
        since_ = clock_;
    }
    // Rows compare by their cells, not by cursor or pen, so a callback without a visible change
    // does not split the cue.
    auto const& stored = screen_.get().rows();
    if (std::equal(stored.begin(), stored.end(), displayed.rows().begin())) return;
    // Must run before the two assignments below, as it reads the old screen and its start time.
    outputCue(clock_);
    screen_ = displayed;
    since_ = clock_;
}

void ScreenScraper::outputCue(Time const& end) {
    if (screen_.empty() || !screen_used(screen_.get())) return;
    CaptionScreen const& s = screen_.get();
    Caption cue(since_, end);
    int prev = -1;
    for (int k = 0; k < CaptionScreen::kRows; ++k) {
        if (!row_used(s.row(k))) continue;
        // Blank rows between text rows stay as empty lines.
        if (prev >= 0 && k != prev + 1) {
            for (int m = prev; m < k; ++m) cue.new_line(static_cast<unsigned long>(m));
        }
        outputTextRow(cue, s.row(k), static_cast<unsigned long>(k));
        prev = k;
    }
    // Roll-up and paint-on text growing character by character stays one cue.
    if (!queue_.empty() && cue.is_superset_of(queue_.back())) {
        queue_.back().lines = cue.lines;
        queue_.back().end = cue.end;
        last_ = queue_.back();
    } else {
        queue_.push_back(cue);
        last_ = cue;
    }
}

void ScreenScraper::outputTextRow(Caption& cue, Row const& row, unsigned long row_number) const {
    cue.new_line(row_number);
    for (auto const& cell : row.cells()) cue.curr_line().push(cell.pen, cell.glyph);
}

bool ScreenScraper::pull(Caption& out) {
    if (queue_.empty()) return false;
    out = queue_.front();
    queue_.pop_front();
    return true;
}

void ScreenScraper::pull(std::list<Caption>& out, Time const& now) {
    // The window is the second before now, so calls should come one second apart: closer ones
    // repeat time, wider ones lose it. At now = 10 a cue from 9.6 to 12 gives 9.6-10 and stays
    // queued; at 11 it gives 10-11. A cue that ended before the window gets no positive length and
    // is logged and dropped.
    Time const from = now - one_sec;
    bool appended = false;
    while (!queue_.empty()) {
        Caption const& q = queue_.front();
        Caption c = q;
        c.start = std::max(q.start, from);
        if (now < q.end) {
            // Still running: this window gets the part up to now, the next one the rest.
            if (q.start < now) {
                c.end = now;
                QZ_ASSERT(c.dt_sec() >= 0.0);
                out.push_back(c);
                appended = true;
            }
            break;
        }
        if (c.dt_sec() > 0) {
            out.push_back(c);
            appended = true;
        } else {
            log("dropped caption: %s --> %s, %s", time_text(q.start).c_str(), time_text(q.end).c_str(),
                quarlo::crlf_escape(q.to_text()).c_str());
        }
        queue_.pop_front();
    }
    // An empty window still yields a caption without text, so each call adds at least one entry.
    if (!appended) {
        last_ = Caption(from, now);
        out.push_back(last_);
    }
}

std::list<Caption> ScreenScraper::queue_with_open_screen() const {
    // Closing the open screen on a copy leaves this scraper running, so asking for a transcript
    // midway does not cut the cue on display.
    ScreenScraper closing(*this);
    closing.outputCue(clock_);
    return closing.queue_;
}

// ---- Decoder -------------------------------------------------------------------

Cea608Decoder::Cea608Decoder()
    : f0(1, &f0_cb, this),
      f1(2, &f1_cb, this),
      scrapers{ScreenScraper(f0.time(), 1), ScreenScraper(f1.time(), 2), ScreenScraper(f0.time(), 3),
               ScreenScraper(f1.time(), 4)} {}

// Field 0 feeds the scrapers numbered 1 and 3, field 1 those numbered 2 and 4. The constructor
// gives each scraper its field's clock in the same order, so both places must change together.
void Cea608Decoder::f0_cb(int channel, CaptionScreen const& displayed, void* decoder) {
    static_cast<Cea608Decoder*>(decoder)->scrapers[channel == 1 ? 0 : 2].update(displayed);
}

void Cea608Decoder::f1_cb(int channel, CaptionScreen const& displayed, void* decoder) {
    static_cast<Cea608Decoder*>(decoder)->scrapers[channel == 1 ? 1 : 3].update(displayed);
}

// ---- Renderer ------------------------------------------------------------------

namespace quarlo {

// The decoder passes its own address to its callbacks, so it lives on the heap, where that address
// stays fixed.
Cea608Renderer::Cea608Renderer() : decoder_(std::make_unique<Cea608Decoder>()) {}

void Cea608Renderer::push(int field, Time const& time, unsigned char b1, unsigned char b2) {
    Cea608FieldProcessor* f = field == 0 ? &decoder_->f0 : field == 1 ? &decoder_->f1 : nullptr;
    QZ_ASSERT(f);
    if (f == nullptr) return;
    // The decoder throws on a misplaced mid-row code or tab offset; catching it here costs that
    // one pair and decoding goes on.
    try {
        f->add_data(BytePair{b1, b2}, time);
    } catch (std::exception const& e) {
        elog("caught exception in Cea608Renderer::push, %s", e.what());
    } catch (...) {
        elog("caught unexpected exception in Cea608Renderer::push");
    }
}

ScreenScraper* Cea608Renderer::scraper(int cc) const {
    if (cc < 1 || cc > 4) return nullptr;
    return &decoder_->scrapers[static_cast<size_t>(cc - 1)];
}

bool Cea608Renderer::pull(int cc, Caption& out) {
    ScreenScraper* s = scraper(cc);
    if (s == nullptr) {
        QZ_ASSERT(false);
        return false;
    }
    return s->pull(out);
}

void Cea608Renderer::pull(int cc, std::list<Caption>& out, Time const& now) {
    ScreenScraper* s = scraper(cc);
    if (s == nullptr) throw std::out_of_range("CC index out of range");
    s->pull(out, now);
}

bool Cea608Renderer::has_cc(int cc) const {
    ScreenScraper const* s = scraper(cc);
    if (s == nullptr) {
        QZ_ASSERT(false);
        return false;
    }
    return !s->queue().empty();
}

std::list<Caption> const& Cea608Renderer::captions(int cc) const {
    ScreenScraper const* s = scraper(cc);
    if (s == nullptr) throw std::out_of_range("CC index out of range");
    return s->queue();
}

void Cea608Renderer::get_transcript(int cc, std::list<Caption>& out, unsigned long max_lines,
                                    bool no_overlap_fix) const {
    make_transcript(captions(cc), out, max_lines, no_overlap_fix);
}

void Cea608Renderer::get_final_transcript(int cc, std::list<Caption>& out, unsigned long max_lines,
                                          bool no_overlap_fix) const {
    ScreenScraper const* s = scraper(cc);
    if (s == nullptr) throw std::out_of_range("CC index out of range");
    make_transcript(s->queue_with_open_screen(), out, max_lines, no_overlap_fix);
}

void Cea608Renderer::clear() { decoder_ = std::make_unique<Cea608Decoder>(); }

void fix_caption_overlap(Caption& a, Caption& b) {
    if (!(b.start < a.end)) return;
    double const da = a.dt_sec();
    double const db = b.dt_sec();
    Caption overlap(b.start, a.end);
    double const o = overlap.dt_sec();
    auto const wa = static_cast<double>(a.count_words());
    auto const wb = static_cast<double>(b.count_words());
    // Solves for the share f of the overlap that a keeps, so that both cues show equally many
    // words per second. With a at 0-4 s (7 words) and b at 3-6 s (5 words), f = (3 * 7 - 3 * 5) /
    // (1 * 12) = 0.5; the cut falls at 3.5 s and both run at 2 words per second.
    double f = (db * wa - (da - o) * wb) / (o * (wa + wb));
    // When neither cue has words the division is 0 / 0, and f = 0 gives the whole overlap to b.
    if (std::isnan(f)) f = 0;
    f = std::clamp(f, 0.0, 1.0);
    auto const ms = static_cast<long long>((da + (f - 1) * o) * 1000);
    a.end = a.start + Time(ms, 1000);
    b.start = a.end;
}

}  // namespace quarlo
