#include "slicing/timedbreakinfo.h"

#include <utility>

#include "core/exception.h"
#include "core/monoclock.h"
#include "core/timecode.h"

namespace {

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

void TimedBreakList::Insert(TimedBreakInfo* record) {
    record->next = nullptr;
    if (head == nullptr) {
        head = tail = record;
        return;
    }
    if (record->pts < head->pts) {
        record->next = head;
        head = record;
        return;
    }
    TimedBreakInfo* at = head;
    while (at->next != nullptr && at->next->pts <= record->pts) at = at->next;
    record->next = at->next;
    at->next = record;
    if (record->next == nullptr) tail = record;
}

void TimedBreakList::Append(TimedBreakInfo* record) {
    record->next = nullptr;
    if (tail == nullptr) {
        head = tail = record;
    } else {
        tail->next = record;
        tail = record;
    }
}

void TimedBreakList::Prepend(TimedBreakInfo* record) {
    record->next = head;
    head = record;
    if (tail == nullptr) tail = record;
}

TimedBreakInfo* TimedBreakList::Pop() {
    TimedBreakInfo* record = head;
    if (record == nullptr) return nullptr;
    head = record->next;
    if (head == nullptr) tail = nullptr;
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
        long long const dated = (r->date << 32) | (r->pts & 0xFFFFFFFFLL);
        text += quarlo::tc_to_string(dated, 0, ";") + " " + BreakTypeText(r->type);
    }
    return text;
}
