#include "pipelines/ts_continuity.h"

#include <algorithm>

namespace quarlo {

namespace {

constexpr size_t kTsPacket = 188;
constexpr size_t kTsSizes[] = {188, 192, 204};
// Sync bytes in a row that settle the packet size.
constexpr size_t kTsSyncRun = 5;
constexpr int kTsNullPid = 0x1FFF;

}  // namespace

void TsContinuity::feed(int64_t pos, uint8_t const* p, size_t n) {
    if (n == 0) return;
    if (pending_.empty() || pendingPos_ + static_cast<int64_t>(pending_.size()) != pos) {
        pending_.clear();
        pendingPos_ = pos;
    }
    pending_.insert(pending_.end(), p, p + n);
    size_t at = 0;
    for (;;) {
        if (!synced_) {
            // Keep what may still start a run of packets.
            std::vector<uint8_t> rest(pending_.begin() + static_cast<long>(at), pending_.end());
            pendingPos_ += static_cast<int64_t>(at);
            pending_.swap(rest);
            at = 0;
            if (!sync()) {
                size_t const keep = 204 * kTsSyncRun;
                if (pending_.size() > keep) {
                    pendingPos_ += static_cast<int64_t>(pending_.size() - keep);
                    pending_.erase(pending_.begin(), pending_.end() - static_cast<long>(keep));
                }
                return;
            }
            continue;
        }
        if (pending_.size() - at < packetSize_) break;
        if (pending_[at] != 0x47) {
            // Bytes that are no packets: whatever was on its way is damaged.
            lose_all(pendingPos_ + static_cast<int64_t>(at));
            synced_ = false;
            continue;
        }
        packet(pendingPos_ + static_cast<int64_t>(at), pending_.data() + at);
        at += packetSize_;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(at));
    pendingPos_ += static_cast<int64_t>(at);
}

bool TsContinuity::sync() {
    for (size_t i = 0; i < pending_.size(); ++i) {
        if (pending_[i] != 0x47) continue;
        for (size_t const size : kTsSizes) {
            if (packetSize_ != 0 && size != packetSize_) continue;
            if (i + size * (kTsSyncRun - 1) >= pending_.size()) continue;
            bool run = true;
            for (size_t k = 1; k < kTsSyncRun && run; ++k) run = pending_[i + k * size] == 0x47;
            if (!run) continue;
            if (packetSize_ == 0) packetSize_ = size;
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(i));
            pendingPos_ += static_cast<int64_t>(i);
            synced_ = true;
            return true;
        }
    }
    // No run yet: at most the bytes a run needs are kept (the caller trims).
    return false;
}

void TsContinuity::seeked(int64_t pos) {
    pending_.clear();
    pendingPos_ = pos;
    synced_ = false;
    for (auto& [pid, s] : pids_) {
        s.cc = -1;
        s.open = false;
    }
}

void TsContinuity::lose_all(int64_t pos) {
    for (auto& [pid, s] : pids_) {
        if (s.pes) breaks_[pid].insert(pos);
        s.cc = -1;
        s.open = false;
    }
}

void TsContinuity::packet(int64_t pos, uint8_t const* p) {
    int const pid = ((p[1] & 0x1F) << 8) | p[2];
    if (pid == kTsNullPid) return;
    bool const errored = (p[1] & 0x80) != 0;
    bool const start = (p[1] & 0x40) != 0;
    int const control = (p[3] >> 4) & 3;
    int const cc = p[3] & 0xF;
    bool payload = (control & 1) != 0;
    size_t at = 4;
    bool splice = false;  // the stream says its continuity breaks here
    if ((control & 2) != 0) {
        size_t const length = p[4];
        if (length > 0) splice = (p[5] & 0x80) != 0;
        at = 5 + length;
        if (at > kTsPacket) payload = false;
    }
    Pid& s = pids_[pid];
    if (errored) {
        if (s.pes) breaks_[pid].insert(pos);
        s.cc = -1;
        s.open = false;
        return;
    }
    if (s.cc >= 0 && !splice) {
        // A packet sent twice (allowed once) carries nothing new.
        if (payload && cc == s.cc) return;
        int const expected = payload ? (s.cc + 1) & 0xF : s.cc;
        if (cc != expected) {
            // Media was lost where the break falls inside a PES packet: the
            // next one goes on in the middle of one, or the one under way
            // said it was longer. Where a new PES packet begins after a
            // whole one, streams were joined.
            bool const split = s.pes && ((payload && !start) || (s.open && s.bounded && s.remaining > 0));
            if (split) breaks_[pid].insert(pos);
            s.open = false;
        }
    }
    s.cc = cc;
    if (!payload) return;
    size_t const n = kTsPacket - at;
    if (start) {
        uint8_t const* q = p + at;
        s.pes = n >= 6 && q[0] == 0 && q[1] == 0 && q[2] == 1;
        s.open = s.pes;
        if (s.pes) {
            int64_t const length = (static_cast<int64_t>(q[4]) << 8) | q[5];
            s.bounded = length > 0;
            s.remaining = s.bounded ? length + 6 - static_cast<int64_t>(n) : 0;
            if (s.bounded && s.remaining <= 0) s.open = false;
        }
    } else if (s.open && s.bounded) {
        s.remaining -= static_cast<int64_t>(n);
        if (s.remaining <= 0) s.open = false;
    }
}

int64_t TsContinuity::take_break(int pid, int64_t pos) {
    auto const found = breaks_.find(pid);
    if (found == breaks_.end() || found->second.empty()) return -1;
    std::set<int64_t>& at = found->second;
    if (*at.begin() > pos) return -1;
    int64_t const first = *at.begin();
    at.erase(at.begin(), at.upper_bound(pos));
    return first;
}

}  // namespace quarlo
