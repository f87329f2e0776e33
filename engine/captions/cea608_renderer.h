// CEA-608 byte pairs of both fields in, timed cues per caption channel out:
// a scraper per channel turns every change of the displayed screen into a
// cue that lasted from the previous change to this one.
#pragma once

#include <array>
#include <list>
#include <memory>

#include "captions/caption.h"
#include "captions/cea608.h"
#include "core/quarlo_time.h"

// Watches the displayed screen of one channel and queues its cues.
class ScreenScraper {
public:
    // clock: the current time of the channel's field processor.
    ScreenScraper(quarlo::Time const& clock, int number) : clock_(clock), number_(number) {}

    // The channel callback: a changed screen closes the stored one as a cue ending now.
    void update(CaptionScreen const& displayed);
    // Queues the stored screen as a cue from its appearance to end (nothing
    // for a blank screen); a cue that only grows the newest queued one extends it.
    void outputCue(quarlo::Time const& end);
    void outputTextRow(quarlo::Caption& cue, Row const& row, unsigned long row_number) const;

    // Moves the oldest cue into out; false when none is queued.
    bool pull(quarlo::Caption& out);
    // Appends the cues of the second before now (at least one, possibly empty).
    void pull(std::list<quarlo::Caption>& out, quarlo::Time const& now);

    int number() const { return number_; }
    std::list<quarlo::Caption> const& queue() const { return queue_; }
    // The queue as it would be if the screen shown now ended at the clock's time.
    std::list<quarlo::Caption> queue_with_open_screen() const;

private:
    quarlo::Time const& clock_;
    int number_;
    quarlo::Optional<CaptionScreen> screen_;
    quarlo::Time since_;
    std::list<quarlo::Caption> queue_;
    quarlo::Caption last_;
};

// The two field processors and the four scrapers, indexed by cc (1 CC1,
// 2 CC3, 3 CC2, 4 CC4). Large; lives on the heap and never moves, since the
// scrapers hold references to the processors' clocks.
class Cea608Decoder {
public:
    Cea608Decoder();
    Cea608Decoder(Cea608Decoder const&) = delete;
    Cea608Decoder& operator=(Cea608Decoder const&) = delete;

    // Field 1: data channel 1 to cc 1, data channel 2 to cc 3.
    static void f0_cb(int channel, CaptionScreen const& displayed, void* decoder);
    // Field 2: data channel 1 to cc 2, data channel 2 to cc 4.
    static void f1_cb(int channel, CaptionScreen const& displayed, void* decoder);

    Cea608FieldProcessor f0;
    Cea608FieldProcessor f1;
    // [0] is cc 1.
    std::array<ScreenScraper, 4> scrapers;
};

namespace quarlo {

class Cea608Renderer {
public:
    Cea608Renderer();

    // field 0 (field 1) or 1 (field 2); decoding errors are logged and the
    // pair is dropped.
    void push(int field, Time const& time, unsigned char b1, unsigned char b2);
    // The oldest cue of cc; false when none (or cc is not 1..4).
    bool pull(int cc, Caption& out);
    // The cues of the second before now; throws std::out_of_range for a cc outside 1..4.
    void pull(int cc, std::list<Caption>& out, Time const& now);
    bool has_cc(int cc) const;
    // Throws std::out_of_range for a cc outside 1..4.
    std::list<Caption> const& captions(int cc) const;
    // The channel's cues condensed for reading: lines followed across cues,
    // merged into cues of at most max_lines, overlaps shared out unless
    // no_overlap_fix. The queue is not changed.
    void get_transcript(int cc, std::list<Caption>& out, unsigned long max_lines, bool no_overlap_fix) const;
    // get_transcript with the screen still shown closed as a cue ending at
    // its field's last pair, for documents written at the end of a stream.
    void get_final_transcript(int cc, std::list<Caption>& out, unsigned long max_lines, bool no_overlap_fix) const;
    // Discards all screens and cues.
    void clear();

private:
    ScreenScraper* scraper(int cc) const;

    std::unique_ptr<Cea608Decoder> decoder_;
};

// When b starts before a ends, shares the overlap out by their word counts:
// a ends earlier and b starts where a ends.
void fix_caption_overlap(Caption& a, Caption& b);

}  // namespace quarlo
