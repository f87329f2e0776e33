// The break scheduler: keeps break requests until they fall due on a
// synchronised message, then changes the vusk state (slicing, ad break,
// content replacement, blackout) and writes the message's break flags, which
// the slicing component cuts on.
#pragma once

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/quarlo_time.h"
#include "core/threadbase.h"
#include "graph/tracksync.h"
#include "media/quarlo_timecode_monitor.h"
#include "slicing/timedbreakinfo.h"

class QuarloAPI;
class APCaptionInfo;

// The four break flags of a message as one word: discont in the low byte,
// then blackout, endVusk, startVusk.
uint32_t BreakFlagWord(GraphMessage const* m);
void SetBreakFlagWord(GraphMessage* m, uint32_t word);

// The packed timecode tc with the date of the day it most likely belongs to
// (the one where it lies within twelve hours of now), as date << 32 | tc.
// nowSeconds: wall clock in seconds since 1970 (UTC).
long long AddDateToTimecode(long long tc, int utcOffset, long long nowSeconds);
// The same at the current wall clock.
long long AddDateToTimecode(long long tc, int utcOffset);

// Breaks arrive by pts (AddTimedBreak, from any thread), by timecode
// (ScheduleTimedBreak, DeleteScheduledBreak, from any thread), by the
// service's schedule (setting "schedule", from any thread) and by settings;
// everything else runs on the component's thread. Lock order: scheduleLock,
// then breaksLock.
class TimedBreak : public TrackSync {
public:
    TimedBreak(std::shared_ptr<QuarloAPI> const& api, char const* name = "Breaks");
    ~TimedBreak() override;

    // Queues a break at pts (ticks; duration in ticks, -1 for none). Ad breaks
    // are refused (and logged) in low-latency mode.
    void AddTimedBreak(long long pts, BreakType type, long long duration, Json::Value meta);
    // Queues a break for the first video frame at or after the timecode text
    // (due at once when it does not parse); returns its id.
    long long ScheduleTimedBreak(std::string const& timecode, BreakType type, long long duration_ms, Json::Value meta);
    // Removes a break queued by ScheduleTimedBreak; false when no break has the id.
    bool DeleteScheduledBreak(long long id);
    // Installs a break schedule of the service; entries of the wrong shape
    // are logged and skipped.
    void UpdateScheduleFromJSON(Json::Value const& schedule);

    // Applies a due record (owned from now on, deleted before returning) to
    // the message; a null record ends the current break. Raises Error for an
    // unknown type or state and for meta of the wrong type. Returns 0.
    int ConsumeBreak(TimedBreakInfo* record, GraphMessage* message);
    // Erases the captions on screen before an ad break begins.
    void MaybeClearCaptions(GraphMessage* message, TimedBreakInfo const* record);
    // Announces a content replacement to the service in the background.
    void SendReplacements(Json::Value& replacements, GraphMessage* message, long long duration, long long start);
    // Calls the stop callback now (once per component).
    void DoRestart();

    void InitialScheduleProcessing(long long t);
    void DropPastScheduleEntries(long long t);
    void ConsumeScheduleEntry(GraphMessage* message, TimedBreakInfo* record);
    void RemoveExpiredFutureBreaks();
    // Whether a record of this type may be taken after the ones already
    // taken on the current message.
    bool CanFollow(BreakType type);

    bool QueryInt(char const* key, long long& out) override;
    void SetInt(char const* key, long long value) override;
    void SetStr(char const* key, char const* value) override;
    void SetJSON(char const* key, Json::Value const& value) override;
    void SetTime(char const* key, quarlo::Time const& value) override;
    void SetDroppedFramesStart(quarlo::Time const& t);
    void SetDroppedFramesStill(quarlo::Time const& t);
    void SetDroppedFramesUntil(quarlo::Time const& t);
    void SyncedGraphMessageReady(GraphMessage* message) override;
    void SyncCleanup() override;

    // The wall clock (microseconds since 1970) that dates timecodes, stamps
    // timecode breaks and state changes; Now by default. Set before running.
    void SetWallClock(std::function<long long()> clock);

    int State() const { return state.load(); }

    // The host's callbacks of the live job. They run on the component's
    // thread and never under one of its locks: a callback may call back
    // into the job (a break request takes breaksLock).
    std::function<void()> stopCallback;
    std::function<void(char const*)> scteCallback;
    std::function<void()> captureCallback;

    TimedBreak(TimedBreak const&) = delete;
    TimedBreak& operator=(TimedBreak const&) = delete;

protected:
    void HandleBreakFromCaptureState(TimedBreakInfo* record, GraphMessage* message);
    void HandleBreakFromAdState(TimedBreakInfo* record, GraphMessage* message);
    void HandleBreakFromReplaceState(TimedBreakInfo* record, GraphMessage* message);
    void HandleBreakFromBlackoutState(TimedBreakInfo* record, GraphMessage* message);

    void DoACheckIn();
    // One comma-separated piece of "adBreaks" ("[type:]start[-end]", seconds);
    // empty pieces are skipped before this is called.
    void AddRange(std::string const& piece);
    void AddOldRanges(Json::Value const& v);

    TimedBreakList breaks;    // by pts; breaksLock
    TimedBreakList schedule;  // scheduleLock
    std::string adBreaks;
    std::atomic<int32_t> state{BS_SLICING};
    // Read by the control routes on the web server's threads.
    std::atomic<long long> breakEnd{-1};
    long long adStart = -1;
    BreakType lastType = BT_NONE;
    std::shared_ptr<QuarloAPI> api;
    std::string draloxId;
    long long lastConsumed = 0;
    Lock scheduleLock;
    Lock breaksLock;
    int32_t scheduleRev = -1;
    int32_t utcOffset = 0;

public:
    std::atomic<bool> ignoreSchedule{false};

protected:
    bool hasTimecode = false;
    std::atomic<long long> lastPts{0};  // also read by the control routes
    long long lastFrameTimecode = 0;
    std::atomic<long long> trimStart{0};
    std::atomic<bool> trimTimelineAdjust{true};
    std::atomic<long long> futureBreakExpirationAge{0};
    std::atomic<bool> dropExpiredBreaks{false};
    std::deque<TimedBreakInfo*> futureBreaks;  // scheduleLock
    long long nextScheduleId = 0;
    int32_t boundarySegment = 0;
    Json::Value permanentMeta{Json::objectValue};  // settingsLock
    std::shared_ptr<APCaptionInfo> ccTrack;
    bool restartRequested = false;
    std::atomic<bool> restarted{false};
    bool inBoundary = false;
    bool boundaryCarried = false;
    std::atomic<bool> lowLatency{false};
    std::string boundaryType;
    std::string savedDesc;
    bool initialProcessingDone = false;
    std::atomic<bool> forceTimecodeContinuity{false};
    quarlo::TimecodeMonitor timecodeMonitor{2};
    quarlo::Time timecodeOffset;
    // End (seconds) of the last range accepted from "adBreaks"; per
    // component, so that a second job in the process starts afresh.
    double lastBreakEnd = 0.0;

private:
    long long wall_now() const;
    long long message_timecode(GraphMessage* message);
    void continuity_check(GraphMessage* message);
    long long frame_date_timecode(long long t) const;
    void schedule_step(GraphMessage* message, long long t);
    void pre_consume(long long t);
    void go_replace(TimedBreakInfo* record, GraphMessage* message, bool flags);
    void go_blackout(GraphMessage* message);
    void go_content(GraphMessage* message, uint32_t word, bool endsBoundary);
    void go_rollover(GraphMessage* message, uint32_t word);
    void apply_boundary(TimedBreakInfo* record, GraphMessage* message, bool adState);
    void finish_boundary(GraphMessage* message, long long dur, bool adState);
    void carry_boundary(GraphMessage* message);
    void close_boundary();
    void inject_captions(TimedBreakInfo* record, GraphMessage* message);
    void step_r();
    void reset_dropped_frames();
    void replacement_call(TimedBreakInfo* record, GraphMessage* message, long long start);
    Graph& owner() const;

    // Runs a host callback now, or, while the scheduler's step holds its
    // locks, once the step has let them go.
    void call_host(std::function<void()> call);
    void run_due_host_calls();

    Lock settingsLock;  // adBreaks, draloxId, permanentMeta
    // Component thread only: host calls held back until the step's locks are free.
    bool holdHostCalls_ = false;
    std::vector<std::function<void()>> dueHostCalls_;
    std::function<long long()> wallClock;
    // Media times of the last two frames offered to the timecode monitor.
    quarlo::Time tcMediaOld, tcMediaNew;
    long long tcOld = -1, tcNew = -1;
    int tcSeen = 0;
};
