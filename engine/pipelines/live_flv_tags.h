// The tag check of a pushed FLV stream: bytes go in as the host pushes them
// and come out only as whole tags whose trailing size agrees with their
// header, so that a stretch of damaged bytes costs the tags it touched and
// the demuxer goes on at the next valid tag (FFmpeg's own resynchronisation
// needs to seek back, which a pushed stream cannot).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace quarlo {

class FLVTagChecker {
public:
    // The largest tag body the format can state (24 bits).
    static constexpr uint32_t kMaxTagData = 0xFFFFFF;

    // A place where damaged bytes were left out.
    struct Gap {
        int64_t at = 0;       // offset in the bytes taken out where the first tag after it starts
        int64_t skipped = 0;  // bytes left out
    };

    // Takes the next bytes of the stream.
    void push(uint8_t const* data, size_t size);
    // No more bytes come: a tag cut short at the end is left out.
    void end();
    // Moves up to size checked bytes to out: the count (0: none ready yet,
    // or none left after the end).
    size_t take(uint8_t* out, size_t size);

    // The stream does not begin with an FLV header (see reason): nothing
    // more comes out.
    bool failed() const { return !reason_.empty(); }
    std::string const& reason() const { return reason_; }
    // end() was called.
    bool ended() const { return ended_; }
    // Bytes pushed so far.
    int64_t pushed() const { return pushed_; }
    // Bytes taken out so far.
    int64_t taken() const { return taken_; }
    // The gaps found so far that were not popped yet, oldest first.
    std::deque<Gap> const& gaps() const { return gaps_; }
    void pop_gap() { gaps_.pop_front(); }
    // No key frame came since the last gap yet.
    bool waiting_for_key_frame() const { return needKeyFrame_; }
    // Tags left out for a time far from both the tags before and after them.
    int64_t outliers() const { return outliers_; }

private:
    void run();
    bool read_header();
    // Checks the tag at the front; false when more bytes are needed.
    bool sync_step();
    // Looks for the next valid tag; false when more bytes are needed.
    bool resync_step();
    enum class Next { Wait, Found, None };
    // The time of the next picture or sound tag after the from bytes
    // following the front (script tags skipped): Wait for more bytes, None
    // when the stream ends or what follows is no tag.
    Next next_media_time(size_t from, int64_t& time) const;
    void emit(size_t at, size_t size);
    void emit_tag(size_t size);
    size_t avail() const { return in_.size() - at_; }

    std::vector<uint8_t> in_;  // pushed, not yet checked, from at_
    size_t at_ = 0;
    std::vector<uint8_t> out_;  // checked, not yet taken, from outAt_
    size_t outAt_ = 0;
    bool headerDone_ = false;
    bool synced_ = true;
    bool ended_ = false;
    bool haveTime_ = false;
    int64_t lastTime_ = 0;  // of the last good tag, milliseconds
    bool haveMediaTime_ = false;
    int64_t lastMediaTime_ = 0;  // of the last picture or sound tag taken
    int64_t outliers_ = 0;
    // After a gap, until a key frame: inter pictures would refer to lost ones.
    bool needKeyFrame_ = false;
    int64_t lostAt_ = 0;  // pushed offset where the sync was lost
    int64_t consumed_ = 0;  // pushed bytes checked or left out
    int64_t pushed_ = 0;
    int64_t emitted_ = 0;  // bytes checked so far (taken or waiting)
    int64_t taken_ = 0;
    std::deque<Gap> gaps_;
    std::string reason_;
};

}  // namespace quarlo
