// The slicing component: cuts the synchronised tracks into numbered slice
// windows of one fixed length that line up across every track, and turns the
// break flags into cuts, blackout gaps, flushes and break durations.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>

#include "graph/tracksync.h"

class APAudioCodecInfo;
class APTimeMarker;

// The nominal slice length in whole seconds, shared by the whole process:
// the slice writer and other components read it. Set through the setting
// "slice_dur_approx" of any slicing component; default 4.
extern std::atomic<int> __sliceDurApprox__;

// Ticks of a slice window at the given sample rate: the nominal length
// rounded up to a whole number of 6144-tick blocks (196608 at 48 kHz, 4 s).
int64_t SamplesPerFullSlice(int64_t rate);

// Every message inside a window is stamped with the window's shared marker
// (tm: start, end, sliceNumber, offset = the vusk start) and passed on one
// message late, so that a cut, an end of vusk or a blackout arriving with
// the next message can still be moved onto the last message of the window.
// A message is processed once one 0xC000 ticks newer has arrived; audio
// within 0x6000 ticks of a window's bounds is repeated in it as padding.
// Audio more than 0xC000 ticks behind the audio before it is a source that
// restarted its clock: the old clock's messages are processed, its window
// ends with them, and the next window starts with the new clock's first
// message, which carries a discontinuity (inside a blackout the blackout
// goes on); the vusk and blackout times go on across the jump.
//
// A window that holds no picture of a video track the stream has (pictures
// that end a window or more before the sound, begin after it, or pause that
// long) carries one made picture at its start: a copy of the track's last
// picture before it, or of its first one after it where none came before.
// Every window carries every track, as a player shows the picture before a
// gap until the next; the source's own pictures keep their times.
//
// Runs on its own thread; only QueryInt and the settings come from others.
class Dralox2 : public TrackSync {
public:
    Dralox2();
    // Releases every message still held (when the stream never ended).
    ~Dralox2() override;

    // "slice_dur_approx" (whole seconds, above 0), "start_pause" (start as
    // in a blackout), "pts_limit_start" (first window start); all keys also
    // reach TrackSync.
    void SetInt(char const* key, long long value) override;
    // "vuskStart": the vusk start of the current window, while there is one.
    bool QueryInt(char const* key, long long& out) override;
    // A synchronised track whose time went back by more than the delay
    // first releases everything held: it belongs to the old clock.
    void Consume(GraphMessage* m) override;
    // Takes the message's reference. Throws std::runtime_error for a
    // message without audio description or frame.
    void SyncedGraphMessageReady(GraphMessage* m) override;
    // endVusk ends the stream as at shutdown; startVusk restarts it at the
    // next audio message. The message is passed on.
    void Control(GraphMessage* m) override;
    // Processes what is still delayed, closes the last window at the end of
    // the last message and passes everything on.
    void SyncCleanup() override;

    Dralox2(Dralox2 const&) = delete;
    Dralox2& operator=(Dralox2 const&) = delete;

protected:
    // Processes the oldest delayed message; its audio goes to the history.
    void ProcessFront();
    // The audio clock went back to `to` (the newest queued message): the
    // messages of the old clock are processed, the window is closed and the
    // next one starts with the new clock's first message, as a discontinuity.
    void JumpBack(int64_t to);
    // Takes m's reference.
    void ProcessMessage(GraphMessage* m);
    void WindowInit(APAudioCodecInfo const& ai);
    void StartWindow(int64_t start);
    void CloseWindow();
    // Passes the delayed message on and holds m in its place.
    void DelayPut(GraphMessage* m);
    // Passes the delayed message on, if any.
    void PassDelayed();
    // Made pictures for the closing window, for each video track it holds
    // no picture of.
    void FillPictures(std::shared_ptr<APTimeMarker> const& closing);
    // Releases the kept pictures.
    void ForgetPictures();

    std::deque<GraphMessage*> history;    // copies of processed audio, newest 0xC000 ticks
    std::deque<GraphMessage*> delayQ;     // received, not yet processed
    std::deque<GraphMessage*> carryOver;  // copies of captions running past their window
    std::shared_ptr<APTimeMarker> currentWindow;  // replaced under lock
    int64_t sliceCounter = 0;                     // changed under lock
    int64_t vuskStart = 0;  // -1 while no vusk is in progress
    int64_t blackoutStart = -1;
    int64_t blackoutCarry = 0;  // blackout time before the clock went back
    int64_t samplesPerSlice = 0;
    bool windowOpen = false;
    GraphMessage* delayed = nullptr;
    int nonPadding = 0;
    int64_t lastPts = 0;
    int64_t newestProcessed = 0;  // pts of the last message processed
    int64_t audioInEnd = INT64_MIN;  // end of the newest audio received
    std::map<int, int64_t> newestHeld;  // per held stream, the newest time taken
    int64_t restartPts = 0;
    bool restartPending = false;
    // End of the last audio or picture stamped into the open window.
    int64_t contentEnd = INT64_MIN;
    // The open window was cut on its last whole frames before a gap in the
    // media: the next window starts after the gap, and no padding crosses it.
    bool cutAtGap = false;
    int64_t noPaddingBefore = INT64_MIN;  // audio before the last gap pads nothing
    int64_t lastAudioDur = 0;  // the longest audio message's ticks, what a cut may split
    // Per video track (media index), a copy of its last picture stamped
    // into a window, and the tracks with a picture in the open window.
    std::map<int, GraphMessage*> lastPicture;
    uint64_t picturesInWindow = 0;
    uint64_t madeBefore = 0;  // tracks whose last closed window got a made picture
};
