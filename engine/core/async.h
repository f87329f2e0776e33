// Fire-and-forget jobs, run one after another by one process-wide thread.
#pragma once

class Async {
public:
    virtual ~Async() = default;
    virtual void Run() = 0;
    // Hands this job (created with new) to the job thread, which owns it from
    // now on and deletes it after Run. Starts the job thread on first use.
    void Enqueue();
};
