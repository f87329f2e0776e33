// Frame census: counts the decoded pictures the engine holds, per stage of the
// media graph, and how long they stay in each stage. Also the memory-debugging
// entry points of the local control interface, which answer that memory
// debugging is not built in.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "core/quarlo_queue.h"
#include "core/quarlo_time.h"
#include "core/threadbase.h"

namespace Json {
class Value;
}

namespace quarlo {

// A counted set of live members with an upper bound; creators wait while it
// is full. Keeps, per location name, the sum and number of the stays that
// members have completed there.
class Population {
public:
    struct Timesheet {
        Time total;          // sum of the stays
        uint64_t count = 0;  // number of stays added
    };

    // One member: a frame record's entry in the census, at a named stage.
    class Ref {
    public:
        // Joins p at location, entered now; waits for room when block is true.
        Ref(Population& p, char const* location, bool block);
        // Books the stay at the current location and leaves the population.
        ~Ref();

        // Closes the stay at the current location (a member with no location
        // books nothing) and enters the new one.
        void set_location(char const* location);
        std::string location() const;

        Population& population_;

        Ref(Ref const&) = delete;
        Ref& operator=(Ref const&) = delete;

    private:
        mutable Lock lock_;  // guards since_ and location_
        Time since_;         // monotonic microseconds when location_ was entered
        std::string location_;
    };

    explicit Population(unsigned long long max);

    // Adds r; unless no_wait, first waits while the population is full.
    void increase(Ref* r, bool no_wait);
    // Removes r and wakes every waiting creator.
    void decrease(Ref* r);
    void add_time_spent(std::string const& location, Time const& stay);
    // Adds 1 to out[location] for every live member; existing entries stay.
    void summarize(std::map<std::string, unsigned long long>& out) const;
    // Replaces out with a copy of the timesheets.
    void get_time_spent(std::map<std::string, Timesheet>& out) const;
    bool is(Population const* p) const { return p == this; }

    Population(Population const&) = delete;
    Population& operator=(Population const&) = delete;

private:
    // Lock order: the population's lock before a member's.
    condition_variable cond_;
    mutable Lock lock_;
    uint64_t max_;
    uint64_t count_ = 0;
    std::set<Ref*> members_;
    std::map<std::string, Timesheet> time_spent_;
};

// The census of pictures on a hardware device and of pictures in system
// memory. Unbounded, created on first use and never destroyed.
Population* hwframes();
Population* swframes();

// Live members per location of both censuses, e.g.
// "hwframes: { A: 3 }, swframes: { B: 2, C: 5 }"; empty when none is alive.
std::string video_frames_census();
// Number of completed stays and average stay (seconds with milliseconds) per
// location of both censuses; averages below 1 ms are left out.
std::string video_frames_time_spent();

namespace detail {
// Replaces the census's clock (monotonic microseconds); null restores
// MonotonicTime. For tests that script stays without sleeping.
void set_census_clock(int64_t (*clock)());
}  // namespace detail

}  // namespace quarlo

extern "C" {
// Always -1: memory debugging is not built in.
int MemDebugStartGeneration();
// Sets out["allocations"] to "Memory debugging is not enabled".
void MemDebugReport(int generation, Json::Value& out);
// Appends "Memory debugging is not enabled" to the array out.
void MemDebugTraceback(void* address, Json::Value& out);
}
