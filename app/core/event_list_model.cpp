#include "event_list_model.h"

#include <unordered_set>

#include "app_log.h"

namespace camdralox {
namespace {

bool event_list_fits(QZEvent const& e) {
    return e.eventID.size() <= kMaxEventTextLength && e.eventTitle.size() <= kMaxEventTextLength &&
           e.eventStatus.size() <= kMaxEventTextLength;
}

}  // namespace

void EventList::merge(std::vector<QZEvent> const& fresh, Observer* observer) {
    std::vector<QZEvent const*> accepted;
    std::unordered_set<std::string> freshIds;
    for (QZEvent const& e : fresh) {
        if (!event_list_fits(e)) {
            elog("event left out of the list: its id, title or state is longer than %zu bytes",
                 kMaxEventTextLength);
            continue;
        }
        accepted.push_back(&e);
        freshIds.insert(e.eventID);
    }

    // From the last row up, so the rows still to remove keep their numbers.
    for (size_t row = entries_.size(); row-- > 0;) {
        if (freshIds.count(entries_[row].eventID) != 0) continue;
        if (observer != nullptr) observer->willRemove(row);
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(row));
        if (observer != nullptr) observer->didRemove();
    }

    std::unordered_set<std::string> remaining;
    for (QZEvent const& e : entries_) remaining.insert(e.eventID);
    std::vector<QZEvent const*> joining;
    for (QZEvent const* e : accepted) {
        if (remaining.count(e->eventID) == 0) joining.push_back(e);
    }
    if (joining.empty()) return;
    if (observer != nullptr) observer->willInsert(entries_.size(), entries_.size() + joining.size() - 1);
    for (QZEvent const* e : joining) entries_.push_back(*e);
    if (observer != nullptr) observer->didInsert();
}

}  // namespace camdralox
