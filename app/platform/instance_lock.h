// One copy of the program at a time for each user's preferences: a lock on a
// file next to them, taken before the program reads or writes anything of
// theirs (preferences, secrets, the event it broadcasts, the control port).
// A second copy finds it held and leaves all of that alone.
#pragma once

#include <memory>
#include <string>

namespace camdralox {

class InstanceLock {
public:
    enum class Result {
        Taken,      // this copy holds it now
        Held,       // another copy runs; holder says which
        Unavailable // the lock file cannot be made (reason)
    };

    // Takes the lock "instance.lock" in folder (made private where missing)
    // without waiting. The lock lasts as long as the object and ends with
    // the process whatever the way; the file stays.
    static std::unique_ptr<InstanceLock> take(std::string const& folder, Result& result, std::string& detail);
    // The folder of the program's preferences (JsonUserDefaults::defaultPath).
    static std::string defaultFolder();

    ~InstanceLock();
    InstanceLock(InstanceLock const&) = delete;
    InstanceLock& operator=(InstanceLock const&) = delete;

private:
    explicit InstanceLock(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace camdralox
