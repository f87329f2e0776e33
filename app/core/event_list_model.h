// The event list screen's entries without a toolkit: the merge of a fresh
// list from the service by event id. Entries that stay keep their object and
// fields; the table only relays the row changes this reports.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "qz_event.h"

namespace camdralox {

// Longest id or state an event may carry; a longer one is left out of the
// list with a log line. A longer title is shown shortened to this length.
inline constexpr size_t kMaxEventTextLength = 4096;

// The text cut to at most maxBytes bytes at a UTF-8 character boundary, with
// "…" in place of what was cut; unchanged when it fits.
std::string shortened_text(std::string const& text, size_t maxBytes = kMaxEventTextLength);

class EventList {
public:
    // Told of each row change while a merge applies it, so a table can
    // announce it (begin and end of its updates).
    class Observer {
    public:
        virtual ~Observer() = default;
        virtual void willRemove(size_t row) = 0;
        virtual void didRemove() = 0;
        virtual void willInsert(size_t first, size_t last) = 0;
        virtual void didInsert() = 0;
    };

    std::vector<QZEvent> const& entries() const { return entries_; }
    size_t size() const { return entries_.size(); }

    // Removes every entry whose id no event of the fresh list has, then
    // appends, in list order, every fresh event whose id no remaining entry
    // has (two fresh events of one new id both join). Ids compare as exact
    // texts. Events with an overlong id or state are left out, with a log
    // line when their number changes (the list comes again every 10 s).
    void merge(std::vector<QZEvent> const& fresh, Observer* observer = nullptr);

private:
    std::vector<QZEvent> entries_;
    size_t leftOut_ = 0;
};

}  // namespace camdralox
