// Watches the bytes of an MPEG transport stream as they are read and finds
// where its continuity breaks inside a PES packet: media the stream lost
// (damaged or missing bytes), told apart from a clean splice (streams
// joined end to end, where every PES ends before the break).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace quarlo {

class TsContinuity {
public:
    // Bytes [pos, pos + n) of the stream, in the order they are read.
    void feed(int64_t pos, uint8_t const* p, size_t n);
    // The reader moved to pos: what it knew of each PID's state is gone.
    void seeked(int64_t pos);
    // The first break of pid's media at or before pos (the position of the
    // first packet after the break is at most pos), taken; -1 when none.
    int64_t take_break(int pid, int64_t pos);
    // Whether the bytes seen so far are a transport stream at all.
    bool active() const { return packetSize_ != 0; }

private:
    struct Pid {
        int cc = -1;              // last continuity counter, -1 unknown
        bool pes = false;         // its payload is PES (not tables)
        bool open = false;        // a PES is being received
        bool bounded = false;     // that PES says its length
        int64_t remaining = 0;    // bytes of it still to come, when bounded
    };
    void packet(int64_t pos, uint8_t const* p);
    // Finds the packet size and the first packet in the pending bytes.
    bool sync();
    void lose_all(int64_t pos);

    std::vector<uint8_t> pending_;  // bytes not yet taken as packets
    int64_t pendingPos_ = 0;        // stream position of pending_[0]
    size_t packetSize_ = 0;         // 188, 192 or 204 once known
    bool synced_ = false;
    std::map<int, Pid> pids_;
    std::map<int, std::set<int64_t>> breaks_;
};

}  // namespace quarlo
