// Break records: the kinds of break, the scheduler's state names, one break
// request and the pts-ordered list in which requests wait until they are due.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

// The kinds of break. The numbers travel through the C interface and the
// control interface, so they are fixed.
enum BreakType : int32_t {
    BT_REPLACE_POD = 0,     // ad pod of known duration
    BT_POD_START = 1,       // start of an ad pod of open duration
    BT_POD_END = 2,         // end of an open ad pod
    BT_REPLACE = 3,         // content replacement, announced to the service
    BT_BLACKOUT = 4,        // nothing is sliced until content starts again
    BT_CONTENT_START = 5,   // ends a blackout or replacement; starts a new vusk
    BT_TIMED_META = 6,      // timed metadata at this point
    BT_BOUNDARY = 7,        // program boundary: start, extension or cancellation
    BT_CC = 8,              // CEA-608 caption bytes to inject at this point
    BT_NONE = 9,            // only the record's meta goes into the message
    BT_RESTART = 10,        // restart through the host's stop callback
    BT_ROLLOVER = 11,       // the vusk reached its maximum length and goes on as a new one
};

// The break scheduler's states.
enum BreakState : int32_t {
    BS_SLICING = 0,
    BS_AD_BREAK = 1,
    BS_REPLACE = 2,
    BS_BLACKOUT = 3,
};

// "replace_pod" .. "restart"; "invalid" (and a soft assertion) for any other value.
char const* BreakTypeName(int type);
// "slicing", "ad_break", "replace", "blackout"; "invalid" (and a soft assertion) otherwise.
char const* BreakStateName(int state);
// name(number), e.g. "replace_pod(0)" or "invalid(11)".
std::string BreakTypeText(int type);
std::string BreakStateText(int state);
// The type a schedule names ("replace_content" is a replace); -1 for any other text.
int BreakTypeFromScheduleName(std::string const& name);

// One break request. pts and duration are ticks for records queued by pts;
// schedule and timecode records hold a packed timecode and milliseconds until
// they are matched to a frame.
class TimedBreakInfo {
public:
    // next null, date 0, created the wall clock now (microseconds).
    TimedBreakInfo(long long pts, BreakType type, long long duration, Json::Value meta, bool ignorable = true,
                   long long id = -1);

    TimedBreakInfo* next = nullptr;
    long long pts;
    long long duration;  // -1: open-ended or none
    long long date = 0;  // packed date of a schedule entry
    BreakType type;
    Json::Value meta;
    bool ignorable;  // false only for breaks queued by timecode from the control interface
    long long created;
    long long id;

    TimedBreakInfo(TimedBreakInfo const&) = delete;
    TimedBreakInfo& operator=(TimedBreakInfo const&) = delete;
};

// Singly linked list of records that owns them: a record leaves it by Pop,
// and whoever takes it deletes it. The list is changed only through its
// methods (head and tail are for reading). No lock: users guard it.
class TimedBreakList {
public:
    TimedBreakList() = default;
    ~TimedBreakList() { Clear(); }

    // In ascending pts, behind every record of equal pts (arrival order
    // kept). On a list in pts order, as one filled by Insert and Pop alone
    // is, it takes O(log n); after Append or Prepend broke the order it
    // walks the list.
    void Insert(TimedBreakInfo* record);
    void Append(TimedBreakInfo* record);
    void Prepend(TimedBreakInfo* record);
    // Moves every record of other, in its order, behind (AppendAll) or in
    // front of (PrependAll) this list's; other is left empty.
    void AppendAll(TimedBreakList& other);
    void PrependAll(TimedBreakList& other);
    // Exchanges the records of the two lists, in O(1).
    void Swap(TimedBreakList& other) noexcept;
    // The head, unlinked (next cleared); null for an empty list.
    TimedBreakInfo* Pop();
    // Deletes every record.
    void Clear();
    bool empty() const { return head == nullptr; }
    size_t size() const { return size_; }

    TimedBreakInfo* head = nullptr;
    TimedBreakInfo* tail = nullptr;

    TimedBreakList(TimedBreakList const&) = delete;
    TimedBreakList& operator=(TimedBreakList const&) = delete;

private:
    // The records are in ascending pts; lastAt_ then holds, for each pts in
    // the list, the last record with it, where Insert links a new one.
    void unordered();
    bool ordered_ = true;
    std::map<long long, TimedBreakInfo*> lastAt_;
    size_t size_ = 0;
};

// For the log: "<date> <timecode> name(number)" per record, separated by ", ".
std::string to_string(TimedBreakList const& list);
