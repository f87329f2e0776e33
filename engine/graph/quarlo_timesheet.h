// A graph's timing sheet: named groups of timing entries and a text report.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/quarlo_time.h"
#include "core/threadbase.h"

namespace quarlo {

class Timesheet {
public:
    struct Log {
        Time wait{0, 1000000};  // summed waiting time
        Time work{0, 1000000};  // summed working time
        uint64_t count = 0;     // number of samples
    };

    Timesheet();
    ~Timesheet();

    // Adds one sample to the entry name of group.
    void record(std::string const& group, std::string const& name, Time const& work, Time const& wait);
    // Empties the sheet and restarts its clock.
    void clear();
    std::string to_str() const;

    Timesheet(Timesheet const&) = delete;
    Timesheet& operator=(Timesheet const&) = delete;

private:
    mutable Lock lock_;
    std::map<std::string, std::map<std::string, Log>> groups_;
    Time start_;
};

}  // namespace quarlo
