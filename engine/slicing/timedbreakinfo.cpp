/*
 * Holds break requests in a linked list by pts and maps break types and states to names. Insert
 * finds its place through lastAt_, an index from each pts to the last record at it, which is used
 * only while ordered_ is true. Append and Prepend maintain that index until a record lands out of
 * order; from then on Insert walks the list, until Pop takes the last record and the list counts
 * as ordered again.
 */
#include "slicing/timedbreakinfo.h"

#include <iterator>
#include <utility>

#include "core/exception.h"
#include "core/monoclock.h"
#include "core/timecode.h"

namespace {

// Indexed by the BreakType number, so the order must follow the enum; BT_ROLLOVER (11) has no
// entry.
char const* const kBreakTypeNames[] = {"replace_pod", "pod_start", "pod_end",  "replace", "blackout", "content_start",
                                       "timed_meta",  "boundary",  "cc",       "none",    "restart"};
char const* const kBreakStateNames[] = {"slicing", "ad_break", "replace", "blackout"};

}  // namespace

char const* BreakTypeName(int type) {
    if (type >= 0 && type <= BT_RESTART) return kBreakTypeNames[type];
    QZ_ASSERT(false);
    return "invalid";
}

char const* BreakStateName(int state) {
    if (state >= 0 && state <= BS_BLACKOUT) return kBreakStateNames[state];
    QZ_ASSERT(false);
    return "invalid";
}

std::string BreakTypeText(int type) { return std::string(BreakTypeName(type)) + "(" + std::to_string(type) + ")"; }

std::string BreakStateText(int state) {
    return std::string(BreakStateName(state)) + "(" + std::to_string(state) + ")";
}

int BreakTypeFromScheduleName(std::string const& name) {
    // These are not the names above: BT_REPLACE is replace_content here but replace in
    // kBreakTypeNames. Types left out of this table, such as BT_TIMED_META, cannot be named by a
    // schedule.
    static std::pair<char const*, BreakType> const kScheduleTypes[] = {
        {"replace_pod", BT_REPLACE_POD},     {"pod_start", BT_POD_START}, {"pod_end", BT_POD_END},
        {"replace_content", BT_REPLACE},     {"blackout", BT_BLACKOUT},   {"content_start", BT_CONTENT_START},
    };
    for (auto const& [text, type] : kScheduleTypes) {
        if (name == text) return type;
    }
    return -1;
}

TimedBreakInfo::TimedBreakInfo(long long p, BreakType t, long long d, Json::Value m, bool ign, long long i)
    : pts(p), duration(d), type(t), meta(std::move(m)), ignorable(ign), created(Now()), id(i) {}

void TimedBreakList::unordered() {
    ordered_ = false;
    lastAt_.clear();
}

void TimedBreakList::Insert(TimedBreakInfo* record) {
    record->next = nullptr;
    ++size_;
    if (head == nullptr) {
        head = tail = record;
        ordered_ = true;
        lastAt_[record->pts] = record;
        return;
    }
    // The record goes behind the last one of pts not above its own.
    TimedBreakInfo* at = nullptr;
    if (ordered_) {
        // With records at 10, 20, 20 and 30, a new 20 finds 30 here and steps back to the second
        // 20. If no record is at or below its pts, at stays null and the record becomes the head.
        auto after = lastAt_.upper_bound(record->pts);
        if (after != lastAt_.begin()) at = std::prev(after)->second;
        lastAt_[record->pts] = record;
    } else if (record->pts >= head->pts) {
        // The walk stops before the first higher pts, even if lower ones follow: 25 put into 10,
        // 30, 20 gives 10, 25, 30, 20.
        at = head;
        while (at->next != nullptr && at->next->pts <= record->pts) at = at->next;
    }
    if (at == nullptr) {
        record->next = head;
        head = record;
        return;
    }
    record->next = at->next;
    at->next = record;
    if (record->next == nullptr) tail = record;
}

void TimedBreakList::Append(TimedBreakInfo* record) {
    record->next = nullptr;
    ++size_;
    if (tail == nullptr) {
        head = tail = record;
        ordered_ = true;
        lastAt_[record->pts] = record;
        return;
    }
    // An equal pts keeps the order. This check comes first, because once it has cleared the index
    // no entry may be added.
    if (ordered_ && record->pts < tail->pts) unordered();
    if (ordered_) lastAt_[record->pts] = record;
    tail->next = record;
    tail = record;
}

void TimedBreakList::Prepend(TimedBreakInfo* record) {
    ++size_;
    if (head == nullptr) {
        record->next = nullptr;
        head = tail = record;
        ordered_ = true;
        lastAt_[record->pts] = record;
        return;
    }
    if (ordered_ && record->pts > head->pts) unordered();
    // A record of the head's pts goes in front of it: the last one stays.
    if (ordered_) lastAt_.emplace(record->pts, record);
    record->next = head;
    head = record;
}

void TimedBreakList::Swap(TimedBreakList& other) noexcept {
    std::swap(head, other.head);
    std::swap(tail, other.tail);
    std::swap(ordered_, other.ordered_);
    lastAt_.swap(other.lastAt_);
    std::swap(size_, other.size_);
}

void TimedBreakList::AppendAll(TimedBreakList& other) {
    while (TimedBreakInfo* record = other.Pop()) Append(record);
}

void TimedBreakList::PrependAll(TimedBreakList& other) {
    if (other.empty()) return;
    if (empty()) {
        // Hands over the records in O(1), together with their index and order flag.
        Swap(other);
        return;
    }
    // Other's records in front, then this list's: other takes them over.
    while (TimedBreakInfo* record = Pop()) other.Append(record);
    AppendAll(other);
}

TimedBreakInfo* TimedBreakList::Pop() {
    TimedBreakInfo* record = head;
    if (record == nullptr) return nullptr;
    head = record->next;
    --size_;
    if (head == nullptr) {
        tail = nullptr;
        ordered_ = true;
        lastAt_.clear();
    } else if (ordered_) {
        auto const last = lastAt_.find(record->pts);
        // The index entry belongs to the last record of a pts: popping the first of two at 20 must
        // leave the entry, which points to the second.
        if (last != lastAt_.end() && last->second == record) lastAt_.erase(last);
    }
    record->next = nullptr;
    return record;
}

void TimedBreakList::Clear() {
    while (TimedBreakInfo* record = Pop()) delete record;
}

std::string to_string(TimedBreakList const& list) {
    std::string text;
    for (TimedBreakInfo const* r = list.head; r != nullptr; r = r->next) {
        if (!text.empty()) text += ", ";
        // The mask keeps a negative pts from spreading its sign bits over the date in the upper
        // half.
        long long const dated = (r->date << 32) | (r->pts & 0xFFFFFFFFLL);
        text += quarlo::tc_to_string(dated, 0, ";") + " " + BreakTypeText(r->type);
    }
    return text;
}
