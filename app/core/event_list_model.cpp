/*
 * Brings a held list of events in line with a fresh one by id, and shortens long texts for
 * display. A merge filters the fresh events, removes rows from the bottom up and then appends the
 * newcomers as one block, telling the observer before and after each change. Rows that stay are
 * not updated, even if the fresh event differs.
 */
#include "event_list_model.h"

#include <unordered_set>

#include "app_log.h"

namespace camdralox {
namespace {

bool event_list_fits(QZEvent const& e) {
    return e.eventID.size() <= kMaxEventTextLength && e.eventStatus.size() <= kMaxEventTextLength;
}

}  // namespace

std::string shortened_text(std::string const& text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    static constexpr char kEllipsis[] = "\u2026";
    size_t const room = sizeof(kEllipsis) - 1;
    // The ellipsis takes 3 bytes of the limit: with maxBytes 10 the cut starts at 7. Below 3 there
    // is no room for it and the result is empty.
    size_t cut = maxBytes > room ? maxBytes - room : 0;
    // Back to the first byte of a character: never half of one.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut) + (maxBytes >= room ? kEllipsis : "");
}

void EventList::merge(std::vector<QZEvent> const& fresh, Observer* observer) {
    std::vector<QZEvent const*> accepted;
    std::unordered_set<std::string> freshIds;
    size_t leftOut = 0;
    for (QZEvent const& e : fresh) {
        if (!event_list_fits(e)) {
            ++leftOut;
            continue;
        }
        accepted.push_back(&e);
        freshIds.insert(e.eventID);
    }
    if (leftOut != leftOut_ && leftOut > 0) {
        elog("%zu events left out of the list: an id or state is longer than %zu bytes", leftOut,
             kMaxEventTextLength);
    }
    // Stored even when it is 0, so overlong events that return later are logged again.
    leftOut_ = leftOut;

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
    // Keeps the inclusive range below valid: 5 rows and 2 newcomers give 5 to 6.
    if (joining.empty()) return;
    if (observer != nullptr) observer->willInsert(entries_.size(), entries_.size() + joining.size() - 1);
    for (QZEvent const* e : joining) entries_.push_back(*e);
    if (observer != nullptr) observer->didInsert();
}

}  // namespace camdralox
